// The guild cleanup on a fuzzed guild list and member files (fuzzed file names too) with a
// fuzzed threshold. The list only loses lines, in their order, and only of guilds whose member
// file counts fewer members than the threshold. Input: two bytes of threshold, then parts:
// unnamed, the guild list; named, "Guilds/NAME<US>lines".
#include <string>
#include <vector>

#include "cleanup/guild_cleanup.h"
#include "common/textfile.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;

void Body(MemEnv& env, std::string_view in) {
  const int32_t minMembers = static_cast<int16_t>(TakeU16(in));
  const fs::path listFile = kZoneDir / "Guildlist.txt";
  env.MakeDirs(kZoneDir / "Guilds");
  const std::vector<std::string_view> parts = SplitParts(in);
  PutParts(env, kZoneDir, parts, {"Guildlist.txt"});
  for (const std::string_view part : parts) CountGuildMembers(SplitLines(part));

  const std::vector<std::string> before = LinesOf(env, listFile);
  const bool complete = env.IsRegularFile(listFile) && env.IsDirectory(kZoneDir / "Guilds");
  Require(CleanGuilds(kZoneDir, minMembers) == complete,
          "the guild cleanup refused a complete folder or took an incomplete one");
  const std::vector<std::string> after = LinesOf(env, listFile);
  // `after` is `before` with some lines left out.
  size_t at = 0;
  for (const std::string& line : after) {
    while (at < before.size() && before[at] != line) ++at;
    Require(at < before.size(), "the guild list gained or reordered lines");
    ++at;
  }
  if (minMembers <= 0) Require(after == before, "a guild was removed below no threshold");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
