// GBK text files: splitting into lines at CR LF, CR or LF, trimming, and a file read and written
// back through the environment. Whatever the bytes, the lines hold no line end, and writing them
// and reading them back gives the same lines.
#include <string>
#include <vector>

#include "common/textfile.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

void Body(MemEnv& env, std::string_view in) {
  const std::vector<std::string> lines = SplitLines(in);
  for (const std::string& line : lines) {
    Require(line.find_first_of("\r\n") == std::string::npos, "a line holds a line end");
    const std::string_view t = TrimView(line);
    Require(t.empty() || (static_cast<unsigned char>(t.front()) > 0x20 &&
                          static_cast<unsigned char>(t.back()) > 0x20),
            "a trimmed line starts or ends with a blank");
  }
  Require(SplitLines(JoinLinesCrLf(lines)) == lines, "joined lines split differently");

  const std::filesystem::path file = kZoneDir / "text.txt";
  env.PutFile(file, in);
  Require(ReadTextLines(file) == lines, "a file reads as other lines than its bytes");
  WriteTextLines(file, lines);
  Require(*env.FileBytes(file) == JoinLinesCrLf(lines), "a written file holds other bytes");
  Require(ReadTextLines(file) == lines, "a written file reads back as other lines");
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
