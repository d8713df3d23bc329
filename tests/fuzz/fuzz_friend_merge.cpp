// The friend merge on fuzzed friend folders and a fuzzed rename list: file names are fuzzed too
// (GBK bytes, UTF-8, names that cannot be file names). A friend file the main zone had keeps its
// lines in their order. Input: a zone number byte, then parts "main/NAME<US>lines",
// "slave/NAME<US>lines" and, unnamed, the rename list.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/rename_lists.h"
#include "fuzz_common.h"
#include "sidedata/friend_merge.h"

namespace zkq::fuzz {
namespace {

void Body(MemEnv& env, std::string_view in) {
  const int zone = TakeByte(in) % 3;
  env.MakeDirs(kMainDir);
  env.MakeDirs(kSlaveDir);
  PutParts(env, "/", SplitParts(in), {CharRenameListPath(zone).relative_path()});

  std::map<std::filesystem::path, std::vector<std::string>> before;
  for (const auto& file : env.FilesBelow(kMainDir)) before[file] = LinesOf(env, file);
  const bool merged =
      zone == 0 ? MergeFriends(kMainDir, kSlaveDir) : MergeFriendsOfZone(kMainDir, kSlaveDir, zone);
  Require(merged, "the friend merge failed without an error");
  for (const auto& [file, lines] : before) {
    const std::vector<std::string> after = LinesOf(env, file);
    Require(after.size() >= lines.size() && std::equal(lines.begin(), lines.end(), after.begin()),
            "a main zone's friend file lost lines");
  }
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
