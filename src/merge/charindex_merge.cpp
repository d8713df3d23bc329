#include "merge/charindex_merge.h"

#include "common/errors.h"
#include "common/gbk.h"
#include "common/process_state.h"
#include "common/progress_log.h"
#include "common/rename_lists.h"
#include "dbfiles/filehumdb.h"

namespace zkq {

namespace fs = std::filesystem;

namespace {

bool Merge(const fs::path& mainPath, const fs::path& slavePath, int zone) {
  TRenameList zoneAccountRenames, zoneCharRenames;
  TRenameList& charRenames = zone == 0 ? Process().charNameMap : zoneCharRenames;
  charRenames.Clear();
  TNameSet& leftOut = Process().leftOutCharacters;
  leftOut.Clear();

  TFileHumDB mainFile(mainPath);
  TFileHumDB slaveFile(slavePath);
  OpenedFile mainOpen(mainFile);
  if (!mainOpen.ok()) return false;
  OpenedFile slaveOpen(slaveFile);
  if (!slaveOpen.ok()) return false;
  mainFile.RequireWholeList();
  slaveFile.RequireWholeList();

  if (zone != 0) zoneAccountRenames = LoadRenameList(AccountRenameListPath(zone));
  const TRenameList& accountRenames = zone == 0 ? Process().accountNameMap : zoneAccountRenames;
  const std::string& suffix = Process().duplicateNameSuffix;

  static const std::string progressText = Gbk("合并角色");
  const int32_t total = slaveFile.SlotCount();
  CharIndexRecord record;
  SequentialRecordReader reader = slaveFile.WalkSlots(8192);
  for (int32_t slot = 0; slot < total; ++slot) {
    // A slot the file does not hold whole ends the walk: the count in the header overstates it.
    // A read error is no end: the characters behind it would be left out.
    if (!NextWholeRecord(reader, slaveFile, record.bytes.data())) break;
    const CharacterStep step = DecideCharacter(record, accountRenames, Process().leftOutAccounts,
                                               mainFile.NameList(), suffix);
    Log().LogProgress(progressText + step.name, slot + 1, total);
    switch (step.kind) {
      case CharacterStep::Kind::kSkip:
        continue;
      case CharacterStep::Kind::kLeftOut:
        // Never in silence: the operator learns which character stayed behind.
        Log().LogLine(CharacterLeftOutLine(step));
        leftOut.Add(step.name);
        continue;
      case CharacterStep::Kind::kRename:
        charRenames.Add(step.name, step.newName);
        record.SetCharName(step.newName);
        record.SetKeyName(step.newName);
        break;
      case CharacterStep::Kind::kAdd:
        break;
    }
    // A character the main file cannot take ends the merge: it must never go missing.
    if (!mainFile.Add(record)) throw FileError(mainPath, mainFile.LastError());
  }

  const fs::path listFile = CharRenameListPath(zone);
  if (zone != 0) RemoveRenameList(listFile);
  if (charRenames.Count() > 0) SaveRenameList(listFile, charRenames);
  return true;
}

}  // namespace

CharacterStep DecideCharacter(CharIndexRecord& record, const TRenameList& accountRenames,
                              const TNameSet& leftOutAccounts, const TQuickList& mainNames,
                              std::string_view suffix) {
  CharacterStep step;
  step.name = record.CharName();
  // A free slot or a nameless record is no character: it must not come back to life.
  if (record.Deleted() || step.name.empty() || record.KeyName().empty()) return step;
  // The main zone's account of that name belongs to someone else: the character stays out with
  // its account.
  if (leftOutAccounts.Contains(record.AccountName())) {
    step.kind = CharacterStep::Kind::kLeftOut;
    step.accountLeftOut = true;
    return step;
  }
  if (auto account = RenameOf(accountRenames, record.AccountName()))
    record.SetAccountName(*account);
  if (mainNames.Search(step.name) < 0) {
    step.kind = CharacterStep::Kind::kAdd;
    step.key = record.KeyName();
    return step;
  }
  step.newName = FreeCharName(mainNames, step.name, suffix);
  step.unlisted = !step.newName.empty() && !RenameListCanCarry(step.name, step.newName);
  if (step.newName.empty() || step.unlisted) {
    step.kind = CharacterStep::Kind::kLeftOut;
    return step;
  }
  step.kind = CharacterStep::Kind::kRename;
  step.key = step.newName.substr(0, CharIndexRecord::kKeyNameCapacity);
  return step;
}

std::string CharacterLeftOutLine(const CharacterStep& step) {
  if (step.accountLeftOut) return Gbk("角色未合并, 所属帐号未合并: ") + step.name;
  if (step.unlisted) return Gbk("角色未合并, 更名列表不能记录其名称 (含有=或换行符): ") + step.name;
  return Gbk("角色未合并, 新名称均已被占用: ") + step.name;
}

bool MergeCharacterIndex(const fs::path& mainPath, const fs::path& slavePath) {
  return Merge(mainPath, slavePath, 0);
}

bool MergeCharacterIndexOfZone(const fs::path& mainPath, const fs::path& slavePath, int zone) {
  return Merge(mainPath, slavePath, zone);
}

}  // namespace zkq
