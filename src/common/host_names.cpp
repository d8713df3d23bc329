/*
 * Turns GBK names into host paths in a folder and screens names found in listings, logging each
 * refused name so the caller can skip it.
 */
#include "common/host_names.h"

#include <string>

#include "common/gbk.h"
#include "common/progress_log.h"
#include "platform/codepage.h"

namespace zkq {

std::optional<std::filesystem::path> NameInFolder(const std::filesystem::path& dir,
                                                  std::string_view gbkName) {
  if (auto name = platform::GbkToHostFileName(gbkName)) return dir / *name;
  LogUnusableName(gbkName);
  return std::nullopt;
}

void LogUnusableName(std::string_view gbkName) {
  static const std::string text = Gbk("跳过无法用作文件名的名称: ");
  Log().LogLine(text + std::string(gbkName));
}

bool ListedNameUsable(const std::filesystem::path& path) {
  const auto gbk = platform::HostFileNameToGbk(path.filename());
  if (!gbk) {
    static const std::string text = Gbk("跳过无法转换为GBK的文件名: ");
    Log().LogLine(text + platform::PathToGbk(path));
    return false;
  }
  // A listed name must pass both ways, host to GBK and then GBK through the file-name rule, so it
  // is refused here if it could not be written.
  if (platform::GbkToHostFileName(*gbk)) return true;
  LogUnusableName(*gbk);
  return false;
}

}  // namespace zkq
