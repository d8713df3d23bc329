// The batch configuration: GBK or UTF-8 text (a byte-order mark dropped), every key the batch
// reads, for the main zone and slave zones, as text, integer and host path. Read from bytes and
// from a file, the same text gives the same values. Input: a byte choosing the key, a byte
// choosing the zone number, then the file.
#include <iterator>
#include <string>

#include "fuzz_common.h"
#include "jobs/batch_config.h"

namespace zkq::fuzz {
namespace {

constexpr const char* kKeys[] = {
    "从区个数",     "主区id",       "主区hum",      "主区kem",      "从区id",
    "从区hum",      "从区kem",      "主行会目录",   "从区行会目录", "主任务目录",
    "从区任务目录", "主变量目录",   "从区变量目录", "主好友目录",   "从区好友目录",
    "主宗族目录",   "从区宗族目录", "主会员文件",   "从区会员文件",
};

void Body(MemEnv& env, std::string_view in) {
  // Two bytes choose the key and the zone number looked up: each lookup converts the names to
  // GBK, and a run of every key would spend its time there.
  const uint8_t keyChoice = TakeByte(in);
  const int zone = TakeByte(in) % 5;
  const BatchConfig config = BatchConfig::FromBytes(std::string(in));
  const std::filesystem::path file = kZoneDir / "batch.ini";
  env.PutFile(file, in);
  const BatchConfig fromFile(file);
  Require(config.Utf8() == fromFile.Utf8(), "bytes and file read in different encodings");
  Require(config.Integer("从区个数") == fromFile.Integer("从区个数"),
          "bytes and file give different counts");

  const char* key = kKeys[keyChoice % std::size(kKeys)];
  const auto found = config.Find(key, zone);
  Require(config.Text(key, zone) == found.value_or(std::string()), "Text and Find disagree");
  Require(fromFile.Find(key, zone) == found, "bytes and file give different values");
  const std::filesystem::path path = config.Path(key, zone);
  Require(path.empty() == (!found || found->empty()), "an empty path for a value");
  config.KeyForMessage(key, zone);
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
