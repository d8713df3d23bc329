/*
 * Checks folder listing and tree copying on real folders below the fixture's scratch folder, using
 * the fixture's environment to make writes fail. ListFolder returns each entry's name as GBK bytes
 * with a folder flag, in a fixed order, and throws FileError for a missing folder. CopyFolderTree
 * copies each source folder under its own last name into a target, creating the folders on the way
 * and replacing files already there. Its optional arguments are, in order, a file filter, a list
 * that collects skipped links, and a folder filter asked before a folder is made. Bad sources or
 * targets are refused with a FileError naming the path before anything is copied, and SplitSources
 * splits a comma-separated list unless the whole text names an existing path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "common/errors.h"
#include "platform/folder_copy.h"
#include "platform/folder_list.h"
#include "support/test_support.h"

namespace zkq {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::WriteBytes;

using FolderTest = test::FileTest;

TEST_F(FolderTest, ListFolderGivesGbkNamesInListOrder) {
  const fs::path dir = Path("list");
  fs::create_directories(dir / "sub");
  WriteBytes(dir / "b.txt", "");
  WriteBytes(dir / "A.txt", "");
  WriteBytes(dir / "\xE6\x88\x98\xE7\xA5\x9E", "");       // 战神 in UTF-8
  WriteBytes(dir / std::string("\xD5\xBD\xC9\xF1"), "");  // 战神 as raw GBK bytes
  WriteBytes(dir / "a.txt", "");

  const auto entries = platform::ListFolder(dir);
  std::vector<std::string> names;
  // The "/" marks entries whose isFolder flag is set, so the expectation shows which names are
  // folders.
  for (const auto& e : entries) names.push_back(e.gbkName + (e.isFolder ? "/" : ""));
  // Letters folded first, raw bytes break ties; both forms of the GBK name read as GBK.
  EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "a.txt", "b.txt", "sub/", "\xD5\xBD\xC9\xF1",
                                             "\xD5\xBD\xC9\xF1"}));
  // A missing folder throws FileError rather than giving an empty list.
  EXPECT_THROW(platform::ListFolder(Path("missing")), FileError);
}

TEST_F(FolderTest, CopyFolderTreeCopiesUnderTheSourceNameAndReplaces) {
  WriteBytes(Path("src/Guilds/a.txt"), "");
  fs::create_directories(Path("src/Guilds/deep"));
  WriteBytes(Path("src/Guilds/a.txt"), "new");
  WriteBytes(Path("src/Guilds/deep/b.txt"), "b");
  fs::create_directories(Path("dst/x/Guilds"));
  WriteBytes(Path("dst/x/Guilds/a.txt"), "old");

  // The source's last name, "Guilds", is made below the target, and the a.txt already there is
  // replaced.
  platform::CopyFolderTree({Path("src/Guilds")}, Path("dst/x"));
  EXPECT_EQ(ReadBytes(Path("dst/x/Guilds/a.txt")), "new");
  EXPECT_EQ(ReadBytes(Path("dst/x/Guilds/deep/b.txt")), "b");

  // Every missing folder on the way to the target is created.
  platform::CopyFolderTree({Path("src/Guilds")}, Path("made/on/the/way"));
  EXPECT_TRUE(fs::exists(Path("made/on/the/way/Guilds/deep/b.txt")));
  // No temporary file is left beside a copied one.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("dst/x/Guilds")), fs::directory_iterator()),
            2);
}

// The third argument is asked about each source file and its destination; returning false leaves
// the file out.
TEST_F(FolderTest, CopyFolderTreeAsksTheFilter) {
  fs::create_directories(Path("src/Guilds"));
  WriteBytes(Path("src/Guilds/keep.txt"), "k");
  WriteBytes(Path("src/Guilds/skip.txt"), "s");
  platform::CopyFolderTree(
      {Path("src/Guilds")}, Path("dst"),
      [](const fs::path& source, const fs::path&) { return source.filename() != "skip.txt"; });
  EXPECT_TRUE(fs::exists(Path("dst/Guilds/keep.txt")));
  EXPECT_FALSE(fs::exists(Path("dst/Guilds/skip.txt")));
}

// The folder filter is asked once for each folder below the source, not for the source itself,
// depth first: "keep/skip" comes before its parent's sibling "skip". A refused folder is neither
// created nor entered, while a file of the same name is still copied, as "skip.txt" shows.
TEST_F(FolderTest, CopyFolderTreeAsksTheFolderFilterBeforeCreatingAFolder) {
  fs::create_directories(Path("src/Guilds/keep/skip"));
  fs::create_directories(Path("src/Guilds/skip"));
  WriteBytes(Path("src/Guilds/skip/a.txt"), "a");
  WriteBytes(Path("src/Guilds/keep/b.txt"), "b");
  WriteBytes(Path("src/Guilds/keep/skip/c.txt"), "c");
  WriteBytes(Path("src/Guilds/skip.txt"), "file");  // files are the file filter's
  std::vector<fs::path> asked;
  // The two nulls leave the file filter and the list of skipped links unset.
  platform::CopyFolderTree({Path("src/Guilds")}, Path("dst"), nullptr, nullptr,
                           [&asked, this](const fs::path& source, const fs::path& dest) {
                             asked.push_back(source);
                             // The destination handed to the filter is the source's path below
                             // "src", placed below "dst".
                             EXPECT_EQ(dest, Path("dst") / source.lexically_relative(Path("src")));
                             return source.filename() != "skip";
                           });
  EXPECT_EQ(asked, (std::vector<fs::path>{Path("src/Guilds/keep"), Path("src/Guilds/keep/skip"),
                                          Path("src/Guilds/skip")}));
  EXPECT_EQ(ReadBytes(Path("dst/Guilds/keep/b.txt")), "b");
  EXPECT_EQ(ReadBytes(Path("dst/Guilds/skip.txt")), "file");
  EXPECT_FALSE(fs::exists(Path("dst/Guilds/skip")));
  EXPECT_FALSE(fs::exists(Path("dst/Guilds/keep/skip")));
}

// Links below the source, whether to a file or to a folder, are not copied but reported in the
// skipped list.
TEST_F(FolderTest, CopyFolderTreeNeverFollowsALink) {
  fs::create_directories(Path("elsewhere"));
  fs::create_directories(Path("src/Guilds"));
  WriteBytes(Path("elsewhere/secret.txt"), "secret");
  WriteBytes(Path("src/Guilds/a.txt"), "a");
  fs::create_symlink(Path("elsewhere/secret.txt"), Path("src/Guilds/link.txt"));
  fs::create_directory_symlink(Path("elsewhere"), Path("src/Guilds/linkdir"));
  // A link planted at a destination file is replaced, not written through.
  WriteBytes(Path("victim.txt"), "victim");
  fs::create_directories(Path("dst/Guilds"));
  fs::create_symlink(Path("victim.txt"), Path("dst/Guilds/a.txt"));

  std::vector<fs::path> skipped;
  // The fourth argument collects the source paths that were skipped.
  platform::CopyFolderTree({Path("src/Guilds")}, Path("dst"), nullptr, &skipped);

  EXPECT_EQ(skipped,
            (std::vector<fs::path>{Path("src/Guilds/link.txt"), Path("src/Guilds/linkdir")}));
  // symlink_status is used, so a link left at the destination would be seen even if what it names
  // were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("dst/Guilds/link.txt"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("dst/Guilds/linkdir"))));
  // The link at the destination was replaced by a plain file with the source's bytes, and the file
  // it pointed to keeps its own bytes.
  EXPECT_FALSE(fs::is_symlink(Path("dst/Guilds/a.txt")));
  EXPECT_EQ(ReadBytes(Path("dst/Guilds/a.txt")), "a");
  EXPECT_EQ(ReadBytes(Path("victim.txt")), "victim");

  // A link where the copy puts a folder ends it before anything is written through it.
  fs::create_directories(Path("dst2"));
  fs::create_directory_symlink(Path("elsewhere"), Path("dst2/Guilds"));
  // When a destination folder is itself a link to another folder, the copy throws FileError and
  // writes nothing into the folder the link names.
  EXPECT_THROW(platform::CopyFolderTree({Path("src/Guilds")}, Path("dst2")), FileError);
  EXPECT_FALSE(fs::exists(Path("elsewhere/a.txt")));
}

// Each case must throw a FileError whose path is the named one, and nothing may be created: no
// backup folder inside the source, no copy of the source into itself, and no "dst" for a list
// whose later source is missing.
TEST_F(FolderTest, CopyFolderTreeRefusesBeforeCopyingAndNamesThePath) {
  fs::create_directories(Path("zone/sub"));
  WriteBytes(Path("zone/Id.db"), "id");
  WriteBytes(Path("zone/sub/Kem.db"), "kem");
  struct Case {
    const char* label;
    std::vector<fs::path> sources;
    fs::path target;
    fs::path named;
  };
  const Case cases[] = {
      {"target inside the source", {Path("zone")}, Path("zone/bk"), Path("zone/bk")},
      {"target is the source's own folder", {Path("zone")}, Path(""), Path("")},
      {"a missing source, even after a good one",
       {Path("zone/sub"), Path("nothing")},
       Path("dst"),
       Path("nothing")},
  };
  // The second case's target, Path(""), is the scratch folder that holds "zone", so the copy would
  // land on the source itself. The third case shows that every source is checked before the first
  // one is copied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      platform::CopyFolderTree(c.sources, c.target);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), c.named);
    }
    EXPECT_FALSE(fs::exists(Path("zone/bk")));
    EXPECT_FALSE(fs::exists(Path("zone/zone")));
    EXPECT_FALSE(fs::exists(Path("dst")));
  }
}

// Every write fails. The error names the destination file, and neither that file nor its temporary
// with the ".zkq-tmp" suffix remains.
TEST_F(FolderTest, CopyFolderTreeReportsAFailedWriteWithItsPath) {
  fs::create_directories(Path("src/Guilds"));
  WriteBytes(Path("src/Guilds/a.txt"), "a");
  env_.writeFault = [](const fs::path&, int64_t, size_t) { return false; };
  try {
    platform::CopyFolderTree({Path("src/Guilds")}, Path("dst"));
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), Path("dst/Guilds/a.txt"));
  }
  EXPECT_FALSE(fs::exists(Path("dst/Guilds/a.txt")));
  EXPECT_FALSE(fs::exists(Path("dst/Guilds/a.txt.zkq-tmp")));
}

// "a,b/Guilds" exists, so its comma is not taken as a separator. "x,y,,z" names nothing, so it is
// split at each comma and the empty piece between the two commas is dropped.
TEST_F(FolderTest, SplitSourcesKeepsAPathThatExistsWhole) {
  fs::create_directories(Path("a,b/Guilds"));
  EXPECT_EQ(platform::SplitSources(Path("a,b/Guilds")), std::vector<fs::path>{Path("a,b/Guilds")});
  EXPECT_EQ(platform::SplitSources(fs::path("x,y,,z")), (std::vector<fs::path>{"x", "y", "z"}));
}

}  // namespace
}  // namespace zkq
