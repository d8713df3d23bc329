// The task and pet-stall merge and the renumbering of one stall file: the INI form with its
// hexadecimal item values, fuzzed, with a fuzzed ItemCounter. Numbers only ever go up, and a file
// in which nothing was numbered stays byte for byte. Input: a mode byte, four bytes of
// ItemCounter, then either one stall file (mode bit 0) or parts: unnamed, the rename list;
// named, "main/NAME<US>bytes" and "slave/NAME<US>bytes".
#include <string>
#include <vector>

#include "common/process_state.h"
#include "common/rename_lists.h"
#include "fuzz_common.h"
#include "sidedata/petstall_merge.h"

namespace zkq::fuzz {
namespace {

void Body(MemEnv& env, std::string_view in) {
  const uint8_t mode = TakeByte(in);
  uint32_t counter = TakeU16(in);
  // Below 2^31, so that no run of a few thousand items reaches the end of the numbers.
  counter |= static_cast<uint32_t>(TakeU16(in) & 0x7FFF) << 16;
  Process().itemCounter = counter;

  if ((mode & 1) != 0) {
    const std::filesystem::path file = kZoneDir / "stall.txt";
    env.PutFile(file, in);
    RenumberPetStallFile(file);
    const uint32_t now = Process().itemCounter;
    Require(now >= counter, "ItemCounter went back");
    if (now == counter) Require(*env.FileBytes(file) == in, "a file without new numbers changed");
    return;
  }

  const int zone = (mode >> 1) % 3;
  env.MakeDirs(kMainDir);
  env.MakeDirs(kSlaveDir);
  PutParts(env, "/", SplitParts(in), {CharRenameListPath(zone).relative_path()});
  const bool merged = zone == 0 ? MergePetStalls(kMainDir, kSlaveDir)
                                : MergePetStallsOfZone(kMainDir, kSlaveDir, zone);
  Require(merged, "the task merge refused two folders");
  Require(Process().itemCounter >= counter, "ItemCounter went back");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
