// The file services of the real environment and the safe replacement of files built on them.
#include "platform/env.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"

namespace zkq::platform {
namespace {

using test::FileTest;
using test::ReadBytes;
using test::WriteBytes;

// Fixture over FileTest, which supplies dir_, Path() and env_. env_ is the environment
// CurrentEnv() reports when each test starts. The CopyFileFlushed and ReplaceWithTemp tests below
// set its writeFault and renameFault hooks to make writes or renames fail.
class EnvTest : public FileTest {
 protected:
  // Returns DefaultEnv() rather than env_, so the Open, Exists, Rename and RemoveFile calls made
  // through it go to the default environment itself.
  Env* real() { return DefaultEnv(); }

  // Opens through the default environment and records a non-fatal failure, with the path and the
  // error's message, when no handle comes back or ec is set. The handle is returned even when it
  // is null, so each caller asserts on it before using it.
  std::unique_ptr<RandomRWFile> OpenOk(const fs::path& path, OpenMode mode) {
    std::error_code ec;
    auto file = real()->Open(path, mode, ec);
    EXPECT_TRUE(file != nullptr) << path << ": " << ec.message();
    EXPECT_FALSE(ec);
    return file;
  }

  // Every file and folder below the scratch folder, relative, sorted.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // Each entry is made relative to the scratch folder and joined with '/' by generic_string, so
    // expectations such as "db/Id.db" hold on every platform. The sort is needed because the order
    // in which a folder is iterated is unspecified.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      names.push_back(fs::relative(e.path(), dir_.path()).generic_string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Fills the buffer with a marker byte, keeps the raw result in *got and returns only the bytes the
// read reported. A result of zero or below (end of file or error) gives an empty string instead of
// a substr whose negative length would turn into a huge size_t.
std::string Read(RandomRWFile& file, int64_t offset, size_t n, int64_t* got) {
  std::string buf(n, '\xEE');
  *got = file.Read(offset, buf.data(), n);
  return buf.substr(0, *got > 0 ? static_cast<size_t>(*got) : 0);
}

// ---- the default environment ----

TEST_F(EnvTest, CopyToCopiesARangeBetweenFiles) {
  // Trace: the first copy puts "34567" at 10..14 of the 16-byte target. The second puts "01" at
  // 16..17 and grows the target to 18 bytes. The third fails because offset 14 of the 16-byte
  // source holds only "ef".
  WriteBytes(Path("src"), "0123456789abcdef");
  WriteBytes(Path("dst"), "................");
  auto src = OpenOk(Path("src"), OpenMode::kReadShared);
  auto dst = OpenOk(Path("dst"), OpenMode::kReadWriteShared);
  ASSERT_TRUE(src && dst);
  EXPECT_TRUE(src->CopyTo(3, *dst, 10, 5));
  EXPECT_TRUE(src->CopyTo(0, *dst, 16, 2));   // past the end of the target: it grows
  EXPECT_FALSE(src->CopyTo(14, *dst, 0, 5));  // only 2 bytes left in the source
  // Closed before the file is read back by its path.
  dst->Close();
  // Dropping the first two bytes leaves out the only bytes the failed copy could have written at
  // offset 0, so the check holds whether or not a short copy writes part of its range.
  EXPECT_EQ(ReadBytes(Path("dst")).substr(2), "........34567.01");
}

// ScopedEnv makes its environment current for its scope and puts the previous one back when the
// scope ends. SetCurrentEnv(nullptr) makes CurrentEnv() fall back to DefaultEnv().
TEST_F(EnvTest, CurrentEnvIsTheFixturesUntilRestored) {
  EXPECT_EQ(CurrentEnv(), &env_);
  {
    EnvWrapper other(DefaultEnv());
    ScopedEnv scoped(&other);
    EXPECT_EQ(CurrentEnv(), &other);
  }
  EXPECT_EQ(CurrentEnv(), &env_);
  SetCurrentEnv(nullptr);
  EXPECT_EQ(CurrentEnv(), DefaultEnv());
  // Puts the fixture's environment back, so whatever runs after the test body finds env_ current
  // again.
  SetCurrentEnv(&env_);
}

// Trace: "hello" at 0, "XY" at 10 and "E" at 1 give 12 bytes: "hEllo", five zero bytes, then "XY".
TEST_F(EnvTest, PositionedReadsAndWrites) {
  auto file = OpenOk(Path("f.bin"), OpenMode::kCreateTruncate);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), 0);
  ASSERT_TRUE(file->Write(0, "hello", 5));
  ASSERT_TRUE(file->Write(10, "XY", 2));  // past the end: the gap reads as zero bytes
  ASSERT_TRUE(file->Write(1, "E", 1));
  EXPECT_EQ(file->Size(), 12);

  int64_t got;
  EXPECT_EQ(Read(*file, 0, 5, &got), "hEllo");
  EXPECT_EQ(got, 5);
  EXPECT_EQ(Read(*file, 3, 4, &got), std::string("lo\0\0", 4));
  EXPECT_EQ(Read(*file, 9, 10, &got), std::string("\0XY", 3));  // short read at the end
  EXPECT_EQ(got, 3);
  // A read that starts at or past the end returns 0, not an error.
  EXPECT_EQ(Read(*file, 12, 4, &got), "");
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Read(*file, 100, 4, &got), "");
  EXPECT_EQ(got, 0);
  // A negative offset is an error for reads and writes alike: -1 and a recorded LastError, unlike
  // an offset past the end.
  EXPECT_EQ(Read(*file, -1, 4, &got), "");
  EXPECT_EQ(got, -1);
  EXPECT_TRUE(file->LastError());
  EXPECT_FALSE(file->Write(-1, "x", 1));

  EXPECT_TRUE(file->Sync());
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(file->Close());  // a second close does nothing
  // After the close a read returns -1 rather than 0.
  EXPECT_EQ(Read(*file, 0, 1, &got), "");
  EXPECT_EQ(got, -1);
  EXPECT_EQ(ReadBytes(Path("f.bin")), std::string("hEllo\0\0\0\0\0XY", 12));
}

// Flushes asked for while writing run beside the writes; the file ends up whole, and a handle
// closed with a flush still running waits for it.
TEST_F(EnvTest, BackgroundFlushesRunBesideTheWrites) {
  // Sixty-four blocks of 64 KiB make 4 MiB. A writeback of everything written so far is asked for
  // after every fourth block, so sixteen requests, for 256 KiB, 512 KiB and on up to 4 MiB,
  // overlap the writes that follow them.
  std::string expected;
  // The first round syncs before closing. The second closes at once, so the close itself must wait
  // for any writeback still running.
  for (const bool syncAtEnd : {true, false}) {
    SCOPED_TRACE(syncAtEnd ? "synced, then closed" : "closed at once");
    // Both rounds use the same name, so the earlier round's file is removed before the
    // kCreateExclusive open.
    fs::remove(Path("f.bin"));
    auto file = OpenOk(Path("f.bin"), OpenMode::kCreateExclusive);
    ASSERT_TRUE(file);
    expected.clear();
    for (int block = 0; block < 64; ++block) {
      // The letter changes from one block to the next, so a block written at the wrong offset, or
      // lost, shows in the final comparison.
      const std::string bytes(65536, static_cast<char>('a' + block % 26));
      ASSERT_TRUE(file->Write(static_cast<int64_t>(expected.size()), bytes.data(), bytes.size()));
      expected += bytes;
      if (block % 4 == 3) file->StartWriteback(0, expected.size());
    }
    if (syncAtEnd) {
      EXPECT_TRUE(file->Sync());
    }
    EXPECT_TRUE(file->Close());
    file->StartWriteback(0, 1);  // after the close: nothing to do
    EXPECT_EQ(ReadBytes(Path("f.bin")), expected);
  }
}

// Both shared modes refuse a missing file with no_such_file_or_directory and create nothing, as
// the Exists check confirms.
TEST_F(EnvTest, OpenModes) {
  std::error_code ec;
  EXPECT_EQ(real()->Open(Path("absent"), OpenMode::kReadWriteShared, ec), nullptr);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  ec.clear();
  EXPECT_EQ(real()->Open(Path("absent"), OpenMode::kReadShared, ec), nullptr);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(real()->Exists(Path("absent")));

  WriteBytes(Path("f.bin"), "0123456789");
  {
    // Two read-write handles stay open together, and a write through one is read back through the
    // other at once: "0123" with "ab" written at 2 reads "01ab".
    auto rw = OpenOk(Path("f.bin"), OpenMode::kReadWriteShared);
    ASSERT_TRUE(rw);
    auto other = OpenOk(Path("f.bin"), OpenMode::kReadWriteShared);  // shared
    ASSERT_TRUE(other);
    EXPECT_EQ(rw->Size(), 10);
    ASSERT_TRUE(rw->Write(2, "ab", 2));
    int64_t got;
    EXPECT_EQ(Read(*other, 0, 4, &got), "01ab");
  }
  {
    auto ro = OpenOk(Path("f.bin"), OpenMode::kReadShared);
    ASSERT_TRUE(ro);
    // A read-only handle refuses a write and records the error in LastError; the file keeps
    // "01ab456789".
    EXPECT_FALSE(ro->Write(0, "z", 1));
    EXPECT_TRUE(ro->LastError());
  }
  EXPECT_EQ(ReadBytes(Path("f.bin")), "01ab456789");
  {
    // kCreateTruncate on an existing file keeps the file but drops all of its bytes.
    auto created = OpenOk(Path("f.bin"), OpenMode::kCreateTruncate);  // empties the file
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Size(), 0);
  }
  EXPECT_EQ(ReadBytes(Path("f.bin")), "");
}

// Every mode fails on a folder, kCreateTruncate included, and the folder is left standing.
TEST_F(EnvTest, OpenOfAFolderFails) {
  fs::create_directory(Path("Id.db"));
  for (OpenMode mode :
       {OpenMode::kReadShared, OpenMode::kReadWriteShared, OpenMode::kCreateTruncate}) {
    std::error_code ec;
    EXPECT_EQ(real()->Open(Path("Id.db"), mode, ec), nullptr) << static_cast<int>(mode);
    EXPECT_TRUE(ec);
  }
  EXPECT_TRUE(fs::is_directory(Path("Id.db")));
}

// Each name is checked with all three queries. Symbolic links are added only on non-Windows
// builds.
TEST_F(EnvTest, ExistsRegularFileDirectory) {
  WriteBytes(Path("file"), "x");
  fs::create_directory(Path("folder"));
  struct Case {
    const char* name;
    bool exists, regular, directory;
  };
  std::vector<Case> cases = {
      {"file", true, true, false},
      {"folder", true, false, true},  // a folder is not a regular file
      {"absent", false, false, false},
  };
#ifndef _WIN32
  fs::create_symlink(Path("file"), Path("link-to-file"));
  fs::create_symlink(Path("folder"), Path("link-to-folder"));
  fs::create_symlink(Path("gone"), Path("dangling"));
  cases.push_back({"link-to-file", true, true, false});
  cases.push_back({"link-to-folder", true, false, true});
  // A dangling link exists but is neither kind. Exists looks at the link itself, while
  // IsRegularFile and IsDirectory follow links to what they name, as the two rows above show.
  cases.push_back({"dangling", true, false, false});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(real()->Exists(Path(c.name)), c.exists);
    EXPECT_EQ(real()->IsRegularFile(Path(c.name)), c.regular);
    EXPECT_EQ(real()->IsDirectory(Path(c.name)), c.directory);
  }
}

#ifndef _WIN32
// A pipe or a device planted where a zone file or text file is expected is refused at once: an
// open for reading would otherwise wait for a writer for ever.
TEST_F(EnvTest, PipesAndDevicesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  fs::create_symlink(Path("pipe"), Path("link-to-pipe"));
  // /dev/null is a character device, so this link stands for a device reached through a link.
  fs::create_symlink("/dev/null", Path("link-to-device"));
  for (const char* name : {"pipe", "link-to-pipe", "link-to-device"}) {
    SCOPED_TRACE(name);
    for (OpenMode mode :
         {OpenMode::kReadShared, OpenMode::kReadWriteShared, OpenMode::kCreateTruncate}) {
      std::error_code ec;
      EXPECT_EQ(real()->Open(Path(name), mode, ec), nullptr) << static_cast<int>(mode);
      EXPECT_EQ(ec, NotARegularFileError()) << ec.message();
    }
    std::string bytes;
    EXPECT_EQ(ReadWholeFile(Path(name), bytes), NotARegularFileError());
    EXPECT_EQ(real()->CopyFile(Path(name), Path("copy")), NotARegularFileError());
    EXPECT_EQ(real()->CloneFile(Path(name), Path("copy")), NotARegularFileError());
    // "copy" is checked after each name, so no failed copy or clone leaves a destination file
    // behind.
    EXPECT_FALSE(fs::exists(Path("copy")));
  }
  // The refusals leave the pipe itself in place.
  EXPECT_TRUE(fs::is_fifo(Path("pipe")));
}
#endif

TEST_F(EnvTest, RenameReplacesTheTargetAndRemove) {
  WriteBytes(Path("a"), "new");
  WriteBytes(Path("b"), "old content");
  // Rename and RemoveFile return an error code, so false means success. This rename replaces the
  // existing "b" and frees the name "a".
  EXPECT_FALSE(real()->Rename(Path("a"), Path("b")));
  EXPECT_EQ(ReadBytes(Path("b")), "new");
  EXPECT_FALSE(real()->Exists(Path("a")));
  EXPECT_TRUE(real()->Rename(Path("a"), Path("c")));  // the source is gone
  EXPECT_FALSE(real()->Exists(Path("c")));

  EXPECT_FALSE(real()->RemoveFile(Path("b")));
  EXPECT_FALSE(real()->Exists(Path("b")));
  // Removing the same file a second time reports no_such_file_or_directory.
  EXPECT_EQ(real()->RemoveFile(Path("b")), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(real()->SyncDir(dir_.path()));
}

TEST_F(EnvTest, ReadWholeFileAcrossBufferSizes) {
  std::string bytes;
  // Each byte is k * 7 + k / 256 cut to a char, so the pattern shifts every 256 bytes and
  // neighbouring stretches of the file differ.
  for (int k = 0; k < 200000; ++k) bytes += static_cast<char>(k * 7 + k / 256);
  WriteBytes(Path("big"), bytes);
  // Starts with content, showing that ReadWholeFile replaces the string rather than appending to
  // it. An empty file gives an empty string, and a missing one gives no_such_file_or_directory.
  std::string out = "stale";
  EXPECT_FALSE(ReadWholeFile(Path("big"), out));
  EXPECT_EQ(out, bytes);
  WriteBytes(Path("empty"), "");
  EXPECT_FALSE(ReadWholeFile(Path("empty"), out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadWholeFile(Path("absent"), out), std::errc::no_such_file_or_directory);
}

TEST_F(EnvTest, CopyFileFlushed) {
  std::string bytes;
  // 251 divides no power of two, so the repeating pattern never lines up with power-of-two chunk
  // boundaries.
  for (int k = 0; k < (5 << 19); ++k) bytes += static_cast<char>(k % 251);  // 2.5 MiB
  WriteBytes(Path("src"), bytes);
  WriteBytes(Path("dst"), "old");
  // The copy replaces the existing "old" content of the destination.
  EXPECT_FALSE(CopyFileFlushed(Path("src"), Path("dst")));
  EXPECT_EQ(ReadBytes(Path("dst")), bytes);

  // A write that fails part way removes the incomplete copy.
  int writes = 0;
  // The hook returns true to let a write through and false to fail it. Here the first write passes
  // and the second fails, which CopyFileFlushed reports as no_space_on_device.
  env_.writeFault = [&](const fs::path&, int64_t, size_t) { return ++writes < 2; };
  EXPECT_EQ(CopyFileFlushed(Path("src"), Path("dst2")), std::errc::no_space_on_device);
  EXPECT_FALSE(fs::exists(Path("dst2")));
  // Exactly two writes were attempted, so the copy stops at the first failed write instead of
  // going on.
  EXPECT_EQ(writes, 2);
}

// ---- ReplaceWithTemp ----

class ReplaceTest : public EnvTest {
 protected:
  // The temporary file lies outside the "db" folder that holds the target. Each rename the
  // environment is asked for is recorded and answered with the fault queued for its position, or
  // with success once the queue is used up.
  void SetUp() override {
    fs::create_directory(Path("db"));
    target_ = Path("db") / "Id.db";
    temp_ = Path("ID#$00.DB");
    WriteBytes(target_, kOld);
    WriteBytes(temp_, kNew);
    env_.renameFault = [this](const fs::path& from, const fs::path& to) -> std::error_code {
      renames_.push_back({from, to});
      // Trace: with one queued code, the first rename (size 1 >= 1) gets index 0's fault; the
      // second (1 < 2) succeeds.
      if (renameFaults_.size() >= renames_.size()) return renameFaults_[renames_.size() - 1];
      return {};
    };
  }

  // The lengths are given because the literals hold a NUL byte, where the const char* constructor
  // would stop. 12 letters plus three bytes make 15, and 27 characters plus two bytes make 29.
  const std::string kOld = std::string("old database\0\x01\x02", 15);
  const std::string kNew = std::string("the new, compacted database\0\xFF", 29);
  fs::path target_, temp_;
  // Every rename asked for, as from and to, in order.
  std::vector<std::pair<fs::path, fs::path>> renames_;
  std::vector<std::error_code> renameFaults_;  // one per rename, in order; empty = success
};

// A single rename moves the temporary over the target, and nothing is left at the temporary's
// name, as Listing shows.
TEST_F(ReplaceTest, PlainRename) {
  EXPECT_FALSE(ReplaceWithTemp(temp_, target_));
  EXPECT_EQ(ReadBytes(target_), kNew);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"db", "db/Id.db"}));
  ASSERT_EQ(renames_.size(), 1u);
}

TEST_F(ReplaceTest, TargetNotThereYet) {
  fs::remove(target_);
  EXPECT_FALSE(ReplaceWithTemp(temp_, target_));
  EXPECT_EQ(ReadBytes(target_), kNew);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"db", "db/Id.db"}));
}

// When the only rename fails, its error is returned and the target keeps its old bytes. The
// temporary file is gone as well.
TEST_F(ReplaceTest, FailedRenameKeepsTheTarget) {
  renameFaults_ = {std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(ReplaceWithTemp(temp_, target_), std::errc::permission_denied);
  EXPECT_EQ(ReadBytes(target_), kOld);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"db", "db/Id.db"}));
}

// A cross-device failure of the first rename makes ReplaceWithTemp copy the temporary into a new
// file in the target's folder. That file is then renamed over the target, so the second rename
// stays within one folder.
TEST_F(ReplaceTest, OtherVolumeCopiesBesideTheTarget) {
  renameFaults_ = {std::make_error_code(std::errc::cross_device_link)};
  EXPECT_FALSE(ReplaceWithTemp(temp_, target_));
  EXPECT_EQ(ReadBytes(target_), kNew);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"db", "db/Id.db"}));
  ASSERT_EQ(renames_.size(), 2u);
  EXPECT_EQ(renames_[1].first.parent_path(), target_.parent_path());
  EXPECT_NE(renames_[1].first, target_);
  EXPECT_EQ(renames_[1].second, target_);
}

// Every write fails, so the copy beside the target fails with no_space_on_device. The target keeps
// its old bytes, and neither the partial copy nor the temporary is left.
TEST_F(ReplaceTest, OtherVolumeFailedCopyKeepsTheTarget) {
  renameFaults_ = {std::make_error_code(std::errc::cross_device_link)};
  std::vector<fs::path> written;
  env_.writeFault = [&](const fs::path& file, int64_t, size_t) {
    written.push_back(file);
    return false;
  };
  EXPECT_EQ(ReplaceWithTemp(temp_, target_), std::errc::no_space_on_device);
  EXPECT_EQ(ReadBytes(target_), kOld);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"db", "db/Id.db"}));
  ASSERT_FALSE(written.empty());
  // The first write went to a file in the target's folder.
  EXPECT_EQ(written[0].parent_path(), target_.parent_path());
}

// The copy succeeds but renaming it over the target is denied. That error is returned, and both
// the copy and the temporary are removed.
TEST_F(ReplaceTest, OtherVolumeFailedSecondRenameKeepsTheTarget) {
  renameFaults_ = {std::make_error_code(std::errc::cross_device_link),
                   std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(ReplaceWithTemp(temp_, target_), std::errc::permission_denied);
  EXPECT_EQ(ReadBytes(target_), kOld);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"db", "db/Id.db"}));
}

// ---- WriteFileReplacing ----

TEST_F(ReplaceTest, WriteFileReplacingCreatesAndReplaces) {
  // The bytes are written as given, carriage return included, and a file that did not exist is
  // created.
  EXPECT_FALSE(WriteFileReplacing(Path("db") / "new.txt", "a\r\n"));
  EXPECT_EQ(ReadBytes(Path("db") / "new.txt"), "a\r\n");
  std::vector<fs::path> written;
  // This hook lets every write through and only records where it went.
  env_.writeFault = [&](const fs::path& file, int64_t, size_t) {
    written.push_back(file);
    return true;
  };
  EXPECT_FALSE(WriteFileReplacing(target_, kNew));
  EXPECT_EQ(ReadBytes(target_), kNew);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[0].parent_path(), target_.parent_path());  // written beside the target
  EXPECT_NE(written[0], target_);                              // never into it
  // The fixture's temporary file is still listed because WriteFileReplacing never touches it;
  // nothing else is left beside the target.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"ID#$00.DB", "db", "db/Id.db", "db/new.txt"}));
}

// With every write failing, the error is no_space_on_device and no partial file stays in "db".
TEST_F(ReplaceTest, WriteFileReplacingFailedWriteKeepsTheTarget) {
  env_.writeFault = [](const fs::path&, int64_t, size_t) { return false; };
  EXPECT_EQ(WriteFileReplacing(target_, kNew), std::errc::no_space_on_device);
  EXPECT_EQ(ReadBytes(target_), kOld);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"ID#$00.DB", "db", "db/Id.db"}));
}

// A denied rename leaves the target as it was and removes the file that was written.
TEST_F(ReplaceTest, WriteFileReplacingFailedRenameKeepsTheTarget) {
  renameFaults_ = {std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(WriteFileReplacing(target_, kNew), std::errc::permission_denied);
  EXPECT_EQ(ReadBytes(target_), kOld);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"ID#$00.DB", "db", "db/Id.db"}));
}

}  // namespace
}  // namespace zkq::platform
