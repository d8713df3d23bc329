/*
 * Reads the batch configuration once, decides from its bytes whether it is UTF-8 or GBK, and
 * answers every lookup in section "多区合并" by encoding the section and key names into that same
 * encoding before asking the INI reader. Both the constructor and FromBytes fill ini_ through
 * Parse, which every lookup needs. Find tells a missing key from an empty one, and Text and Path
 * build on Find.
 */
#include "jobs/batch_config.h"

#include "common/errors.h"
#include "common/gbk.h"
#include "common/textfile.h"
#include "platform/codepage.h"
#include "platform/env.h"

namespace zkq {

namespace fs = std::filesystem;

namespace {
// A default no value of a file can have: tells a missing key from an empty value.
constexpr std::string_view kMissing = "\x01\x02missing\x02\x01";
}  // namespace

BatchConfig::BatchConfig(const fs::path& file) {
  std::string bytes;
  if (auto ec = platform::ReadWholeFile(file, bytes)) throw FileError(file, ec.message());
  Parse(std::move(bytes));
}

BatchConfig BatchConfig::FromBytes(std::string bytes) {
  BatchConfig config;
  config.Parse(std::move(bytes));
  return config;
}

void BatchConfig::Parse(std::string bytes) {
  // The mark is dropped before the ASCII test, so a file holding only ASCII after a mark still
  // reads as GBK.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  bool ascii = true;
  for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII gives false. So do GBK bytes that are not valid UTF-8.
  utf8_ = !ascii && platform::IsValidUtf8(bytes);
  ini_.emplace(SplitLines(bytes), utf8_);
}

std::string BatchConfig::Encode(std::string_view utf8) const {
  return utf8_ ? std::string(utf8) : Gbk(utf8);
}

std::optional<std::string> BatchConfig::Find(std::string_view key, int zone) const {
  // The zone number is appended to the key, so key "X" with zone 3 looks up "X3". Zone 0 adds
  // nothing.
  std::string value = ini_->ReadString(Encode("多区合并"), Encode(key) + Number(zone), kMissing);
  if (value == kMissing) return std::nullopt;
  return value;
}

std::string BatchConfig::Text(std::string_view key, int zone) const {
  return Find(key, zone).value_or(std::string());
}

int32_t BatchConfig::Integer(std::string_view key) const {
  return ini_->ReadInteger(Encode("多区合并"), Encode(key), 0);
}

fs::path BatchConfig::Path(std::string_view key, int zone) const {
  const std::string text = Text(key, zone);
  // When the GBK conversion fails, the raw bytes are kept.
  if (text.empty() || utf8_) return platform::PathFromUtf8(text);
  // GBK text; bytes that are not GBK are taken as they stand.
  return platform::PathFromUtf8(platform::GbkToUtf8(text).value_or(text));
}

std::string BatchConfig::KeyForMessage(std::string_view key, int zone) const {
  return Gbk(key) + Number(zone);
}

}  // namespace zkq
