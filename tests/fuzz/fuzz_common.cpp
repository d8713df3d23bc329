/*
 * Runs a fuzz target's body in a fresh in-memory environment and, when ZKQ_FUZZ_TWICE is set, runs
 * it a second time to compare what both runs leave. RunOnce resets the process state and the log,
 * creates the program folder and sets it as the override before calling the body, which makes a
 * FileError an ordinary ending. Outcome flattens the files, log lines and process state into one
 * string, and Run compares the two strings. The remaining helpers cut the input: TakeByte and
 * TakeU16 shrink the caller's view, and SplitParts and PutParts turn parts into files.
 */
#include "fuzz_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/errors.h"
#include "common/paths.h"
#include "common/process_state.h"
#include "common/progress_log.h"
#include "common/textfile.h"

namespace zkq::fuzz {

namespace fs = std::filesystem;

namespace {

bool Twice() {
  // The variable is read on the first call only and cached, so changing it later in the process
  // has no effect.
  static const bool twice = std::getenv("ZKQ_FUZZ_TWICE") != nullptr;
  return twice;
}

// What one run leaves behind, for the comparison of two runs.
std::string Outcome(MemEnv& env) {
  // The order is the file dump, the log lines, the item counter, the duplicate-name suffix, then
  // both name maps.
  std::string out = env.Dump();
  for (const std::string& line : Log().Lines()) out += line + "\n";
  const ProcessState& p = Process();
  out += std::to_string(p.itemCounter) + "\n" + p.duplicateNameSuffix + "\n";
  for (const auto& l : p.accountNameMap.Lines()) out += l + "\n";
  for (const auto& l : p.charNameMap.Lines()) out += l + "\n";
  return out;
}

std::string RunOnce(const uint8_t* data, size_t size,
                    const std::function<void(MemEnv&, std::string_view)>& body) {
  MemEnv env;
  platform::ScopedEnv scoped(&env);
  // Resetting before the body keeps an earlier input's state out of this run, so both runs start
  // alike.
  ResetProcessState();
  // The log holds the lines of this run only, so it never grows from run to run.
  Log().Reset();
  env.MakeDirs(kProgramDir);
  SetProgramDirOverride(kProgramDir);
  try {
    body(env, std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FileError&) {
    // The outcome of a file that cannot be read or written.
  }
  // With one run nothing is compared, so the dump is skipped.
  return Twice() ? Outcome(env) : std::string();
}

}  // namespace

void Run(const uint8_t* data, size_t size,
         const std::function<void(MemEnv&, std::string_view)>& body) {
  const std::string first = RunOnce(data, size, body);
  if (Twice()) {
    const std::string second = RunOnce(data, size, body);
    Require(first == second, "two runs of the same input left different results");
  }
  // This drops the last run's lines before the next input.
  Log().Reset();
}

void Require(bool ok, std::string_view what) {
  if (ok) return;
  // %.*s is used because a string_view need not end in NUL.
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

uint8_t TakeByte(std::string_view& in) {
  if (in.empty()) return 0;
  const auto b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

uint16_t TakeU16(std::string_view& in) {
  const uint16_t lo = TakeByte(in);
  const uint16_t hi = TakeByte(in);
  // Bytes 0x34 0x12 give 0x1234, and a single byte 0x05 gives 0x0005.
  return static_cast<uint16_t>(lo | hi << 8);
}

std::vector<std::string_view> SplitParts(std::string_view in) {
  std::vector<std::string_view> parts;
  for (;;) {
    // A trailing separator yields a final empty part, and an empty input yields one empty part:
    // "a\x1eb\x1e" gives "a", "b" and "".
    const size_t cut = in.find(kPartSeparator);
    parts.push_back(in.substr(0, cut));
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  return parts;
}

void PutParts(MemEnv& env, const fs::path& root, const std::vector<std::string_view>& parts,
              const std::vector<std::string>& defaultNames) {
  env.MakeDirs(root);
  size_t nextDefault = 0;
  for (const std::string_view part : parts) {
    const size_t cut = part.find(kNameSeparator);
    if (cut == std::string_view::npos) {
      // Unnamed parts past the end of defaultNames are dropped.
      if (nextDefault < defaultNames.size()) env.PutFile(root / defaultNames[nextDefault++], part);
      continue;
    }
    const std::string_view name = part.substr(0, cut);
    if (name.empty() || name.find('\0') != std::string_view::npos) continue;
    fs::path path = root;
    bool ok = true;
    int depth = 0;
    // Because the loop runs while start <= size, a trailing or doubled "/" yields an empty
    // component and rejects the name. "a/b/c/d/e" fails the depth limit at its fifth component.
    for (size_t start = 0; ok && start <= name.size();) {
      size_t end = name.find('/', start);
      if (end == std::string_view::npos) end = name.size();
      const std::string_view component = name.substr(start, end - start);
      ok = !component.empty() && component != "." && component != ".." && ++depth <= 4;
      path /= std::string(component);
      start = end + 1;
    }
    if (ok) env.PutFile(path, part.substr(cut + 1));
  }
}

std::string ExpandRecords(std::string_view in, size_t recordSize, size_t chunk) {
  constexpr size_t kHeader = 124;
  // An input shorter than 124 bytes comes back as it is.
  std::string out(in.substr(0, kHeader));
  in.remove_prefix(std::min(in.size(), kHeader));
  while (!in.empty()) {
    const std::string_view part = in.substr(0, chunk);
    in.remove_prefix(part.size());
    out += part;
    // With chunk 64 and recordSize 200, 150 bytes after the header become 64 bytes + 136 zeros,
    // twice, then a final 22 bytes.
    if (part.size() == chunk) out.append(recordSize - chunk, '\0');
  }
  return out;
}

DataAndIndex SplitDataAndIndex(std::string_view in) {
  DataAndIndex split;
  split.flags = TakeByte(in);
  // The index length is capped at what remains: a length of 300 with 10 bytes left gives an index
  // of 10 bytes and an empty data part.
  const size_t indexSize = std::min<size_t>(TakeU16(in), in.size());
  split.data = in.substr(0, in.size() - indexSize);
  split.index = in.substr(in.size() - indexSize);
  return split;
}

std::vector<std::string> LinesOf(MemEnv& env, const fs::path& path) {
  const std::string* bytes = env.FileBytes(path);
  return bytes != nullptr ? SplitLines(*bytes) : std::vector<std::string>();
}

}  // namespace zkq::fuzz
