#include "jobs/zone_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>

#include "cleanup/account_cleanup.h"
#include "cleanup/guild_cleanup.h"
#include "common/bytes.h"
#include "common/datetime.h"
#include "common/errors.h"
#include "common/gbk.h"
#include "common/paths.h"
#include "common/rename_lists.h"
#include "common/textfile.h"
#include "dbfiles/chardata.h"
#include "dbfiles/filedb.h"
#include "dbfiles/filehumdb.h"
#include "dbfiles/layout.h"
#include "jobs/job_frame.h"
#include "platform/codepage.h"
#include "platform/env.h"

namespace zkq {

namespace fs = std::filesystem;
namespace hdr = layout::dbheader;
using platform::CurrentEnv;

namespace {

constexpr int64_t kHeader = static_cast<int64_t>(hdr::kSize);
constexpr int64_t kAccountRecord = 349;
constexpr int64_t kIndexRecord = 73;
constexpr int64_t kDataRecord = static_cast<int64_t>(CharDataRecord::kSize);
// The older character data layouts the upgrade converts.
constexpr int64_t kDataRecord0330 = 16888;
constexpr int64_t kDataRecord0820 = static_cast<int64_t>(CharDataRecord::kLayout0820Size);

// The same, where the reason names another file too.
[[noreturn]] void RefuseWith(std::string_view utf8Reason, const fs::path& other,
                             const fs::path& path) {
  throw JobRefused(Gbk("作业被拒绝, 未做任何修改: ") + Gbk(utf8Reason) + " " +
                   platform::PathToGbk(other) + ": " + platform::PathToGbk(path));
}

[[noreturn]] void Refuse(std::string_view utf8Reason, const fs::path& path) {
  throw JobRefused(Gbk("作业被拒绝, 未做任何修改: ") + Gbk(utf8Reason) + ": " +
                   platform::PathToGbk(path));
}

std::string Mib(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The size of a file and the first bytes of it, through the job's view.
struct FileStart {
  bool exists = false;
  int64_t size = 0;
  uint8_t header[hdr::kSize] = {};
  int64_t headerBytes = 0;
};
FileStart ReadStart(const fs::path& path) {
  FileStart start;
  platform::Env* env = CurrentEnv();
  if (!env->IsRegularFile(path)) return start;
  std::error_code ec;
  auto file = env->Open(path, platform::OpenMode::kReadShared, ec);
  // A file this job cannot read (another program holds it) is refused before anything changes.
  if (!file) Refuse("无法读取文件 (" + ec.message() + ")", path);
  start.exists = true;
  start.size = file->Size();
  if (start.size < 0) Refuse("无法读取文件 (" + file->LastError().message() + ")", path);
  start.headerBytes = file->Read(0, start.header, sizeof start.header);
  if (start.headerBytes < 0) Refuse("无法读取文件 (" + file->LastError().message() + ")", path);
  file->Close();
  return start;
}

int64_t SizeOf(const fs::path& path) {
  const FileStart start = ReadStart(path);
  return start.exists ? start.size : 0;
}

int32_t HeaderSlots(const FileStart& start) {
  if (start.headerBytes < kHeader) return 0;
  return std::max(0, GetI32(start.header + hdr::kSlotCount));
}

int64_t RecordSizeOf(DbKind kind) {
  return kind == DbKind::kAccounts    ? kAccountRecord
         : kind == DbKind::kCharIndex ? kIndexRecord
                                      : kDataRecord;
}

// The record size the file's size and header agree on (0 when none): its kind's, or for the
// character data file one of the older layouts.
int64_t AgreedRecordSize(const FileStart& start, DbKind kind) {
  if (start.headerBytes < kHeader) return 0;
  const int64_t slots = GetI32(start.header + hdr::kSlotCount);
  if (slots < 0) return 0;
  std::vector<int64_t> sizes = {RecordSizeOf(kind)};
  if (kind == DbKind::kCharData) sizes = {kDataRecord, kDataRecord0820, kDataRecord0330};
  for (const int64_t r : sizes)
    if (start.size == kHeader + slots * r) return r;
  return 0;
}

// A name for the identity of an existing file or folder: its volume and file number, or where
// the file system gives none, the path with links resolved.
std::optional<std::string> IdentityOf(const fs::path& path) {
  platform::Env* env = CurrentEnv();
  if (!env->Exists(path)) return std::nullopt;
  const fs::path real = platform::ResolvedPath(path);
  platform::FileInfo info;
  if (env->Lstat(real, info) || info.type == platform::FileInfo::Type::kNone) return std::nullopt;
  if (info.ino != 0) return std::to_string(info.dev) + ":" + std::to_string(info.ino);
  return "path:" + real.generic_string();
}

// The folder that is the zone's side of a file: the folder holding it.
fs::path FolderOf(const fs::path& file) {
  std::error_code ec;
  return fs::absolute(FolderOfFile(file), ec).lexically_normal();
}

// The nearest existing folder at or above `folder`.
fs::path ExistingFolder(fs::path folder) {
  std::error_code ec;
  folder = fs::absolute(folder, ec).lexically_normal();
  while (!CurrentEnv()->IsDirectory(folder) && folder.has_relative_path())
    folder = folder.parent_path();
  return folder;
}

// The bytes of the files directly in a folder and in its "Guilds" and "Clans" folders.
int64_t FolderBytes(const fs::path& dir) {
  platform::Env* env = CurrentEnv();
  int64_t total = 0;
  for (const fs::path& d : {dir, dir / "Guilds", dir / "Clans"}) {
    std::vector<platform::DirEntry> entries;
    if (!env->IsDirectory(d) || env->ListDir(d, entries)) continue;
    for (const platform::DirEntry& e : entries) {
      platform::FileInfo info;
      if (e.type == platform::FileInfo::Type::kFile && !env->Lstat(d / e.name, info))
        total += info.size;
    }
  }
  return total;
}

fs::path ParamPath(const JobParams& p, int n) {
  return platform::PathFromUtf8(p.Param[static_cast<size_t>(n - 1)]);
}

// A hash of bytes (FNV-1a, 64 bits), two of them with different starts for a 128-bit print.
struct Print {
  uint64_t a = 14695981039346656037ull;
  uint64_t b = 0x84222325cbf29ce4ull;
  void Mix(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      a = (a ^ p[i]) * 1099511628211ull;
      b = (b ^ p[i]) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
  }
  void MixI64(int64_t v) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    Mix(bytes, sizeof bytes);
  }
  std::string Hex() const {
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return text;
  }
};

// Size, header and up to 16 records spread over the file.
void MixFile(Print& print, const fs::path& path, DbKind kind) {
  const FileStart start = ReadStart(path);
  print.MixI64(start.exists ? start.size : -1);
  if (!start.exists) return;
  print.Mix(start.header, static_cast<size_t>(start.headerBytes));
  int64_t recordSize = AgreedRecordSize(start, kind);
  if (recordSize == 0) recordSize = RecordSizeOf(kind);
  const int64_t slots = start.size > kHeader ? (start.size - kHeader) / recordSize : 0;
  if (slots == 0) return;
  std::error_code ec;
  auto file = CurrentEnv()->Open(path, platform::OpenMode::kReadShared, ec);
  if (!file) throw FileError(path, ec.message());
  std::vector<uint8_t> record(static_cast<size_t>(recordSize));
  const int64_t samples = std::min<int64_t>(16, slots);
  for (int64_t k = 0; k < samples; ++k) {
    const int64_t slot = samples == 1 ? 0 : k * (slots - 1) / (samples - 1);
    const int64_t got = file->Read(kHeader + slot * recordSize, record.data(), record.size());
    if (got < 0) throw FileError(path, file->LastError().message());
    print.Mix(record.data(), static_cast<size_t>(got));
  }
  file->Close();
}

fs::path RecordPath(const fs::path& mainFolder) {
  return mainFolder / kMergeRecordName;
}

// A record this program writes holds a line of about 150 bytes per merge.
constexpr int64_t kMaxRecordBytes = int64_t{16} << 20;

std::vector<MergedEntry> ReadRecord(const fs::path& mainFolder) {
  std::vector<MergedEntry> entries;
  const fs::path path = RecordPath(mainFolder);
  // Only a regular file of a plausible size is read: anything else standing there (a folder, a
  // link, a huge file) was not written by this program, and the merge would fail at its end
  // on it, so the job is refused before it starts.
  platform::FileInfo info;
  if (CurrentEnv()->Lstat(path, info) || info.type == platform::FileInfo::Type::kNone)
    return entries;
  if (info.type != platform::FileInfo::Type::kFile)
    Refuse("合并记录的位置上不是普通文件, 请移走它", path);
  if (info.size > kMaxRecordBytes) Refuse("合并记录文件过大, 不是本程序写的, 请移走它", path);
  for (const std::string& line : ReadTextLines(path)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 5) continue;  // not a line this program wrote: no slave is known by it
    entries.push_back({fields[0], fields[1], {fields[2], fields[3]}, fields[4]});
  }
  return entries;
}

}  // namespace

int64_t CharDataRecordSizeOf(const fs::path& path) {
  const FileStart start = ReadStart(path);
  return start.exists ? AgreedRecordSize(start, DbKind::kCharData) : 0;
}

void CheckDatabaseFile(const fs::path& path, DbKind kind) {
  const FileStart start = ReadStart(path);
  if (!start.exists) return;
  // An empty file is what a copy cut off at its start leaves: it holds no zone.
  if (start.size == 0) Refuse("数据库文件是空的 (0 字节), 文件不完整或不是该类数据库文件", path);
  char detail[160];
  if (start.headerBytes < kHeader) {
    std::snprintf(detail, sizeof detail, "数据库文件头不完整, 文件只有 %lld 字节",
                  static_cast<long long>(start.size));
    Refuse(detail, path);
  }
  const int32_t slots = GetI32(start.header + hdr::kSlotCount);
  if (AgreedRecordSize(start, kind) != 0) return;
  std::snprintf(detail, sizeof detail,
                "文件头记录数 %d 与文件大小 %lld 字节不符 (每条记录 %lld 字节), "
                "文件已损坏或不是该类数据库文件",
                slots, static_cast<long long>(start.size),
                static_cast<long long>(RecordSizeOf(kind)));
  Refuse(detail, path);
}

void CheckMainAndSlave(const std::vector<fs::path>& mains, const std::vector<fs::path>& slaves,
                       bool sameFolderToo) {
  // Every file named twice in the job, on either side.
  std::vector<std::pair<std::string, fs::path>> seen;
  for (const auto* side : {&mains, &slaves})
    for (const fs::path& p : *side) {
      const auto id = IdentityOf(p);
      if (!id) continue;
      for (const auto& [other, otherPath] : seen)
        if (other == *id) {
          if (side == &slaves && std::find(mains.begin(), mains.end(), otherPath) != mains.end())
            RefuseWith("从区的文件就是本作业的主区文件", otherPath, p);
          RefuseWith("同一个文件在本作业中被指定了两次", otherPath, p);
        }
      seen.emplace_back(*id, p);
    }
  if (!sameFolderToo) return;
  for (const fs::path& m : mains) {
    const auto mainFolder = IdentityOf(FolderOf(m));
    if (!mainFolder) continue;
    for (const fs::path& s : slaves)
      if (IdentityOf(FolderOf(s)) == mainFolder)
        Refuse("主区与从区的文件在同一个目录, 不能把一个区合并到它自己", FolderOf(s));
  }
}

void CheckProgramDir(bool write) {
  platform::Env* env = CurrentEnv();
  const fs::path dir = ProgramDir();
  if (!env->IsDirectory(dir)) Refuse("程序目录不存在", dir);
  if (!write) return;
  if (auto ec = env->CheckWritableDir(dir)) Refuse("程序目录不可写 (" + ec.message() + ")", dir);
}

void CheckLogFolder() {
  std::error_code cwdError;
  const fs::path cwd = fs::current_path(cwdError);
  if (cwdError) Refuse("无法确定当前目录, 无法保存 Log.txt (" + cwdError.message() + ")", ".");
  if (auto ec = CurrentEnv()->CheckWritableDir(cwd))
    Refuse("当前目录不可写, 无法保存 Log.txt (" + ec.message() + ")", cwd);
}

void CheckFilePlaces(const std::vector<fs::path>& files) {
  platform::Env* env = CurrentEnv();
  for (const fs::path& f : files)
    if (!env->IsRegularFile(f) && env->Exists(f)) Refuse("文件的位置上是文件夹或其他非普通文件", f);
}

void CheckWritable(const std::vector<fs::path>& files, const std::vector<fs::path>& folders) {
  platform::Env* env = CurrentEnv();
  for (const fs::path& file : files) {
    fs::path index = file;
    index += ".idx";
    // An index file is written at the end of a merge: a folder in its place must not go
    // unnoticed until then. (A database file that is no file is one the job cannot open: it
    // ends the job before it writes anything.)
    CheckFilePlaces({index});
    for (const fs::path& f : {file, index})
      if (env->IsRegularFile(f))
        if (auto ec = env->CheckWritableFile(f)) Refuse("文件不可写 (" + ec.message() + ")", f);
  }
  for (const fs::path& dir : folders)
    if (env->IsDirectory(dir))
      if (auto ec = env->CheckWritableDir(dir)) Refuse("目录不可写 (" + ec.message() + ")", dir);
}

void CheckNotTheMainZone(const ZoneFiles& main, const ZoneFiles& slave) {
  // A copy of the main zone given as the slave would come back as a second, renamed set of
  // every account and character.
  if (MarkOfZone(main).fingerprint == MarkOfZone(slave).fingerprint)
    Refuse("从区的数据库文件与主区的内容相同, 不能把一个区合并到它自己", slave.kem);
}

std::vector<VolumeSpace> SpaceByVolume(const std::vector<SpaceNeed>& needs) {
  std::vector<VolumeSpace> volumes;
  std::map<std::string, size_t> byKey;
  for (const SpaceNeed& need : needs) {
    if (need.bytes <= 0) continue;
    const fs::path folder = ExistingFolder(need.folder);
    platform::FileInfo info;
    std::string key;
    if (!CurrentEnv()->Lstat(folder, info) && info.dev != 0)
      key = "dev:" + std::to_string(info.dev);
    else
      key = folder.root_path().generic_string();
    auto [it, added] = byKey.emplace(key, volumes.size());
    if (added) {
      VolumeSpace v;
      v.folder = folder;
      int64_t available = -1;
      if (!CurrentEnv()->FreeSpace(folder, available)) v.available = available;
      volumes.push_back(v);
    }
    volumes[it->second].needed += need.bytes;
  }
  // The file system's own share: every file takes whole blocks, and staged files stand beside
  // their originals while the job runs.
  for (VolumeSpace& v : volumes) v.needed += v.needed / 32 + (int64_t{1} << 20);
  return volumes;
}

void CheckSpace(const std::vector<SpaceNeed>& needs) {
  for (const VolumeSpace& v : SpaceByVolume(needs))
    if (v.available >= 0 && v.needed > v.available)
      Refuse("磁盘空间不足: 作业最多需要写入 " + Mib(v.needed) + ", 该磁盘只有 " +
                 Mib(v.available) + " 可用",
             v.folder);
}

std::vector<SpaceNeed> MergeSpaceNeeds(const ZoneFiles& main,
                                       const std::vector<ZoneFiles>& slaves) {
  std::vector<SpaceNeed> needs;
  auto slotsOf = [](const FileStart& s, DbKind kind) -> int64_t {
    const int64_t r = AgreedRecordSize(s, kind);
    return r == 0 ? std::max<int64_t>(0, (s.size - kHeader) / RecordSizeOf(kind)) : HeaderSlots(s);
  };
  auto oldLayout = [](const FileStart& s) {
    const int64_t r = AgreedRecordSize(s, DbKind::kCharData);
    return r != 0 && r != kDataRecord;
  };
  const FileStart mainKem = ReadStart(main.kem);
  int64_t kemSlots = slotsOf(mainKem, DbKind::kCharData);
  int64_t idBytes = SizeOf(main.id), humBytes = SizeOf(main.hum);
  int64_t idSlots = 0, lastKemSlots = 0, renamedLines = 0;
  int64_t kemUpgrade = oldLayout(mainKem) ? kHeader + kemSlots * kDataRecord : 0;
  for (const ZoneFiles& slave : slaves) {
    const FileStart kem = ReadStart(slave.kem);
    const FileStart id = ReadStart(slave.id);
    const FileStart hum = ReadStart(slave.hum);
    const int64_t slots = slotsOf(kem, DbKind::kCharData);
    kemSlots += slots;
    lastKemSlots = slots;
    idBytes += id.size;
    humBytes += hum.size;
    idSlots += slotsOf(id, DbKind::kAccounts);
    renamedLines += slotsOf(id, DbKind::kAccounts) + slotsOf(hum, DbKind::kCharIndex);
    // The slave's character data file is kept as it was (a copy where the volume cannot share
    // its blocks), upgraded when it is of an older layout, and its index file written.
    int64_t slaveKem = kem.size + SizeOf(fs::path(slave.kem).concat(".idx")) + 128 + slots * 24;
    if (oldLayout(kem)) slaveKem += kHeader + slots * kDataRecord;
    needs.push_back({FolderOf(slave.kem), slaveKem});
    needs.push_back({FolderOf(slave.id), 120 + slotsOf(id, DbKind::kAccounts) * 16});
  }
  idSlots += slotsOf(ReadStart(main.id), DbKind::kAccounts);
  // Each zone writes the merged character data file anew; the one before it goes only once
  // the new one is complete.
  int64_t kem = kHeader + kemSlots * kDataRecord + 128 + kemSlots * 24 + kemUpgrade;
  if (slaves.size() > 1) kem += kHeader + (kemSlots - lastKemSlots) * kDataRecord;
  needs.push_back({FolderOf(main.kem), kem});
  needs.push_back({FolderOf(main.id), idBytes + 120 + idSlots * 16});
  needs.push_back({FolderOf(main.hum), humBytes});
  needs.push_back({ProgramDir(), renamedLines * 48});
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) needs.push_back({cwd, SizeOf(cwd / "Log.txt") + (int64_t{1} << 20)});
  return needs;
}

std::vector<SpaceNeed> JobSpaceNeeds(const JobParams& p) {
  std::vector<SpaceNeed> needs;
  switch (p.Mode) {
    case 4:
      return MergeSpaceNeeds({ParamPath(p, 1), ParamPath(p, 3), ParamPath(p, 5)},
                             {{ParamPath(p, 2), ParamPath(p, 4), ParamPath(p, 6)}});
    case 7: {
      int64_t listed = 0;
      for (int n = 1; n <= 3; ++n) {
        const fs::path file = ParamPath(p, n);
        const int64_t size = SizeOf(file);
        needs.push_back({FolderOf(file), size + SizeOf(fs::path(file).concat(".idx"))});
        listed += size / (n == 1 ? kAccountRecord : n == 2 ? kIndexRecord : kDataRecord);
      }
      needs.push_back({ProgramDir(), listed * 20});
      break;
    }
    case 1:
    case 2:
    case 3:
    case 5:
    case 9:
      needs.push_back(
          {ParamPath(p, 1), FolderBytes(ParamPath(p, 1)) + FolderBytes(ParamPath(p, 2))});
      needs.push_back({ProgramDir(), FolderBytes(ParamPath(p, 2)) / 4 + 4096});
      break;
    case 6:
      needs.push_back(
          {FolderOf(ParamPath(p, 1)), SizeOf(ParamPath(p, 1)) + SizeOf(ParamPath(p, 2))});
      break;
    case 8:
      needs.push_back({ParamPath(p, 1), SizeOf(ParamPath(p, 1) / "Guildlist.txt")});
      needs.push_back({ProgramDir(), SizeOf(ParamPath(p, 1) / "Guildlist.txt")});
      break;
    default:
      break;
  }
  return needs;
}

void CheckJobFiles(const JobParams& p) {
  switch (p.Mode) {
    case 4: {
      CheckProgramDir(true);
      CheckLogFolder();
      CheckFilePlaces({AccountRenameListPath(0), CharRenameListPath(0)});
      const DbKind kinds[] = {DbKind::kAccounts, DbKind::kCharIndex, DbKind::kCharData};
      for (int n = 1; n <= 6; ++n) CheckDatabaseFile(ParamPath(p, n), kinds[(n - 1) / 2]);
      CheckMainAndSlave({ParamPath(p, 1), ParamPath(p, 3), ParamPath(p, 5)},
                        {ParamPath(p, 2), ParamPath(p, 4), ParamPath(p, 6)}, true);
      CheckNotTheMainZone({ParamPath(p, 1), ParamPath(p, 3), ParamPath(p, 5)},
                          {ParamPath(p, 2), ParamPath(p, 4), ParamPath(p, 6)});
      CheckMergeRecord(FolderOf(ParamPath(p, 5)));
      if (!p.Again) {
        const ZoneFiles slave{ParamPath(p, 2), ParamPath(p, 4), ParamPath(p, 6)};
        if (auto before = FindMerged(FolderOf(ParamPath(p, 5)), MarkOfZone(slave)))
          throw JobRefused(MergedBeforeMessage(*before, slave.kem));
      }
      break;
    }
    case 7: {
      CheckProgramDir(true);
      CheckFilePlaces(CleanupListPaths());
      CheckDatabaseFile(ParamPath(p, 1), DbKind::kAccounts);
      CheckDatabaseFile(ParamPath(p, 2), DbKind::kCharIndex);
      CheckDatabaseFile(ParamPath(p, 3), DbKind::kCharData);
      CheckMainAndSlave({ParamPath(p, 1), ParamPath(p, 2), ParamPath(p, 3)}, {}, false);
      // Every account that no character names goes: a character index that names nobody
      // while the character data file holds characters would take every account with it.
      const fs::path hum = ParamPath(p, 2), kem = ParamPath(p, 3);
      if (CurrentEnv()->IsRegularFile(hum) && CurrentEnv()->IsRegularFile(kem)) {
        const bool noIndexed = TFileHumDB(hum).NameList().Count() == 0;
        if (noIndexed && TFileDB(kem).NameCount() > 0)
          Refuse("角色索引文件中没有任何角色, 而角色数据文件中有角色; 清理会删除全部帐号", hum);
      }
      break;
    }
    case 10: {
      CheckProgramDir(false);
      const fs::path hum = ParamPath(p, 2);
      CheckDatabaseFile(hum, DbKind::kCharIndex);
      if (CurrentEnv()->IsRegularFile(hum)) {
        // Every personal file whose character the index does not hold goes: an index that
        // holds none would take them all.
        TFileHumDB index(hum);
        if (index.NameList().Count() == 0)
          Refuse("角色索引文件中没有任何角色, 清理会删除全部个人文件", hum);
      }
      break;
    }
    case 1:
    case 9:
      CheckProgramDir(true);
      CheckMainAndSlave({ParamPath(p, 1)}, {ParamPath(p, 2)}, false);
      break;
    case 2:
    case 3:
    case 5:
    case 6:
      CheckProgramDir(false);
      CheckMainAndSlave({ParamPath(p, 1)}, {ParamPath(p, 2)}, false);
      break;
    case 8:
      CheckProgramDir(true);
      CheckFilePlaces({GuildCleanupListPath()});
      break;
    default:
      return;
  }
  // The database files a job rewrites (a merge relinks the slave's free chain and writes its
  // index files too) and every folder it writes in.
  std::vector<fs::path> files;
  if (p.Mode == 4)
    for (int n = 1; n <= 6; ++n) files.push_back(ParamPath(p, n));
  if (p.Mode == 7)
    for (int n = 1; n <= 3; ++n) files.push_back(ParamPath(p, n));
  if (p.Mode == 6) files = {ParamPath(p, 1)};
  CheckWritable(files, FrameFor(p).folders);
  CheckSpace(JobSpaceNeeds(p));
}

// ---- The record ----

SlaveMark MarkOfZone(const ZoneFiles& slave) {
  Print print;
  MixFile(print, slave.id, DbKind::kAccounts);
  MixFile(print, slave.hum, DbKind::kCharIndex);
  MixFile(print, slave.kem, DbKind::kCharData);
  SlaveMark mark;
  mark.fingerprint = print.Hex();
  const auto id = IdentityOf(slave.id);
  const auto hum = IdentityOf(slave.hum);
  if (id && hum && id->rfind("path:", 0) != 0 && hum->rfind("path:", 0) != 0)
    mark.identity = *id + "," + *hum;
  return mark;
}

void CheckMergeRecord(const fs::path& mainFolder) {
  (void)ReadRecord(mainFolder);
}

std::optional<MergedEntry> FindMerged(const fs::path& mainFolder, const SlaveMark& mark) {
  std::optional<MergedEntry> found;
  for (MergedEntry& e : ReadRecord(mainFolder))
    if (e.mark.fingerprint == mark.fingerprint ||
        (!mark.identity.empty() && e.mark.identity == mark.identity))
      found = std::move(e);  // the latest merge of it
  return found;
}

void RecordMerged(const fs::path& mainFolder, const std::vector<MergedEntry>& entries) {
  if (entries.empty()) return;
  const fs::path path = RecordPath(mainFolder);
  std::vector<std::string> lines;
  if (CurrentEnv()->IsRegularFile(path)) lines = ReadTextLines(path);
  if (lines.empty())
    lines.push_back(
        "# zkqmerge: slave zones merged into this zone (time, job, fingerprint, "
        "identity, slave)");
  for (const MergedEntry& e : entries)
    lines.push_back(e.time + "\t" + e.job + "\t" + e.mark.fingerprint + "\t" + e.mark.identity +
                    "\t" + e.slave);
  WriteTextLines(path, lines);
}

void RecordSlaveMerged(const fs::path& mainFolder, const std::string& job, const ZoneFiles& slave,
                       const SlaveMark& before) {
  const TDateTime now = CurrentEnv()->Now();
  const std::string time = FormatShortDate(now) + " " + FormatLongTime(now);
  const std::string name = platform::PathToGbk(slave.kem);
  std::vector<MergedEntry> entries = {{time, job, MarkOfZone(slave), name}};
  if (entries[0].mark.fingerprint != before.fingerprint)
    entries.push_back({time, job, before, name});
  RecordMerged(mainFolder, entries);
}

std::string MergedBeforeMessage(const MergedEntry& entry, const fs::path& slave) {
  return Gbk("作业被拒绝, 未做任何修改: 该从区已于 ") + entry.time + Gbk(" 合并到此主区 (") +
         entry.job + Gbk("); 确需再次合并请使用 --again 或在窗口中确认: ") +
         platform::PathToGbk(slave);
}

}  // namespace zkq
