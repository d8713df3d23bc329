// The batch configuration file: section "多区合并" with the main zone's and each slave zone's
// files and folders. Read once, in the encoding it was written in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini.h"

namespace zkq {

class BatchConfig {
 public:
  // Reads the file. GBK text, or UTF-8 when its bytes are valid UTF-8 and hold non-ASCII text
  // (a leading byte-order mark is dropped). Throws FileError when it cannot be read.
  explicit BatchConfig(const std::filesystem::path& file);
  // The same from bytes already read.
  static BatchConfig FromBytes(std::string bytes);

  // The value of a key (written here in UTF-8), with the zone number behind it when given;
  // empty when the key is missing.
  std::string Text(std::string_view key, int zone = 0) const;
  // The value, or nullopt when the key does not stand in the section.
  std::optional<std::string> Find(std::string_view key, int zone = 0) const;
  // The value as an integer; 0 when missing or not a valid integer.
  int32_t Integer(std::string_view key) const;
  // A value as a host path; empty for an empty or missing value.
  std::filesystem::path Path(std::string_view key, int zone = 0) const;
  // The key as it stands in the file's encoding, for messages: GBK.
  std::string KeyForMessage(std::string_view key, int zone = 0) const;

  bool Utf8() const { return utf8_; }

 private:
  BatchConfig() = default;
  void Parse(std::string bytes);
  std::string Encode(std::string_view utf8) const;
  static std::string Number(int zone) { return zone == 0 ? std::string() : std::to_string(zone); }

  bool utf8_ = false;
  std::optional<platform::IniText> ini_;
};

}  // namespace zkq
