// The custom variable merge: every "*.txt" file of the slave folder appended to the main file of
// the same name, its section lines renamed through the character rename list.
#include "sidedata/variable_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

class VariableMergeTest : public test::FileTest {
 protected:
  VariableMergeTest() {
    fs::create_directories(main_);
    fs::create_directories(slave_);
  }
  void Renames(std::string_view lines, int zone = 0) {
    WriteBytes(CharRenameListPath(zone), lines);
  }
  fs::path main_ = Path("main");
  fs::path slave_ = Path("slave");
};

TEST_F(VariableMergeTest, SlaveFileIsAppendedWithItsSectionsRenamed) {
  Renames("Bob=Bob1\r\n");
  WriteBytes(slave_ / "vars.txt", "[Bob]\r\nGold=5\r\n");
  WriteBytes(slave_ / "new.txt", "[Bob]\nGold=7");
  WriteBytes(main_ / "vars.txt", "[Ann]\nGold=1\n");

  ASSERT_TRUE(MergeVariables(main_, slave_));

  // A section both files hold is not merged: the main zone's copy stays first.
  EXPECT_EQ(ReadBytes(main_ / "vars.txt"), CrLf({"[Ann]", "Gold=1", "[Bob1]", "Gold=5"}));
  EXPECT_EQ(ReadBytes(main_ / "new.txt"), CrLf({"[Bob1]", "Gold=7"}));
  EXPECT_EQ(ReadBytes(slave_ / "vars.txt"), "[Bob]\r\nGold=5\r\n");
}

TEST_F(VariableMergeTest, OnlyWholeSectionLinesAreRenamed) {
  // " Bob " is a key of its own, blanks included. "\x83\x5D" is one GBK character whose second
  // byte is "]".
  Renames("Bob=Bob1\r\n Bob =Spaced\r\n\x83\x5D=Gbk\r\nEmpty=\r\n");
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {"[Bob]", "[Bob1]"},
      {"[bob]", "[Bob1]"},
      {" \t[Bob]  ", "[Bob1]"},
      {"[ Bob ]", "[Spaced]"},
      {"[  Bob ]", "[  Bob ]"},
      {"x=[Bob]y", "x=[Bob]y"},
      {"x=[Bob]", "x=[Bob]"},
      {"[Bob]y", "[Bob]y"},
      {"[Bob", "[Bob"},
      {"[]", "[]"},
      {"[Carol]", "[Carol]"},
      {"[Empty]", "[Empty]"},
      {"[\x83\x5D]", "[Gbk]"},
      {"Bob", "Bob"},
      {"", ""},
      {"  ", "  "},
  };
  std::vector<Bytes> in, expected;
  for (const auto& [line, result] : cases) {
    in.push_back(line);
    expected.push_back(result);
  }
  WriteBytes(slave_ / "v.txt", CrLf(in));

  ASSERT_TRUE(MergeVariables(main_, slave_));

  EXPECT_EQ(ReadBytes(main_ / "v.txt"), CrLf(expected));
}

TEST_F(VariableMergeTest, RunningTwiceAppendsTwice) {
  WriteBytes(slave_ / "v.txt", "[Bob]\r\nGold=5\r\n");
  ASSERT_TRUE(MergeVariables(main_, slave_));
  ASSERT_TRUE(MergeVariables(main_, slave_));
  // No rename list: lines are appended as they are.
  EXPECT_EQ(ReadBytes(main_ / "v.txt"), CrLf({"[Bob]", "Gold=5", "[Bob]", "Gold=5"}));
}

TEST_F(VariableMergeTest, OnlyTxtFilesDirectlyInTheFolderTakePart) {
  WriteBytes(slave_ / "notes.dat", "[Bob]");
  WriteBytes(slave_ / "UPPER.TXT", "u");
  WriteBytes(slave_ / "txt", "t");
  WriteBytes(slave_ / "a.txt.bak", "b");
  fs::create_directories(slave_ / "dir.txt");
  WriteBytes(slave_ / "dir.txt" / "inner.txt", "i");

  ASSERT_TRUE(MergeVariables(main_, slave_));

  EXPECT_EQ(test::SortedNames(main_), std::vector<Bytes>{"UPPER.TXT"});
  EXPECT_EQ(ReadBytes(main_ / "UPPER.TXT"), "u\r\n");
}

TEST_F(VariableMergeTest, MissingSlaveFolderWritesNothing) {
  Renames("Bob=Bob1\r\n");
  EXPECT_TRUE(MergeVariables(main_, Path("none")));
  EXPECT_TRUE(fs::is_empty(main_));
}

TEST_F(VariableMergeTest, GbkFileNamesMeetTheirMainFile) {
  // "张三.txt" stored under raw GBK bytes in the main folder, under UTF-8 in the slave folder;
  // "李四.txt" and "Case.txt" are new or differ in letter case only.
  const Bytes rawZhangSan = "\xD5\xC5\xC8\xFD.txt";
  WriteBytes(main_ / rawZhangSan, "[Ann]\r\n");
  WriteBytes(main_ / "CASE.TXT", "[Main]\r\n");
  WriteBytes(slave_ / platform::PathFromUtf8("张三.txt"), "[Zhang]\r\n");
  WriteBytes(slave_ / "\xC0\xEE\xCB\xC4.txt", "[Li]\r\n");
  WriteBytes(slave_ / "Case.txt", "[Slave]\r\n");
  WriteBytes(slave_ / "\x81\x20.txt", "[Invalid]\r\n");  // no GBK text, no file name

  ASSERT_TRUE(MergeVariables(main_, slave_));

  EXPECT_EQ(ReadBytes(main_ / rawZhangSan), CrLf({"[Ann]", "[Zhang]"}));
  EXPECT_FALSE(fs::exists(main_ / platform::PathFromUtf8("张三.txt")));
  EXPECT_EQ(ReadBytes(main_ / platform::PathFromUtf8("李四.txt")), CrLf({"[Li]"}));
  EXPECT_EQ(ReadBytes(main_ / "CASE.TXT"), CrLf({"[Main]", "[Slave]"}));
  EXPECT_FALSE(fs::exists(main_ / "Case.txt"));
  EXPECT_FALSE(fs::exists(main_ / "\x81\x20.txt"));
  bool logged = false;
  for (const auto& line : Log().Lines()) logged |= line.find("\x81\x20.txt") != Bytes::npos;
  EXPECT_TRUE(logged);
}

#ifndef _WIN32
// Variable files whose names a Windows server could not hold, or too long to leave room for a
// job's own names beside them, among good ones (a Linux disk holds them): each is skipped with a
// line naming it, also where the main folder holds a file of that name, and the rest is merged.
TEST_F(VariableMergeTest, NamesThatFailTheFileNameRuleAreSkipped) {
  const Bytes longName = Bytes(platform::kMaxFileNameBytes - 3, 'L') + ".txt";
  const Bytes longest = Bytes(platform::kMaxFileNameBytes - 4, 'M') + ".txt";
  const std::vector<Bytes> hostile = {"con.txt",  "Lpt3.txt", "a*b.txt",
                                      "a<b>.txt", longName,   "PRN.txt"};
  struct Case {
    const char* label;
    bool runJob;  // the whole job (mode 3) through the job runner; else the zone variant
  };
  for (const Case c : {Case{"zone variant", false}, Case{"job", true}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(main_);
    fs::remove_all(slave_);
    fs::create_directories(main_);
    fs::create_directories(slave_);
    Log().Reset();
    Renames("Bob=Bob1\r\n", c.runJob ? 0 : 2);
    for (const Bytes& name : hostile) WriteBytes(slave_ / name, "[Bob]\r\n");
    WriteBytes(main_ / "prn.txt", "[Ann]\r\n");  // PRN.txt's file on Windows: not written
    for (const Bytes& name : {Bytes("vars.txt"), Bytes("abc .txt"), longest})
      WriteBytes(slave_ / name, "[Bob]\r\n");
    WriteBytes(main_ / longest, "[Ann]\r\n");

    if (c.runJob) {
      test::ExpectJobSucceeds(3, main_.string(), slave_.string());
    } else {
      ASSERT_TRUE(MergeVariablesOfZone(main_, slave_, 2));
    }

    const std::vector<Bytes> names = test::SortedNames(main_);
    EXPECT_EQ(names, (std::vector<Bytes>{longest, "abc .txt", "prn.txt", "vars.txt"}));
    EXPECT_EQ(ReadBytes(main_ / "vars.txt"), CrLf({"[Bob1]"}));
    EXPECT_EQ(ReadBytes(main_ / "abc .txt"), CrLf({"[Bob1]"}));
    EXPECT_EQ(ReadBytes(main_ / longest), CrLf({"[Ann]", "[Bob1]"}));
    EXPECT_EQ(ReadBytes(main_ / "prn.txt"), "[Ann]\r\n");

    const Bytes head = test::G("跳过无法用作文件名的名称: ");
    std::vector<Bytes> skipped;
    for (const auto& text : test::Texts(Log().Lines()))
      if (text.rfind(head, 0) == 0) skipped.push_back(text.substr(head.size()));
    std::sort(skipped.begin(), skipped.end());
    std::vector<Bytes> expected = hostile;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skipped, expected);
  }
}
#endif

TEST_F(VariableMergeTest, ZoneReadsItsNumberedRenameList) {
  Renames("Bob=Wrong\r\n");
  Renames("Bob=Bob3\r\n", 3);
  WriteBytes(slave_ / "v.txt", "[Bob]\r\n");
  ASSERT_TRUE(MergeVariablesOfZone(main_, slave_, 3));
  EXPECT_EQ(ReadBytes(main_ / "v.txt"), CrLf({"[Bob3]"}));
}

TEST(ExtractBracketedTest, TextBetweenTheFirstOpenAndTheCloseBehindIt) {
  struct Case {
    Bytes line, open, close;
    std::optional<Bytes> result;
  };
  const std::vector<Case> cases = {
      {"[Bob]", "[", "]", "Bob"},       {"x=[Bob]y", "[", "]", "Bob"},
      {"[ Bob ]", "[", "]", " Bob "},   {"[]", "[", "]", ""},
      {"a]b[c]d]", "[", "]", "c"},      {"[a[b]", "[", "]", "a[b"},
      {"[Bob", "[", "]", std::nullopt}, {"Bob]", "[", "]", std::nullopt},
      {"[", "[", "]", std::nullopt},    {"", "[", "]", std::nullopt},
      {"<<x>>y>>", "<<", ">>", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractBracketed(c.line, c.open, c.close), c.result) << c.line;
}

}  // namespace
}  // namespace zkq
