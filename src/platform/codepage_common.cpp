/*
 * Holds the host-independent half of the code page layer: a strict UTF-8 check, the file name
 * rule, and the moves between GBK names and host paths, while GbkToUtf8 and Utf8ToGbk come from
 * the per-platform source. A GBK name is converted to UTF-8 and must pass CheckUtf8FileName before
 * it becomes a path. Going back on POSIX, native bytes that fail IsValidUtf8 are passed through
 * unchanged as GBK. PathToGbk never fails and puts "?" for each character without a GBK form.
 */
#include "platform/codepage.h"

namespace zkq::platform {

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A lead byte whose continuation bytes would run past the end makes the text invalid; it is
      // not skipped.
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Rejects overlong forms, code points past U+10FFFF and UTF-16 surrogates: bytes C0 80 decode
    // to 0 with n = 1, below kMin[1] = 0x80, so the text fails.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

namespace {

bool IsAsciiLetter(char c, char upper) {
  // `upper` must be an ASCII capital letter; adding 'a' - 'A' (32) gives its lower case form.
  return c == upper || c == static_cast<char>(upper + ('a' - 'A'));
}

// `text` is the three letters `name` in any ASCII letter case.
bool IsWord(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (!IsAsciiLetter(text[i], name[i])) return false;
  return true;
}

// Windows opens a device instead of a file for these names, whatever follows them after a dot,
// and with blanks between the name and the dot: "CON", "con.txt", "Lpt1.ini", "NUL .log".
bool IsDeviceName(std::string_view utf8) {
  // Without a dot, find gives npos and the base is the whole name.
  std::string_view base = utf8.substr(0, utf8.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (base.size() == 3)
    return IsWord(base, "CON") || IsWord(base, "PRN") || IsWord(base, "AUX") || IsWord(base, "NUL");
  // Only a single-character suffix counts, so "COM10" has the two-byte suffix "10" and is not a
  // device.
  if (base.size() < 4 || !(IsWord(base.substr(0, 3), "COM") || IsWord(base.substr(0, 3), "LPT")))
    return false;
  const std::string_view number = base.substr(3);
  // The digits 1 to 9, and the superscripts one, two and three (U+00B9, U+00B2, U+00B3).
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

FileNameFault CheckUtf8FileName(std::string_view utf8) {
  // The checks run in this order and the first fault found is reported, so invalid UTF-8 wins over
  // everything and "." or ".." are caught as kNoName before the trailing-dot test.
  if (!IsValidUtf8(utf8)) return FileNameFault::kNotConvertible;
  if (utf8.empty() || utf8 == "." || utf8 == "..") return FileNameFault::kNoName;
  if (utf8.find_first_of("/\\") != std::string_view::npos) return FileNameFault::kSeparator;
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) < 0x20) return FileNameFault::kControl;
  }
  if (utf8.find_first_of("<>\"|?*:") != std::string_view::npos) return FileNameFault::kReservedChar;
  // The name is non-empty here, so back() has a character to read.
  if (utf8.back() == '.' || utf8.back() == ' ') return FileNameFault::kTrailingDotOrBlank;
  if (IsDeviceName(utf8)) return FileNameFault::kDeviceName;
  if (utf8.size() > kMaxFileNameBytes) return FileNameFault::kTooLong;
  return FileNameFault::kNone;
}

FileNameFault CheckGbkFileName(std::string_view gbkName) {
  // Empty is answered before any conversion, so it reports kNoName rather than whatever the
  // converter does with no bytes.
  if (gbkName.empty()) return FileNameFault::kNoName;
  const auto host = GbkToUtf8(gbkName);
  if (!host) return FileNameFault::kNotConvertible;
  return CheckUtf8FileName(*host);
}

std::optional<std::filesystem::path> GbkToHostFileName(std::string_view gbkName) {
  const auto host = GbkToUtf8(gbkName);
  if (!host || CheckUtf8FileName(*host) != FileNameFault::kNone) return std::nullopt;
#ifdef _WIN32
  return std::filesystem::path(std::u8string(host->begin(), host->end()));
#else
  return std::filesystem::path(*host);
#endif
}

std::optional<std::string> HostFileNameToGbk(const std::filesystem::path& name) {
#ifdef _WIN32
  const std::u8string u8 = name.u8string();
  return Utf8ToGbk(std::string(u8.begin(), u8.end()));
#else
  const std::string& raw = name.native();
  // Names copied from a Windows server may hold raw GBK bytes, which are not UTF-8; they come back
  // unchanged.
  if (!IsValidUtf8(raw)) return raw;
  return Utf8ToGbk(raw);
#endif
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

namespace {
// UTF-8 to GBK, one character at a time where the whole text has no GBK form.
std::string Utf8ToGbkLossy(std::string_view utf8) {
  if (auto whole = Utf8ToGbk(utf8)) return *whole;
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The length follows the lead byte and is cut at the end of the text, so a truncated last
    // character still yields one "?".
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (i + n > utf8.size()) n = utf8.size() - i;
    auto one = Utf8ToGbk(utf8.substr(i, n));
    out += one ? *one : std::string("?");
    i += n;
  }
  return out;
}
}  // namespace

std::string PathToGbk(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string u8 = path.u8string();
  return Utf8ToGbkLossy(std::string(u8.begin(), u8.end()));
#else
  const std::string& raw = path.native();
  // As in HostFileNameToGbk, native bytes that are not UTF-8 are taken as GBK already.
  if (!IsValidUtf8(raw)) return raw;
  return Utf8ToGbkLossy(raw);
#endif
}

}  // namespace zkq::platform
