// The command-line runner: usage errors, the checks the window makes before a server merge with
// its messages, server merges of small zones built byte by byte (alone, joined by "then", with
// --backup and --suffix), and what goes to standard output and standard error.
#include "support/cli_run.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/process_state.h"
#include "common/progress_log.h"
#include "platform/env.h"
#include "support/bytes.h"
#include "support/log_texts.h"
#include "support/test_support.h"
#include "support/zones.h"

namespace zkq {
namespace {

using test::GetLe32;
using test::kHeaderSize;
using test::kKem0330RecordSize;
using test::kKemRecordSize;
using test::PutLe32;
using test::ReadBytes;
using test::SameBytes;
using test::WriteBytes;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// ---- Zones built byte by byte ----

// The three database files of a zone, in the folders the game server keeps them in.
struct Zone {
  // The zone's top folder; each of the three database paths below is fixed relative to it, so a
  // Zone built on another spelling of the same folder, a link to it or a copy of it names the
  // matching files there.
  fs::path root;
  // The account file, kept as loginsrv/IDDB/Id.db; a backup is expected to hold it at that same
  // relative path.
  fs::path id() const { return root / "loginsrv" / "IDDB" / "Id.db"; }
  fs::path hum() const { return root / "Dbserver" / "FDB" / "Hum.db"; }
  // The character data file. Its parent folder is where the refusal cases plant zkqmerge.merged
  // and where the printed restore point is expected to be.
  fs::path kem() const { return root / "Dbserver" / "FDB" / "Kem.db"; }
};

// Writes all three files through test::WriteZoneFiles and returns the Zone naming them.
// kemRecordSize sets the record size of Kem.db; AFailingFirstJobStopsTheSecond passes
// kKem0330RecordSize so that the job has to upgrade the file first.
Zone MakeZone(const fs::path& root, const std::vector<std::string>& accounts,
              const std::vector<test::Character>& characters,
              size_t kemRecordSize = kKemRecordSize) {
  // Only the root is stored; the file paths are derived from it on each call.
  const Zone zone{root};
  test::WriteZoneFiles(zone.id(), zone.hum(), zone.kem(), accounts, characters, kemRecordSize);
  return zone;
}

// main: accounts AMY, BEN; characters KING (AMY), QUEEN (BEN).
// slave: accounts BEN, CAT; characters QUEEN (BEN), ROOK (CAT).
Zone MainZone(const fs::path& root, size_t kemRecordSize = kKemRecordSize) {
  // BEN and QUEEN are in both zones, so a merge must rename them. The tests expect BEN=BENa and,
  // with no suffix given, QUEEN=QUEENa.
  return MakeZone(root, {"AMY", "BEN"}, {{"KING", "AMY"}, {"QUEEN", "BEN"}}, kemRecordSize);
}
Zone SlaveZone(const fs::path& root) {
  // AMY and KING exist only in the main zone, and CAT and ROOK only here, so these merge without a
  // rename.
  return MakeZone(root, {"BEN", "CAT"}, {{"QUEEN", "BEN"}, {"ROOK", "CAT"}});
}

// The six paths of a server job, in command-line order.
Args ServerPaths(const Zone& main, const Zone& slave) {
  // The order is main id, slave id, main hum, slave hum, main kem, slave kem, matching the help
  // text. A path's index in the argument list is its index here plus one for the job word.
  return {main.id().string(),   slave.id().string(), main.hum().string(),
          slave.hum().string(), main.kem().string(), slave.kem().string()};
}

// Extra words go after the six paths. That lets a test append options, a stray seventh path, or
// "then" followed by a further job.
Args ServerArgs(const Zone& main, const Zone& slave, const Args& extra = {}) {
  Args args = {"server"};
  for (const std::string& p : ServerPaths(main, slave)) args.push_back(p);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The bytes of every file below a folder, by relative path.
using Files = std::map<std::string, std::string>;
// Only regular files are read, so empty folders are not recorded and a planted pipe is skipped
// rather than read. Keys are relative paths built by fs::relative.
Files Snapshot(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadBytes(e.path());
  return files;
}

// The same file names with the same bytes; a difference is named, not dumped.
testing::AssertionResult SameFiles(const Files& actual, const Files& expected) {
  // Checks the expected files first, so a missing or differing file is reported before any
  // unexpected extra one. Only the first difference found is returned.
  for (const auto& [name, bytes] : expected) {
    const auto it = actual.find(name);
    if (it == actual.end()) return testing::AssertionFailure() << "missing: " << name;
    // SameBytes gives the byte-level failure, and the file's name is added to it.
    if (auto same = SameBytes(it->second, bytes); !same) return same << " in " << name;
  }
  // The second pass catches files the job created that the expectation does not list, such as a
  // stray Log.txt or rename list.
  for (const auto& [name, bytes] : actual)
    if (expected.count(name) == 0) return testing::AssertionFailure() << "unexpected: " << name;
  return testing::AssertionSuccess();
}

// ---- Running the command line ----

using test::RunCli;
using Result = test::CliResult;

// Splits on '\n' only, so a '\r' stays in the line. Text after the last '\n' is dropped and
// flagged: "a\nb" yields {"a"} with start 2 against size 3, which fails. Empty text yields no
// lines and passes.
Lines SplitLf(const std::string& text) {
  Lines lines;
  size_t start = 0;
  // Each pass takes the piece from start up to the next '\n', then moves start just past that
  // '\n'.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "output does not end with a line end";
  return lines;
}

// The texts of the printed log lines: the stamp "yyyy-MM-dd HH:mm:ss " is removed.
Lines PrintedTexts(const std::string& out) {
  Lines texts;
  for (const std::string& line : SplitLf(out)) {
    // Needs more than 20 characters, with '-' at 4 and 7, a space at 10, ':' at 13 and 16, and a
    // space at 19. A line that is only the 20-character stamp with no text counts as unstamped.
    const bool stamped = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
                         line[13] == ':' && line[16] == ':' && line[19] == ' ';
    EXPECT_TRUE(stamped) << line;
    // substr(20) keeps just the text after the stamp and its trailing space.
    texts.push_back(stamped ? line.substr(20) : line);
  }
  return texts;
}

// Resets the shared log both before and after each test, so lines from one test never show up in
// another's checks.
class CliTest : public test::FileTest {
 protected:
  CliTest() { Log().Reset(); }
  ~CliTest() override { Log().Reset(); }
};

// ---- Usage ----

TEST_F(CliTest, UsageErrorsGiveStatus2AndRunNothing) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const Args paths = ServerPaths(main, slave);
  // The first five paths, which leaves out the slave Kem.db.
  const Args five(paths.begin(), paths.end() - 1);
  struct Case {
    const char* name;
    Args args;
    // An empty string is found at position 0 of any text, so cases that name no value pass that
    // check.
    std::string named = {};  // the bad value, which the message names
  };
  // The three paths are placeholders; they are never looked at because the usage check rejects the
  // words first.
  auto clean = [](const std::string& before, const std::string& level) {
    return Args{"clean", "a", "b", "c", "--before", before, "--min-level", level};
  };
  // The named check is a substring search, so an unquoted value also matches if the message quotes
  // it. Cases expecting "''", "'0'" or "'x'" require the quotes.
  const Case cases[] = {
      {"no job", {}},
      {"only options", {"--verbose"}},
      {"unknown job", {"merge", "a", "b"}},
      {"unknown option", {"--fast", "server"}},
      {"server with 5 paths",
       [&] {
         Args a = {"server"};
         a.insert(a.end(), five.begin(), five.end());
         return a;
       }()},
      {"server with 7 paths", ServerArgs(main, slave, {"extra"})},
      {"unknown server option", ServerArgs(main, slave, {"--colour"})},
      {"--suffix of 3 characters", ServerArgs(main, slave, {"--suffix", "abc"})},
      {"--suffix of 3 GBK characters", ServerArgs(main, slave, {"--suffix", "★★★"})},
      {"--suffix without GBK form", ServerArgs(main, slave, {"--suffix", "\xF0\x9F\x98\x80"})},
      {"--suffix without a value", ServerArgs(main, slave, {"--suffix"})},
      {"--suffix with a line break", ServerArgs(main, slave, {"--suffix", "a\nb"})},
      {"--backup without a value", ServerArgs(main, slave, {"--backup"})},
      {"--program-dir without a value", {"--program-dir"}},
      {"batch with two files", {"batch", "a.ini", "b.ini"}},
      {"batch without a file", {"batch"}},
      {"clean without --min-level", {"clean", "a", "b", "c", "--before", "2024-01-01"}},
      {"clean-guilds without a number", {"clean-guilds", "a"}},
      {"guilds with 3 folders", {"guilds", "a", "b", "c"}},
      {"an option for members", {"members", "a", "b", "--suffix", "x"}},
      {"then without a job", ServerArgs(main, slave, {"then"})},
      // The words of every job are checked before the first one runs.
      {"a bad second job", ServerArgs(main, slave, {"then", "clean-storage", "a"})},
      {"a bad second suffix",
       [&] {
         Args a = ServerArgs(main, slave, {"then"});
         for (const std::string& w : ServerArgs(main, slave, {"--suffix", "abc"})) a.push_back(w);
         return a;
       }()},
      // Values the job would take for something else: a date of 0, a level of 0.
      {"a date with slashes", clean("2009/03/09", "35"), "2009/03/09"},
      {"a day the calendar lacks", clean("2009-02-30", "35"), "2009-02-30"},
      {"a month of 13", clean("2009-13-01", "35"), "2009-13-01"},
      {"a short date", clean("2009-3-9", "35"), "2009-3-9"},
      {"no date", clean("", "35"), "''"},
      {"a level with letters", clean("2009-03-09", "35x"), "35x"},
      {"a level of 0", clean("2009-03-09", "0"), "'0'"},
      {"a level over 1000", clean("2009-03-09", "1001"), "1001"},
      {"a negative level", clean("2009-03-09", "-5"), "-5"},
      {"a negative member count", {"clean-guilds", "a", "-5"}, "-5"},
      {"a member count of 0", {"clean-guilds", "a", "0"}, "'0'"},
      {"a member count over 10000", {"clean-guilds", "a", "10001"}, "10001"},
      {"a member count with letters", {"clean-guilds", "a", "5 members"}, "5 members"},
      {"a value checked before an earlier job runs",
       ServerArgs(main, slave, {"then", "clean-guilds", "a", "x"}), "'x'"},
      {"check without a job", {"check"}},
      {"check of two jobs", {"check", "clean-guilds", "a", "5", "then", "clean-guilds", "a", "6"}},
  };
  // Taken once before all cases. Together with the last check it proves that no case wrote
  // anything, not even Log.txt.
  const auto before = Snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunCli(c.args);
    // Every usage error shares one status, and nothing goes to standard output or the log.
    EXPECT_EQ(r.status, cli::kExitUsage);
    EXPECT_FALSE(r.err.empty());
    // Prints the error text on a mismatch, so a message that names the wrong value is visible.
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Log().Lines().empty());
  }
  EXPECT_TRUE(
      SameFiles(Snapshot(dir_.path()), before));  // nothing merged, no Log.txt, no rename list
}

// Covers --help, -h, and --help after a complete server job. In each case the usage is printed,
// status is OK and no files change.
TEST_F(CliTest, HelpPrintsTheUsageAndRunsNothing) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const auto before = Snapshot(dir_.path());
  for (const Args& args : {Args{"--help"}, Args{"-h"}, ServerArgs(main, slave, {"--help"})}) {
    // args.back() is "--help", "-h" or "--help", which marks the case in a failure report.
    SCOPED_TRACE(args.back());
    const Result r = RunCli(args);
    EXPECT_EQ(r.status, cli::kExitOk);
    EXPECT_NE(r.out.find("Usage: zkqmerge-cli"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("server MAIN_ID SLAVE_ID MAIN_HUM SLAVE_HUM MAIN_KEM SLAVE_KEM"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), before));
}

// ---- The window's checks ----

TEST_F(CliTest, TheWindowsChecksStopTheJobWithTheirMessages) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  fs::create_directories(dir_ / "other");
  // A real copy of the main account file under a wrong name. It exists, so only the name check can
  // refuse it.
  WriteBytes(dir_ / "other" / "Id.db.bak", ReadBytes(main.id()));
  // A folder named Hum.db; the existence check must treat it as missing.
  fs::create_directories(dir_ / "folders" / "Hum.db");
  // Never created, so every path below it is missing.
  const std::string missing = (dir_ / "missing").string();
  // Indexes into ServerPaths; the argument index is one higher because "server" comes first.
  enum { kMainId, kSlaveId, kMainHum, kSlaveHum, kMainKem, kSlaveKem };
  struct Change {
    int index;
    std::string path;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    const char* message;
    // When set, the error must be the message, ": ", then this path exactly as given on the
    // command line.
    std::string missingPath = {};  // an existence message names the path that is missing
  };
  // The cases show the order of checks. Blank paths come first, then names in argument order, then
  // existence in argument order. Names are matched without regard to case ("ID.DB", "id.db"), and
  // only the part after a colon counts ("x:Hum.db"). The message names the canonical file, while
  // the path part stays as given.
  const Case cases[] = {
      {"empty main account path", {{kMainId, ""}}, "数据库文件不能为空"},
      {"blank slave data path", {{kSlaveKem, "  "}}, "数据库文件不能为空"},
      {"empty path before a bad name", {{kMainId, "x.db"}, {kSlaveHum, ""}}, "数据库文件不能为空"},
      {"main account file misnamed",
       {{kMainId, (dir_ / "other" / "Id.db.bak").string()}},
       "请确认主帐号文件名称为Id.db"},
      {"slave account file misnamed",
       {{kSlaveId, slave.hum().string()}},
       "请确认从帐号文件名称为Id.db"},
      {"main index file misnamed",
       {{kMainHum, main.kem().string()}},
       "请确认主角色文件名称为Hum.db"},
      {"slave index file misnamed",
       {{kSlaveHum, missing + "/Hum.db.idx"}},
       "请确认从角色文件名称为Hum.db"},
      {"main data file misnamed",
       {{kMainKem, main.hum().string()}},
       "请确认主数据文件名称为Kem.db"},
      {"slave data file misnamed", {{kSlaveKem, missing + "/Kem"}}, "请确认从数据文件名称为Kem.db"},
      {"names are checked in the window's order",
       {{kSlaveKem, "a/b"}, {kMainHum, "a/b"}, {kSlaveId, "a/b"}},
       "请确认从帐号文件名称为Id.db"},
      {"names are checked before existence",
       {{kMainId, missing + "/Id.db"}, {kMainKem, "Kem.db.bak"}},
       "请确认主数据文件名称为Kem.db"},
      {"ID.DB passes the name check",
       {{kMainId, missing + "/ID.DB"}},
       "主数据库文件Id.db不存在",
       missing + "/ID.DB"},
      {"the name is what follows a colon",
       {{kMainHum, missing + "/x:Hum.db"}},
       "主数据库文件Hum.db不存在",
       missing + "/x:Hum.db"},
      {"main account file missing",
       {{kMainId, missing + "/Id.db"}},
       "主数据库文件Id.db不存在",
       missing + "/Id.db"},
      {"slave account file missing",
       {{kSlaveId, missing + "/id.db"}},
       "从数据库文件Id.db不存在",
       missing + "/id.db"},
      {"main index file is a folder",
       {{kMainHum, (dir_ / "folders" / "Hum.db").string()}},
       "主数据库文件Hum.db不存在",
       (dir_ / "folders" / "Hum.db").string()},
      {"slave index file missing",
       {{kSlaveHum, missing + "/Hum.db"}},
       "从数据库文件Hum.db不存在",
       missing + "/Hum.db"},
      {"main data file missing",
       {{kMainKem, missing + "/Kem.db"}},
       "主数据库文件Kem.db不存在",
       missing + "/Kem.db"},
      {"slave data file missing",
       {{kSlaveKem, missing + "/Kem.db"}},
       "从数据库文件Kem.db不存在",
       missing + "/Kem.db"},
      {"existence is checked in the window's order",
       {{kSlaveKem, missing + "/Kem.db"}, {kMainHum, missing + "/Hum.db"}},
       "主数据库文件Hum.db不存在",
       missing + "/Hum.db"},
  };
  const auto before = Snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = ServerArgs(main, slave);
    // Several changes apply to one argument list, each replacing one path; +1 skips the "server"
    // word.
    for (const Change& ch : c.changes) args[static_cast<size_t>(ch.index) + 1] = ch.path;
    const Result r = RunCli(args);
    EXPECT_EQ(r.status, cli::kExitFailed);
    // Exactly one line on standard error: the message, then ": path" only for existence failures.
    EXPECT_EQ(r.err, std::string(c.message) +
                         (c.missingPath.empty() ? std::string() : ": " + c.missingPath) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Log().Lines().empty());
  }
  // No case may create Log.txt, rename lists or anything else.
  EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), before));
}

// ---- Refusals: checks of every file a job touches, before it changes anything ----

// The free space every volume reports.
class SmallDiskEnv : public platform::EnvWrapper {
 public:
  // Only FreeSpace is overridden; every other call goes to target unchanged.
  SmallDiskEnv(platform::Env* target, int64_t free) : EnvWrapper(target), free_(free) {}
  std::error_code FreeSpace(const fs::path&, int64_t& bytes) override {
    // Every path gets the same free_ figure with no error, whichever volume it is on.
    bytes = free_;
    return {};
  }

 private:
  int64_t free_;
};

// Changes the int32 at `offset` of a file.
void PatchLe32(const fs::path& file, size_t offset, int32_t value) {
  // Reads the whole file, sets four little-endian bytes, then writes it all back. These tests use
  // offset 104 for the header's record count.
  std::string bytes = ReadBytes(file);
  PutLe32(bytes, offset, value);
  WriteBytes(file, bytes);
}

// Every job below is refused before it changes anything: it ends with its reason (naming the
// file), exit status 1, and every file of the zones, the program folder and the current folder
// is as it was.
TEST_F(CliTest, RefusedJobsChangeNothing) {
  // One refused job. setup may alter the fresh zones and returns the full argument list.
  struct Case {
    const char* name;
    // Prepares the zones (main, slave) below the work folder and gives the arguments.
    std::function<Args(const Zone& main, const Zone& slave, const fs::path& work)> setup;
    const char* reason;      // the refusal's reason, as printed
    // -1 leaves the real environment in place. A value of 0 or more installs SmallDiskEnv for that
    // case (see the emplace below).
    int64_t freeSpace = -1;  // the free space every volume reports, when set
  };
  // Kept under dir_, so the current-folder snapshot also covers the program folder and its lists.
  const fs::path prog = dir_ / "prog";
  // The program folder option comes before the job word.
  auto server = [&](const Zone& m, const Zone& s, Args extra = {}) {
    Args args = {"--program-dir", prog.string()};
    for (const std::string& w : ServerArgs(m, s, extra)) args.push_back(w);
    return args;
  };
  auto withProg = [&](Args job) {
    Args args = {"--program-dir", prog.string()};
    args.insert(args.end(), job.begin(), job.end());
    return args;
  };
  // Cutoff and level are arbitrary; a refusal must come before either matters.
  auto cleanArgs = [&](const Zone& z) {
    return withProg({"clean", z.id().string(), z.hum().string(), z.kem().string(), "--before",
                     "2020-01-01", "--min-level", "10"});
  };
  const Case cases[] = {
      {"a main Kem.db whose header claims 2147483647 slots",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // No file of this size can hold 2147483647 records. The reason is expected to quote that
         // number.
         PatchLe32(m.kem(), 104, INT32_MAX);
         return server(m, s);
       },
       "文件头记录数 2147483647 与文件大小"},
      {"a Hum.db whose header says 0 slots while its records are all there",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // A count of 0 disagrees with records that are present. Hum.db is held to its size just
         // as Kem.db is.
         PatchLe32(s.hum(), 104, 0);
         return server(m, s);
       },
       "文件头记录数 0 与文件大小"},
      {"a slave Kem.db cut off inside its last record",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // Cuts the last 1000 bytes, so the file no longer ends on a record boundary.
         fs::resize_file(s.kem(), fs::file_size(s.kem()) - 1000);
         return server(m, s);
       },
       "与文件大小"},
      {"an empty slave Id.db",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // An empty file is reported apart from a short header.
         fs::resize_file(s.id(), 0);
         return server(m, s);
       },
       "数据库文件是空的"},
      {"a main Id.db shorter than its header",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // 50 bytes is less than the header, so the header check itself fails.
         fs::resize_file(m.id(), 50);
         return server(m, s);
       },
       "数据库文件头不完整"},
      {"a character index file where the character data file should be",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // The copy has a valid header for a different file type, so the type check has to catch
         // it.
         fs::copy_file(s.hum(), s.kem(), fs::copy_options::overwrite_existing);
         return server(m, s);
       },
       "不是该类数据库文件"},
      {"the same zone as main and slave",
       [&](const Zone& m, const Zone&, const fs::path&) { return server(m, m); },
       "从区的文件就是本作业的主区文件"},
      {"the main zone by another spelling as slave",
       [&](const Zone& m, const Zone&, const fs::path&) {
         // main/Dbserver/.. /. is the main root again; the paths differ as text but name the same
         // files.
         return server(m, Zone{m.root / "Dbserver" / ".." / "."});
       },
       "从区的文件就是本作业的主区文件"},
      {"the main zone through a link as slave",
       [&](const Zone& m, const Zone&, const fs::path& work) {
         // The link makes the slave paths reach the main files through a different folder name.
         fs::create_directory_symlink(m.root, work / "link");
         return server(m, Zone{work / "link"});
       },
       "从区的文件就是本作业的主区文件"},
      {"a slave file that is the main zone's",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         Args args = server(m, s);
         // Two words for --program-dir and one for "server" put path index 3 (SLAVE_HUM) at 2 + 1
         // + 3 = 6.
         args[3 + 3] = m.hum().string();  // SLAVE_HUM
         return args;
       },
       "从区的文件就是本作业的主区文件"},
      {"a copy of the main zone as slave",
       [&](const Zone& m, const Zone&, const fs::path& work) {
         // Separate files with identical bytes; this is refused by content rather than by
         // identity.
         fs::copy(m.root, work / "copy", fs::copy_options::recursive);
         return server(m, Zone{work / "copy"});
       },
       "从区的数据库文件与主区的内容相同"},
      {"a program folder that does not exist",
       [&](const Zone& m, const Zone& s, const fs::path& work) {
         Args args = server(m, s);
         // args[1] is the value that follows --program-dir.
         args[1] = (work / "no" / "such").string();
         return args;
       },
       "程序目录不存在"},
      {"a program folder that is a file",
       [&](const Zone& m, const Zone& s, const fs::path& work) {
         WriteBytes(work / "progfile", "x");
         Args args = server(m, s);
         args[1] = (work / "progfile").string();
         return args;
       },
       "程序目录不存在"},
      {"a folder planted where the record of merged zones goes",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         fs::create_directory(m.kem().parent_path() / "zkqmerge.merged");
         // --again is given, so the refusal comes from the record's location and not from the
         // repeat check.
         return server(m, s, {"--again"});
       },
       "合并记录的位置上不是普通文件"},
      {"a link planted where the record of merged zones goes",
       [&](const Zone& m, const Zone& s, const fs::path& work) {
         WriteBytes(work / "elsewhere", "x");
         // The link points to a regular file and is still refused.
         fs::create_symlink(work / "elsewhere", m.kem().parent_path() / "zkqmerge.merged");
         return server(m, s);
       },
       "合并记录的位置上不是普通文件"},
      {"a folder planted where the main Id.db's index file goes",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // The folder sits where the index file beside Id.db goes.
         fs::create_directory(m.id().string() + ".idx");
         return server(m, s);
       },
       "文件的位置上是文件夹或其他非普通文件"},
      {"a folder planted where the character rename list goes",
       [&](const Zone& m, const Zone& s, const fs::path&) {
         // The character rename list goes into the program folder, so a folder there blocks it.
         fs::create_directory(prog / "人物更名列表.txt");
         return server(m, s);
       },
       "文件的位置上是文件夹或其他非普通文件"},
      {"a folder planted where a cleanup list goes",
       [&](const Zone& m, const Zone&, const fs::path&) {
         // A cleanup job is checked the same way for its own list in the program folder.
         fs::create_directory(prog / "已删除角色列表.txt");
         return cleanArgs(m);
       },
       "文件的位置上是文件夹或其他非普通文件"},
      {"a volume without room",
       [&](const Zone& m, const Zone& s, const fs::path&) { return server(m, s); }, "磁盘空间不足",
       100000},
      {"a cleanup whose Hum.db holds no character while Kem.db holds some",
       [&](const Zone& m, const Zone&, const fs::path&) {
         // Cut to a bare header with a count of 0. The file is consistent but lists no character
         // while Kem.db has data, so a cleanup would treat every record as unheld.
         fs::resize_file(m.hum(), kHeaderSize);
         PatchLe32(m.hum(), 104, 0);
         return cleanArgs(m);
       },
       "角色索引文件中没有任何角色"},
      {"a cleanup whose Hum.db header says 0 slots",
       [&](const Zone& m, const Zone&, const fs::path&) {
         // Unlike the case above the records are still there, so the size check refuses it first.
         PatchLe32(m.hum(), 104, 0);
         return cleanArgs(m);
       },
       "文件头记录数 0 与文件大小"},
      {"a storage cleanup whose Hum.db holds no character",
       [&](const Zone& m, const Zone&, const fs::path& work) {
         // The same empty index file stops a storage cleanup, which would otherwise delete KING's
         // file.
         fs::resize_file(m.hum(), kHeaderSize);
         PatchLe32(m.hum(), 104, 0);
         fs::create_directories(work / "Storage");
         WriteBytes(work / "Storage" / "KING", "x");
         return withProg({"clean-storage", (work / "Storage").string(), m.hum().string()});
       },
       "角色索引文件中没有任何角色"},
      {"one guild folder as main and slave",
       [&](const Zone&, const Zone&, const fs::path& work) {
         fs::create_directories(work / "G" / "Guilds");
         WriteBytes(work / "G" / "Guildlist.txt", "Alpha\r\n");
         // "G/." is the same folder as "G".
         return withProg({"guilds", (work / "G").string(), (work / "G" / ".").string()});
       },
       "从区的文件就是本作业的主区文件"},
      {"one member file as main and slave",
       [&](const Zone&, const Zone&, const fs::path& work) {
         WriteBytes(work / "m.txt", "KING\r\n");
         // A hard link is one file under two names.
         fs::create_hard_link(work / "m.txt", work / "n.txt");
         return withProg({"members", (work / "m.txt").string(), (work / "n.txt").string()});
       },
       "从区的文件就是本作业的主区文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh work folder per case, so one case's setup never carries over into the next.
    test::TempDir work;
    fs::remove_all(prog);
    fs::create_directories(prog);
    const Zone main = MainZone(work / "main");
    const Zone slave = SlaveZone(work / "slave");
    // Snapshots are taken after setup, so the case's own planted changes are the baseline.
    const Args args = c.setup(main, slave, work.path());
    const Files before = Snapshot(work.path()), cwdBefore = Snapshot(dir_.path());
    // Always constructed but installed only when freeSpace is set.
    SmallDiskEnv smallDisk(&env_, c.freeSpace);
    std::optional<platform::ScopedEnv> scoped;
    if (c.freeSpace >= 0) scoped.emplace(&smallDisk);
    Log().Reset();

    const Result r = RunCli(args);

    EXPECT_EQ(r.status, cli::kExitFailed) << r.out << r.err;
    // Every refusal printed on standard output carries this prefix, whatever its reason.
    EXPECT_NE(r.out.find("作业被拒绝, 未做任何修改: "), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_TRUE(SameFiles(Snapshot(work.path()), before));
    // dir_ holds the program folder and Log.txt, so this covers lists and log files as well as the
    // zones.
    EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), cwdBefore));
  }
}

// A server merge run twice merges the slave once: the second run is refused, says when the
// slave was merged and how to merge it again; with --again it runs.
TEST_F(CliTest, AServerMergeIsNotRepeatedByAccident) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const fs::path prog = dir_ / "prog";
  fs::create_directories(prog);
  Args args = {"--program-dir", prog.string()};
  for (const std::string& w : ServerArgs(main, slave)) args.push_back(w);
  ASSERT_EQ(RunCli(args).status, cli::kExitOk);
  // After the first merge the main index file counts 2 + 2 = 4 slots.
  EXPECT_EQ(GetLe32(ReadBytes(main.hum()), 104), 4);
  // Includes whatever record the merge left, so the refused second run must leave even that
  // unchanged.
  const Files merged = Snapshot(dir_.path());

  Log().Reset();
  const Result again = RunCli(args);
  // Refused by the record left beside the main zone's database files; the message names when the
  // merge happened and the --again option.
  EXPECT_EQ(again.status, cli::kExitFailed);
  EXPECT_NE(again.out.find("该从区已于 "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("--again"), std::string::npos) << again.out;
  EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), merged));

  Log().Reset();
  args.push_back("--again");
  EXPECT_EQ(RunCli(args).status, cli::kExitOk);
  // With --again the slave's two characters are added again: 4 + 2 = 6.
  EXPECT_EQ(GetLe32(ReadBytes(main.hum()), 104), 6);
}

// check JOB prints what the job would do and changes nothing; the job then does just that.
TEST_F(CliTest, CheckTellsWhatAJobWouldDoAndChangesNothing) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const fs::path prog = dir_ / "prog";
  fs::create_directories(prog);
  fs::create_directories(dir_ / "friends" / "main");
  fs::create_directories(dir_ / "friends" / "slave");
  // A slave friend file whose name matches the slave character ROOK.
  WriteBytes(dir_ / "friends" / "slave" / "ROOK", "QUEEN\r\n");
  const Args prefix = {"--program-dir", prog.string(), "check"};
  auto checked = [&](const Args& job) {
    Args args = prefix;
    args.insert(args.end(), job.begin(), job.end());
    return args;
  };
  const Files before = Snapshot(dir_.path());

  const Result server = RunCli(checked(ServerArgs(main, slave, {"--suffix", "★"})));
  EXPECT_EQ(server.status, cli::kExitOk) << server.err;
  // In the check, renames get the suffix only for characters; the account clash still gets BENa.
  EXPECT_NE(server.out.find("Accounts: 2 in the slave zone: 1 added, 1 renamed, 0 left out"),
            std::string::npos)
      << server.out;
  EXPECT_NE(server.out.find("ID更名列表.txt would be written, 1 lines:\n      BEN=BENa\n"),
            std::string::npos)
      << server.out;
  EXPECT_NE(server.out.find("人物更名列表.txt would be written, 1 lines:\n      QUEEN=QUEEN★\n"),
            std::string::npos)
      << server.out;
  EXPECT_NE(server.out.find("Character data: 2 in the slave zone: 2 added, 0 left out"),
            std::string::npos)
      << server.out;

  const Result clean =
      RunCli(checked({"clean", main.id().string(), main.hum().string(), main.kem().string(),
                      "--before", "2000-01-01", "--min-level", "1000"}));
  EXPECT_EQ(clean.status, cli::kExitOk) << clean.err;
  // Nothing was saved before the cutoff, and no character reaches level 1000, so all of them
  // qualify.
  EXPECT_NE(clean.out.find("2 characters, 0 heroes and 2 accounts would be removed"),
            std::string::npos)
      << clean.out;

  const Result friends = RunCli(checked(
      {"friends", (dir_ / "friends" / "main").string(), (dir_ / "friends" / "slave").string()}));
  EXPECT_EQ(friends.status, cli::kExitOk) << friends.err;
  // A friends check names the file it would write in the main folder.
  EXPECT_NE(friends.out.find((dir_ / "friends" / "main" / "ROOK").string()), std::string::npos)
      << friends.out;

  // A check is refused as its job would be.
  const Result same = RunCli(checked(ServerArgs(main, main)));
  EXPECT_EQ(same.status, cli::kExitFailed);
  EXPECT_NE(same.out.find("作业被拒绝"), std::string::npos) << same.out;
  // None of the checks above wrote anything, to the zones, the program folder or the friends
  // folders.
  EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), before));

  // The merge writes the lists the check printed.
  Args run = {"--program-dir", prog.string()};
  for (const std::string& w : ServerArgs(main, slave, {"--suffix", "★"})) run.push_back(w);
  ASSERT_EQ(RunCli(run).status, cli::kExitOk);
  EXPECT_EQ(ReadBytes(prog / "ID更名列表.txt"), "BEN=BENa\r\n");
  // The list file is GBK, so the suffix given as UTF-8 on the command line is written as its GBK
  // bytes.
  EXPECT_EQ(ReadBytes(prog / "人物更名列表.txt"), "QUEEN=QUEEN\xA1\xEF\r\n");
}

TEST_F(CliTest, ALogFileThatCannotBeReadStopsBeforeAnyJob) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  // A folder planted at Log.txt; on other systems a pipe is added as well.
  std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> plants = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }}};
#ifndef _WIN32
  // A pipe would hold the start for ever if it were opened like a file.
  plants.emplace_back("pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); });
#endif
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    // remove_all clears whatever the previous case planted there.
    fs::remove_all(dir_ / "Log.txt");
    plant(dir_ / "Log.txt");
    const auto before = Snapshot(dir_.path());
    const Result r = RunCli(ServerArgs(main, slave));
    // Neither plant can serve as a log; the job stops before it starts, naming Log.txt on standard
    // error and printing nothing.
    EXPECT_EQ(r.status, cli::kExitFailed);
    EXPECT_NE(r.err.find("Log.txt"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The snapshot skips the pipe as it is not a regular file, so it compares only the zones.
    EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), before));
  }
}

// ---- Server merges ----

TEST_F(CliTest, AServerMergePrintsItsLogLinesAndWritesTheListsToTheProgramFolder) {
  struct Case {
    bool verbose;
    Lines printed;
  };
  // Per-item progress lines, printed only with --verbose.
  const Lines progress = {"合并帐号BEN",          "合并帐号CAT",           "合并角色QUEEN",
                          "合并角色ROOK",         "合并角色QUEEN的数据",   "合并角色ROOK的数据",
                          "重排角色KING的物品ID", "重排角色QUEEN的物品ID", "重排角色QUEENa的物品ID",
                          "重排角色ROOK的物品ID"};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "quiet");
    test::TempDir root;
    Log().Reset();
    // Clears state shared across jobs in the process, such as the name maps and item counter, so
    // the two runs do not mix.
    ResetProcessState();
    // Deleted so the line count below covers only this run.
    fs::remove(dir_ / "Log.txt");
    const Zone main = MainZone(root / "main");
    const Zone slave = SlaveZone(root / "slave");
    const fs::path program = root / "program";
    fs::create_directories(program);

    Args args = {"--program-dir", program.string()};
    if (verbose) args.push_back("--verbose");
    for (const std::string& w : ServerArgs(main, slave)) args.push_back(w);
    const Result r = RunCli(args);

    EXPECT_EQ(r.status, cli::kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    // The quiet output: the upgrade notice, then one backup line for each Kem.db.
    Lines expected = {"升级数据库文件...", main.kem().string() + " 源数据备份成功!",
                      slave.kem().string() + " 源数据备份成功!"};
    if (verbose) expected.insert(expected.end(), progress.begin(), progress.end());
    expected.push_back("数据库文件合并完毕!");
    Lines printed = PrintedTexts(r.out);
    // The last lines name the restore point.
    const Lines restorePoint = test::TakeRestorePointLines(printed, true);
    ASSERT_FALSE(restorePoint.empty());
    // The first restore-point line must begin with the main Kem.db's folder.
    EXPECT_EQ(restorePoint.front().rfind("还原点: " + main.kem().parent_path().string(), 0), 0u);
    EXPECT_EQ(printed, expected);

    // The lists in the program folder, "Log.txt" (GBK, every line) in the current folder.
    EXPECT_EQ(ReadBytes(program / "ID更名列表.txt"), "BEN=BENa\r\n");
    EXPECT_EQ(ReadBytes(program / "人物更名列表.txt"), "QUEEN=QUEENa\r\n");
    // The lists follow --program-dir and never land in the current folder.
    EXPECT_FALSE(fs::exists(dir_ / "ID更名列表.txt"));
    const std::string log = ReadBytes(dir_ / "Log.txt");
    EXPECT_NE(log.find("\xBA\xCF\xB2\xA2\xD5\xCA\xBA\xC5"
                       "BEN\r\n"),
              std::string::npos);  // 合并帐号
    // Log.txt gets every line even in quiet mode: 3 fixed lines + 10 progress lines + 1 finish
    // line = 14, plus the restore-point lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'),
              static_cast<std::ptrdiff_t>(14 + restorePoint.size()));
    // The merge added both slave characters: 2 + 2 = 4.
    EXPECT_EQ(GetLe32(ReadBytes(main.hum()), 104), 4);
  }
}

TEST_F(CliTest, JobsJoinedByThenRunInTurnAndTheSecondSeesTheFirstsResults) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  // DAN is new, but its ROOK clashes with the ROOK the first job adds.
  const Zone slave2 = MakeZone(dir_ / "slave2", {"DAN"}, {{"ROOK", "DAN"}});
  Args args = ServerArgs(main, slave);
  args.push_back("then");
  // The second job reuses the same main zone, so it works on what the first job produced.
  for (const std::string& w : ServerArgs(main, slave2)) args.push_back(w);

  const Result r = RunCli(args);

  EXPECT_EQ(r.status, cli::kExitOk) << r.err;
  const Lines texts = PrintedTexts(r.out);
  // Each job prints its own start and finish.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "升级数据库文件..."), 2);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "数据库文件合并完毕!"), 2);
  // The second job's ROOK clashes with the ROOK the first job brought in.
  EXPECT_EQ(ReadBytes(main.kem()).size(), kHeaderSize + 5 * kKemRecordSize);
  EXPECT_EQ(ReadBytes(dir_ / "人物更名列表.txt"), "ROOK=ROOKa\r\n");
  // The rename is also kept in the shared process state for later jobs.
  EXPECT_EQ(Process().charNameMap.Value("ROOK"), "ROOKa");
  EXPECT_EQ(ReadBytes(dir_ / "ID更名列表.txt"), "BEN=BENa\r\n");
}

TEST_F(CliTest, AFailingFirstJobStopsTheSecond) {
  struct Case {
    const char* name;
    bool checkFails;  // else the first job's upgrade fails
    const char* message;
  };
  const Case cases[] = {
      {"first job's checks fail", true, "从数据库文件Kem.db不存在"},
      {"first job's operation fails", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Log().Reset();
    ResetProcessState();
    // The check case uses the normal record size. The operation case uses the older size, so its
    // first job must upgrade Kem.db.
    const Zone main = MainZone(root / "main", c.checkFails ? kKemRecordSize : kKem0330RecordSize);
    const Zone slave = SlaveZone(root / "slave");
    // With the slave Kem.db gone, the first job fails its existence check before anything runs.
    if (c.checkFails) fs::remove(slave.kem());
    const Zone main2 = MainZone(root / "main2");
    const Zone slave2 = SlaveZone(root / "slave2");
    const auto secondBefore = Snapshot(main2.root);
    // The upgraded file cannot be written.
    env_.writeFault = [&](const fs::path& file, int64_t, size_t) {
      // Returns false only for files whose names start with "Kem.db.zkq-upgrade" and true for
      // every other file.
      return file.filename().string().rfind("Kem.db.zkq-upgrade", 0) != 0;
    };
    Args args = ServerArgs(main, slave);
    args.push_back("then");
    for (const std::string& w : ServerArgs(main2, slave2)) args.push_back(w);

    const Result r = RunCli(args);
    // Cleared at once, so it cannot affect the snapshots below or the next case.
    env_.writeFault = nullptr;

    EXPECT_EQ(r.status, cli::kExitFailed);
    // Only a failed check writes to standard error; a failed operation reports on standard output.
    EXPECT_EQ(r.err, c.checkFails ? c.message + (": " + slave.kem().string()) + "\n" : "");
    const Lines texts = PrintedTexts(r.out);
    if (c.checkFails) {
      EXPECT_TRUE(texts.empty());
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), "人物数据一升级失败!");
    }
    // The upgrade began exactly once in the operation case and never in the check case.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "升级数据库文件..."), c.checkFails ? 0 : 1);
    // The second job's main zone is untouched in both cases.
    EXPECT_TRUE(SameFiles(Snapshot(main2.root), secondBefore));
  }
}

TEST_F(CliTest, BackupCopiesTheMainZonesFoldersBeforeTheMerge) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const std::string id = ReadBytes(main.id());
  const std::string hum = ReadBytes(main.hum());
  const std::string kem = ReadBytes(main.kem());
  const fs::path backup = dir_ / "backup";

  const Result r = RunCli(ServerArgs(main, slave, {"--backup", backup.string()}));

  EXPECT_EQ(r.status, cli::kExitOk) << r.err;
  // The backup repeats each file's path relative to the zone root, and holds the bytes from before
  // the merge.
  EXPECT_TRUE(SameFiles(Snapshot(backup), (Files{{"Dbserver/FDB/Hum.db", hum},
                                                 {"Dbserver/FDB/Kem.db", kem},
                                                 {"loginsrv/IDDB/Id.db", id}})));
  EXPECT_NE(ReadBytes(main.id()), id);  // the merge ran after the copy
}

// The folder holding a main file given by a bare or "./" name is the current folder.
TEST_F(CliTest, BackupOfAMainFileNamedRelativeToTheCurrentFolder) {
  for (const char* given : {"Id.db", "./Id.db"}) {
    SCOPED_TRACE(given);
    test::TempDir root;
    Log().Reset();
    ResetProcessState();
    const Zone main = MainZone(root / "main");
    const Zone slave = SlaveZone(root / "slave");
    const std::string id = ReadBytes(main.id());
    // Makes the IDDB folder current, so "Id.db" and "./Id.db" both name the main account file.
    fs::current_path(main.id().parent_path());
    Args args = ServerArgs(main, slave, {"--backup", (root / "backup").string()});
    // Replaces the main account path, the first word after "server".
    args[1] = given;

    const Result r = RunCli(args);
    // Restored before any assertion, so a failure cannot leave later cases in the wrong folder.
    fs::current_path(dir_.path());

    EXPECT_EQ(r.status, cli::kExitOk) << r.err;
    EXPECT_TRUE(SameBytes(ReadBytes(root / "backup" / "loginsrv" / "IDDB" / "Id.db"), id));
    // The bare name must resolve to IDDB, not to a copy placed one level up.
    EXPECT_FALSE(fs::exists(root / "backup" / "loginsrv" / "Id.db"));
  }
}

TEST_F(CliTest, BackupIsMadeBeforeTheChecksAndItsFailuresStopTheJob) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const std::string id = ReadBytes(main.id());
  struct Case {
    const char* name;
    std::string backup;
    // A file with this name is put in the backup folder first, blocking the subfolder the copy
    // needs.
    const char* blocker;  // made a file inside the backup folder first
    bool slaveMissing;
    const char* message;
    // The backup order is visible here. The account folder is copied before the database folder,
    // so the Dbserver case still holds Id.db, and a failed check comes after both copies.
    std::set<std::string> copied;  // files then found in the backup folder
  };
  const Case cases[] = {
      {"empty backup folder", "  ", nullptr, false, "备份目录不能为空\n", {}},
      {"account folder cannot be copied", "b1", "loginsrv", false, "备份ID目录错误\n", {}},
      {"database folder cannot be copied",
       "b2",
       "Dbserver",
       false,
       "备份数据目录错误\n",
       {"loginsrv/IDDB/Id.db"}},
      {"a check fails after the copy",
       "b3",
       nullptr,
       true,
       "从数据库文件Kem.db不存在\n",
       {"Dbserver/FDB/Hum.db", "Dbserver/FDB/Kem.db", "loginsrv/IDDB/Id.db"}},
  };
  const std::string slaveKem = ReadBytes(slave.kem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backup =
        c.backup.find_first_not_of(' ') == std::string::npos ? fs::path(c.backup) : dir_ / c.backup;
    if (c.blocker) {
      fs::create_directories(backup);
      WriteBytes(backup / c.blocker, "a file where a folder must go");
    }
    if (c.slaveMissing) fs::remove(slave.kem());

    const Result r = RunCli(ServerArgs(main, slave, {"--backup", backup.string()}));
    // Put back at once so the later cases still have a complete slave zone.
    if (c.slaveMissing) WriteBytes(slave.kem(), slaveKem);

    EXPECT_EQ(r.status, cli::kExitFailed);
    // The message, then, for a failed copy, the reason and the path.
    const std::string message = std::string(c.message).substr(0, std::strlen(c.message) - 1);
    EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    if (c.blocker != nullptr) {
      EXPECT_NE(r.err.find(c.blocker), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
    std::set<std::string> copied;
    if (fs::exists(backup))
      for (const auto& [name, bytes] : Snapshot(backup))
        if (!c.blocker || name != c.blocker) copied.insert(name);
    EXPECT_EQ(copied, c.copied);
    // Whatever fails, the main account file is unchanged.
    EXPECT_TRUE(SameBytes(ReadBytes(main.id()), id));
  }
}

TEST_F(CliTest, SuffixReachesTheCharacterIndexMergeAsGbk) {
  struct Case {
    std::string given;
    std::string gbk;
  };
  const Case cases[] = {
      {"★", "\xA1\xEF"}, {" ★ ", "\xA1\xEF"}, {"☆★", "\xA1\xEE\xA1\xEF"}, {"xy", "xy"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    test::TempDir root;
    Log().Reset();
    ResetProcessState();
    const Zone main = MainZone(root / "main");
    const Zone slave = SlaveZone(root / "slave");

    const Result r = RunCli(ServerArgs(main, slave, {"--suffix", c.given}));

    EXPECT_EQ(r.status, cli::kExitOk) << r.err;
    // The process keeps the suffix as GBK bytes, not as the UTF-8 given.
    EXPECT_EQ(Process().duplicateNameSuffix, c.gbk);
    const std::string newName = "QUEEN" + (c.gbk.empty() ? std::string("a") : c.gbk);
    // Without --program-dir the list goes to the current folder.
    EXPECT_EQ(ReadBytes(dir_ / "人物更名列表.txt"), "QUEEN=" + newName + "\r\n");
  }
}

}  // namespace
}  // namespace zkq

namespace zkq {
namespace {

// ---- The side-data jobs ----

TEST_F(CliTest, SideDataJobsMakeTheWindowsChecks) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  WriteBytes(dir_ / "m.txt", "Ann\r\n");
  WriteBytes(dir_ / "s.txt", "Bob\r\n");
  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  const std::string m = (dir_ / "m.txt").string(), sl = (dir_ / "s.txt").string();
  const std::string none = (dir_ / "none").string();
  struct Case {
    Args args;
    std::string message;  // an existence message names the path that is missing
  };
  // Each job checks its first folder before the second. A blank or empty value gets the "choose"
  // message, a missing one gets the "not found" message with its path, and a folder given as a
  // member file counts as missing.
  const Case cases[] = {
      {{"guilds", " ", b}, "请选择行会目录"},
      {{"guilds", none, b}, "行会目录不存在: " + none},
      {{"guilds", a, none}, "行会目录不存在: " + none},
      {{"tasks", a, ""}, "请选择任务目录"},
      {{"tasks", none, b}, "任务目录不存在: " + none},
      {{"vars", "", ""}, "请选择变量目录"},
      {{"vars", a, none}, "变量目录不存在: " + none},
      {{"friends", "", b}, "请选择好友目录"},
      {{"friends", none, b}, "好友目录不存在: " + none},
      {{"members", "", sl}, "请选择会员文件"},
      {{"members", m, none}, "会员文件不存在: " + none},
      {{"members", a, b}, "会员文件不存在: " + a},
      {{"clans", a, " "}, "请选择宗族目录"},
      {{"clans", m, sl}, "宗族目录不存在: " + m},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const Result r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::kExitFailed);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_TRUE(r.out.empty());
  }
  // The refused members jobs left the main member file as it was.
  EXPECT_EQ(ReadBytes(dir_ / "m.txt"), "Ann\r\n");
}

#ifndef _WIN32
// A pipe planted among the slave's files is no friend file: the job ends at once, naming it,
// and the main folder is as it was (reading it like a file would wait for ever).
TEST_F(CliTest, APipeAmongTheSlavesFilesEndsTheJobWithItsName) {
  fs::create_directories(dir_ / "main");
  fs::create_directories(dir_ / "slave");
  WriteBytes(dir_ / "main" / "Ann", "Bob\r\n");
  WriteBytes(dir_ / "slave" / "Cat", "Dan\r\n");
  // A pipe that a read would wait on for ever.
  ASSERT_EQ(::mkfifo((dir_ / "slave" / "Eve").c_str(), 0644), 0);
  const Files before = Snapshot(dir_.path());
  const Result r = RunCli({"friends", (dir_ / "main").string(), (dir_ / "slave").string()});
  EXPECT_EQ(r.status, cli::kExitFailed);
  // The job aborts on standard output with the pipe's path.
  EXPECT_NE(r.out.find("作业中止: not a regular file: " + (dir_ / "slave" / "Eve").string()),
            std::string::npos)
      << r.out;
  // The main folder's file is unchanged; the snapshot skips the pipe itself.
  EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), before));
}
#endif

TEST_F(CliTest, MembersJobMergesTheFilesAndReportsSuccess) {
  WriteBytes(dir_ / "m.txt", "Ann\r\n");
  WriteBytes(dir_ / "s.txt", "Bob\r\nann\r\n");
  const Result r =
      RunCli({"members", (dir_ / "m.txt").string() + " ", " " + (dir_ / "s.txt").string()});
  EXPECT_EQ(r.status, cli::kExitOk) << r.err;
  EXPECT_EQ(PrintedTexts(r.out), (Lines{"处理会员数据...", "会员数据合并完毕!"}));
  // "ann" matches "Ann" regardless of case and is dropped; Bob is appended.
  EXPECT_EQ(ReadBytes(dir_ / "m.txt"), "Ann\r\nBob\r\n");
}

// A task merge run after a server merge in the same process continues the item numbering
// where the character data merge left it, as two jobs started from one window would.
TEST_F(CliTest, TasksAfterAServerMergeContinueTheItemNumbers) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  // Each main character holds one item in Items30 (slot 0, offset 20623).
  std::string kem = ReadBytes(main.kem());
  // Writes item number 77 into each of the two main records, at offset 20623 after the header.
  for (size_t rec = 0; rec < 2; ++rec) PutLe32(kem, kHeaderSize + rec * kKemRecordSize + 20623, 77);
  WriteBytes(main.kem(), kem);

  fs::create_directories(dir_ / "tasks-main");
  fs::create_directories(dir_ / "tasks-slave");
  // Uppercase hex, two digits per byte, as the task file stores items.
  const auto hexOf = [](const std::string& bytes) {
    std::string hex;
    for (const unsigned char c : bytes) {
      hex += "0123456789ABCDEF"[c >> 4];
      hex += "0123456789ABCDEF"[c & 15];
    }
    return hex;
  };
  std::string item(85, '\0');
  // An 85-byte item whose first four bytes hold the number 5.
  PutLe32(item, 0, 5);
  WriteBytes(dir_ / "tasks-slave" / "ROOK",
             "[PetSell]\r\nItemCount=1\r\nItem1=" + hexOf(item) + "\r\n");

  Args args = ServerArgs(main, slave);
  for (const std::string& w :
       Args{"then", "tasks", (dir_ / "tasks-main").string(), (dir_ / "tasks-slave").string()})
    args.push_back(w);
  const Result r = RunCli(args);

  EXPECT_EQ(r.status, cli::kExitOk) << r.err;
  // The server merge numbered the two items 1 and 2; the stalled item takes 3.
  EXPECT_EQ(Process().itemCounter, 3u);
  PutLe32(item, 0, 3);
  EXPECT_EQ(ReadBytes(dir_ / "tasks-main" / "ROOK"),
            "[PetSell]\r\nItemCount=1\r\nItem1=" + hexOf(item) + "\r\n\r\n");
  const Lines texts = PrintedTexts(r.out);
  ASSERT_GE(texts.size(), 2u);
  // The task job's two lines end the output, after the server merge's lines.
  EXPECT_EQ(texts[texts.size() - 2], "处理任务数据...");
  EXPECT_EQ(texts.back(), "任务数据合并完毕!");
}

}  // namespace
}  // namespace zkq

namespace zkq {
namespace {

// ---- The cleanup jobs ----

TEST_F(CliTest, CleanupJobsMakeTheWindowsChecks) {
  const Zone zone = MainZone(dir_ / "zone");
  const std::string id = zone.id().string(), hum = zone.hum().string(), kem = zone.kem().string();
  const std::string noFolder = (dir_ / "none" / "kem.db").string();
  // A lower-case kem.db in the real database folder, expected to be reported as missing.
  const std::string noFile = (zone.kem().parent_path() / "kem.db").string();
  fs::create_directories(dir_ / "Storage");
  const std::string storage = (dir_ / "Storage").string();
  const Args level = {"--before", "2024-01-01", "--min-level", "35"};
  auto clean = [&](const std::string& a, const std::string& b, const std::string& c) {
    Args args = {"clean", a, b, c};
    args.insert(args.end(), level.begin(), level.end());
    return args;
  };
  struct Case {
    Args args;
    std::string message;
  };
  const std::string none = (dir_ / "none").string();
  // Blank, missing folder and missing file each get their own message. Swapped Hum.db, Id.db or
  // Kem.db arguments are refused by name, and clean-storage applies the same Hum.db name rule.
  const Case cases[] = {
      {clean(id, " ", kem), "请选择数据库目录"},
      {clean(id, hum, noFolder), "数据库目录不存在: " + none},
      {clean(id, hum, noFile), "文件" + noFile + "不存在"},
      // Named as the server merge's files are: two files swapped would clean the wrong ones.
      {clean(id, kem, hum), "请确认角色文件名称为Hum.db: " + kem},
      {clean(hum, id, kem), "请确认帐号文件名称为Id.db: " + hum},
      {clean(id, hum, id), "请确认数据文件名称为Kem.db: " + id},
      {{"clean-guilds", "", "50"}, "请选择行会目录"},
      {{"clean-guilds", none, "50"}, "行会目录不存在: " + none},
      {{"clean-storage", " ", hum}, "请选择Storage目录"},
      {{"clean-storage", none, hum}, "Storage目录不存在: " + none},
      {{"clean-storage", storage, ""}, "请选择数据库目录"},
      {{"clean-storage", storage, kem}, "请确认角色文件名称为Hum.db: " + kem},
      {{"clean-storage", storage, noFolder}, "请确认角色文件名称为Hum.db: " + noFolder},
      {{"clean-storage", storage, (dir_ / "none" / "hum.db").string()},
       "数据库目录不存在: " + none},
      {{"clean-storage", storage, (zone.hum().parent_path() / "HUM.DB").string()},
       "文件" + (zone.hum().parent_path() / "HUM.DB").string() + "不存在"},
  };
  const auto before = Snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = RunCli(c.args);
    EXPECT_EQ(r.status, cli::kExitFailed);
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // No refused cleanup changed a file.
  EXPECT_TRUE(SameFiles(Snapshot(dir_.path()), before));
}

TEST_F(CliTest, CleanGuildsRemovesSmallGuildsAndReportsSuccess) {
  fs::create_directories(dir_ / "guilds" / "Guilds");
  WriteBytes(dir_ / "guilds" / "Guildlist.txt", "Big\r\nSmall\r\n");
  // The guild file header line, in GBK.
  const std::string members = "\xD0\xD0\xBB\xE1\xB3\xC9\xD4\xB1";  // 行会成员 in GBK
  WriteBytes(dir_ / "guilds" / "Guilds" / "Big.txt", members + "\r\n+a\r\n+b\r\n");
  WriteBytes(dir_ / "guilds" / "Guilds" / "Small.txt", members + "\r\n+a\r\n");
  // Keeps only guilds with at least two members.
  const Result r = RunCli({"clean-guilds", (dir_ / "guilds").string(), "2"});
  EXPECT_EQ(r.status, cli::kExitOk) << r.err;
  EXPECT_EQ(PrintedTexts(r.out), (Lines{"清理行会数据...", "行会数据清理完毕!"}));
  // Big's two "+" lines keep it. Small has one, so it leaves the list and its file is deleted.
  EXPECT_EQ(ReadBytes(dir_ / "guilds" / "Guildlist.txt"), "Big\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "guilds" / "Guilds" / "Small.txt"));
}

TEST_F(CliTest, ABackupFolderInsideTheZoneIsRefusedBeforeAnythingIsCopied) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const auto before = Snapshot(main.root);
  struct Case {
    const char* label;
    fs::path backup;
    const char* message;
  };
  // Each target lies inside a zone's database or account folder, or is one of them.
  const Case cases[] = {
      // The account folder is copied first: a target inside the database folder must stop the
      // job before that copy is made, too. A slave zone's folder is no place for it either.
      {"inside the database folder", main.kem().parent_path() / "bk",
       "备份目录不能在区的数据库目录中"},
      {"inside the account folder", main.id().parent_path() / "bk",
       "备份目录不能在区的数据库目录中"},
      {"the database folder itself", main.kem().parent_path(), "备份目录不能在区的数据库目录中"},
      {"inside the slave's folder", slave.kem().parent_path() / "bk",
       "备份目录不能在区的数据库目录中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = RunCli(ServerArgs(main, slave, {"--backup", c.backup.string()}));
    EXPECT_EQ(r.status, cli::kExitFailed);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // Neither copy was started.
    EXPECT_FALSE(fs::exists(c.backup / "loginsrv"));
    EXPECT_FALSE(fs::exists(c.backup / "Dbserver"));
    EXPECT_TRUE(SameFiles(Snapshot(main.root), before));
  }
}

TEST_F(CliTest, RestoreListsTheRestorePointsAndPutsOneBack) {
  const Zone main = MainZone(dir_ / "main");
  const Zone slave = SlaveZone(dir_ / "slave");
  const auto mainBefore = Snapshot(main.root);
  const auto slaveBefore = Snapshot(slave.root);
  const fs::path program = dir_ / "program";
  fs::create_directories(program);
  Args args = {"--program-dir", program.string()};
  for (const std::string& w : ServerArgs(main, slave)) args.push_back(w);
  // The merge leaves a restore point in the main database folder.
  ASSERT_EQ(RunCli(args).status, cli::kExitOk);

  const fs::path folder = main.kem().parent_path();
  // Listing accepts a file path and lists the restore points in that file's folder.
  const Result list = RunCli({"restore", main.kem().string()});
  EXPECT_EQ(list.status, cli::kExitOk) << list.err;
  EXPECT_NE(list.out.find("  1  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("server"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("replaced " + main.id().string()), std::string::npos) << list.out;

  // A number with no matching restore point fails and changes nothing.
  const Result wrong = RunCli({"restore", folder.string(), "7"});
  EXPECT_EQ(wrong.status, cli::kExitFailed);
  EXPECT_NE(wrong.err.find("no restore point 7"), std::string::npos) << wrong.err;

  const Result r = RunCli({"--program-dir", program.string(), "restore", folder.string(), "1"});
  EXPECT_EQ(r.status, cli::kExitOk) << r.err;
  Lines printed = PrintedTexts(r.out);
  // The restore makes its own restore point before putting files back.
  EXPECT_FALSE(test::TakeRestorePointLines(printed, true).empty());
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), "还原完毕!");
  // Both zones hold their files as before, beside the restore's own restore point.
  auto dataOnly = [](Files files) {
    std::erase_if(files, [](const auto& e) {
      // Leaves out the tool's internal files, such as the restore points, so only zone data is
      // compared with the state before the merge.
      return platform::IsInternalName(fs::path(e.first).filename());
    });
    return files;
  };
  EXPECT_TRUE(SameFiles(dataOnly(Snapshot(main.root)), mainBefore));
  EXPECT_TRUE(SameFiles(dataOnly(Snapshot(slave.root)), slaveBefore));
}

}  // namespace
}  // namespace zkq
