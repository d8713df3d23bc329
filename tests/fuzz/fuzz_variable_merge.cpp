// The custom variable merge on fuzzed variable folders (fuzzed file names too) and a fuzzed
// rename list: a main zone's file keeps its lines and gains the slave's, section lines renamed.
// Input: a zone number byte, then parts "main/NAME<US>lines", "slave/NAME<US>lines" and,
// unnamed, the rename list.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/rename_lists.h"
#include "fuzz_common.h"
#include "sidedata/variable_merge.h"

namespace zkq::fuzz {
namespace {

void Body(MemEnv& env, std::string_view in) {
  const int zone = TakeByte(in) % 3;
  env.MakeDirs(kMainDir);
  env.MakeDirs(kSlaveDir);
  const std::vector<std::string_view> parts = SplitParts(in);
  PutParts(env, "/", parts, {CharRenameListPath(zone).relative_path()});
  for (const std::string_view part : parts) {
    ExtractBracketed(part, "[", "]");
    ExtractBracketed(part, "", "");
  }

  std::map<std::filesystem::path, std::vector<std::string>> before;
  for (const auto& file : env.FilesBelow(kMainDir)) before[file] = LinesOf(env, file);
  const bool merged = zone == 0 ? MergeVariables(kMainDir, kSlaveDir)
                                : MergeVariablesOfZone(kMainDir, kSlaveDir, zone);
  Require(merged, "the variable merge failed without an error");
  for (const auto& [file, lines] : before) {
    const std::vector<std::string> after = LinesOf(env, file);
    Require(after.size() >= lines.size() && std::equal(lines.begin(), lines.end(), after.begin()),
            "a main zone's variable file lost lines");
  }
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
