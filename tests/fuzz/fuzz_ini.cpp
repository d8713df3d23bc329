// INI key access: lookups in text already read (GBK and UTF-8 names), integers in decimal and
// hexadecimal, and a key written into a fuzzed file. Input: the file, then the section, the key
// and the value, separated by kPartSeparator.
#include <charconv>
#include <string>
#include <vector>

#include "common/textfile.h"
#include "fuzz_common.h"
#include "platform/ini.h"

namespace zkq::fuzz {
namespace {

bool HasLineEnd(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Plain decimal text as an integer prints: "0", or an optional "-" and digits without a
// leading zero.
bool PlainDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  if (s.size() > 1 && s.front() == '0') return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void CheckInteger(std::string_view text) {
  const auto value = platform::ParseIniInteger(text);
  if (value && PlainDecimal(text) && text != "-0")
    Require(std::to_string(*value) == text, "a decimal integer reads as another number");
  if (!value && PlainDecimal(text)) {
    // Only a number outside 32 bits is refused.
    int64_t wide = 0;
    std::from_chars(text.data(), text.data() + text.size(), wide);
    Require(wide < INT32_MIN || wide > INT32_MAX || text == "-0", "a valid integer was refused");
  }
}

void Body(MemEnv& env, std::string_view in) {
  std::vector<std::string_view> parts = SplitParts(in);
  parts.resize(4);
  const std::string_view text = parts[0], section = parts[1], key = parts[2], value = parts[3];

  const std::vector<std::string> lines = SplitLines(text);
  const std::string gbk = platform::IniText(lines).ReadString(section, key, "\x01");
  const std::string utf8 = platform::IniText(lines, true).ReadString(section, key, "\x01");
  platform::IniText(lines).ReadInteger(section, key, -7);
  Require(gbk.size() <= 2047 && utf8.size() <= 2047, "a value longer than 2047 bytes");
  CheckInteger(value);
  CheckInteger(gbk);

  const std::filesystem::path file = kZoneDir / "settings.ini";
  env.PutFile(file, text);
  Require(platform::ReadString(file, section, key, "\x01") == gbk,
          "the file and its lines give different values");
  platform::ReadInteger(file, section, key, 0);

  platform::WriteString(file, section, key, value);
  // A key that can stand in a key line, in a section whose line names it, reads back as written
  // (trimmed, cut at 2047 bytes).
  const bool sane = !HasLineEnd(section) && !HasLineEnd(key) && !HasLineEnd(value) &&
                    Trim(section) == section && !key.empty() && Trim(key) == key &&
                    key.find('=') == std::string_view::npos && key.front() != ';' &&
                    key.front() != '[';
  if (sane) {
    const std::string expected = Trim(value).substr(0, 2047);
    Require(platform::ReadString(file, section, key, "\x01") == expected,
            "a written key reads back as another value");
  }
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
