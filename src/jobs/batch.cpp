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
#include "common/rename_lists.h"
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

bool SidePresent(const SideMerge& side, const fs::path& mainSide, const fs::path& slaveSide) {
  return side.files ? IsFile(mainSide) && IsFile(slaveSide)
                    : IsFolder(mainSide) && IsFolder(slaveSide);
}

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

void Run(const BatchConfig& config, BatchOutcome& outcome, bool again) {
  outcome.slaveCount = config.Integer("从区个数");
  // The whole batch is one job: its files are switched in together at its end, and a batch
  // that ends early changes nothing.
  JobFrame frame(BatchFrameFor(config, outcome.slaveCount));
  const BatchZoneFiles mainZone = MainZoneFilesOf(config);
  if (!mainZone.failure.empty()) {
    Log().LogLine(mainZone.failure);
    return;
  }
  const fs::path mainId = mainZone.files.id;
  const fs::path mainHum = mainZone.files.hum;
  const fs::path mainKem = mainZone.files.kem;
  CheckBatchZones(config, mainZone.files, outcome.slaveCount);
  const fs::path mainFolder = FolderOfFile(mainKem);
  // The zones merged by this batch, as they were before and after their upgrades.
  std::vector<MergedEntry> merged;

  JobBackups backups;  // every first backup survives the batch
  Log().LogLine(Gbk("升级数据库文件..."));
  if (!UpgradeToCurrentLayout(mainKem, backups, "主区数据升级失败!", "主区数据升级完毕!")) return;

  for (int zone = 1; zone <= outcome.slaveCount; ++zone) {
    Log().LogLine(Gbk("处理个人数据[从区") + std::to_string(zone) + Gbk("]..."));
    const BatchZoneFiles slaveZone = SlaveZoneFilesOf(config, zone);
    if (!slaveZone.failure.empty()) {
      Log().LogLine(slaveZone.failure);
      return;
    }
    const ZoneFiles& slave = slaveZone.files;
    const fs::path& slaveId = slave.id;
    const fs::path& slaveHum = slave.hum;
    const fs::path& slaveKem = slave.kem;
    const SlaveMark before = MarkOfZone(slave);
    if (!again) {
      if (const auto earlier = EarlierMerge(mainFolder, before, merged)) {
        Log().LogLine(MergedBeforeLine(zone, *earlier, slaveKem));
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
      if (!SidePresent(side, mainSide, slaveSide)) continue;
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

JobFrame::Options BatchFrameFor(const BatchConfig& config, int slaveCount) {
  return {"batch", FolderOfFile(config.Path("主区kem")), true, FoldersOf(config, slaveCount)};
}

std::vector<std::string> SideMergesOf(const BatchConfig& config, int zone) {
  std::vector<std::string> lines;
  for (const SideMerge& side : kSideMerges)
    if (SidePresent(side, config.Path(side.mainKey), config.Path(side.slaveKey, zone)))
      lines.push_back(Gbk(side.line));
  return lines;
}

BatchZoneFiles MainZoneFilesOf(const BatchConfig& config) {
  BatchZoneFiles zone;
  zone.files = {config.Path("主区id"), config.Path("主区hum"), config.Path("主区kem")};
  for (const auto& [file, message] : {std::pair{zone.files.id, "主区文件Id.db不存在"},
                                      std::pair{zone.files.hum, "主区文件Hum.db不存在"},
                                      std::pair{zone.files.kem, "主区文件Kem.db不存在"}})
    if (!IsFile(file)) {
      zone.failure = Gbk(message);
      break;
    }
  return zone;
}

BatchZoneFiles SlaveZoneFilesOf(const BatchConfig& config, int zone) {
  BatchZoneFiles z;
  // A key that is not in the file is a configuration to mend, not a file of another name.
  for (const char* key : {"从区id", "从区hum", "从区kem"})
    if (!config.Find(key, zone)) {
      z.failure = Gbk("批量配置文件中缺少键: ") + config.KeyForMessage(key, zone);
      return z;
    }
  for (const auto& [key, name, message] :
       {std::tuple{"从区id", "id.db", "请确认从区帐号文件名称为Id.db"},
        std::tuple{"从区hum", "Hum.db", "请确认从区角色文件名称为Hum.db"},
        std::tuple{"从区kem", "Kem.db", "请确认从区数据文件名称为Kem.db"}})
    if (!NamedLike(config.Text(key, zone), name)) {
      z.failure = Gbk(message);
      return z;
    }
  z.files = {config.Path("从区id", zone), config.Path("从区hum", zone),
             config.Path("从区kem", zone)};
  for (const auto& [file, message] : {std::pair{z.files.id, "从区数据库文件Id.db不存在"},
                                      std::pair{z.files.hum, "从区数据库文件Hum.db不存在"},
                                      std::pair{z.files.kem, "从区数据库文件Kem.db不存在"}})
    if (!IsFile(file)) {
      z.failure = Gbk(message);
      return z;
    }
  return z;
}

// The checks of every zone's database files before the batch changes anything: headers against
// sizes, no slave file that is a main file or lies in a main folder, no slave that is a copy of
// the main zone, the program and current folders, and the room for all of it. Zones whose names
// or files the zone's own checks will refuse are left to them.
void CheckBatchZones(const BatchConfig& config, const ZoneFiles& main, int slaveCount) {
  CheckProgramDir(true);
  CheckLogFolder();
  for (int zone = 1; zone <= slaveCount; ++zone)
    CheckFilePlaces({AccountRenameListPath(zone), CharRenameListPath(zone)});
  CheckDatabaseFile(main.id, DbKind::kAccounts);
  CheckDatabaseFile(main.hum, DbKind::kCharIndex);
  CheckDatabaseFile(main.kem, DbKind::kCharData);
  std::vector<ZoneFiles> slaves;
  for (int zone = 1; zone <= slaveCount; ++zone) {
    const BatchZoneFiles slave = SlaveZoneFilesOf(config, zone);
    if (!slave.failure.empty()) break;
    CheckDatabaseFile(slave.files.id, DbKind::kAccounts);
    CheckDatabaseFile(slave.files.hum, DbKind::kCharIndex);
    CheckDatabaseFile(slave.files.kem, DbKind::kCharData);
    CheckMainAndSlave({main.id, main.hum, main.kem},
                      {slave.files.id, slave.files.hum, slave.files.kem}, true);
    CheckNotTheMainZone(main, slave.files);
    slaves.push_back(slave.files);
  }
  std::vector<fs::path> files = {main.id, main.hum, main.kem};
  for (const ZoneFiles& z : slaves) files.insert(files.end(), {z.id, z.hum, z.kem});
  // A file named for two slave zones (a mistyped number in a key) would be merged twice, and
  // the zone it was meant for mixed with another's.
  CheckMainAndSlave({main.id, main.hum, main.kem},
                    std::vector<fs::path>(files.begin() + 3, files.end()), false);
  CheckWritable(files, BatchFrameFor(config, slaveCount).folders);
  CheckMergeRecord(FolderOfFile(main.kem));
  CheckSpace(MergeSpaceNeeds(main, slaves));
}

std::optional<MergedEntry> EarlierMerge(const fs::path& mainFolder, const SlaveMark& mark,
                                        const std::vector<MergedEntry>& mergedNow) {
  std::optional<MergedEntry> earlier = FindMerged(mainFolder, mark);
  for (const MergedEntry& e : mergedNow)
    if (e.mark.fingerprint == mark.fingerprint ||
        (!mark.identity.empty() && e.mark.identity == mark.identity))
      earlier = e;
  return earlier;
}

std::string MergedBeforeLine(int zone, const MergedEntry& earlier, const fs::path& slaveKem) {
  return Gbk("从区") + std::to_string(zone) + Gbk("已于 ") + earlier.time + Gbk(" 合并到此主区 (") +
         earlier.job + Gbk("), 跳过; 确需再次合并请使用 --again: ") + platform::PathToGbk(slaveKem);
}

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
