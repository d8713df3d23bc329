// The account merge: every account of a slave zone's "Id.db" appended to the main zone's, a
// clashing name replaced by a free one, every rename recorded.
#pragma once

#include <filesystem>
#include <string>

#include "dbfiles/fileiddb.h"

namespace zkq {

// What the account merge does with one slave record, decided against the main file's name
// list as it stands (with the accounts added before it). The merge and its preview decide
// through it alike, so that a preview names exactly the renames a merge makes.
struct AccountStep {
  enum class Kind {
    kSkip,     // a free slot or a nameless record: no account
    kAdd,      // added under its name
    kRename,   // added under `newName`
    kLeftOut,  // its name clashes and all 26 new names are taken, or the rename list cannot
               // carry its rename: not merged
  };
  Kind kind = Kind::kSkip;
  std::string name;       // the account name as read
  std::string newName;    // kRename
  bool unlisted = false;  // kLeftOut: the rename list cannot carry the rename
};
AccountStep DecideAccount(const AccountRecord& record, const TQuickList& mainNames);

// The log line of an account left out.
std::string AccountLeftOutLine(const AccountStep& step);

// Both merges record the accounts they leave out in Process().leftOutAccounts, for the character
// index merge after them.
//
// Single merge: renames go to AccountNameMap and "ID更名列表.txt". False when either file
// cannot be opened; nothing is written then.
bool MergeAccounts(const std::filesystem::path& mainPath, const std::filesystem::path& slavePath);

// Slave zone `zone` (1, 2, ...) of a batch: renames go to "ID更名列表<zone>.txt" only.
bool MergeAccountsOfZone(const std::filesystem::path& mainPath,
                         const std::filesystem::path& slavePath, int zone);

}  // namespace zkq
