// The batch multi-zone merge: any number of slave zones merged one after another into one main
// zone, as a batch configuration file (section "多区合并") names them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jobs/batch_config.h"
#include "jobs/zone_check.h"

namespace zkq {

struct BatchOutcome {
  int slaveCount = 0;          // "从区个数"
  int processed = 0;           // slave zones merged (none when the batch did not complete)
  int mergedBefore = 0;        // slave zones passed over because the main zone holds them
  bool refused = false;        // a check refused the batch before it changed anything
  bool summaryLogged = false;  // the batch ran to its summary line and saved the log
  bool aborted = false;        // an error ended it (logged as "作业中止: ...")
  // Every slave zone was merged (now or before) and the summary written.
  bool Complete() const {
    return summaryLogged && processed + mergedBefore == (slaveCount > 0 ? slaveCount : 0);
  }
};

// The batch. The configuration file is GBK text, or UTF-8 when its bytes are valid UTF-8 and
// hold non-ASCII text (a leading byte-order mark is dropped). A slave zone that the main zone's
// record names as merged before is passed over with a line, unless `again`.
BatchOutcome RunBatch(const std::filesystem::path& configFile, bool again = false);

// ---- The steps of a batch that its preview takes as well ----

// The database files of the main zone, or of slave zone N, as the configuration names them;
// `failure` (GBK) is the line that ends the batch when a name or an existence check fails or a
// slave zone's key is missing.
struct BatchZoneFiles {
  ZoneFiles files;
  std::string failure;
};
BatchZoneFiles MainZoneFilesOf(const BatchConfig& config);
BatchZoneFiles SlaveZoneFilesOf(const BatchConfig& config, int zone);

// The checks of every zone's database files before the batch changes anything. Throws
// JobRefused.
void CheckBatchZones(const BatchConfig& config, const ZoneFiles& main, int slaveCount);

// The earlier merge of this slave zone into the main zone whose character data folder is
// `mainFolder`: from the main zone's record, or among the zones this batch merged already.
std::optional<MergedEntry> EarlierMerge(const std::filesystem::path& mainFolder,
                                        const SlaveMark& mark,
                                        const std::vector<MergedEntry>& mergedNow);
// The line (GBK) that passes slave zone N over because it was merged before.
std::string MergedBeforeLine(int zone, const MergedEntry& earlier,
                             const std::filesystem::path& slaveKem);

// The lines (GBK) of the side-data merges the batch runs for slave zone N: those whose main and
// slave folders (member files) both exist, in their order.
std::vector<std::string> SideMergesOf(const BatchConfig& config, int zone);

// The batch's worker: queued on the one job queue like every job, so it never overlaps one.
class TBatImportThread {
 public:
  static void Create(std::filesystem::path configFile,
                     std::function<void(const BatchOutcome&)> done = nullptr, bool again = false);
};

}  // namespace zkq
