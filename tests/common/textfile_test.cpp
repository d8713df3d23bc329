// GBK text files: line splitting, joining, trimming and safe replacement on disk.
#include "common/textfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "support/test_support.h"

namespace zkq {
namespace {

using test::FileTest;
using test::ReadBytes;
using test::WriteBytes;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Each of CR LF, a lone CR and a lone LF ends one line, and a final line end adds no empty line
// after it. For example, "a\n\rb" gives "a", then an empty line ended by the CR, then "b".
TEST(SplitLines, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"one line without end", "abc", {"abc"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"CR", "a\rb\r", {"a", "b"}},
      {"LF", "a\nb\n", {"a", "b"}},
      {"mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"last line without end", "a\r\nb", {"a", "b"}},
      {"only a line end", "\r\n", {""}},
      {"empty lines kept", "\r\n\r\na\n\nb\r\r", {"", "", "a", "", "b", ""}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"GBK and zero bytes kept",
       std::string("\xC8\xCB\0x\xB0\x61\r\n", 8),
       {std::string("\xC8\xCB\0x\xB0\x61", 6)}},
      {"spaces kept", " a \r\n\t\r\n", {" a ", "\t"}},
  };
  // SCOPED_TRACE tags any failure with the case name, so the table can be read line by line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLines(c.bytes), c.lines);
  }
}

// CR LF follows every line, the last included. So an empty list gives no bytes, but one empty line
// gives "\r\n", which SplitLines turns back into one empty line.
TEST(JoinLinesCrLf, EveryLineEndsInCrLf) {
  EXPECT_EQ(JoinLinesCrLf({}), "");
  EXPECT_EQ(JoinLinesCrLf({""}), "\r\n");
  EXPECT_EQ(JoinLinesCrLf({"a"}), "a\r\n");
  EXPECT_EQ(JoinLinesCrLf({"a", "", "\xC8\xCB"}), "a\r\n\r\n\xC8\xCB\r\n");
}

// Trim drops bytes 0x00 through 0x20 from both ends only. DEL and bytes from 0x80 up, GBK lead
// bytes included, are kept even at the edges.
TEST(Trim, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t a b \r\n", "a b"},
      {std::string("\0\x01x\x1F\x20", 5), "x"},    // every byte up to 0x20
      {"\x21x\x7F", "\x21x\x7F"},                  // 0x21 and 0x7F are not blanks
      {"\xA1\xA1x\xA1\xA1", "\xA1\xA1x\xA1\xA1"},  // a full-width GBK space is not trimmed
      {"\x80 x", "\x80 x"},
  };
  for (const auto& c : cases) {
    // PrintToString shows zero and control bytes readably in the trace.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Trim(c.in), c.out);
    // Trim and TrimView must agree on every case.
    EXPECT_EQ(TrimView(c.in), c.out);
  }
}

// CR and LF become the two-character escapes \r and \n. Every other byte, the zero byte included,
// is copied as it is.
TEST(AppendOnOneLine, ShowsLineBreaksAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n\r", "\\n\\r"},
      {std::string("a\0=\t\xB0\xA1", 6), std::string("a\0=\t\xB0\xA1", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The leading x checks that the call appends to out rather than replacing it.
    std::string out = "x";
    AppendOnOneLine(out, c.in);
    EXPECT_EQ(out, "x" + c.out);
  }
}

class TextFileTest : public FileTest {
 protected:
  // Everything in the scratch folder, to check that no temporary file is left.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(TextFileTest, WriteCreatesAndReadsBack) {
  // The first string is split into two literals so that the letter a is not swallowed by the
  // preceding \xEF hex escape; the same split appears in the expected bytes below.
  const Lines lines = {
      "\xC8\xCB\xCE\xEF=\xC8\xCB\xCE\xEF"
      "a",
      "", "last"};
  WriteTextLines(Path("new.txt"), lines);
  EXPECT_EQ(ReadBytes(Path("new.txt")),
            "\xC8\xCB\xCE\xEF=\xC8\xCB\xCE\xEF"
            "a\r\n\r\nlast\r\n");
  EXPECT_EQ(ReadTextLines(Path("new.txt")), lines);
  // A listing holding only the target shows that no temporary file was left behind.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"new.txt"}));
}

TEST_F(TextFileTest, WriteReplacesAnExistingFile) {
  WriteBytes(Path("list.txt"), "old line one\r\nold line two\r\nold three\r\n");
  // A shorter write must leave none of the old tail behind, and an empty list must leave a file of
  // zero bytes.
  WriteTextLines(Path("list.txt"), {"x"});
  EXPECT_EQ(ReadBytes(Path("list.txt")), "x\r\n");
  WriteTextLines(Path("list.txt"), {});
  EXPECT_EQ(ReadBytes(Path("list.txt")), "");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"list.txt"}));
}

TEST_F(TextFileTest, FailedRenameThrowsAndKeepsTheOldFile) {
  const std::string old = "keep=me\r\nand=this\r\n";
  WriteBytes(Path("list.txt"), old);
  // A refused rename must throw a FileError naming the target, keep the old bytes and leave no
  // other file in the folder.
  env_.renameFault = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  try {
    WriteTextLines(Path("list.txt"), {"new=content"});
    FAIL() << "no FileError";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), Path("list.txt"));
    EXPECT_NE(std::string(e.what()).find(Path("list.txt").string()), std::string::npos);
    EXPECT_FALSE(e.reason().empty());
  }
  EXPECT_EQ(ReadBytes(Path("list.txt")), old);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"list.txt"}));
}

TEST_F(TextFileTest, FailedWriteThrowsAndKeepsTheOldFile) {
  const std::string old = "keep=me\r\n";
  WriteBytes(Path("list.txt"), old);
  // Every write reports failure, and the error's reason is expected to be the system message for a
  // full device.
  env_.writeFault = [](const fs::path&, int64_t, size_t) { return false; };
  try {
    WriteTextLines(Path("list.txt"), {"new=content"});
    FAIL() << "no FileError";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), Path("list.txt"));
    EXPECT_EQ(e.reason(), std::make_error_code(std::errc::no_space_on_device).message());
  }
  EXPECT_EQ(ReadBytes(Path("list.txt")), old);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"list.txt"}));
}

TEST_F(TextFileTest, ReadOfAMissingFileThrows) {
  try {
    ReadTextLines(Path("absent.txt"));
    FAIL() << "no FileError";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), Path("absent.txt"));
    EXPECT_EQ(e.reason(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
}

TEST_F(TextFileTest, ReadOfAFolderThrows) {
  // A folder whose name looks like a text file must still throw instead of reading as empty.
  fs::create_directory(Path("folder.txt"));
  EXPECT_THROW(ReadTextLines(Path("folder.txt")), FileError);
}

TEST_F(TextFileTest, ReadsLargeFilesWhole) {
  std::string bytes;
  Lines expected;
  // With k % 3, each line ends in CR LF, LF or CR in turn, so one large read meets every kind of
  // line end, mixed together.
  for (int k = 0; k < 20000; ++k) {
    expected.push_back("line " + std::to_string(k) + " \xC8\xCB\xCE\xEF");
    bytes += expected.back() + (k % 3 == 0 ? "\r\n" : k % 3 == 1 ? "\n" : "\r");
  }
  WriteBytes(Path("big.txt"), bytes);
  EXPECT_EQ(ReadTextLines(Path("big.txt")), expected);
}

}  // namespace
}  // namespace zkq
