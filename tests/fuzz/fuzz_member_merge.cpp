// The member merge on fuzzed member files and a fuzzed rename list. The main zone's lines stay
// as they were, in their order, and every slave member stands in the result under its new name.
// Input: a zone number byte, then the main file, the slave file and the rename list as parts.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/casefold.h"
#include "common/rename_lists.h"
#include "fuzz_common.h"
#include "sidedata/member_merge.h"

namespace zkq::fuzz {
namespace {

void Body(MemEnv& env, std::string_view in) {
  const int zone = TakeByte(in) % 3;
  const std::filesystem::path mainFile = kMainDir / "members.txt";
  const std::filesystem::path slaveFile = kSlaveDir / "members.txt";
  const std::filesystem::path renameList = CharRenameListPath(zone);
  PutParts(env, "/", SplitParts(in),
           {mainFile.relative_path(), slaveFile.relative_path(), renameList.relative_path()});

  const std::vector<std::string> mainBefore = LinesOf(env, mainFile);
  const std::vector<std::string> slave = LinesOf(env, slaveFile);
  const bool merged =
      zone == 0 ? MergeMembers(mainFile, slaveFile) : MergeMembersOfZone(mainFile, slaveFile, zone);
  Require(merged, "the member merge failed without an error");

  const std::vector<std::string> after = LinesOf(env, mainFile);
  Require(after.size() >= mainBefore.size() &&
              std::equal(mainBefore.begin(), mainBefore.end(), after.begin()),
          "the main zone's member lines changed");
  std::unordered_set<std::string> held;
  for (const auto& line : mainBefore) held.insert(FoldGbkUpper(line));
  for (size_t i = mainBefore.size(); i < after.size(); ++i)
    Require(held.insert(FoldGbkUpper(after[i])).second, "a member the file held was added");
  const TRenameList renames = LoadRenameList(renameList);
  for (const auto& line : slave)
    Require(held.count(FoldGbkUpper(RenameOf(renames, line).value_or(line))) != 0,
            "a slave member is missing");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
