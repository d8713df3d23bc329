#include "jobs/batch.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/casefold.h"
#include "common/datetime.h"
#include "common/errors.h"
#include "common/gbk.h"
#include "common/progress_log.h"
#include "common/textfile.h"
#include "jobs/batch_config.h"
#include "jobs/job.h"
#include "jobs/job_frame.h"
#include "jobs/zone_check.h"
#include "merge/account_merge.h"
#include "merge/chardata_merge.h"
#include "merge/charindex_merge.h"
#include "merge/upgrade.h"
#include "platform/codepage.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "sidedata/friend_merge.h"
#include "sidedata/guild_merge.h"
#include "sidedata/member_merge.h"
#include "sidedata/petstall_merge.h"
#include "sidedata/variable_merge.h"

namespace zkq {

namespace fs = std::filesystem;

namespace {

// The file-name part of a path text: after the last "/", "\" or ":".
bool NamedLike(const std::string& pathText, std::string_view name) {
  const size_t cut = pathText.find_last_of("/\\:");
  return EqualsFolded(cut == std::string::npos ? pathText : pathText.substr(cut + 1), name);
}

bool IsFile(const fs::path& p) {
  return !p.empty() && platform::CurrentEnv()->IsRegularFile(p);
}
bool IsFolder(const fs::path& p) {
  return !p.empty() && platform::CurrentEnv()->IsDirectory(p);
}

struct SideMerge {
  const char* mainKey;
  const char* slaveKey;
  bool files;  // member files rather than folders
  const char* line;
  bool (*merge)(const fs::path&, const fs::path&, int);
};

// The side-data merges of a slave zone, in their order.
const SideMerge kSideMerges[] = {
    {"主行会目录", "从区行会目录", false, "处理行会数据...", MergeGuildsOfZone},
    {"主任务目录", "从区任务目录", false, "处理任务数据...", MergePetStallsOfZone},
    {"主变量目录", "从区变量目录", false, "处理变量数据...", MergeVariablesOfZone},
    {"主好友目录", "从区好友目录", false, "处理好友数据...", MergeFriendsOfZone},
    {"主宗族目录", "从区宗族目录", false, "处理宗族数据...", MergeClansOfZone},
    {"主会员文件", "从区会员文件", true, "处理会员数据...", MergeMembersOfZone},
};

// Every folder a batch may change files in: those of the database files and the side-data
// folders of the main zone and of each slave zone.
std::vector<fs::path> FoldersOf(const BatchConfig& config, int slaveCount) {
  std::vector<fs::path> folders;
  auto sides = [&](int zone) {
    for (const SideMerge& side : kSideMerges) {
      const fs::path p = zone == 0 ? config.Path(side.mainKey) : config.Path(side.slaveKey, zone);
      if (p.empty()) continue;
      if (side.files) {
        folders.push_back(FolderOfFile(p));
      } else {
        folders.push_back(p);
        folders.push_back(p / "Guilds");
        folders.push_back(p / "Clans");
      }
    }
  };
  for (const char* key : {"主区id", "主区hum", "主区kem"}) {
    const fs::path p = config.Path(key);
    if (!p.empty()) folders.push_back(FolderOfFile(p));
  }
  sides(0);
  // Slave zone numbers beyond any sensible count are not listed: the batch stops at the first
  // zone it cannot find anyway.
  for (int zone = 1; zone <= std::min(slaveCount, 10000); ++zone) {
    for (const char* key : {"从区id", "从区hum", "从区kem"}) {
      const fs::path p = config.Path(key, zone);
      if (!p.empty()) folders.push_back(FolderOfFile(p));
    }
    sides(zone);
  }
  return folders;
}

// The checks of every zone's database files before the batch changes anything: headers against
// sizes, no slave file that is a main file or lies in a main folder, the program folder, and
// the room for all of it. Zones whose names or files the zone's own checks will refuse are
// left to them.
void CheckZones(const BatchConfig& config, const ZoneFiles& main, int slaveCount) {
  CheckProgramDir(true);
  CheckLogFolder();
  CheckDatabaseFile(main.id, DbKind::kAccounts);
  CheckDatabaseFile(main.hum, DbKind::kCharIndex);
  CheckDatabaseFile(main.kem, DbKind::kCharData);
  std::vector<ZoneFiles> slaves;
  for (int zone = 1; zone <= slaveCount; ++zone) {
    const ZoneFiles slave{config.Path("从区id", zone), config.Path("从区hum", zone),
                          config.Path("从区kem", zone)};
    if (!IsFile(slave.id) || !IsFile(slave.hum) || !IsFile(slave.kem)) break;
    CheckDatabaseFile(slave.id, DbKind::kAccounts);
    CheckDatabaseFile(slave.hum, DbKind::kCharIndex);
    CheckDatabaseFile(slave.kem, DbKind::kCharData);
    CheckMainAndSlave({main.id, main.hum, main.kem}, {slave.id, slave.hum, slave.kem}, true);
    CheckNotTheMainZone(main, slave);
    slaves.push_back(slave);
  }
  CheckSpace(MergeSpaceNeeds(main, slaves));
}

void Run(const BatchConfig& config, BatchOutcome& outcome, bool again) {
  outcome.slaveCount = config.Integer("从区个数");
  // The whole batch is one job: its files are switched in together at its end, and a batch
  // that ends early changes nothing.
  JobFrame frame(
      {"batch", FolderOfFile(config.Path("主区kem")), true, FoldersOf(config, outcome.slaveCount)});
  const fs::path mainId = config.Path("主区id");
  const fs::path mainHum = config.Path("主区hum");
  const fs::path mainKem = config.Path("主区kem");
  for (const auto& [file, message] :
       {std::pair{mainId, "主区文件Id.db不存在"}, std::pair{mainHum, "主区文件Hum.db不存在"},
        std::pair{mainKem, "主区文件Kem.db不存在"}})
    if (!IsFile(file)) {
      Log().LogLine(Gbk(message));
      return;
    }

  const ZoneFiles mainZone{mainId, mainHum, mainKem};
  CheckZones(config, mainZone, outcome.slaveCount);
  const fs::path mainFolder = FolderOfFile(mainKem);
  // The zones merged by this batch, as they were before and after their upgrades.
  std::vector<MergedEntry> merged;

  JobBackups backups;  // every first backup survives the batch
  Log().LogLine(Gbk("升级数据库文件..."));
  if (!UpgradeToCurrentLayout(mainKem, backups, "主区数据升级失败!", "主区数据升级完毕!")) return;

  for (int zone = 1; zone <= outcome.slaveCount; ++zone) {
    Log().LogLine(Gbk("处理个人数据[从区") + std::to_string(zone) + Gbk("]..."));
    const std::string idText = config.Text("从区id", zone);
    const std::string humText = config.Text("从区hum", zone);
    const std::string kemText = config.Text("从区kem", zone);
    for (const auto& [text, name, message] :
         {std::tuple{idText, "id.db", "请确认从区帐号文件名称为Id.db"},
          std::tuple{humText, "Hum.db", "请确认从区角色文件名称为Hum.db"},
          std::tuple{kemText, "Kem.db", "请确认从区数据文件名称为Kem.db"}})
      if (!NamedLike(text, name)) {
        Log().LogLine(Gbk(message));
        return;
      }
    const fs::path slaveId = config.Path("从区id", zone);
    const fs::path slaveHum = config.Path("从区hum", zone);
    const fs::path slaveKem = config.Path("从区kem", zone);
    for (const auto& [file, message] : {std::pair{slaveId, "从区数据库文件Id.db不存在"},
                                        std::pair{slaveHum, "从区数据库文件Hum.db不存在"},
                                        std::pair{slaveKem, "从区数据库文件Kem.db不存在"}})
      if (!IsFile(file)) {
        Log().LogLine(Gbk(message));
        return;
      }
    const ZoneFiles slave{slaveId, slaveHum, slaveKem};
    const SlaveMark before = MarkOfZone(slave);
    if (!again) {
      std::optional<MergedEntry> earlier = FindMerged(mainFolder, before);
      for (const MergedEntry& e : merged)
        if (e.mark.fingerprint == before.fingerprint ||
            (!before.identity.empty() && e.mark.identity == before.identity))
          earlier = e;
      if (earlier) {
        Log().LogLine(Gbk("从区") + std::to_string(zone) + Gbk("已于 ") + earlier->time +
                      Gbk(" 合并到此主区 (") + earlier->job +
                      Gbk("), 跳过; 确需再次合并请使用 --again: ") + platform::PathToGbk(slaveKem));
        ++outcome.mergedBefore;
        continue;
      }
    }
    if (!UpgradeToCurrentLayout(slaveKem, backups, "从区数据升级失败!", "从区数据升级完毕!"))
      return;
    // The zone's merges do not change its character data file: its backup copy is written
    // while they run.
    fs::path slaveIndex = slaveKem;
    slaveIndex += ".idx";
    frame.CopyBackupsNow({slaveKem, slaveIndex});

    if (!MergeAccountsOfZone(mainId, slaveId, zone)) continue;
    if (!MergeCharacterIndexOfZone(mainHum, slaveHum, zone)) continue;
    // From here a zone is merged whole or the batch ends: its accounts and characters are in.
    if (!MergeCharacterDataOfZone(mainKem, slaveKem, zone))
      throw FileError(slaveKem, "the character data files cannot be opened");
    for (const SideMerge& side : kSideMerges) {
      const fs::path mainSide = config.Path(side.mainKey);
      const fs::path slaveSide = config.Path(side.slaveKey, zone);
      const bool present = side.files ? IsFile(mainSide) && IsFile(slaveSide)
                                      : IsFolder(mainSide) && IsFolder(slaveSide);
      if (!present) continue;
      Log().LogLine(Gbk(side.line));
      // False says there was nothing of this kind to merge (a folder without its list); an
      // error that ends a side-data merge ends the batch.
      side.merge(mainSide, slaveSide, zone);
    }
    ++outcome.processed;
    const TDateTime now = platform::CurrentEnv()->Now();
    const std::string time = FormatShortDate(now) + " " + FormatLongTime(now);
    const std::string job = "batch " + std::to_string(zone);
    const SlaveMark after = MarkOfZone(slave);
    merged.push_back({time, job, after, platform::PathToGbk(slaveKem)});
    if (after.fingerprint != before.fingerprint)
      merged.push_back({time, job, before, platform::PathToGbk(slaveKem)});
  }
  RecordMerged(mainFolder, merged);
  frame.Prepare();
  Log().LogLine(Gbk("多区合并完成,共处理从区文件") + std::to_string(outcome.processed) + Gbk("个"));
  frame.LogRestorePoint();
  Log().SaveLog();
  frame.Commit();
  outcome.summaryLogged = true;
}

}  // namespace

BatchOutcome RunBatch(const fs::path& configFile, bool again) {
  BatchOutcome outcome;
  try {
    const BatchConfig config(configFile);
    Run(config, outcome, again);
    // A batch that ended early kept nothing of what it merged.
    if (!outcome.summaryLogged) outcome.processed = 0;
  } catch (const JobRefused& refused) {
    Log().LogLine(refused.what());
    outcome.summaryLogged = false;
    outcome.refused = true;
    outcome.processed = 0;
  } catch (const std::exception& e) {
    LogJobAbort(e);  // an error never ends the batch silently
    outcome.summaryLogged = false;
    outcome.aborted = true;
    outcome.processed = 0;
  }
  return outcome;
}

void TBatImportThread::Create(fs::path configFile, std::function<void(const BatchOutcome&)> done,
                              bool again) {
  JobQueue::Instance().SubmitWork(
      [configFile = std::move(configFile), done = std::move(done), again] {
        const BatchOutcome outcome = RunBatch(configFile, again);
        if (done) done(outcome);
      });
}

}  // namespace zkq
