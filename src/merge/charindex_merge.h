// The character index merge: every character of a slave zone's "Hum.db" appended to the main
// zone's, the account renames applied, a clashing character renamed with DuplicateNameSuffix or a
// letter, every rename recorded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/renamelist.h"
#include "dbfiles/filehumdb.h"

namespace zkq {

// What the character index merge does with one slave record, decided against the main file's
// name list as it stands and the accounts the account merge left out. Renames the record's account
// in place when `accountRenames` names it (as the merge does for every record it adds). The merge
// and its preview decide through it alike.
struct CharacterStep {
  enum class Kind {
    kSkip,     // a free slot or a nameless record: no character
    kAdd,      // added under its name
    kRename,   // added under `newName`
    kLeftOut,  // its account was left out, or its name clashes and no new name is free, or
               // the rename list cannot carry its rename: not merged
  };
  Kind kind = Kind::kSkip;
  std::string name;       // CharName as read
  std::string newName;    // kRename
  std::string key;        // kAdd, kRename: the key the record enters the main file's list under
  bool unlisted = false;  // kLeftOut: the rename list cannot carry the rename
  bool accountLeftOut = false;  // kLeftOut: its account was left out
};
CharacterStep DecideCharacter(CharIndexRecord& record, const TRenameList& accountRenames,
                              const TNameSet& leftOutAccounts, const TQuickList& mainNames,
                              std::string_view suffix);

// The log line of a character left out.
std::string CharacterLeftOutLine(const CharacterStep& step);

// Both merges leave out the characters of the accounts the account merge before them left out
// (Process().leftOutAccounts), and record every character they leave out for the data merge
// (Process().leftOutCharacters).
//
// Single merge: account renames from AccountNameMap; character renames to CharNameMap and
// "人物更名列表.txt". False when either file cannot be opened; nothing is written then.
bool MergeCharacterIndex(const std::filesystem::path& mainPath,
                         const std::filesystem::path& slavePath);

// Slave zone `zone` of a batch: account renames from "ID更名列表<zone>.txt", character renames
// to "人物更名列表<zone>.txt".
bool MergeCharacterIndexOfZone(const std::filesystem::path& mainPath,
                               const std::filesystem::path& slavePath, int zone);

}  // namespace zkq
