/*
 * Builds merge and cleanup previews: each opens the job's frame, runs the job's checks, then
 * replays the job's own decisions over the slave records against name lists loaded from the main
 * zone. The main lists are loaded once and passed through SimulateZone for each slave zone in
 * turn, so each zone sees the names that earlier zones added. Character data names come from
 * ReadKemNames, which reads a current-layout file through TFileDB and an older layout by scanning
 * its raw records. Each frame is destroyed on return without Commit, so its staged view goes with
 * it.
 */
#include "jobs/preview.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cleanup/account_cleanup.h"
#include "common/casefold.h"
#include "common/errors.h"
#include "common/gbk.h"
#include "common/process_state.h"
#include "common/rename_lists.h"
#include "dbfiles/chardata.h"
#include "dbfiles/filedb.h"
#include "dbfiles/filehumdb.h"
#include "dbfiles/fileiddb.h"
#include "jobs/batch.h"
#include "jobs/job_frame.h"
#include "merge/account_merge.h"
#include "merge/chardata_merge.h"
#include "merge/charindex_merge.h"
#include "platform/codepage.h"
#include "platform/env.h"

namespace zkq {

namespace fs = std::filesystem;
using CDR = CharDataRecord;

namespace {

// Parameters are numbered from 1 here: n = 3 reads Param[2]. n must be at least 1 and no more than
// Param's size.
fs::path ParamPath(const JobParams& p, int n) {
  return platform::PathFromUtf8(p.Param[static_cast<size_t>(n - 1)]);
}

// The main zone's name lists as the merges build them, carried from one slave zone to the next.
struct MainLists {
  TQuickList accounts, characters, data;
};

// What the character data merge reads of a listed record: whether the file holds it whole, and
// its names.
struct ListedName {
  bool whole = false;
  std::string charName, keyName;
};

// The first bytes of a character data record that hold both names.
constexpr size_t kNamesEnd = CDR::kCharName + 1 + CDR::kCharNameCapacity;

// The name list of a character data file as the merge builds it, with the names of each listed
// record in list order. A file of an older layout is read as the upgrade will leave it: the
// names stand in the same place, so they are listed as a scan of the upgraded file would list
// them.
struct KemNames {
  TQuickList names;
  std::vector<ListedName> listed;
};
// A record size of 0 means the file is missing or no layout agrees with its size. That case and
// the current layout go through TFileDB's own list. Only a file of an older layout is scanned
// record by record, reading just the first kNamesEnd bytes of each slot.
KemNames ReadKemNames(const fs::path& kem, bool withListed) {
  KemNames out;
  const int64_t recordSize = CharDataRecordSizeOf(kem);
  if (recordSize == 0 || recordSize == static_cast<int64_t>(CDR::kSize)) {
    TFileDB file(kem);
    file.RequireWholeList();
    out.names = file.NameList();
    if (!withListed) return out;
    OpenedFile open(file);
    if (!open.ok()) throw FileError(kem, file.LastError());
    platform::RandomRWFile* in = file.Handle();
    const int64_t size = in->Size();
    // listed is indexed by list position, so it gets one entry per name before filling. Entries of
    // records that lie past the file's end stay not whole, with empty names.
    out.listed.resize(static_cast<size_t>(std::max(0, out.names.Count())));
    uint8_t head[kNamesEnd];
    for (const auto& [slot, position] : ListedBySlot(out.names)) {
      const int64_t at = static_cast<int64_t>(layout::dbheader::kSize) +
                         static_cast<int64_t>(slot) * static_cast<int64_t>(CDR::kSize);
      ListedName& l = out.listed[static_cast<size_t>(position)];
      // With header H and record size R, slot 3 is whole only when H + 4R fits within the file
      // size. A file cut off mid-record leaves that slot unread and uncounted by the merge
      // preview.
      l.whole = at + static_cast<int64_t>(CDR::kSize) <= size;
      if (!l.whole) continue;
      if (in->Read(at, head, sizeof head) != static_cast<int64_t>(sizeof head))
        throw FileError(kem, in->LastError().message());
      l.charName = GetShortString(head + CDR::kCharName, CDR::kCharNameCapacity);
      l.keyName = GetShortString(head + CDR::kKeyName, CDR::kKeyNameCapacity);
    }
    return out;
  }

  std::error_code ec;
  auto file = platform::CurrentEnv()->Open(kem, platform::OpenMode::kReadShared, ec);
  if (!file) throw FileError(kem, ec.message());
  uint8_t header[layout::dbheader::kSize];
  if (file->Read(0, header, sizeof header) != static_cast<int64_t>(sizeof header))
    throw FileError(kem, "the file is shorter than its header");
  const int32_t slots = GetI32(header + layout::dbheader::kSlotCount);
  std::vector<ListedName> bySlot;
  uint8_t head[kNamesEnd];
  for (int32_t slot = 0; slot < slots; ++slot) {
    // slot is 32 bits but recordSize is 64, so the offset is computed in 64 bits.
    const int64_t at = static_cast<int64_t>(layout::dbheader::kSize) + slot * recordSize;
    if (file->Read(at, head, sizeof head) != static_cast<int64_t>(sizeof head))
      throw FileError(kem, "a record is cut short");
    const std::string key = GetShortString(head + CDR::kKeyName, CDR::kKeyNameCapacity);
    // Deleted records and records with an empty key are not listed, as a scan of the upgraded file
    // would skip them.
    if (head[CDR::kDeleted] != 0 || key.empty()) continue;
    out.names.Append(key, slot);
    bySlot.push_back({true, GetShortString(head + CDR::kCharName, CDR::kCharNameCapacity), key});
  }
  // bySlot runs parallel to the names in append order, and Value(i) is each name's slot. Copying
  // bySlot into slot order lets each name find its record again after SortRange reorders the list.
  // Each appended slot is below slots, so the index stays in range.
  std::vector<ListedName> bySlotIndex(static_cast<size_t>(std::max(0, slots)));
  for (int i = 0; i < out.names.Count(); ++i)
    bySlotIndex[static_cast<size_t>(out.names.Value(i))] = bySlot[static_cast<size_t>(i)];
  out.names.SortRange(0, out.names.Count() - 1);
  if (withListed)
    for (int i = 0; i < out.names.Count(); ++i)
      out.listed.push_back(bySlotIndex[static_cast<size_t>(out.names.Value(i))]);
  return out;
}

// Each database object is destroyed at the end of its block, before the next is made. The
// character data names are read without their records, because only the keys serve as the target
// list.
MainLists LoadMainLists(const ZoneFiles& main) {
  MainLists lists;
  {
    TFileIDDB id(main.id);
    id.RequireWholeList();
    lists.accounts = id.NameList();
  }
  {
    TFileHumDB hum(main.hum);
    hum.RequireWholeList();
    lists.characters = hum.NameList();
  }
  lists.data = ReadKemNames(main.kem, false).names;
  return lists;
}

// The line that tells a layout upgrade comes first, or empty.
std::string UpgradeNote(const fs::path& kem, const char* whose) {
  // A size of 0 (no agreed layout or no file) or the current record size gives no note. Only an
  // older layout yields a line, and that line names its record size.
  const int64_t size = CharDataRecordSizeOf(kem);
  if (size == 0 || size == static_cast<int64_t>(CDR::kSize)) return {};
  return Gbk(whose) + Gbk("数据文件是旧的数据格式 (每条记录 ") + std::to_string(size) +
         Gbk(" 字节), 合并前先备份并升级: ") + platform::PathToGbk(kem);
}

// One slave zone's merges, decided as the merges decide, against the main lists, which take
// what the zone adds.
void SimulateZone(MainLists& main, const std::string& suffix, ZonePreview& z) {
  // The account renames and left-out accounts feed the character step, and the character ones feed
  // the data step, so the three blocks must run in this order.
  TRenameList accountRenames, charRenames;
  TNameSet leftOutAccounts, leftOutCharacters;
  {
    TFileIDDB slave(z.slave.id);
    OpenedFile open(slave);
    if (!open.ok()) throw FileError(z.slave.id, slave.LastError());
    slave.RequireWholeList();
    AccountRecord record;
    SequentialRecordReader reader = slave.WalkSlots(4096);
    for (int32_t slot = 0; slot < slave.SlotCount(); ++slot) {
      // The walk ends at the first slot that cannot be read whole, so records of a cut-off tail
      // are neither decided nor counted.
      if (!NextWholeRecord(reader, slave, record.bytes.data())) break;
      const AccountStep step = DecideAccount(record, main.accounts);
      NamePreview& n = z.accounts;
      switch (step.kind) {
        case AccountStep::Kind::kSkip:
          // Skipped records do not count toward slaveRecords.
          continue;
        case AccountStep::Kind::kLeftOut:
          n.leftOut.push_back(step.name);
          leftOutAccounts.Add(step.name);
          break;
        case AccountStep::Kind::kAdd:
          ++n.added;
          // The new name goes into the main list, so later records and later zones find it taken,
          // as the real merge would.
          main.accounts.InsertSorted(step.name, slot);
          break;
        case AccountStep::Kind::kRename:
          n.renamed.push_back(step.name + "=" + step.newName);
          accountRenames.Add(step.name, step.newName);
          main.accounts.InsertSorted(step.newName, slot);
          break;
      }
      ++n.slaveRecords;
    }
  }
  {
    TFileHumDB slave(z.slave.hum);
    OpenedFile open(slave);
    if (!open.ok()) throw FileError(z.slave.hum, slave.LastError());
    slave.RequireWholeList();
    CharIndexRecord record;
    SequentialRecordReader reader = slave.WalkSlots(8192);
    for (int32_t slot = 0; slot < slave.SlotCount(); ++slot) {
      if (!NextWholeRecord(reader, slave, record.bytes.data())) break;
      const CharacterStep step =
          DecideCharacter(record, accountRenames, leftOutAccounts, main.characters, suffix);
      NamePreview& n = z.characters;
      if (step.kind == CharacterStep::Kind::kSkip) continue;
      ++n.slaveRecords;
      if (step.kind == CharacterStep::Kind::kLeftOut) {
        n.leftOut.push_back(step.name);
        leftOutCharacters.Add(step.name);
        continue;
      }
      // The main file refuses a key it holds: the merge would end there.
      if (main.characters.Search(step.key) >= 0) {
        n.failing.push_back(step.name);
        continue;
      }
      // Added and renamed characters both reserve their key before the kind is told apart.
      main.characters.InsertSorted(step.key, slot);
      if (step.kind == CharacterStep::Kind::kAdd) {
        ++n.added;
      } else {
        n.renamed.push_back(step.name + "=" + step.newName);
        charRenames.Add(step.name, step.newName);
      }
    }
  }
  {
    // Records that are not whole are passed over and not counted.
    const KemNames slave = ReadKemNames(z.slave.kem, true);
    NamePreview& n = z.data;
    for (const ListedName& l : slave.listed) {
      if (!l.whole) continue;
      ++n.slaveRecords;
      const DataStep step =
          DecideCharacterData(l.charName, l.keyName, charRenames, leftOutCharacters, main.data);
      if (step.leftOut) {
        n.leftOut.push_back(step.charName);
      } else if (main.data.Search(step.keyName) >= 0) {
        n.failing.push_back(step.charName);
      } else {
        // Only Search is used on the data list afterwards, so the slot value is never read.
        main.data.InsertSorted(step.keyName, 0);
        ++n.added;
      }
    }
  }
  z.accountListLines = RenameListLines(accountRenames.Lines());
  z.charListLines = RenameListLines(charRenames.Lines());
  // A list path is set only when the zone has renames, matching "empty: no file". Zone 0, the
  // server merge's slave, gets the path of zone 0.
  if (!z.accountListLines.empty()) z.accountList = AccountRenameListPath(z.zone);
  if (!z.charListLines.empty()) z.charList = CharRenameListPath(z.zone);
}

}  // namespace

// Only a batch stop line or a failing character or data name prevents completion; names left out
// do not.
bool MergePreview::WouldComplete() const {
  if (!stop.empty()) return false;
  for (const ZonePreview& z : zones)
    if (!z.characters.failing.empty() || !z.data.failing.empty()) return false;
  return true;
}

std::vector<std::string> RenameListLines(const std::vector<std::string>& renames) {
  std::vector<std::string> lines = renames;
  SortForListFile(lines);
  return lines;
}

// The frame is in place before CheckJobFiles, so the checks read files through the job's view.
// Parameters 1, 3 and 5 name the main account, index and data files, and 2, 4 and 6 the slave's.
MergePreview PreviewServerMerge(const JobParams& p) {
  // The job's frame without its commit: every file is read through a view that is thrown away.
  JobFrame frame(FrameFor(p));
  CheckJobFiles(p);
  MergePreview out;
  const ZoneFiles main{ParamPath(p, 1), ParamPath(p, 3), ParamPath(p, 5)};
  ZonePreview z;
  z.slave = {ParamPath(p, 2), ParamPath(p, 4), ParamPath(p, 6)};
  for (const std::string& note : {UpgradeNote(main.kem, "主区"), UpgradeNote(z.slave.kem, "从区")})
    if (!note.empty()) z.notes.push_back(note);
  MainLists lists = LoadMainLists(main);
  SimulateZone(lists, Process().duplicateNameSuffix, z);
  out.zones.push_back(std::move(z));
  out.space = SpaceByVolume(JobSpaceNeeds(p));
  return out;
}

// A main zone that cannot be resolved ends the preview with stop set rather than a throw. A slave
// zone that fails sets stop and breaks the loop, so later zones are neither previewed nor counted
// for space.
MergePreview PreviewBatch(const fs::path& configFile, bool again) {
  const BatchConfig config(configFile);
  const int32_t slaveCount = config.Integer("从区个数");
  JobFrame frame(BatchFrameFor(config, slaveCount));
  MergePreview out;
  const BatchZoneFiles mainZone = MainZoneFilesOf(config);
  if (!mainZone.failure.empty()) {
    out.stop = mainZone.failure;
    return out;
  }
  const ZoneFiles& main = mainZone.files;
  CheckBatchZones(config, main, slaveCount);
  const fs::path mainFolder = FolderOfFile(main.kem);
  MainLists lists = LoadMainLists(main);
  std::vector<MergedEntry> mergedNow;
  std::vector<ZoneFiles> merging;
  const std::string mainNote = UpgradeNote(main.kem, "主区");
  for (int zone = 1; zone <= slaveCount; ++zone) {
    const BatchZoneFiles slaveZone = SlaveZoneFilesOf(config, zone);
    if (!slaveZone.failure.empty()) {
      out.stop = Gbk("从区") + std::to_string(zone) + ": " + slaveZone.failure;
      break;
    }
    ZonePreview z;
    z.zone = zone;
    z.slave = slaveZone.files;
    const SlaveMark mark = MarkOfZone(z.slave);
    if (!again) {
      // mergedNow holds the marks of zones already previewed in this run, so a zone named twice in
      // one batch is passed over the second time. With again set, no earlier merge is looked for.
      if (const auto earlier = EarlierMerge(mainFolder, mark, mergedNow)) {
        z.skipped = MergedBeforeLine(zone, *earlier, z.slave.kem);
        out.zones.push_back(std::move(z));
        continue;
      }
    }
    if (zone == 1 && !mainNote.empty()) z.notes.push_back(mainNote);
    if (const std::string note = UpgradeNote(z.slave.kem, "从区"); !note.empty())
      z.notes.push_back(note);
    SimulateZone(lists, Process().duplicateNameSuffix, z);
    z.sideMerges = SideMergesOf(config, zone);
    // Only the job name and mark are filled; time and slave stay empty.
    mergedNow.push_back({"", "batch " + std::to_string(zone), mark, ""});
    merging.push_back(z.slave);
    out.zones.push_back(std::move(z));
  }
  // Space counts only the zones that would merge, not those passed over.
  out.space = SpaceByVolume(MergeSpaceNeeds(main, merging));
  return out;
}

// Parameters 1 to 3 name the account, index and data files. The raw Param[3], Param[4] and
// Param[5] are parameters 4 to 6. The plan is filled through its pointer, and a false return
// becomes a FileError on the account file.
CleanupPreview PreviewCleanup(const JobParams& p) {
  JobFrame frame(FrameFor(p));
  CheckJobFiles(p);
  CleanupPlan plan;
  if (!CleanAccountsAndCharacters(ParamPath(p, 1), ParamPath(p, 2), ParamPath(p, 3),
                                  JobIntegerParam(p.Param[5]) == 1, JobIntegerParam(p.Param[4]),
                                  JobDateParam(p.Param[3]), &plan))
    throw FileError(ParamPath(p, 1), "the database files cannot be opened");
  CleanupPreview out;
  out.characters = std::move(plan.characters);
  out.heroes = std::move(plan.heroes);
  out.accounts = std::move(plan.accounts);
  out.space = SpaceByVolume(JobSpaceNeeds(p));
  return out;
}

}  // namespace zkq
