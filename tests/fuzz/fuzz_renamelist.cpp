// Rename lists: a list file of "old=new" lines read into the hashed lookup, looked up by every
// key it holds, saved and read again. A key answers with its first line's new name whatever
// the letter case of the lookup; a saved list holds the same lines.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/casefold.h"
#include "common/rename_lists.h"
#include "common/textfile.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

std::string SwapAsciiCase(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x81 && c <= 0xFE) {
      ++i;  // a GBK character's second byte is no letter
    } else if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 0x20);
    } else if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 0x20);
    }
  }
  return out;
}

void Body(MemEnv& env, std::string_view in) {
  const int zone = TakeByte(in) % 4;
  const std::filesystem::path file =
      (zone & 1) != 0 ? AccountRenameListPath(zone) : CharRenameListPath(zone);
  env.PutFile(file, in);
  const TRenameList list = LoadRenameList(file);
  const std::vector<std::string> lines = SplitLines(in);
  Require(list.Lines() == lines, "the lookup holds other lines than the file");

  std::unordered_set<std::string> seen;
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string folded = FoldGbkUpper(key);
    Require(list.HasKey(key) && list.HasKey(SwapAsciiCase(key)), "a key of the file is unknown");
    if (!seen.insert(folded).second) continue;
    const std::string value = line.substr(eq + 1);
    Require(list.Value(key) == value, "a key answers with another line than its first");
    Require(list.Value(SwapAsciiCase(key)) == value, "letter case changes the answer");
    const auto renamed = RenameOf(list, key);
    Require(renamed == (key.empty() || value.empty() ? std::nullopt : std::optional(value)),
            "RenameOf disagrees with the lookup");
  }

  const std::filesystem::path saved = kProgramDir / "saved.txt";
  SaveRenameList(saved, list);
  std::vector<std::string> again = LoadRenameList(saved).Lines();
  std::vector<std::string> expected = lines;
  std::sort(again.begin(), again.end());
  std::sort(expected.begin(), expected.end());
  Require(again == expected, "a saved list holds other lines");
  RemoveRenameList(saved);
  Require(!env.Exists(saved), "a removed list is still there");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
