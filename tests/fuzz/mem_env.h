// An environment held wholly in memory, for the fuzz targets: a tree of folders and files under
// "/", a clock that advances by a fixed step on every reading, pauses that take no time. Nothing
// touches the disk, so a target runs thousands of times a second and every run starts from
// exactly the files it was given.
//
// Files are shared by their handles as on POSIX: a handle keeps reading and writing the content
// it opened after a rename or removal of its name. Relative paths are taken from the folder
// "/cwd" (created with the environment), which plays the current folder. A file cannot grow
// beyond `maxFileBytes`: a write past that fails as on a volume that has no room for it, so a
// slot number read from a fuzzed header cannot make the process allocate terabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace zkq::fuzz {

class MemEnv : public platform::Env {
 public:
  MemEnv();
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // Puts a file with these bytes at the path, creating its folders; false when the path cannot
  // hold a file (a folder stands there or on the way).
  bool PutFile(const std::filesystem::path& path, std::string_view bytes);
  // Creates the folder and those above it; false when a file stands in the way.
  bool MakeDirs(const std::filesystem::path& path);
  // The bytes of a file, or nullptr when none stands at the path.
  const std::string* FileBytes(const std::filesystem::path& path) const;
  // Every file below the folder, at any depth, in path order.
  std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& dir) const;
  // Every folder (as "path/") and file (as "path" followed by its bytes) in path order: two runs
  // that leave the same tree give the same text.
  std::string Dump() const;

  int64_t maxFileBytes = int64_t{8} << 20;
  TDateTime clock = 46000.5;
  TDateTime step = 1.0 / 1024;

  std::unique_ptr<platform::RandomRWFile> Open(const std::filesystem::path& path,
                                               platform::OpenMode mode,
                                               std::error_code& ec) override;
  bool Exists(const std::filesystem::path& path) override;
  bool IsRegularFile(const std::filesystem::path& path) override;
  bool IsDirectory(const std::filesystem::path& path) override;
  std::error_code Lstat(const std::filesystem::path& path, platform::FileInfo& info) override;
  std::error_code RemoveFile(const std::filesystem::path& path) override;
  std::error_code Rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  std::error_code Link(const std::filesystem::path& existing,
                       const std::filesystem::path& newPath) override;
  std::error_code SyncDir(const std::filesystem::path& dir) override;
  std::error_code ListDir(const std::filesystem::path& dir,
                          std::vector<platform::DirEntry>& entries) override;
  std::error_code CreateDir(const std::filesystem::path& dir) override;
  std::error_code RemoveDir(const std::filesystem::path& dir) override;
  std::error_code CopyFile(const std::filesystem::path& from,
                           const std::filesystem::path& to) override;
  std::error_code CloneFile(const std::filesystem::path& from,
                            const std::filesystem::path& to) override;
  std::unique_ptr<platform::DirLock> LockDir(const std::filesystem::path& dir,
                                             std::error_code& ec) override;
  TDateTime Now() override;
  void SleepMs(int ms) override;

  // The content of one file, shared by its names (hard links) and its open handles.
  struct Inode {
    std::string bytes;
    uint64_t ino = 0;
    uint64_t links = 0;
  };

 private:
  struct Node {
    bool dir = false;
    std::shared_ptr<Inode> file;  // null for a folder
  };
  class Lock;

  // The path as a key: absolute, normalised, without a trailing separator ("/" for the root).
  std::string Key(const std::filesystem::path& path) const;
  static std::string ParentKey(const std::string& key);
  const Node* Find(const std::string& key) const;
  bool ParentIsDir(const std::string& key) const;
  std::shared_ptr<Inode> NewInode();

  std::map<std::string, Node> nodes_;
  std::set<std::string> locked_;
  uint64_t nextIno_ = 1;
};

}  // namespace zkq::fuzz
