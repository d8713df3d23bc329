#include "merge/account_merge.h"

#include <optional>

#include "common/errors.h"
#include "common/gbk.h"
#include "common/process_state.h"
#include "common/progress_log.h"
#include "common/rename_lists.h"
#include "common/renamelist.h"
#include "dbfiles/fileiddb.h"

namespace zkq {

namespace fs = std::filesystem;

namespace {

bool Merge(const fs::path& mainPath, const fs::path& slavePath, int zone) {
  TRenameList zoneRenames;
  TRenameList& renames = zone == 0 ? Process().accountNameMap : zoneRenames;
  renames.Clear();
  TNameSet& leftOut = Process().leftOutAccounts;
  leftOut.Clear();

  TFileIDDB mainFile(mainPath);
  TFileIDDB slaveFile(slavePath);
  OpenedFile mainOpen(mainFile);
  if (!mainOpen.ok()) return false;
  OpenedFile slaveOpen(slaveFile);
  if (!slaveOpen.ok()) return false;
  mainFile.RequireWholeList();
  slaveFile.RequireWholeList();

  static const std::string progressText = Gbk("合并帐号");
  const int32_t total = slaveFile.SlotCount();
  AccountRecord record;
  SequentialRecordReader reader = slaveFile.WalkSlots(4096);
  for (int32_t slot = 0; slot < total; ++slot) {
    // A slot the file does not hold whole ends the walk: the count in the header overstates it.
    // A read error is no end: the accounts behind it would be left out.
    if (!NextWholeRecord(reader, slaveFile, record.bytes.data())) break;
    const AccountStep step = DecideAccount(record, mainFile.NameList());
    Log().LogProgress(progressText + step.name, slot + 1, total);
    switch (step.kind) {
      case AccountStep::Kind::kSkip:
        continue;
      case AccountStep::Kind::kLeftOut:
        // Never in silence: the operator learns which account stayed behind.
        Log().LogLine(AccountLeftOutLine(step));
        leftOut.Add(step.name);
        continue;
      case AccountStep::Kind::kRename:
        renames.Add(step.name, step.newName);
        record.SetAccountName(step.newName);
        break;
      case AccountStep::Kind::kAdd:
        break;
    }
    // An account the main file cannot take ends the merge: it must never go missing.
    if (!mainFile.Add(record)) throw FileError(mainPath, mainFile.LastError());
  }

  const fs::path listFile = AccountRenameListPath(zone);
  if (zone != 0) RemoveRenameList(listFile);
  if (renames.Count() > 0) SaveRenameList(listFile, renames);
  return true;
}

}  // namespace

AccountStep DecideAccount(const AccountRecord& record, const TQuickList& mainNames) {
  AccountStep step;
  step.name = record.AccountName();
  // A free slot or a nameless record is no account: it must not come back to life.
  if (record.Deleted() || step.name.empty()) return step;
  if (mainNames.Search(step.name) < 0) {
    step.kind = AccountStep::Kind::kAdd;
    return step;
  }
  step.newName = FreeAccountName(mainNames, step.name);
  step.unlisted = !step.newName.empty() && !RenameListCanCarry(step.name, step.newName);
  step.kind = step.newName.empty() || step.unlisted ? AccountStep::Kind::kLeftOut
                                                    : AccountStep::Kind::kRename;
  return step;
}

std::string AccountLeftOutLine(const AccountStep& step) {
  if (step.unlisted) return Gbk("帐号未合并, 更名列表不能记录其名称 (含有=或换行符): ") + step.name;
  return Gbk("帐号未合并, 26个新名称均已被占用: ") + step.name;
}

bool MergeAccounts(const fs::path& mainPath, const fs::path& slavePath) {
  return Merge(mainPath, slavePath, 0);
}

bool MergeAccountsOfZone(const fs::path& mainPath, const fs::path& slavePath, int zone) {
  return Merge(mainPath, slavePath, zone);
}

}  // namespace zkq
