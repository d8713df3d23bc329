// The character index file "Hum.db": the scan of fuzzed records into the name list and the
// account list, reads of the listed records, an Add and a deletion, and a compaction. Names the
// scan lists are found by their search, accounts by theirs; an Add never takes a listed slot; a
// compaction keeps every listed character. Input: a flags byte (bit 0: the file stands, bit 1:
// compact as well), then the file's bytes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "dbfiles/filehumdb.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> NamesOf(const TDBFile& db) {
  std::vector<std::string> names;
  for (int i = 0; i < db.NameList().Count(); ++i) names.push_back(db.NameList().Text(i));
  std::sort(names.begin(), names.end());
  return names;
}

void Body(MemEnv& env, std::string_view in) {
  const uint8_t flags = TakeByte(in);
  const fs::path path = kZoneDir / "Hum.db";
  // A small volume: a slot number read from a fuzzed header cannot grow the file far. 128 KB
  // (1795 records) keeps a run at about 1000 a second; at 1 MB, scanning and sorting the
  // thousands of zero records an Add leaves behind made it seven times slower for the same
  // coverage. Scans longer than their read batch are the large-file tests' part.
  env.maxFileBytes = int64_t{1} << 17;
  env.MakeDirs(kZoneDir);
  if ((flags & 1) != 0) env.PutFile(path, in);
  {
    TFileHumDB db(path);
    try {
      db.RequireWholeList();
    } catch (const FileError&) {
    }
    const OpenedFile opened(db);
    const TQuickList& names = db.NameList();
    std::vector<int32_t> slots;
    for (int i = 0; i < names.Count(); ++i) {
      Require(db.FindName(names.Text(i)) >= 0, "a scanned name is not found");
      slots.push_back(names.Value(i));
    }
    CharIndexRecord record;
    for (int i = 0; i < std::min(names.Count(), 8); ++i) {
      db.ReadAt(i, record);
      db.ReadSlotWhole(names.Value(i), record);
      record.KeyName();
      record.CharName();
      record.AccountName();
    }
    const TQuickIDList& accounts = db.AccountList();
    for (int i = 0; i < accounts.Count(); ++i) {
      const TQuickIDList::Entries* entries = nullptr;
      const int at = accounts.FindAccount(accounts.Text(i), &entries);
      Require(at >= 0 && accounts.Text(at) == accounts.Text(i) && entries != nullptr,
              "a listed account is not found");
      Require(db.AccountHasCharacters(accounts.Text(i)), "a listed account has no character");
    }
    db.MakeFreeCharName(names.Count() > 0 ? names.Text(0) : "x",
                        (flags & 4) != 0 ? "\xA1\xEF" : "");

    CharIndexRecord added;
    added.SetKeyName("zkqfuzz");
    added.SetCharName("zkqfuzz");
    added.SetAccountName("zkqacct");
    if (db.Add(added)) {
      const int32_t slot = names.Value(db.FindName("zkqfuzz"));
      Require(std::find(slots.begin(), slots.end(), slot) == slots.end(),
              "an Add took the slot of a listed character");
    }
    if (names.Count() > 1) db.DeleteByName(names.Text(0));
  }
  if ((flags & 2) == 0) return;

  std::vector<std::string> before;
  {
    TFileHumDB db(path);
    if (!db.LastError().empty()) return;
    before = NamesOf(db);
    if (!db.Compact()) return;
  }
  const std::vector<std::string> after = NamesOf(TFileHumDB(path));
  Require(std::includes(after.begin(), after.end(), before.begin(), before.end()),
          "a compaction lost a character");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
