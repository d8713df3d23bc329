// Env helpers that are the same on every system: they use only the Env interface.
#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/env.h"

namespace zkq::platform {
namespace {
// The process-wide environment. Null stands for DefaultEnv(). The release store in SetCurrentEnv
// and the acquire load in CurrentEnv let a thread that sees the pointer also see the object as it
// was set up before the store.
std::atomic<Env*> g_current{nullptr};
// This thread's own environment, which CurrentEnv checks before the process's. A job's thread sets
// it through SetThreadEnv or ScopedThreadEnv.
thread_local Env* t_current = nullptr;
}  // namespace

Env* CurrentEnv() {
  if (t_current != nullptr) return t_current;
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : DefaultEnv();
}

void SetCurrentEnv(Env* env) {
  g_current.store(env, std::memory_order_release);
}

void SetThreadEnv(Env* env) {
  t_current = env;
}

// Saves the thread's own setting, not CurrentEnv(), so that nested scopes unwind to exactly what
// was there before, null included.
ScopedThreadEnv::ScopedThreadEnv(Env* env) : previous_(t_current) {
  t_current = env;
}

ScopedThreadEnv::~ScopedThreadEnv() {
  t_current = previous_;
}

// Where absolute() fails, the path is kept as given. weakly_canonical resolves links in the part
// that exists and appends the rest. If that fails too, "/z/a/../b" still compares equal to "/z/b"
// through lexical normalisation.
fs::path ResolvedPath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

std::error_code NotARegularFileError() {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "zkq"; }
    std::string message(int) const override { return "not a regular file"; }
  };
  // One category object serves every call, so two of these errors compare equal (value 1, same
  // category) and a caller can test `ec == NotARegularFileError()`.
  static const Category category;
  return {1, category};
}

fs::path SiblingTempPath(const fs::path& target) {
  // The suffix goes after the whole name, as in "zone.dat" becoming "zone.dat.zkq-tmp". The file
  // stays in the target's folder, on the target's volume, and IsInternalName recognises it.
  fs::path temp = target;
  temp += ".zkq-tmp";
  return temp;
}

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `s` ends with `tail` followed by nothing or by decimal digits.
bool EndsWithNumbered(std::string_view s, std::string_view tail) {
  // Strips trailing digits first: "x.zkqold12" becomes "x.zkqold", which matches, and "x.zkqold"
  // with no digits matches as well.
  size_t end = s.size();
  while (end > 0 && s[end - 1] >= '0' && s[end - 1] <= '9') --end;
  return EndsWith(s.substr(0, end), tail);
}

}  // namespace

bool IsInternalName(const fs::path& fileName) {
  // Compares the exact native bytes, so "A.ZKQ-TMP" is not internal.
  const std::string& s = fileName.native();
  return EndsWithNumbered(s, ".zkqnew") || EndsWithNumbered(s, ".zkqold") ||
         EndsWith(s, ".zkqbak") || EndsWith(s, ".zkq-tmp") || EndsWith(s, ".zkq-upgrade") ||
         EndsWith(s, ".zkq-merge") || s == "zkqmerge.journal" || s == "zkqmerge.pointer" ||
         s == "zkqmerge.merged" || (s.rfind("zkqmerge-", 0) == 0 && EndsWith(s, ".restore"));
}

bool IsLeftoverName(const fs::path& fileName) {
  const std::string& s = fileName.native();
  // Unlike IsInternalName, this leaves out ".zkqbak" and the journal, pointer, merged and
  // restore-list names.
  return EndsWithNumbered(s, ".zkqnew") || EndsWithNumbered(s, ".zkqold") ||
         EndsWith(s, ".zkq-tmp") || EndsWith(s, ".zkq-upgrade") || EndsWith(s, ".zkq-merge");
}

bool RandomRWFile::CopyTo(int64_t offset, RandomRWFile& dst, int64_t dstOffset, size_t n) {
  // The buffer is at most 1 MiB, or n when smaller. A 3 MiB copy takes three rounds, and n == 0
  // returns true without reading.
  std::vector<char> buf(std::min<size_t>(n, size_t{1} << 20));
  while (n > 0) {
    const size_t want = std::min(n, buf.size());
    // A short read fails the copy, so the destination never gets a partial range counted as done.
    if (Read(offset, buf.data(), want) != static_cast<int64_t>(want)) return false;
    if (!dst.Write(dstOffset, buf.data(), want)) return false;
    offset += static_cast<int64_t>(want);
    dstOffset += static_cast<int64_t>(want);
    n -= want;
  }
  return true;
}

std::error_code Env::FreeSpace(const fs::path& dir, int64_t& bytes) {
  std::error_code ec;
  const fs::space_info space = fs::space(dir, ec);
  // `available` is what an unprivileged process may still use. bytes is -1 when the query fails.
  bytes = ec ? -1 : static_cast<int64_t>(space.available);
  return ec;
}

std::error_code Env::CheckWritableFile(const fs::path& file) {
  // This base check looks only at the type. PosixEnv also asks access() for write permission.
  if (!IsRegularFile(file)) return std::make_error_code(std::errc::no_such_file_or_directory);
  return {};
}

std::error_code Env::CheckWritableDir(const fs::path& dir) {
  if (!IsDirectory(dir)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code ReadWholeFile(const fs::path& path, std::string& out) {
  std::error_code ec;
  auto file = CurrentEnv()->Open(path, OpenMode::kReadShared, ec);
  if (!file) return ec;
  out.clear();
  // Read straight into the text, a piece the size the file says (a small file, as most text
  // files are, in one read and without a larger buffer to clear), and on until a read gives
  // nothing: a size is never trusted to be the end.
  const int64_t size = file->Size();
  constexpr int64_t kPiece = int64_t{1} << 20;
  int64_t offset = 0;
  for (;;) {
    // With a size of 10000, the first read asks for 10000 bytes. The second asks for the 4096-byte
    // minimum, gets 0 and stops. A size of -1 gives 4096-byte reads, and a 5 MiB file is read in 1
    // MiB pieces.
    const int64_t want =
        std::clamp<int64_t>(size > offset ? size - offset : 0, int64_t{4096}, kPiece);
    out.resize(static_cast<size_t>(offset + want));
    const int64_t got = file->Read(offset, out.data() + offset, static_cast<size_t>(want));
    if (got < 0) {
      out.clear();
      return file->LastError();
    }
    offset += got;
    // Shrinks back to what was actually read, so a short read leaves no zero bytes behind.
    out.resize(static_cast<size_t>(offset));
    if (got == 0) break;
  }
  file->Close();
  return {};
}

std::unique_ptr<RandomRWFile> CreateTempFile(const fs::path& path, std::error_code& ec) {
  Env* env = CurrentEnv();
  auto file = env->Open(path, OpenMode::kCreateExclusive, ec);
  if (file || ec != std::errc::file_exists) return file;
  // A leftover of a run that was cut off: a regular file of this system's own temporary name.
  FileInfo info;
  // Lstat does not follow a link, so a planted link or folder returns null with ec still
  // file_exists from the first open.
  if (env->Lstat(path, info) || info.type != FileInfo::Type::kFile) return nullptr;
  if ((ec = env->RemoveFile(path))) return nullptr;
  return env->Open(path, OpenMode::kCreateExclusive, ec);
}

std::error_code CopyFileFlushed(const fs::path& from, const fs::path& to) {
  Env* env = CurrentEnv();
  FileInfo info;
  // Clears a regular leftover, because CopyFile creates `to` exclusively.
  if (!env->Lstat(to, info) && info.type == FileInfo::Type::kFile) {
    if (auto ec = env->RemoveFile(to)) return ec;
  }
  std::error_code ec = env->CopyFile(from, to);
  // Never remove what the copy did not create (a link planted at the name stays as it was).
  if (ec && ec != std::errc::file_exists) env->RemoveFile(to);
  return ec;
}

std::error_code Env::CopyFile(const fs::path& from, const fs::path& to) {
  Env* env = this;
  std::error_code ec;
  auto src = env->Open(from, OpenMode::kReadShared, ec);
  if (!src) return ec;
  // Destinations are opened exclusively without following links. The source closes through its
  // destructor.
  auto dst = env->Open(to, OpenMode::kCreateExclusive, ec);
  if (!dst) return ec;
  std::vector<char> buf(1 << 20);
  int64_t offset = 0;
  auto fail = [&](std::error_code why) {
    dst->Close();
    env->RemoveFile(to);
    // Closes and removes the partial copy, and reports io_error when the failing call left no
    // reason.
    return why ? why : std::make_error_code(std::errc::io_error);
  };
  for (;;) {
    const int64_t got = src->Read(offset, buf.data(), buf.size());
    if (got < 0) return fail(src->LastError());
    // Reads go on until one returns nothing, so bytes appended during the copy are copied too.
    if (got == 0) break;
    if (!dst->Write(offset, buf.data(), static_cast<size_t>(got))) return fail(dst->LastError());
    offset += got;
  }
  if (!dst->Sync()) return fail(dst->LastError());
  if (!dst->Close()) return fail(dst->LastError());
  return {};
}

namespace {
fs::path FolderOf(const fs::path& p) {
  fs::path dir = p.parent_path();
  // A bare name such as "zone.dat" has an empty parent, so "." is used to give SyncDir a folder to
  // open.
  return dir.empty() ? fs::path(".") : dir;
}
}  // namespace

std::error_code ReplaceWithTemp(const fs::path& temp, const fs::path& target) {
  Env* env = CurrentEnv();
  std::error_code ec = env->Rename(temp, target);
  // Syncing the folder makes the rename itself durable, not just the file's content.
  if (!ec) return env->SyncDir(FolderOf(target));
  if (ec != std::errc::cross_device_link) {
    env->RemoveFile(temp);
    return ec;
  }
  // The same sibling name that WriteFileReplacing uses. Lying beside the target, it is on the
  // target's volume, so the following rename cannot cross volumes.
  const fs::path second = SiblingTempPath(target);
  ec = CopyFileFlushed(temp, second);
  if (!ec) ec = env->Rename(second, target);
  if (ec) {
    env->RemoveFile(second);
    env->RemoveFile(temp);
    return ec;
  }
  env->RemoveFile(temp);
  return env->SyncDir(FolderOf(target));
}

std::error_code WriteFileReplacing(const fs::path& path, std::string_view bytes) {
  Env* env = CurrentEnv();
  const fs::path temp = SiblingTempPath(path);
  std::error_code ec;
  auto file = CreateTempFile(temp, ec);
  if (!file) return ec;
  // Write, Sync and Close all complete before the rename, so `path` never names unflushed content.
  // The second Close after a failure does nothing.
  if (!file->Write(0, bytes.data(), bytes.size()) || !file->Sync() || !file->Close()) {
    ec = file->LastError();
    file->Close();
    env->RemoveFile(temp);
    return ec ? ec : std::make_error_code(std::errc::io_error);
  }
  file.reset();
  ec = env->Rename(temp, path);
  if (ec) {
    env->RemoveFile(temp);
    return ec;
  }
  return env->SyncDir(FolderOf(path));
}

}  // namespace zkq::platform
