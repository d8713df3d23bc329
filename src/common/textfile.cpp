/*
 * Splits, joins, trims, reads and writes GBK text as byte lines, reporting file failures as
 * FileError.
 */
#include "common/textfile.h"

#include "common/errors.h"
#include "platform/env.h"

namespace zkq {

std::vector<std::string> SplitLines(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(bytes.substr(start, i - start));
    // CR LF counts as one line end, while a lone CR or LF each ends a line: "a\r\rb" gives "a", ""
    // and "b".
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A trailing line end adds no empty line: "a\r\n" gives one line.
  if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
  return lines;
}

std::string JoinLinesCrLf(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

void AppendOnOneLine(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
       at = text.find_first_of("\r\n", from)) {
    out.append(text.substr(from, at - from));
    // Each break byte is replaced on its own, so CR LF becomes the four characters \r\n.
    out += text[at] == '\r' ? "\\r" : "\\n";
    from = at + 1;
  }
  out.append(text.substr(from));
}

// Bytes are compared unsigned, so GBK bytes above 0x7F are never trimmed.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> ReadTextLines(const std::filesystem::path& path) {
  std::string bytes;
  if (auto ec = platform::ReadWholeFile(path, bytes)) throw FileError(path, ec.message());
  return SplitLines(bytes);
}

void WriteTextLines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  if (auto ec = platform::WriteFileReplacing(path, JoinLinesCrLf(lines)))
    throw FileError(path, ec.message());
}

}  // namespace zkq
