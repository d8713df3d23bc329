// The guild and clan merges on fuzzed lists, settings and member files (fuzzed file names too)
// and a fuzzed character rename list. The main zone's list keeps its lines in their order, and
// the files of a guild or clan the main list names are never replaced. Input: a byte choosing
// guilds or clans and the zone number, then parts: unnamed, the main list, the slave list and
// the rename list; named, "main/Guilds/NAME<US>bytes", "slave/Guilds/NAME<US>bytes" and so on.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/casefold.h"
#include "common/rename_lists.h"
#include "fuzz_common.h"
#include "platform/codepage.h"
#include "sidedata/guild_merge.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;

void Body(MemEnv& env, std::string_view in) {
  const uint8_t choice = TakeByte(in);
  const bool clans = (choice & 1) != 0;
  const int zone = (choice >> 1) % 3;
  const std::string list = clans ? "Clanlist.txt" : "Guildlist.txt";
  const std::string folder = clans ? "Clans" : "Guilds";
  env.MakeDirs(kMainDir / folder);
  env.MakeDirs(kSlaveDir / folder);
  const std::vector<std::string_view> parts = SplitParts(in);
  PutParts(env, "/", parts,
           {(kMainDir / list).relative_path(), (kSlaveDir / list).relative_path(),
            CharRenameListPath(zone).relative_path()});
  for (const std::string_view part : parts) {
    SplitToken(part, "|");
    SplitToken(part, " \t,");
  }

  const std::vector<std::string> mainList = LinesOf(env, kMainDir / list);
  std::unordered_set<std::string> kept;
  for (const auto& name : mainList) {
    if (name.empty()) continue;
    kept.insert(FoldGbkUpper(name + ".ini"));
    kept.insert(FoldGbkUpper(name + ".txt"));
  }
  std::map<fs::path, std::string> mainFiles;
  for (const auto& file : env.FilesBelow(kMainDir / folder)) {
    const auto gbk = platform::HostFileNameToGbk(file.filename());
    if (file.parent_path() == kMainDir / folder && gbk && kept.count(FoldGbkUpper(*gbk)) != 0)
      mainFiles[file] = *env.FileBytes(file);
  }

  if (clans) {
    zone == 0 ? MergeClans(kMainDir, kSlaveDir) : MergeClansOfZone(kMainDir, kSlaveDir, zone);
  } else {
    zone == 0 ? MergeGuilds(kMainDir, kSlaveDir) : MergeGuildsOfZone(kMainDir, kSlaveDir, zone);
  }

  const std::vector<std::string> after = LinesOf(env, kMainDir / list);
  Require(after.size() >= mainList.size() &&
              std::equal(mainList.begin(), mainList.end(), after.begin()),
          "the main zone's list lost lines");
  for (const auto& [file, bytes] : mainFiles) {
    const std::string* now = env.FileBytes(file);
    Require(now != nullptr && *now == bytes, "a file of a main zone's guild was replaced");
  }
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
