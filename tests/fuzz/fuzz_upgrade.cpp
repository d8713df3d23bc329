// The layout upgrade of fuzzed character data files of the two older layouts (0330: 16888-byte
// records, 0820: 23774): the probe, each conversion on its own (also on files it must refuse),
// and the whole upgrade to the current layout, then a scan of the result. The backup keeps the
// original bytes; a converted file holds whole records of the new layout. Input: a flags byte
// (bit 0: 0820 rather than 0330; bit 1: records given by their first 7168 bytes, see
// ExpandRecords; bit 2: the header's SlotCount set to the records given; bit 3: an index file
// stands too; bit 4: a conversion of the other kind is asked for first), then the file.
#include <memory>
#include <string>

#include "common/bytes.h"
#include "dbfiles/chardata.h"
#include "dbfiles/filedb.h"
#include "dbfiles/layout.h"
#include "fuzz_common.h"
#include "merge/upgrade.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;
constexpr size_t kHeader = layout::dbheader::kSize;

void Body(MemEnv& env, std::string_view in) {
  const uint8_t flags = TakeByte(in);
  const bool is0820 = (flags & 1) != 0;
  const size_t oldSize = is0820 ? CharDataRecord::kLayout0820Size : 16888;
  std::string file = (flags & 2) != 0 ? ExpandRecords(in, oldSize, 7168) : std::string(in);
  if ((flags & 4) != 0 && file.size() >= kHeader) {
    PutI32(reinterpret_cast<uint8_t*>(file.data()) + layout::dbheader::kSlotCount,
           static_cast<int32_t>((file.size() - kHeader) / oldSize));
  }
  const fs::path path = kZoneDir / "Kem.db";
  fs::path indexPath = path;
  indexPath += ".idx";
  env.PutFile(path, file);
  if ((flags & 8) != 0) env.PutFile(indexPath, file.substr(0, 300));

  JobBackups backups;
  const int code = BackupAndProbeLayout(path, backups);
  bool backedUp = false;
  for (const fs::path& f : env.FilesBelow(kZoneDir))
    backedUp =
        backedUp || (f.filename().native().ends_with(".db.bak") && *env.FileBytes(f) == file);
  Require(backedUp, "no backup holds the original bytes");

  if ((flags & 16) != 0) {
    // A conversion the file's size does not fit is refused and leaves the file as it was.
    const int other = is0820 ? kLayout0330 : kLayout0820;
    if (code != other && !UpgradeCharacterData(path, other, backups))
      Require(*env.FileBytes(path) == file, "a refused conversion changed the file");
  }
  if (code != kLayoutCurrent && UpgradeCharacterData(path, code, backups)) {
    const size_t newSize =
        code == kLayout0330 ? CharDataRecord::kLayout0820Size : CharDataRecord::kSize;
    const int64_t slots =
        GetI32(reinterpret_cast<const uint8_t*>(file.data()) + layout::dbheader::kSlotCount);
    Require(env.FileBytes(path)->size() == kHeader + static_cast<size_t>(slots) * newSize,
            "a converted file does not hold whole records of its new layout");
  }
  UpgradeToCurrentLayout(path, backups, "failed", "done");

  TFileDB db(path);
  auto record = std::make_unique<CharDataRecord>();
  for (int i = 0; i < std::min(db.NameCount(), 4); ++i) {
    const OpenedFile opened(db);
    db.ReadAtWhole(i, *record);
    record->KeyName();
  }
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
