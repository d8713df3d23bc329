// The storage cleanup: a fuzzed character index file and a folder of personal files with fuzzed
// names. A file named by a character the index file lists is never deleted. Input: the index
// file's length (16 bits), its bytes, then parts "NAME<US>bytes" for the storage folder.
#include <string>
#include <vector>

#include "cleanup/storage_cleanup.h"
#include "dbfiles/filehumdb.h"
#include "dbfiles/mudutil.h"
#include "fuzz_common.h"
#include "platform/codepage.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;

void Body(MemEnv& env, std::string_view in) {
  const size_t humSize = std::min<size_t>(TakeU16(in), in.size());
  const fs::path hum = kZoneDir / "Hum.db";
  const fs::path storage = kZoneDir / "Storage";
  env.PutFile(hum, in.substr(0, humSize));
  env.MakeDirs(storage);
  PutParts(env, storage, SplitParts(in.substr(humSize)), {});

  std::vector<std::string> names;
  {
    TFileHumDB characters(hum);
    for (int i = 0; i < characters.NameList().Count(); ++i)
      names.push_back(characters.NameList().Text(i));
  }
  const std::vector<fs::path> before = env.FilesBelow(storage);
  CleanStorage(storage, hum);
  for (const fs::path& file : before) {
    if (env.Exists(file)) continue;
    const auto gbk = platform::HostFileNameToGbk(file.filename());
    Require(gbk.has_value(), "a file without a GBK name was deleted");
    for (const std::string& name : names)
      Require(CompareNames(name, *gbk) != 0, "the file of a listed character was deleted");
  }
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
