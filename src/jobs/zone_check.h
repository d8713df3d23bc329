// The checks a job makes of every file it will touch before it changes anything, and the record
// of the slave zones merged into a main zone, so that a merge is not repeated by accident.
//
// A file that is not what its place says (a damaged header, a cut-off copy, the wrong file), the
// same file or folder given twice, a program folder that cannot be written, a volume without
// room for what the job will write: each ends the job before its first change, with a line
// that says what is wrong and with which file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/job.h"

namespace zkq {

// A job refused before it changed anything. what() is the line (GBK) the job logs.
class JobRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DbKind { kAccounts, kCharIndex, kCharData };

// A database file is either empty (0 bytes) or its 124-byte header followed by exactly
// SlotCount whole records of its kind's size; a character data file may also hold records of
// one of the older layouts that the upgrade converts. Throws JobRefused for anything else. A
// missing file is left to the existence checks and passes.
void CheckDatabaseFile(const std::filesystem::path& path, DbKind kind);

// The record size a character data file's header and size agree on: the current layout's, one
// of the older layouts' that the upgrade converts, or 0 when none (or the file is missing).
int64_t CharDataRecordSizeOf(const std::filesystem::path& path);

// The main and the slave side of a job must be different files (or folders), by identity, not
// by spelling; `folders` also refuses two files that lie in the same folder (one zone given as
// both). Paths that do not exist are passed over. Throws JobRefused.
void CheckMainAndSlave(const std::vector<std::filesystem::path>& mains,
                       const std::vector<std::filesystem::path>& slaves, bool sameFolderToo);

// The program folder (rename lists, cleanup lists, settings) exists and, when `write`, this
// process may write there. Throws JobRefused.
void CheckProgramDir(bool write);
// The current folder, where "Log.txt" is saved, may be written. Throws JobRefused.
void CheckLogFolder();
// Nothing but a file stands at any of the names the job will write a file under (a folder there
// would end the job when it writes the file, after its other work). Throws JobRefused.
void CheckFilePlaces(const std::vector<std::filesystem::path>& files);

// Bytes a job will write in a folder, at most.
struct SpaceNeed {
  std::filesystem::path folder;
  int64_t bytes = 0;
};
// The needs summed by volume (with a margin for the file system's own share), with the room
// each volume has (-1 when it cannot be told).
struct VolumeSpace {
  std::filesystem::path folder;  // the first folder of the volume that was named
  int64_t needed = 0;
  int64_t available = -1;
};
std::vector<VolumeSpace> SpaceByVolume(const std::vector<SpaceNeed>& needs);
// Throws JobRefused when a volume has less room than the job needs there.
void CheckSpace(const std::vector<SpaceNeed>& needs);

// The three database files of a zone.
struct ZoneFiles {
  std::filesystem::path id, hum, kem;
};
// This process may write each of the files (and their ".idx" files) that exist, and create and
// remove files in each of the folders that exist. Throws JobRefused.
void CheckWritable(const std::vector<std::filesystem::path>& files,
                   const std::vector<std::filesystem::path>& folders);
// The slave zone is not a copy of the main zone (the same content). Throws JobRefused.
void CheckNotTheMainZone(const ZoneFiles& main, const ZoneFiles& slave);
// What a merge of these slave zones into `main` writes at most, one after another (a batch),
// told from the files' sizes.
std::vector<SpaceNeed> MergeSpaceNeeds(const ZoneFiles& main, const std::vector<ZoneFiles>& slaves);
// What a job writes at most (not the batch, which tells it from its configuration).
std::vector<SpaceNeed> JobSpaceNeeds(const JobParams& params);

// Every check of a job's files before it starts, the space check included, and for a server
// merge the merged-before check unless params.Again. Throws JobRefused.
void CheckJobFiles(const JobParams& params);

// ---- The record of merged slave zones ----

// The record's name in the main zone's character data folder.
inline constexpr const char* kMergeRecordName = "zkqmerge.merged";

// How a slave zone is known again: a fingerprint of its three files' contents (sizes, headers
// and a hash of a few sampled records: cheap, and different for any zone that has changed) and
// the identity of its account and character index files (which no merge replaces).
struct SlaveMark {
  std::string fingerprint;
  std::string identity;  // empty where the file system gives none
};
SlaveMark MarkOfZone(const ZoneFiles& slave);

struct MergedEntry {
  std::string time;  // "yyyy-MM-dd HH:mm:ss"
  std::string job;   // "server", "batch 2", ...
  SlaveMark mark;
  std::string slave;  // the slave's character data file as it was named (GBK)
};
// The record in `mainFolder` is missing, or a regular file of a plausible size that a merge
// can read and replace. Throws JobRefused.
void CheckMergeRecord(const std::filesystem::path& mainFolder);
// The entry of the record in `mainFolder` for this slave zone, if it was merged there before.
// Throws JobRefused as CheckMergeRecord.
std::optional<MergedEntry> FindMerged(const std::filesystem::path& mainFolder,
                                      const SlaveMark& mark);
// Adds entries to the record (through the job's view: it is switched in with the merge).
void RecordMerged(const std::filesystem::path& mainFolder, const std::vector<MergedEntry>& entries);
// Records the merge of `slave` into the zone whose character data folder is `mainFolder`: as
// it is now and, when an upgrade changed it, as it was (`before`).
void RecordSlaveMerged(const std::filesystem::path& mainFolder, const std::string& job,
                       const ZoneFiles& slave, const SlaveMark& before);
// The refusal of a slave zone merged before: when, and how to merge it again all the same.
std::string MergedBeforeMessage(const MergedEntry& entry, const std::filesystem::path& slave);

}  // namespace zkq
