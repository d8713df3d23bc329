/*
 * Copies files and folder trees into a target folder through the current Env, and checks every
 * source before any copying starts. CopyFolderTree runs Checked over all sources and creates the
 * target's missing folders with MakeFolders. It then walks each folder source with CopyTree, which
 * recurses in name order and hands each plain file to CopyOneFile. The Env pointer, the Filters
 * pair and the skipped list pass down the recursion unchanged. SplitSources turns a
 * comma-separated text into the source list these functions take.
 */
#include "platform/folder_copy.h"

#include <algorithm>
#include <system_error>

#include "common/errors.h"
#include "platform/env.h"

namespace zkq::platform {

namespace fs = std::filesystem;
using Type = FileInfo::Type;

namespace {

// The error from Lstat is dropped and callers read only the type; MakeFolders and CopyTree take
// kNone to mean that nothing stands at the path.
Type TypeAt(Env* env, const fs::path& p) {
  FileInfo info;
  env->Lstat(p, info);
  return info.type;
}

// The folder `dir` and every missing folder above it. A file or a link that leads nowhere
// standing at one of them ends the copy.
void MakeFolders(Env* env, const fs::path& dir) {
  // Recursion stops at an empty path or at the first folder that exists, so folders are created
  // from the top down: for a/b/c with only a present, b is made before c.
  if (dir.empty() || env->IsDirectory(dir)) return;
  if (TypeAt(env, dir) != Type::kNone)
    throw FileError(dir, "a file or link stands where the copy puts a folder");
  MakeFolders(env, dir.parent_path());
  // A file_exists error is accepted when a folder now stands there, as when one appeared between
  // the check and the create.
  if (auto ec = env->CreateDir(dir); ec && !(ec == std::errc::file_exists && env->IsDirectory(dir)))
    throw FileError(dir, ec.message());
}

void CopyOneFile(Env* env, const fs::path& from, const fs::path& to) {
  // Only a folder at the destination is refused here.
  if (TypeAt(env, to) == Type::kDir)
    throw FileError(to, "a folder stands where the copy puts a file");
  const fs::path temp = SiblingTempPath(to);
  if (auto ec = CopyFileFlushed(from, temp))
    throw FileError(ec == std::errc::file_exists ? temp : to, ec.message());
  if (auto ec = ReplaceWithTemp(temp, to)) throw FileError(to, ec.message());
}

// Holds references, so a Filters value must not outlive the CopyFilter objects it was built from;
// an empty filter lets everything through.
struct Filters {
  const CopyFilter& files;
  const CopyFilter& folders;
};

void CopyTree(Env* env, const fs::path& from, const fs::path& to, const Filters& filters,
              std::vector<fs::path>* skipped) {
  switch (TypeAt(env, to)) {
    case Type::kNone:
      if (auto ec = env->CreateDir(to)) throw FileError(to, ec.message());
      break;
    case Type::kDir:
      break;
    default:
      throw FileError(to, "a file or link stands where the copy puts a folder");
  }
  std::vector<DirEntry> entries;
  if (auto ec = env->ListDir(from, entries)) throw FileError(from, ec.message());
  // Sorting by name makes the copy order, and so which file fails first, the same on every run,
  // whatever order ListDir gives.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& e : entries) {
    if (IsInternalName(e.name)) continue;  // this system's own files are no data
    const fs::path source = from / e.name;
    const fs::path dest = to / e.name;
    switch (e.type) {
      case Type::kDir:
        // A refused folder is not created, and nothing below it is visited.
        if (!filters.folders || filters.folders(source, dest))
          CopyTree(env, source, dest, filters, skipped);
        break;
      case Type::kFile:
        if (!filters.files || filters.files(source, dest)) CopyOneFile(env, source, dest);
        break;
      default:  // links are not followed; devices and the like are no data
        if (skipped != nullptr) skipped->push_back(source);
        break;
    }
  }
}

// True when `inner` is `outer` or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  // Compares the two paths component by component; a trailing separator in outer gives an empty
  // last component, which is passed over. Example: "/d/X/sub/X" lies within "/d/X", while "/d/Xy"
  // does not, because "Xy" differs from "X".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

namespace {

// One checked source: its path, the name it gets under the target, and its type when it was
// checked.
struct Source {
  fs::path path, name;
  Type type;
};

std::vector<Source> Checked(Env* env, const std::vector<fs::path>& sources,
                            const fs::path& target) {
  std::vector<Source> checked;
  for (const fs::path& source : sources) {
    fs::path name = source.filename();
    if (name.empty()) name = source.parent_path().filename();  // "X/Guilds/" names Guilds
    const Type type = TypeAt(env, source);
    if (type == Type::kNone)
      throw FileError(source, std::make_error_code(std::errc::no_such_file_or_directory).message());
    if (name.empty() || name == "." || name == "..")
      throw FileError(source, "a source to copy must name a file or folder");
    // Both sides go through ResolvedPath before they are compared. Example: copying /d/X into
    // /d/X/sub would make /d/X/sub/X, which lies within /d/X, so the copy is refused.
    if (type == Type::kDir && Within(ResolvedPath(target / name), ResolvedPath(source)))
      throw FileError(target, "the copy's target lies inside its source " + source.string());
    checked.push_back({source, name, type});
  }
  return checked;
}

}  // namespace

void CheckFolderCopy(const std::vector<fs::path>& sources, const fs::path& target) {
  // Runs the same checks and drops the list; the first failure is thrown just as CopyFolderTree
  // throws it.
  Checked(CurrentEnv(), sources, target);
}

void CopyFolderTree(const std::vector<fs::path>& sources, const fs::path& target,
                    const CopyFilter& filter, std::vector<fs::path>* skipped,
                    const CopyFilter& folderFilter) {
  const Filters filters{filter, folderFilter};
  Env* env = CurrentEnv();
  // Every source is checked before anything is copied.
  const std::vector<Source> checked = Checked(env, sources, target);
  // The target's folders are made only after every source has passed its check.
  MakeFolders(env, target);
  for (const Source& s : checked) {
    const fs::path dest = target / s.name;
    if (s.type == Type::kDir) {
      // The folder filter is asked only about folders below a source, never about the source
      // folder itself.
      CopyTree(env, s.path, dest, filters, skipped);
    } else if (s.type == Type::kFile) {
      // A file given directly as a source still goes through the file filter.
      if (!filter || filter(s.path, dest)) CopyOneFile(env, s.path, dest);
    } else if (skipped != nullptr) {
      skipped->push_back(s.path);
    }
  }
}

std::vector<fs::path> SplitSources(const fs::path& text) {
  // A text that names an existing path is never split. Otherwise it is cut at each comma and empty
  // pieces are dropped, with no trimming: "a,,b," gives {"a","b"} and "a, b" gives {"a"," b"}.
  if (CurrentEnv()->Exists(text)) return {text};
  std::vector<fs::path> sources;
  const fs::path::string_type& s = text.native();
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      if (i > start) sources.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return sources;
}

}  // namespace zkq::platform
