// The friend merge: every friend file of the slave folder written into the main folder under the
// character's new name with its lines renamed; a friend file the main zone already has keeps its
// lines and gains the slave's new ones.
#include "sidedata/friend_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress_log.h"
#include "common/rename_lists.h"
#include "jobs/job.h"
#include "platform/codepage.h"
#include "support/log_texts.h"
#include "support/test_support.h"
#include "support/text_files.h"

namespace zkq {
namespace {

namespace fs = std::filesystem;
using test::CrLf;
using test::ReadBytes;
using test::WriteBytes;
using Bytes = std::string;

class FriendMergeTest : public test::FileTest {
 protected:
  FriendMergeTest() {
    fs::create_directories(main_);
    fs::create_directories(slave_);
  }
  void Renames(std::string_view lines, int zone = 0) {
    WriteBytes(CharRenameListPath(zone), lines);
  }
  std::vector<Bytes> MainNames() const { return test::SortedNames(main_); }
  static bool Logged(std::string_view text) {
    for (const auto& line : Log().Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // The names of the lines "跳过无法用作文件名的名称: <name>", sorted.
  static std::vector<Bytes> SkippedNames() {
    const Bytes head = test::G("跳过无法用作文件名的名称: ");
    std::vector<Bytes> names;
    for (const auto& text : test::Texts(Log().Lines()))
      if (text.rfind(head, 0) == 0) names.push_back(text.substr(head.size()));
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool JobAborted() {
    for (const auto& text : test::Texts(Log().Lines()))
      if (text.rfind(test::G("作业中止"), 0) == 0) return true;
    return false;
  }
  fs::path main_ = Path("main");
  fs::path slave_ = Path("slave");
};

TEST_F(FriendMergeTest, FilesAndLinesFollowTheRenames) {
  Renames("Bob=Bob1\r\nCarol=Carol1\r\n");
  WriteBytes(slave_ / "Bob", "Carol\r\nDave\r\n");
  // Lines are looked up whole and in any case; a trailing blank is part of the name.
  WriteBytes(slave_ / "Erin", "carol\n\nCarol \nBob");
  // The file name is looked up with its extension.
  WriteBytes(slave_ / "Bob.txt", "Carol\r\n");
  fs::create_directories(slave_ / "Sub");
  WriteBytes(slave_ / "Sub" / "Inner", "x");

  ASSERT_TRUE(MergeFriends(main_, slave_));

  EXPECT_EQ(MainNames(), (std::vector<Bytes>{"Bob.txt", "Bob1", "Erin"}));
  EXPECT_EQ(ReadBytes(main_ / "Bob1"), CrLf({"Carol1", "Dave"}));
  EXPECT_EQ(ReadBytes(main_ / "Erin"), CrLf({"Carol1", "", "Carol ", "Bob1"}));
  EXPECT_EQ(ReadBytes(main_ / "Bob.txt"), CrLf({"Carol1"}));
  EXPECT_EQ(ReadBytes(slave_ / "Bob"), "Carol\r\nDave\r\n");
  EXPECT_FALSE(fs::exists(slave_ / "Bob1"));
}

TEST_F(FriendMergeTest, ExistingMainFileGainsOnlyNewFriends) {
  Renames("Bob=Bob1\r\nCarol=Carol1\r\n");
  // The main zone's character Bob1 keeps its friends; carol1 is Carol1 in another case.
  WriteBytes(main_ / "Bob1", "Ann\ncarol1\n");
  WriteBytes(slave_ / "Bob", "Carol\r\nDave\r\nANN\r\nDave\r\nEve\r\n");
  // Nothing new: the main file is not rewritten (its LF line ends stay).
  WriteBytes(main_ / "Full", "Ann\nDave\n");
  WriteBytes(slave_ / "Full", "dave\r\nann\r\n");
  // The main file differs in letter case only: the same file on Windows.
  WriteBytes(main_ / "ZED", "Ann\r\n");
  WriteBytes(slave_ / "Zed", "Eve\r\n");

  ASSERT_TRUE(MergeFriends(main_, slave_));

  EXPECT_EQ(ReadBytes(main_ / "Bob1"), CrLf({"Ann", "carol1", "Dave", "Eve"}));
  EXPECT_EQ(ReadBytes(main_ / "Full"), "Ann\nDave\n");
  EXPECT_EQ(ReadBytes(main_ / "ZED"), CrLf({"Ann", "Eve"}));
  EXPECT_EQ(MainNames(), (std::vector<Bytes>{"Bob1", "Full", "ZED"}));

  // A second run adds nothing.
  ASSERT_TRUE(MergeFriends(main_, slave_));
  EXPECT_EQ(ReadBytes(main_ / "Bob1"), CrLf({"Ann", "carol1", "Dave", "Eve"}));
}

TEST_F(FriendMergeTest, TwoSlaveFilesForOneCharacterAreJoined) {
  // Bob becomes Bob1, and the slave also holds a file Bob1: neither replaces the other.
  Renames("Bob=Bob1\r\n");
  WriteBytes(slave_ / "Bob", "Ann\r\n");
  WriteBytes(slave_ / "Bob1", "Carol\r\nAnn\r\n");
  ASSERT_TRUE(MergeFriends(main_, slave_));
  EXPECT_EQ(ReadBytes(main_ / "Bob1"), CrLf({"Ann", "Carol"}));
}

TEST_F(FriendMergeTest, NoRenameListOrNoSlaveFolder) {
  WriteBytes(slave_ / "Bob", "Carol");
  ASSERT_TRUE(MergeFriends(main_, slave_));
  EXPECT_EQ(ReadBytes(main_ / "Bob"), CrLf({"Carol"}));

  EXPECT_TRUE(MergeFriends(Path("other"), Path("none")));
  EXPECT_FALSE(fs::exists(Path("other")));
}

TEST_F(FriendMergeTest, GbkNamesOnDisk) {
  // "张三" renamed to "李四"; "战神" stored under raw GBK bytes in the main folder and under
  // UTF-8 in the slave folder is one character.
  const Bytes zhangSan = "\xD5\xC5\xC8\xFD", liSi = "\xC0\xEE\xCB\xC4",
              zhanShen = "\xD5\xBD\xC9\xF1";
  Renames(zhangSan + "=" + liSi + "\r\n");
  WriteBytes(slave_ / zhangSan, zhangSan + "\r\n" + zhanShen + "\r\n");
  WriteBytes(main_ / zhanShen, liSi + "\r\n");
  WriteBytes(slave_ / platform::PathFromUtf8("战神"), zhangSan + "\r\n");

  ASSERT_TRUE(MergeFriends(main_, slave_));

  EXPECT_EQ(ReadBytes(main_ / platform::PathFromUtf8("李四")), CrLf({liSi, zhanShen}));
  EXPECT_EQ(ReadBytes(main_ / zhanShen), CrLf({liSi}));  // 李四 is already a friend
  EXPECT_EQ(MainNames(), (std::vector<Bytes>{zhanShen, "\xE6\x9D\x8E\xE5\x9B\x9B"}));
}

TEST_F(FriendMergeTest, NamesThatWouldLeaveTheFolderAreNeverPaths) {
  Renames("Bob=../Bob\r\nCarol=a/b\r\nDave=a\\b\r\nErin=..\r\nFinn=\xFF\xFE\r\nGus=.\r\n");
  for (const char* name : {"Bob", "Carol", "Dave", "Erin", "Finn", "Gus"})
    WriteBytes(slave_ / name, "Bob\r\n");
  WriteBytes(slave_ / "\x81\x20", "Bob\r\n");  // invalid GBK as a name on disk

  ASSERT_TRUE(MergeFriends(main_, slave_));

  EXPECT_TRUE(fs::is_empty(main_));
  EXPECT_FALSE(fs::exists(Path("Bob")));
  EXPECT_FALSE(fs::exists(Path("a")));
  for (const char* name : {"../Bob", "a/b", "a\\b", "\xFF\xFE", "\x81\x20"})
    EXPECT_TRUE(Logged(name)) << name;
}

#ifndef _WIN32
// Names a Windows server could not hold, and names too long to leave room for a job's own names
// beside them, among good ones: in the slave's folder (a Linux disk holds them), in the rename
// list, and in the main folder. Each is skipped with a line naming it; the rest is merged.
TEST_F(FriendMergeTest, NamesThatFailTheFileNameRuleAreSkipped) {
  const Bytes longName(platform::kMaxFileNameBytes + 1, 'L');
  const Bytes longest(platform::kMaxFileNameBytes, 'M');
  const std::vector<Bytes> hostile = {"CON", "abc.", "abc ", "lpt1.txt", "a:b", "x?y", longName};
  struct Case {
    const char* label;
    bool runJob;  // the whole job (mode 5) through the job runner; else the zone variant
  };
  for (const Case c : {Case{"zone variant", false}, Case{"job", true}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(main_);
    fs::remove_all(slave_);
    fs::create_directories(main_);
    fs::create_directories(slave_);
    Log().Reset();
    Renames("Bob=Bob1\r\nDave=NUL.ini\r\nErin=" + longName + "\r\n", c.runJob ? 0 : 3);
    WriteBytes(slave_ / "Bob", "Carol\r\n");
    WriteBytes(slave_ / "Carol", "Bob\r\n");
    WriteBytes(slave_ / "Dave", "Bob\r\n");
    WriteBytes(slave_ / "Erin", "Bob\r\n");
    for (const Bytes& name : hostile) WriteBytes(slave_ / name, "Bob\r\n");
    // The main zone's "aux" is the file of the slave's "AUX" on Windows, and it is not written.
    WriteBytes(main_ / "aux", "Ann\r\n");
    WriteBytes(slave_ / "AUX", "Bob\r\n");
    // The longest usable name: merged, also into the main zone's file of that name.
    WriteBytes(main_ / longest, "Ann\r\n");
    WriteBytes(slave_ / longest, "Bob\r\n");

    if (c.runJob) {
      JobParams p;
      p.Mode = 5;
      p.Param[0] = main_.string();
      p.Param[1] = slave_.string();
      EXPECT_EQ(RunJob(p), JobResult::kSucceeded);
      EXPECT_FALSE(JobAborted());
    } else {
      ASSERT_TRUE(MergeFriendsOfZone(main_, slave_, 3));
    }

    EXPECT_EQ(MainNames(), (std::vector<Bytes>{"Bob1", "Carol", longest, "aux"}));
    EXPECT_EQ(ReadBytes(main_ / "Bob1"), CrLf({"Carol"}));
    EXPECT_EQ(ReadBytes(main_ / "Carol"), CrLf({"Bob1"}));
    EXPECT_EQ(ReadBytes(main_ / "aux"), "Ann\r\n");
    EXPECT_EQ(ReadBytes(main_ / longest), CrLf({"Ann", "Bob1"}));
    std::vector<Bytes> expected = hostile;
    expected.insert(expected.end(), {"AUX", "NUL.ini", longName});  // Erin's new name too
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SkippedNames(), expected);
  }
}
#endif

TEST_F(FriendMergeTest, ZoneReadsItsNumberedRenameList) {
  Renames("Bob=Wrong\r\n");
  Renames("Bob=Bob2\r\n", 2);
  WriteBytes(slave_ / "Bob", "Bob\r\n");
  ASSERT_TRUE(MergeFriendsOfZone(main_, slave_, 2));
  EXPECT_EQ(ReadBytes(main_ / "Bob2"), CrLf({"Bob2"}));
  EXPECT_EQ(MainNames(), std::vector<Bytes>{"Bob2"});
}

}  // namespace
}  // namespace zkq
