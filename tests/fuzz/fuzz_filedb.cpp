// The character data file "Kem.db": the scan of fuzzed record headers and the load of a fuzzed
// index file with its free-slot section, reads of the listed records, an Add, a planned Add and
// a deletion, the index file saved and reloaded, and a compaction. Names found are found by their
// search; an Add never writes over a whole live named record; the saved index reloads as the
// same list; a compaction keeps every whole listed record. Input: see SplitDataAndIndex; flags
// bit 0: the data file stands, bit 1: the index file stands, bit 2: the data file's records
// are given by their first 64 bytes (ExpandRecords), bit 3: compact as well, bit 4: plan an Add.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "dbfiles/filedb.h"
#include "dbfiles/layout.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;
using Listed = std::vector<std::pair<std::string, int32_t>>;
constexpr size_t kRecord = CharDataRecord::kSize;
constexpr size_t kHeader = layout::dbheader::kSize;

Listed SortedList(const TDBFile& db) {
  Listed listed;
  for (int i = 0; i < db.NameList().Count(); ++i)
    listed.emplace_back(db.NameList().Text(i), db.NameList().Value(i));
  std::sort(listed.begin(), listed.end());
  return listed;
}

// Whether the bytes hold the whole record of the slot, live and named.
bool LiveRecordAt(const std::string& file, int32_t slot) {
  const size_t at = kHeader + static_cast<size_t>(slot) * kRecord;
  if (slot < 0 || file.size() < at + kRecord) return false;
  const auto* rec = reinterpret_cast<const uint8_t*>(file.data() + at);
  return rec[CharDataRecord::kDeleted] == 0 &&
         ShortStringLength(rec + CharDataRecord::kKeyName, CharDataRecord::kKeyNameCapacity) != 0;
}

// Whether the file holds exactly the records its header counts. Only then is the reload
// compared: an Add behind the end of a file that its header overstates completes a record cut
// by the end with zero bytes, and the next scan rightly lists what that record now holds.
bool Consistent(const std::string* file) {
  if (file == nullptr || file->size() < 124) return false;
  const int64_t slots = GetI32(reinterpret_cast<const uint8_t*>(file->data()) + 104);
  return slots >= 0 &&
         static_cast<int64_t>(file->size()) == 124 + slots * static_cast<int64_t>(kRecord);
}

void Body(MemEnv& env, std::string_view in) {
  const DataAndIndex input = SplitDataAndIndex(in);
  const fs::path path = kZoneDir / "Kem.db";
  fs::path indexPath = path;
  indexPath += ".idx";
  env.MakeDirs(kZoneDir);
  if ((input.flags & 1) != 0)
    env.PutFile(path, (input.flags & 4) != 0 ? ExpandRecords(input.data, kRecord, 64)
                                             : std::string(input.data));
  if ((input.flags & 2) != 0) env.PutFile(indexPath, input.index);

  Listed saved;
  bool whole = Consistent(env.FileBytes(path));
  auto record = std::make_unique<CharDataRecord>();
  {
    TFileDB db(path);
    try {
      db.RequireWholeList();
    } catch (const FileError&) {
      whole = false;
    }
    const OpenedFile opened(db);
    const TQuickList& names = db.NameList();
    // Both a scanned and a loaded list are sorted.
    for (int i = 0; i < names.Count(); ++i)
      Require(db.FindName(names.Text(i)) >= 0, "a listed name is not found");
    for (int i = 0; i < std::min(names.Count(), 4); ++i) {
      db.ReadAt(i, *record);
      db.ReadAtWhole(i, *record);
      record->KeyName();
      record->CharName();
      record->AccountName();
    }
    db.FreeSlots();

    const std::string* bytes = env.FileBytes(path);
    const std::string before = bytes != nullptr ? *bytes : std::string();
    // A planned Add lists a slot whose record the caller writes; without that write the saved
    // index names a record that is not there, so the reload below is not compared.
    int32_t planned = -1;
    if ((input.flags & 16) != 0 && db.PlanAdd("zkqplan", planned))
      Require(!LiveRecordAt(before, planned), "a planned Add takes a live record's slot");
    *record = CharDataRecord{};
    record->SetShortString(CharDataRecord::kKeyName, CharDataRecord::kKeyNameCapacity, "zkqfuzz");
    if (db.Add(*record)) {
      const int32_t slot = names.Value(db.FindName("zkqfuzz"));
      Require(!LiveRecordAt(before, slot), "an Add wrote over a live record");
    }
    if (names.Count() > 2) db.DeleteByName(names.Text(1));
    saved = SortedList(db);
  }
  {
    TFileDB again(path);
    if (whole && (input.flags & 16) == 0 && env.IsRegularFile(indexPath))
      Require(SortedList(again) == saved, "the saved index reloads as another list");
  }
  if ((input.flags & 8) == 0) return;

  env.RemoveFile(indexPath);
  std::vector<std::string> kept;
  {
    TFileDB db(path);
    if (!db.LastError().empty()) return;
    const std::string file = *env.FileBytes(path);
    for (const auto& [name, slot] : SortedList(db))
      if (LiveRecordAt(file, slot)) kept.push_back(name);
    if (!db.Compact(nullptr)) return;
  }
  env.RemoveFile(indexPath);
  std::vector<std::string> after;
  for (const auto& [name, slot] : SortedList(TFileDB(path))) after.push_back(name);
  std::sort(kept.begin(), kept.end());
  Require(std::includes(after.begin(), after.end(), kept.begin(), kept.end()),
          "a compaction lost a character");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
