// What every fuzz target shares: a run in a fresh in-memory environment with the process-wide
// state of a program start, the ways a target cuts its input into files, and the check that
// ends a run which found a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mem_env.h"

namespace zkq::fuzz {

// The folders a target builds its zones in. ProgramDir() is kProgramDir during a run.
inline const std::filesystem::path kProgramDir = "/prog";
inline const std::filesystem::path kZoneDir = "/zone";
inline const std::filesystem::path kMainDir = "/main";
inline const std::filesystem::path kSlaveDir = "/slave";

// Splits the input into files: parts separated by this byte.
constexpr char kPartSeparator = '\x1e';
// Inside a part, a name in front of this byte names the file the rest goes to.
constexpr char kNameSeparator = '\x1f';

// Runs `body` on the input in a fresh MemEnv that is the current environment, with the process
// state, the log and the program folder as a program start has them; a FileError that leaves
// `body` is an outcome like any other (an unreadable file ends a job with it). With the
// environment variable ZKQ_FUZZ_TWICE set, the body runs twice and the two runs must leave the
// same files, log lines and process state: a target that is not deterministic cannot be
// minimised or replayed.
void Run(const uint8_t* data, size_t size,
         const std::function<void(MemEnv& env, std::string_view input)>& body);

// Ends the process with the message when `ok` is false: an invariant of the code under test
// broke.
void Require(bool ok, std::string_view what);

// The first byte of `in` (0 when empty), taken off it.
uint8_t TakeByte(std::string_view& in);
// A little-endian 16-bit number from the front of `in` (missing bytes count as 0).
uint16_t TakeU16(std::string_view& in);

// The input cut at every kPartSeparator.
std::vector<std::string_view> SplitParts(std::string_view in);

// Puts the parts under `root` as files: a part "name<kNameSeparator>bytes" becomes the file
// `root`/name (name may hold "/" for subfolders), a part without a name the file
// `root`/`defaultNames`[i] for the i-th such part (left out once they run out). A name that
// cannot be a path inside `root` (empty, ".", "..", a NUL byte, too deep) is left out.
void PutParts(MemEnv& env, const std::filesystem::path& root,
              const std::vector<std::string_view>& parts,
              const std::vector<std::string>& defaultNames);

// A database file from a compact input, so that short inputs reach large records: the first
// 124 bytes (the file header) as given, then each `chunk` bytes as the start of a record of
// `recordSize` bytes whose rest is zero; a shorter last chunk stays as short, a record cut by
// the end of the file.
std::string ExpandRecords(std::string_view in, size_t recordSize, size_t chunk);

// The front of the input for a data file and its index file: a flags byte, the index file's
// length (16 bits), then the data file's bytes followed by the index file's.
struct DataAndIndex {
  uint8_t flags = 0;
  std::string_view data, index;
};
DataAndIndex SplitDataAndIndex(std::string_view in);

// The lines of a text file as the system reads them (empty when none stands there).
std::vector<std::string> LinesOf(MemEnv& env, const std::filesystem::path& path);

}  // namespace zkq::fuzz
