// Previews: what a job would do, told without changing anything.
//
// A preview makes the job's checks (and is refused as the job would be), then reads the zone's
// files once and takes the job's own decisions on them: the accounts and characters a merge
// would add, rename (with the rename lists it would write) or leave out, the characters, heroes
// and accounts a cleanup would remove, the bytes it would write against the room on each
// volume. Everything it reads goes through a view of the files that is thrown away, so that not
// even an index file is rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/job.h"
#include "jobs/zone_check.h"

namespace zkq {

// What a merge would do with one kind of record of one slave zone.
struct NamePreview {
  int64_t slaveRecords = 0;          // live named records of the slave the merge walks
  int64_t added = 0;                 // added under their own names
  std::vector<std::string> renamed;  // "old=new" (GBK), in the order the merge makes them
  std::vector<std::string> leftOut;  // names (GBK) the merge leaves out
  std::vector<std::string> failing;  // names (GBK) the main file could not take: the job ends
};

struct ZonePreview {
  int zone = 0;  // 0: the slave of a server merge; N: zone N of a batch
  ZoneFiles slave;
  std::string skipped;             // the line (GBK) that passes the zone over, else empty
  std::vector<std::string> notes;  // GBK lines: layouts to be upgraded first
  NamePreview accounts, characters, data;
  // The rename lists the merge writes, with their lines in the order written (empty: no file).
  std::filesystem::path accountList, charList;
  std::vector<std::string> accountListLines, charListLines;
  std::vector<std::string> sideMerges;  // GBK: the side-data merges a batch runs for the zone
};

struct MergePreview {
  std::vector<ZonePreview> zones;
  std::string stop;  // GBK: the line at which a batch would end early, else empty
  std::vector<VolumeSpace> space;
  // The job would complete: no zone stops it and no record would end it.
  bool WouldComplete() const;
};

// A server merge (mode 4). Throws JobRefused when its checks refuse it.
MergePreview PreviewServerMerge(const JobParams& params);
// A batch. Throws JobRefused when its checks refuse it.
MergePreview PreviewBatch(const std::filesystem::path& configFile, bool again);

// The account and character cleanup (mode 7): the names it would remove, in list-file order.
struct CleanupPreview {
  std::vector<std::string> characters, heroes, accounts;
  std::vector<VolumeSpace> space;
};
// Throws JobRefused when its checks refuse it; FileError when a file cannot be read.
CleanupPreview PreviewCleanup(const JobParams& params);

// The rename list lines of a list of renames, sorted as the list file holds them.
std::vector<std::string> RenameListLines(const std::vector<std::string>& renames);

}  // namespace zkq
