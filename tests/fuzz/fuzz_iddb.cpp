// The account file "Id.db": the scan of its records and the load of its index file, from fuzzed
// bytes of both. Names found by a scan are found again by their search; an Add never takes a
// slot the list names; the index file saved at the end reloads as the same list; a compaction
// keeps every listed account it does not purge. Input: see SplitDataAndIndex; flags bit 0: the
// data file stands, bit 1: the index file stands, bit 2: compact as well.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "dbfiles/fileiddb.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;
using Listed = std::vector<std::pair<std::string, int32_t>>;

Listed ListOf(const TDBFile& db) {
  Listed listed;
  for (int i = 0; i < db.NameList().Count(); ++i)
    listed.emplace_back(db.NameList().Text(i), db.NameList().Value(i));
  return listed;
}

// Whether the file holds exactly the records its header counts. Only then is the reload
// compared: an Add behind the end of a file that its header overstates completes a record cut
// by the end with zero bytes, and the next scan rightly lists what that record now holds.
bool Consistent(const std::string* file) {
  if (file == nullptr || file->size() < 124) return false;
  const int64_t slots = GetI32(reinterpret_cast<const uint8_t*>(file->data()) + 104);
  return slots >= 0 && static_cast<int64_t>(file->size()) ==
                           124 + slots * static_cast<int64_t>(AccountRecord::kSize);
}

void Body(MemEnv& env, std::string_view in) {
  const DataAndIndex input = SplitDataAndIndex(in);
  const fs::path path = kZoneDir / "Id.db";
  fs::path indexPath = path;
  indexPath += ".idx";
  // A small volume: a slot number read from a fuzzed header cannot grow the file far.
  env.maxFileBytes = int64_t{1} << 20;
  env.MakeDirs(kZoneDir);
  if ((input.flags & 1) != 0) env.PutFile(path, input.data);
  if ((input.flags & 2) != 0) env.PutFile(indexPath, input.index);

  Listed saved;
  bool whole = Consistent(env.FileBytes(path));
  {
    TFileIDDB db(path);
    try {
      db.RequireWholeList();
    } catch (const FileError&) {
      whole = false;
    }
    const OpenedFile opened(db);
    const Listed listed = ListOf(db);
    // A scanned list is sorted; a loaded one keeps the order the index file stored.
    if ((input.flags & 2) == 0)
      for (const auto& [name, slot] : listed)
        Require(db.FindName(name) >= 0, "a scanned name is not found");
    AccountRecord record;
    for (size_t i = 0; i < std::min<size_t>(listed.size(), 8); ++i) {
      db.ReadSlot(listed[i].second, record);
      db.ReadSlotWhole(listed[i].second, record);
      record.AccountName();
    }
    db.MakeFreeAccountName(listed.empty() ? std::string("x") : listed.front().first);

    AccountRecord added;
    added.SetAccountName("zkqfuzz");
    if (db.Add(added)) {
      const int32_t slot = db.NameList().Value(db.FindName("zkqfuzz"));
      for (const auto& entry : listed)
        Require(entry.second != slot, "an Add took the slot of a listed account");
    }
    saved = ListOf(db);
  }
  {
    // The index file saved by the first object describes the file it left.
    TFileIDDB again(path);
    if (whole && env.IsRegularFile(indexPath) && TFileIDDB::IndexLoaded()) {
      // Names that compare equal may stand in any order.
      Listed reloaded = ListOf(again);
      std::sort(reloaded.begin(), reloaded.end());
      std::sort(saved.begin(), saved.end());
      Require(reloaded == saved, "the saved index reloads as another list");
    }
  }
  if ((input.flags & 4) == 0) return;

  env.RemoveFile(indexPath);
  Listed kept;
  {
    TFileIDDB db(path);
    if (!db.LastError().empty()) return;
    for (const auto& [name, slot] : ListOf(db))
      if ((static_cast<unsigned char>(name.front()) & 1) == 0) kept.emplace_back(name, 0);
    const bool compacted = db.Compact([](std::string_view name) {
      return !name.empty() && (static_cast<unsigned char>(name.front()) & 1) != 0;
    });
    if (!compacted) return;
  }
  env.RemoveFile(indexPath);
  TFileIDDB fresh(path);
  Listed after;
  for (const auto& [name, slot] : ListOf(fresh)) after.emplace_back(name, 0);
  std::sort(kept.begin(), kept.end());
  std::sort(after.begin(), after.end());
  Require(std::includes(after.begin(), after.end(), kept.begin(), kept.end()),
          "a compaction lost an account it did not purge");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
