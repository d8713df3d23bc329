/*
 * Turns logged lines into their bare texts for tests. StripStamp cuts the leading date and
 * optional time, SavedTexts splits "Log.txt" on CR LF, and LoggedTexts puts those saved texts
 * ahead of the lines still held in memory by Log(). LoggedAfter, ExpectJobSucceeds and
 * TakeRestorePointLines then filter these texts by prefix. G turns UTF-8 literals into GBK so that
 * expectations compare byte for byte with the GBK log texts.
 */
#include "support/log_texts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "jobs/job.h"
#include "platform/codepage.h"
#include "support/test_support.h"

namespace zkq::test {

std::string G(std::string_view utf8) {
  const auto gbk = platform::Utf8ToGbk(utf8);
  EXPECT_TRUE(gbk.has_value()) << utf8;
  return gbk.value_or(std::string());
}

std::string StripStamp(const std::string& entry) {
  const auto digits = [&](size_t at, size_t n) {
    if (at + n > entry.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (entry[i] < '0' || entry[i] > '9') return false;
    return true;
  };
  // The size check makes sure entry[10] exists; "2025-12-09 12:00:01 done" gives "done" through
  // the time branch, and "2025-12-09 done" gives "done" by cutting at 11.
  const bool date = digits(0, 4) && entry.size() > 10 && entry[4] == '-' && digits(5, 2) &&
                    entry[7] == '-' && digits(8, 2) && entry[10] == ' ';
  EXPECT_TRUE(date) << "no stamp: " << entry;
  if (!date) return entry;
  const bool time = entry.size() > 19 && digits(11, 2) && entry[13] == ':' && digits(14, 2) &&
                    entry[16] == ':' && digits(17, 2) && entry[19] == ' ';
  return entry.substr(time ? 20 : 11);
}

Lines Texts(const Lines& entries) {
  Lines texts;
  for (const std::string& e : entries) texts.push_back(StripStamp(e));
  return texts;
}

Lines SavedTexts() {
  const std::string bytes = ReadBytes("Log.txt");
  Lines entries;
  size_t start = 0;
  // Each CR LF ends one entry and start moves past its two bytes, so any text after the last CR LF
  // is never taken and leaves start short of the size.
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    entries.push_back(bytes.substr(start, end - start));
  EXPECT_EQ(start, bytes.size()) << "Log.txt does not end in CR LF";
  return Texts(entries);
}

Lines LoggedTexts() {
  Lines texts = std::filesystem::exists("Log.txt") ? SavedTexts() : Lines();
  for (const std::string& t : Texts(Log().Lines())) texts.push_back(t);
  return texts;
}

Lines LoggedAfter(const std::string& prefix) {
  Lines out;
  // rfind with position 0 only matches the prefix at the very start of the text.
  for (const std::string& t : LoggedTexts())
    if (t.rfind(prefix, 0) == 0) out.push_back(t.substr(prefix.size()));
  return out;
}

void ExpectJobSucceeds(uint32_t mode, const std::string& param1, const std::string& param2) {
  JobParams p;
  p.Mode = mode;
  p.Param[0] = param1;
  p.Param[1] = param2;
  EXPECT_EQ(RunJob(p), JobResult::kSucceeded);
  // Any logged text that starts with the abort prefix fails the test, and the failure shows what
  // followed that prefix.
  EXPECT_EQ(LoggedAfter(G("作业中止")), Lines());
}

Lines TakeRestorePointLines(Lines& texts, bool utf8) {
  const std::string head = utf8 ? std::string("还原点: ") : G("还原点: ");
  for (size_t i = 0; i < texts.size(); ++i) {
    // Only the first matching block is taken; any later restore point lines stay in texts.
    if (texts[i].compare(0, head.size(), head) != 0) continue;
    size_t end = i + 1;
    while (end < texts.size() && texts[end].compare(0, 2, "  ") == 0) ++end;
    Lines taken(texts.begin() + static_cast<std::ptrdiff_t>(i),
                texts.begin() + static_cast<std::ptrdiff_t>(end));
    texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(i),
                texts.begin() + static_cast<std::ptrdiff_t>(end));
    return taken;
  }
  return {};
}

}  // namespace zkq::test
