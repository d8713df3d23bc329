// Code page 936 (GBK) conversions. Names and file contents stay GBK bytes everywhere; they are
// converted only where they become host file names and where they are shown to a person.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zkq::platform {

// Exact conversions; nullopt when a byte sequence is invalid or has no counterpart.
std::optional<std::string> GbkToUtf8(std::string_view gbk);
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

bool IsValidUtf8(std::string_view bytes);

// For display: GBK converted to UTF-8, every invalid byte shown as U+FFFD.
std::string GbkToDisplay(std::string_view gbk);

// The longest file name, in UTF-8 bytes, that a name from zone data may become. The file
// systems allow 255 (ext4 counts bytes, NTFS UTF-16 units, which never outnumber the UTF-8
// bytes); a job needs the rest of them for the names it gives a file beside it while it works:
// its staged and temporary copies and its backup ("<name>.zkq-tmp.zkqnew2",
// "<name>.20250131-235959-2.zkqbak"). A longer name would pass as a file name and then end the
// job when one of those could not be created.
inline constexpr size_t kMaxFileNameBytes = 255 - 40;

// Why a name cannot be a file name. The rule is the same on every host, so that a folder written
// on one can go back to the other: a zone's folders travel between Linux and Windows servers.
enum class FileNameFault {
  kNone,                // a usable file name
  kNotConvertible,      // invalid GBK, or text without a GBK or host form
  kNoName,              // empty, "." or ".."
  kSeparator,           // holds "/" or "\": it would leave its folder
  kControl,             // holds NUL or another byte below 0x20
  kReservedChar,        // holds one of < > " | ? * :
  kTrailingDotOrBlank,  // ends with "." or " ", which Windows drops from a file name
  kDeviceName,          // CON PRN AUX NUL COM1-9 LPT1-9 (also COM/LPT with a superscript 1, 2,
                        // 3), in any letter case, alone or with any extension: "con.txt"
  kTooLong,             // more than kMaxFileNameBytes bytes in UTF-8
};

// The rule on a host file name given as UTF-8 text.
FileNameFault CheckUtf8FileName(std::string_view utf8);
// The rule on a GBK name: kNotConvertible when it has no host form, else as CheckUtf8FileName.
FileNameFault CheckGbkFileName(std::string_view gbkName);

// A GBK name as one host file name (UTF-8 on POSIX, UTF-16 on Windows). Nullopt when the name
// fails CheckGbkFileName.
std::optional<std::filesystem::path> GbkToHostFileName(std::string_view gbkName);

// A host file name (one path component) back to GBK. On POSIX a name that is not valid UTF-8 is
// taken as raw GBK bytes, as folders copied from a Windows server hold such names. Nullopt when
// a valid UTF-8 name has no GBK form.
std::optional<std::string> HostFileNameToGbk(const std::filesystem::path& name);

// A path from UTF-8 text (the source code's file-name literals, command-line text on POSIX).
std::filesystem::path PathFromUtf8(std::string_view utf8);

// A path as GBK text for log lines and messages. On POSIX a path that is not valid UTF-8 is
// taken as raw GBK bytes; characters without a GBK form become "?".
std::string PathToGbk(const std::filesystem::path& path);

}  // namespace zkq::platform
