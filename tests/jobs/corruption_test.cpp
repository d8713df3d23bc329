// Damaged zones, in the manner of a storage engine's corruption tests: each of the three
// database files and both index files of a generated zone pair has bytes flipped, or is cut, at
// chosen offsets across its header, its index entries and its first and last records. A server
// merge and a cleanup then either refuse (or end) with every file exactly as it was, or complete
// with nothing lost: every record a reader of the damaged files could read, and that the job did
// not name as left out or removed, is in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/paths.h"
#include "common/process_state.h"
#include "common/progress_log.h"
#include "dbfiles/filedb.h"
#include "dbfiles/fileiddb.h"
#include "jobs/job.h"
#include "platform/codepage.h"
#include "support/bytes.h"
#include "support/fault_env.h"
#include "support/log_texts.h"
#include "support/test_support.h"
#include "zonegen.h"

namespace zkq {
namespace {

namespace fs = std::filesystem;
using test::G;
using test::GetLe32;
using test::ReadBytes;
using test::ShortAt;
using test::WriteBytes;
using Lines = std::vector<std::string>;

constexpr size_t kHeader = 124;

// A database file as a reader of its documented layout sees it, independent of the product:
// the names of its live records (as many of its SlotCount records as the file holds whole).
struct Layout {
  size_t recordSize;
  size_t keyAt, keyCapacity;    // the name a record is listed under
  size_t nameAt, nameCapacity;  // the name the merges compare
};
constexpr Layout kId{349, 32, 10, 32, 10};
constexpr Layout kHum{73, 12, 15, 28, 14};
constexpr Layout kKem{24800, 12, 15, 28, 14};

// The keys of the live records a merge takes: a named account; a character index record with
// a key and a name; a character data record with a key (as many of the SlotCount records as the
// file holds whole).
std::multiset<std::string> Keys(const fs::path& file, const Layout& l) {
  std::multiset<std::string> out;
  const std::string bytes = ReadBytes(file);
  if (bytes.size() < kHeader) return out;
  const int32_t slots = GetLe32(bytes, 104);
  for (int64_t s = 0; s < slots; ++s) {
    const size_t at = kHeader + static_cast<size_t>(s) * l.recordSize;
    if (at + l.recordSize > bytes.size()) break;
    if (bytes[at] != 0) continue;
    const std::string key = ShortAt(bytes, at + l.keyAt, l.keyCapacity);
    const std::string name = ShortAt(bytes, at + l.nameAt, l.nameCapacity);
    const bool needsName = &l == &kHum;
    if (!key.empty() && (!needsName || !name.empty())) out.insert(key);
  }
  return out;
}

// Lines of a GBK list file in the program folder; none when it does not exist.
Lines ListLines(const fs::path& file) {
  Lines out;
  if (!fs::exists(file)) return out;
  const std::string bytes = ReadBytes(file);
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    out.push_back(bytes.substr(start, end - start));
  return out;
}

// A damage: bytes flipped at an offset, or the file cut there.
struct Damage {
  enum class Kind { kFlip, kCut } kind;
  int64_t offset;  // from the start, or (negative) from the end
};
std::string Describe(const Damage& d) {
  return std::string(d.kind == Damage::Kind::kFlip ? "flip at " : "cut at ") +
         std::to_string(d.offset);
}
// False when the offset lies outside the file.
bool Apply(const fs::path& file, const Damage& d) {
  std::string bytes = ReadBytes(file);
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t at = d.offset < 0 ? size + d.offset : d.offset;
  if (at < 0 || at >= size) return false;
  if (d.kind == Damage::Kind::kFlip) {
    bytes[static_cast<size_t>(at)] = static_cast<char>(~bytes[static_cast<size_t>(at)]);
  } else {
    bytes.resize(static_cast<size_t>(at));
  }
  WriteBytes(file, bytes);
  return true;
}

// Offsets across a database file: its header's fields, the start, names and middle of its
// first record, and its last record.
std::vector<int64_t> DataOffsets(size_t recordSize) {
  const auto r = static_cast<int64_t>(recordSize);
  return {0,        35,       92,       96,       104,         107, 112,     116,     123,     124,
          124 + 12, 124 + 13, 124 + 28, 124 + 32, 124 + r / 2, -r,  -r + 12, -r + 28, -r + 33, -1};
}
// Offsets across an index file: its header's counts and fields, its first and last entries.
std::vector<int64_t> IndexOffsets(size_t headerSize, size_t entrySize) {
  const auto h = static_cast<int64_t>(headerSize), e = static_cast<int64_t>(entrySize);
  return {0, 44, 100, 104, 108, 112, 116, h - 1, h, h + 1, h + e - 4, h + e, -e, -4, -1};
}

struct Target {
  const char* name;
  std::function<fs::path(const zonegen::ZoneSummary&)> path;
  std::vector<int64_t> offsets;
};

fs::path Idx(const fs::path& p) {
  return fs::path(p.string() + ".idx");
}

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"Id.db", [](const zonegen::ZoneSummary& z) { return z.idPath; }, DataOffsets(349)},
      {"Hum.db", [](const zonegen::ZoneSummary& z) { return z.humPath; }, DataOffsets(73)},
      {"Kem.db", [](const zonegen::ZoneSummary& z) { return z.kemPath; }, DataOffsets(24800)},
      {"Id.db.idx", [](const zonegen::ZoneSummary& z) { return Idx(z.idPath); },
       IndexOffsets(120, 16)},
      {"Kem.db.idx", [](const zonegen::ZoneSummary& z) { return Idx(z.kemPath); },
       IndexOffsets(128, 20)},
  };
  return targets;
}

class CorruptionTest : public test::FileTest {
 protected:
  CorruptionTest() {
    zonegen::ZoneOptions o;
    o.characters = 24;
    o.clash = 0.5;
    o.seed = 31;
    main_ = zonegen::GenerateZone(pristine_ / "main", o);
    o.seed = 32;
    slave_ = zonegen::GenerateZone(pristine_ / "slave", o);
    // Index files that describe their data files, so that damage to them counts.
    for (const zonegen::ZoneSummary* z : {&main_, &slave_}) {
      { TFileIDDB id(z->idPath); }
      { TFileDB kem(z->kemPath); }
    }
    fs::create_directories(pristine_ / "prog");
  }
  ~CorruptionTest() override { ClearProgramDirOverride(); }

  // The work folder back to the pristine zones, the process as freshly started.
  void Fresh() {
    test::CopyFolderContents(pristine_.path(), work_.path());
    SetProgramDirOverride(work_ / "prog");
    Log().Reset();
    ResetProcessState();
    if (fs::exists(Path("Log.txt"))) fs::remove(Path("Log.txt"));
  }
  // A zone's paths in the work folder.
  zonegen::ZoneSummary InWork(const zonegen::ZoneSummary& z) const {
    zonegen::ZoneSummary w = z;
    for (fs::path* p : {&w.idPath, &w.humPath, &w.kemPath})
      *p = work_ / fs::relative(*p, pristine_.path());
    return w;
  }
  test::Snapshot Files() { return test::MaskedMergeRecords(test::TakeSnapshot({work_.path()})); }

  // Every damage of every target file of the zones `zones` picks, with `check` run after the
  // job on each: the job either left every file as it was or `check` holds.
  void ForEveryDamage(bool slaveToo, const std::function<bool()>& run,
                      const std::function<void(const zonegen::ZoneSummary& main,
                                               const zonegen::ZoneSummary& slave)>& check) {
    int completed = 0, refused = 0;
    for (const bool onSlave : {false, true}) {
      if (onSlave && !slaveToo) continue;
      for (const Target& t : Targets()) {
        for (const int64_t offset : t.offsets) {
          for (const Damage::Kind kind : {Damage::Kind::kFlip, Damage::Kind::kCut}) {
            const Damage d{kind, offset};
            SCOPED_TRACE(std::string(onSlave ? "slave " : "main ") + t.name + ", " + Describe(d));
            Fresh();
            const zonegen::ZoneSummary main = InWork(main_), slave = InWork(slave_);
            if (!Apply(t.path(onSlave ? slave : main), d)) continue;
            // What a reader of the damaged files sees, before the job runs.
            before_ = Files();
            mainIds_ = Keys(main.idPath, kId);
            mainHums_ = Keys(main.humPath, kHum);
            mainKems_ = Keys(main.kemPath, kKem);
            slaveIds_ = Keys(slave.idPath, kId);
            slaveHums_ = Keys(slave.humPath, kHum);
            slaveKems_ = Keys(slave.kemPath, kKem);

            if (run()) {
              ++completed;
              check(main, slave);
            } else {
              ++refused;
              EXPECT_EQ(test::SnapshotDifference(before_, Files()), "");
            }
            if (HasFailure()) return;
          }
        }
      }
    }
    std::printf("[ damages ] %d completed, %d refused or ended with every file as it was\n",
                completed, refused);
    EXPECT_GT(completed, 0);
    EXPECT_GT(refused, 0);
  }

  test::TempDir pristine_, work_;
  zonegen::ZoneSummary main_, slave_;
  test::Snapshot before_;
  std::multiset<std::string> mainIds_, mainHums_, mainKems_, slaveIds_, slaveHums_, slaveKems_;
};

// Each main record stays under its key; each slave record arrives (under its own key or a new
// one), unless the log names it as left out; every new name of a rename line is there.
void ExpectMerged(const std::multiset<std::string>& mainBefore,
                  const std::multiset<std::string>& slave, const std::multiset<std::string>& after,
                  const Lines& renames, const Lines& leftOut, size_t keyCapacity,
                  const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(after.size(), mainBefore.size() + slave.size() - leftOut.size());
  for (const std::string& k : mainBefore) EXPECT_EQ(after.count(k), mainBefore.count(k)) << k;
  for (const std::string& line : renames) {
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    EXPECT_GE(after.count(line.substr(eq + 1).substr(0, keyCapacity)), 1u) << line;
  }
}

TEST_F(CorruptionTest, AServerMergeOfDamagedZonesLosesNoReadableRecord) {
  auto params = [&] {
    const zonegen::ZoneSummary m = InWork(main_), s = InWork(slave_);
    JobParams p;
    p.Mode = 4;
    p.Param = {m.idPath.string(),  s.idPath.string(),  m.humPath.string(),
               s.humPath.string(), m.kemPath.string(), s.kemPath.string()};
    return p;
  };
  ForEveryDamage(
      true, [&] { return RunJob(params()) == JobResult::kSucceeded; },
      [&](const zonegen::ZoneSummary& main, const zonegen::ZoneSummary&) {
        const fs::path prog = work_ / "prog";
        ExpectMerged(mainIds_, slaveIds_, Keys(main.idPath, kId),
                     ListLines(prog / platform::PathFromUtf8("ID更名列表.txt")),
                     test::LoggedAfter(G("帐号未合并, ")), 10, "Accounts");
        ExpectMerged(mainHums_, slaveHums_, Keys(main.humPath, kHum),
                     ListLines(prog / platform::PathFromUtf8("人物更名列表.txt")),
                     test::LoggedAfter(G("角色未合并, ")), 15, "Characters");
        // The character data takes the character renames; a slave record whose name the main
        // data file holds, or whose character stayed out, stays out, named in the log.
        const std::multiset<std::string> kems = Keys(main.kemPath, kKem);
        const Lines dataLeftOut = test::LoggedAfter(G("角色数据未合并, "));
        EXPECT_EQ(kems.size(), mainKems_.size() + slaveKems_.size() - dataLeftOut.size());
        for (const std::string& n : mainKems_) EXPECT_EQ(kems.count(n), mainKems_.count(n)) << n;
      });
}

TEST_F(CorruptionTest, ACleanupOfADamagedZoneLosesNoRecordItDoesNotList) {
  auto params = [&] {
    const zonegen::ZoneSummary m = InWork(main_);
    JobParams p;
    p.Mode = 7;
    p.Param = {m.idPath.string(), m.humPath.string(), m.kemPath.string(), "2020-06-01", "30", "1"};
    return p;
  };
  ForEveryDamage(
      false, [&] { return RunJob(params()) == JobResult::kSucceeded; },
      [&](const zonegen::ZoneSummary& main, const zonegen::ZoneSummary&) {
        const fs::path prog = work_ / "prog";
        std::set<std::string> removed;
        for (const char* list : {"已删除角色列表.txt", "已删除元神角色列表.txt"})
          for (const std::string& n : ListLines(prog / platform::PathFromUtf8(list)))
            removed.insert(n);
        const Lines accountsRemoved =
            ListLines(prog / platform::PathFromUtf8("已删除帐号列表.txt"));
        const std::set<std::string> accountSet(accountsRemoved.begin(), accountsRemoved.end());
        // Every character not listed stays, in both character files. (One listed may stay in the
        // character index file when its record there carries another key: the cleanup removes
        // by key.)
        for (const auto& [before, after, layout] : {std::tuple{&mainHums_, main.humPath, &kHum},
                                                    std::tuple{&mainKems_, main.kemPath, &kKem}}) {
          const std::multiset<std::string> left = Keys(after, *layout);
          for (const std::string& n : *before)
            if (removed.count(n) == 0) {
              EXPECT_EQ(left.count(n), before->count(n)) << n;
            }
        }
        // Every account not listed stays.
        const std::multiset<std::string> accounts = Keys(main.idPath, kId);
        for (const std::string& n : mainIds_)
          if (accountSet.count(n) == 0) {
            EXPECT_EQ(accounts.count(n), mainIds_.count(n)) << n;
          }
      });
}

}  // namespace
}  // namespace zkq
