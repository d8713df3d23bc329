/*
 * Implements the in-memory environment as a sorted map from normalised absolute path keys to
 * nodes: a folder node has no content, and a file node points to a shared Inode. Each public call
 * first turns its path into a key with Key, then reads or edits the map; anything that creates a
 * name checks its parent through ParentKey and ParentIsDir. Open hands out MemFile handles that
 * hold the Inode by shared pointer, so every name made by Link or Rename and every handle share
 * one byte string. Directory locks are keys in a set, and each key is removed when its returned
 * Lock is destroyed.
 */
#include "mem_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zkq::fuzz {

namespace fs = std::filesystem;
using platform::DirEntry;
using platform::FileInfo;
using platform::OpenMode;
using platform::RandomRWFile;

namespace {

// Uses the generic category so that callers can compare the result with std::errc values.
std::error_code Errno(int e) {
  return {e, std::generic_category()};
}

// A handle on one Inode; reads and writes go straight to the shared bytes, so other handles and
// every hard link see them at once.
class MemFile : public RandomRWFile {
 public:
  MemFile(std::shared_ptr<MemEnv::Inode> inode, bool writable, int64_t maxBytes)
      : inode_(std::move(inode)), writable_(writable), maxBytes_(maxBytes) {}

  int64_t Read(int64_t offset, void* buf, size_t n) override {
    // The comma expression records the error and then yields -1; after Close the handle fails
    // every call with EBADF.
    if (!inode_) return Failed(EBADF), -1;
    if (offset < 0) return Failed(EINVAL), -1;
    const std::string& b = inode_->bytes;
    // Reading at or past the end returns 0 rather than failing.
    if (offset >= static_cast<int64_t>(b.size())) return 0;
    const size_t at = static_cast<size_t>(offset);
    const size_t got = std::min(n, b.size() - at);
    std::memcpy(buf, b.data() + at, got);
    return static_cast<int64_t>(got);
  }
  bool Write(int64_t offset, const void* buf, size_t n) override {
    if (!inode_ || !writable_) return Failed(EBADF);
    if (offset < 0) return Failed(EINVAL);
    // Offset is checked first so that the subtraction cannot go negative. With the 8 MiB default,
    // offset 8 MiB - 10 and n = 20 give 20 > 10, so EFBIG.
    if (offset > maxBytes_ || static_cast<int64_t>(n) > maxBytes_ - offset) return Failed(EFBIG);
    std::string& b = inode_->bytes;
    const size_t end = static_cast<size_t>(offset) + n;
    // A write beyond the end fills the gap with zero bytes, as a sparse file reads.
    if (b.size() < end) b.resize(end, '\0');
    if (n > 0) std::memcpy(b.data() + offset, buf, n);
    return true;
  }
  int64_t Size() override {
    if (!inode_) return Failed(EBADF), -1;
    return static_cast<int64_t>(inode_->bytes.size());
  }
  bool Sync() override { return inode_ ? true : Failed(EBADF); }
  bool Close() override {
    // Drops this handle's share of the content; the bytes stay alive while a name or another
    // handle still holds them.
    inode_.reset();
    return true;
  }
  std::error_code LastError() const override { return last_; }

 private:
  bool Failed(int e) {
    last_ = Errno(e);
    return false;
  }

  std::shared_ptr<MemEnv::Inode> inode_;
  bool writable_;
  int64_t maxBytes_;
  std::error_code last_;
};

}  // namespace

// Holds a reference to the environment's lock set, so it must be destroyed before the MemEnv that
// made it.
class MemEnv::Lock : public platform::DirLock {
 public:
  Lock(std::set<std::string>& locked, std::string key) : locked_(locked), key_(std::move(key)) {}
  ~Lock() override { locked_.erase(key_); }

 private:
  std::set<std::string>& locked_;
  std::string key_;
};

MemEnv::MemEnv() {
  // The root and "/cwd" must exist from the start: MakeDirs stops its recursion at "/", and Key
  // resolves every relative path below "/cwd".
  nodes_["/"] = Node{true, nullptr};
  nodes_["/cwd"] = Node{true, nullptr};
}

MemEnv::~MemEnv() = default;

std::string MemEnv::Key(const fs::path& path) const {
  // For example, "a/b/" becomes "/cwd/a/b/" after normalising, and the loop below trims it to
  // "/cwd/a/b"; the size check keeps "/" itself.
  fs::path p = path.is_absolute() ? path : fs::path("/cwd") / path;
  std::string key = p.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string MemEnv::ParentKey(const std::string& key) {
  const size_t slash = key.rfind('/');
  // "/a" gives "/", "/a/b" gives "/a", and "/" gives itself, so the root counts as its own parent.
  if (slash == 0 || slash == std::string::npos) return "/";
  return key.substr(0, slash);
}

const MemEnv::Node* MemEnv::Find(const std::string& key) const {
  const auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool MemEnv::ParentIsDir(const std::string& key) const {
  const Node* parent = Find(ParentKey(key));
  return parent != nullptr && parent->dir;
}

std::shared_ptr<MemEnv::Inode> MemEnv::NewInode() {
  auto inode = std::make_shared<Inode>();
  inode->ino = nextIno_++;
  inode->links = 1;
  return inode;
}

bool MemEnv::MakeDirs(const fs::path& path) {
  const std::string key = Key(path);
  if (const Node* n = Find(key)) return n->dir;
  // Creates the missing ancestors top-down; an existing file on the way ends the walk with false.
  if (key != "/" && !MakeDirs(ParentKey(key))) return false;
  nodes_[key] = Node{true, nullptr};
  return true;
}

bool MemEnv::PutFile(const fs::path& path, std::string_view bytes) {
  const std::string key = Key(path);
  if (key == "/" || !MakeDirs(ParentKey(key))) return false;
  // Inserts an empty non-folder node when the key is new; an existing file keeps its Inode, so
  // open handles see the replaced bytes.
  Node& n = nodes_[key];
  if (n.dir) return false;
  if (!n.file) n.file = NewInode();
  n.file->bytes.assign(bytes);
  return true;
}

const std::string* MemEnv::FileBytes(const fs::path& path) const {
  const Node* n = Find(Key(path));
  return n != nullptr && n->file ? &n->file->bytes : nullptr;
}

std::vector<fs::path> MemEnv::FilesBelow(const fs::path& dir) const {
  std::vector<fs::path> files;
  const std::string key = Key(dir);
  // The trailing separator keeps "/ab" out of the range for "/a"; the root's key already ends in
  // one.
  const std::string prefix = key == "/" ? key : key + "/";
  for (auto i = nodes_.lower_bound(prefix);
       i != nodes_.end() && i->first.compare(0, prefix.size(), prefix) == 0; ++i)
    if (!i->second.dir) files.emplace_back(i->first);
  return files;
}

std::string MemEnv::Dump() const {
  std::string out;
  for (const auto& [key, node] : nodes_) {
    out += key;
    if (node.dir) {
      out += "/\n";
    } else {
      out += '\n';
      // The byte count before the content keeps a file whose bytes contain newlines from being
      // read as more entries.
      out += std::to_string(node.file->bytes.size());
      out += '\n';
      out += node.file->bytes;
      out += '\n';
    }
  }
  return out;
}

std::unique_ptr<RandomRWFile> MemEnv::Open(const fs::path& path, OpenMode mode,
                                           std::error_code& ec) {
  const std::string key = Key(path);
  const auto it = nodes_.find(key);
  switch (mode) {
    case OpenMode::kReadShared:
    case OpenMode::kReadWriteShared:
      if (it == nodes_.end()) {
        ec = Errno(ENOENT);
        return nullptr;
      }
      if (it->second.dir) {
        ec = Errno(EISDIR);
        return nullptr;
      }
      ec.clear();
      // Only kReadWriteShared yields a writable handle; kReadShared handles fail writes with
      // EBADF.
      return std::make_unique<MemFile>(it->second.file, mode == OpenMode::kReadWriteShared,
                                       maxFileBytes);
    case OpenMode::kCreateTruncate:
      if (it != nodes_.end()) {
        if (it->second.dir) {
          ec = Errno(EISDIR);
          return nullptr;
        }
        // Truncates the shared Inode, so every other name and open handle of this file sees it
        // emptied too.
        it->second.file->bytes.clear();
        ec.clear();
        return std::make_unique<MemFile>(it->second.file, true, maxFileBytes);
      }
      break;
    case OpenMode::kCreateExclusive:
      // Fails with EEXIST on any existing name, folder or file.
      if (it != nodes_.end()) {
        ec = Errno(EEXIST);
        return nullptr;
      }
      break;
  }
  // Reached only when the name is absent (kCreateTruncate or kCreateExclusive); a new name needs
  // an existing parent folder.
  if (!ParentIsDir(key)) {
    ec = Errno(ENOENT);
    return nullptr;
  }
  Node& n = nodes_[key];
  n.file = NewInode();
  ec.clear();
  return std::make_unique<MemFile>(n.file, true, maxFileBytes);
}

bool MemEnv::Exists(const fs::path& path) {
  return Find(Key(path)) != nullptr;
}

bool MemEnv::IsRegularFile(const fs::path& path) {
  const Node* n = Find(Key(path));
  return n != nullptr && !n->dir;
}

bool MemEnv::IsDirectory(const fs::path& path) {
  const Node* n = Find(Key(path));
  return n != nullptr && n->dir;
}

std::error_code MemEnv::Lstat(const fs::path& path, FileInfo& info) {
  info = FileInfo{};
  const Node* n = Find(Key(path));
  if (n == nullptr) return Errno(ENOENT);
  info.dev = 1;
  if (n->dir) {
    info.type = FileInfo::Type::kDir;
    info.mode = 0755;
    info.nlink = 2;
    // The top bit keeps a folder's number apart from file inode numbers, which count up from 1;
    // hashing the key gives the same folder the same number on every call.
    info.ino = std::hash<std::string>{}(Key(path)) | (uint64_t{1} << 63);
  } else {
    info.type = FileInfo::Type::kFile;
    info.mode = 0644;
    info.size = static_cast<int64_t>(n->file->bytes.size());
    info.ino = n->file->ino;
    info.nlink = n->file->links;
  }
  return {};
}

std::error_code MemEnv::RemoveFile(const fs::path& path) {
  const auto it = nodes_.find(Key(path));
  if (it == nodes_.end()) return Errno(ENOENT);
  if (it->second.dir) return Errno(EISDIR);
  // The lowered link count shows in Lstat through other names; handles keep the content after the
  // name is erased.
  --it->second.file->links;
  nodes_.erase(it);
  return {};
}

std::error_code MemEnv::Rename(const fs::path& from, const fs::path& to) {
  const std::string src = Key(from);
  const std::string dst = Key(to);
  const auto it = nodes_.find(src);
  if (it == nodes_.end() || src == "/") return Errno(ENOENT);
  if (!ParentIsDir(dst)) return Errno(ENOENT);
  // Renaming a name onto itself changes nothing, but only after checking that the source exists
  // and the destination's parent is a folder.
  if (src == dst) return {};
  const auto target = nodes_.find(dst);
  if (!it->second.dir) {
    if (target != nodes_.end()) {
      if (target->second.dir) return Errno(EISDIR);
      --target->second.file->links;
    }
    // Copies the node, so the Inode and its link count move unchanged to the new name.
    nodes_[dst] = it->second;
    nodes_.erase(src);
    return {};
  }
  // A folder moves with everything below it; never into itself, never over a file or over a
  // folder that holds anything.
  const std::string prefix = src + "/";
  // For example, moving "/a" to "/a/b" is refused, while "/ab" passes because the prefix is "/a/".
  if (dst.compare(0, prefix.size(), prefix) == 0) return Errno(EINVAL);
  if (target != nodes_.end()) {
    if (!target->second.dir) return Errno(ENOTDIR);
    // An existing destination folder may be replaced only if no key starts with its name and a
    // separator.
    const auto below = nodes_.lower_bound(dst + "/");
    if (below != nodes_.end() && below->first.compare(0, dst.size() + 1, dst + "/") == 0)
      return Errno(ENOTEMPTY);
    nodes_.erase(target);
  }
  std::vector<std::pair<std::string, Node>> moved;
  // Descendants are collected and erased first, then reinserted under the new prefix, so "/a/x/f"
  // becomes "/b/x/f".
  for (auto i = nodes_.lower_bound(prefix);
       i != nodes_.end() && i->first.compare(0, prefix.size(), prefix) == 0;) {
    moved.emplace_back(dst + "/" + i->first.substr(prefix.size()), i->second);
    i = nodes_.erase(i);
  }
  nodes_.erase(src);
  // Recreates the moved folder as a fresh folder node under its new name.
  nodes_[dst] = Node{true, nullptr};
  for (auto& [key, node] : moved) nodes_[key] = std::move(node);
  return {};
}

std::error_code MemEnv::Link(const fs::path& existing, const fs::path& newPath) {
  const Node* n = Find(Key(existing));
  if (n == nullptr) return Errno(ENOENT);
  if (n->dir) return Errno(EPERM);
  const std::string dst = Key(newPath);
  if (Find(dst) != nullptr) return Errno(EEXIST);
  if (!ParentIsDir(dst)) return Errno(ENOENT);
  // The copy shares the Inode, so incrementing through it counts the new name on the one shared
  // content.
  Node copy = *n;
  ++copy.file->links;
  nodes_[dst] = std::move(copy);
  return {};
}

std::error_code MemEnv::SyncDir(const fs::path& dir) {
  return IsDirectory(dir) ? std::error_code() : Errno(ENOENT);
}

std::error_code MemEnv::ListDir(const fs::path& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  const std::string key = Key(dir);
  const Node* n = Find(key);
  if (n == nullptr) return Errno(ENOENT);
  if (!n->dir) return Errno(ENOTDIR);
  const std::string prefix = key == "/" ? key : key + "/";
  for (auto i = nodes_.lower_bound(prefix);
       i != nodes_.end() && i->first.compare(0, prefix.size(), prefix) == 0; ++i) {
    const std::string_view rest = std::string_view(i->first).substr(prefix.size());
    // Skips the folder's own key (an empty rest when listing "/") and anything deeper than one
    // level.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    entries.push_back({fs::path(std::string(rest)),
                       i->second.dir ? FileInfo::Type::kDir : FileInfo::Type::kFile});
  }
  return {};
}

std::error_code MemEnv::CreateDir(const fs::path& dir) {
  const std::string key = Key(dir);
  if (Find(key) != nullptr) return Errno(EEXIST);
  if (!ParentIsDir(key)) return Errno(ENOENT);
  nodes_[key] = Node{true, nullptr};
  return {};
}

std::error_code MemEnv::RemoveDir(const fs::path& dir) {
  const std::string key = Key(dir);
  const auto it = nodes_.find(key);
  if (it == nodes_.end()) return Errno(ENOENT);
  if (!it->second.dir) return Errno(ENOTDIR);
  if (key == "/") return Errno(EBUSY);
  // Looks only at the key that sorts right after the folder to see whether it has children.
  const auto below = std::next(it);
  if (below != nodes_.end() && below->first.compare(0, key.size() + 1, key + "/") == 0)
    return Errno(ENOTEMPTY);
  nodes_.erase(it);
  return {};
}

std::error_code MemEnv::CopyFile(const fs::path& from, const fs::path& to) {
  const Node* n = Find(Key(from));
  if (n == nullptr) return Errno(ENOENT);
  if (n->dir) return Errno(EISDIR);
  const std::string dst = Key(to);
  if (Find(dst) != nullptr) return Errno(EEXIST);
  if (!ParentIsDir(dst)) return Errno(ENOENT);
  // Unlike Link, gives the copy its own Inode and number, so later writes to either file do not
  // reach the other.
  auto inode = NewInode();
  inode->bytes = n->file->bytes;
  nodes_[dst] = Node{false, std::move(inode)};
  return {};
}

std::error_code MemEnv::CloneFile(const fs::path& from, const fs::path& to) {
  return CopyFile(from, to);
}

std::unique_ptr<platform::DirLock> MemEnv::LockDir(const fs::path& dir, std::error_code& ec) {
  std::string key = Key(dir);
  if (!IsDirectory(dir)) {
    ec = Errno(ENOENT);
    return nullptr;
  }
  // Keys are normalised, so "a" and "/cwd/a/" name the same lock; a second holder gets
  // operation_would_block until the first Lock is destroyed.
  if (!locked_.insert(key).second) {
    ec = std::make_error_code(std::errc::operation_would_block);
    return nullptr;
  }
  ec.clear();
  return std::make_unique<Lock>(locked_, std::move(key));
}

TDateTime MemEnv::Now() {
  // Each reading is one step later than the last, so no two readings are equal; with the defaults
  // the first returns 46000.5 + 1/1024.
  clock += step;
  return clock;
}

// Returns at once; time moves only through Now.
void MemEnv::SleepMs(int) {}

}  // namespace zkq::fuzz
