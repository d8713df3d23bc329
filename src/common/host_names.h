// GBK names (characters, guilds, clans) used as file names in a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zkq {

// The host path of the file named `gbkName` in `dir`. A name that fails the file-name rule
// (platform::CheckGbkFileName: it cannot be converted, would leave the folder, is a name Windows
// cannot hold, or is too long) is never used as a path: the result is nullopt and a log line
// names it ("跳过无法用作文件名的名称: <name>"), so that the caller goes on with its next entry.
std::optional<std::filesystem::path> NameInFolder(const std::filesystem::path& dir,
                                                  std::string_view gbkName);

// Logs the line NameInFolder logs for a name it refuses.
void LogUnusableName(std::string_view gbkName);

// True when the file or folder at `path`, found in a listing, may be written into a zone's folder
// under its name: the name converts to GBK and passes the file-name rule. Otherwise logs it (as
// LogUnusableName, or, without a GBK form, as ListFilesLogged does) and gives false.
bool ListedNameUsable(const std::filesystem::path& path);

}  // namespace zkq
