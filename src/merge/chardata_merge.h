// The character data merge: the slave zone's "Kem.db" records appended to the main zone's with
// every name field renamed, then every item of the main file renumbered from 1.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/renamelist.h"
#include "dbfiles/chardata.h"
#include "dbfiles/mudutil.h"

namespace zkq {

// What the character data merge does with one listed slave record (its CharName and KeyName as
// read), decided against the main file's name list as it stands and the characters the
// character index merge left out: the names after the character renames, and whether the record
// stays out because the main file holds that name already or because its character was left
// out. The merge and its preview decide through it alike.
struct DataStep {
  bool leftOut = false;
  bool characterLeftOut = false;  // leftOut: the character index merge left the character out
  std::string charName;           // as the record will carry it (cut to 14 bytes)
  std::string keyName;            // the key it enters the main file's list under (cut to 15 bytes)
};
DataStep DecideCharacterData(const std::string& charName, const std::string& keyName,
                             const TRenameList& charRenames, const TNameSet& leftOutCharacters,
                             const TQuickList& mainNames);

// The log line of a character whose data stays out.
std::string CharacterDataLeftOutLine(const DataStep& step);

// Both merges leave out the data of the characters the character index merge before them left
// out (Process().leftOutCharacters).
//
// Single merge: renames from AccountNameMap and CharNameMap. At its end logs
// "数据库文件合并完毕!", saves the log and sets the bar to 100 / 100. False when either file
// cannot be opened; nothing is written then.
//
// The merged file is written once, front to back in large blocks, beside the main file, and
// replaces it when complete: every item's number depends only on the name order and on how
// many items the records before it hold, so the numbers are counted before the bytes are
// written. Throws FileError when a slave record cannot be added (its slot is taken) or a read
// or write fails; the main file is then as it was.
bool MergeCharacterData(const std::filesystem::path& mainPath,
                        const std::filesystem::path& slavePath);

// The single merge without its closing steps, for the job runner, which takes them once the
// merged files are ready to be switched in.
bool MergeCharacterDataStaged(const std::filesystem::path& mainPath,
                              const std::filesystem::path& slavePath);
// The single merge's closing steps: "数据库文件合并完毕!", the log saved, Percent 100 and then
// TotalParts 100.
void CloseCharacterDataMerge();

// Slave zone `zone` of a batch: renames from "ID更名列表<zone>.txt" and "人物更名列表<zone>.txt".
bool MergeCharacterDataOfZone(const std::filesystem::path& mainPath,
                              const std::filesystem::path& slavePath, int zone);

// Gives every item in use in the record the next instance number (`counter` is raised by one
// per item), in the order Items66 (the first Items66Count slots, at most 66), Items9, Items120,
// Items20, Items5, Items30. An InstanceRef equal to the old InstanceId follows it.
void RenumberItems(CharDataRecord& record, uint32_t& counter);

}  // namespace zkq
