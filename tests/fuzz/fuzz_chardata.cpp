// The record layouts read out of fuzzed bytes: a character data record (its short strings, the
// two extra name fields without a length byte, the six item arrays), and the account and
// character index records over the same bytes. Short strings and extra names never read outside
// their fields and keep what they are given.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "dbfiles/chardata.h"
#include "dbfiles/filehumdb.h"
#include "dbfiles/fileiddb.h"
#include "fuzz_common.h"

namespace zkq::fuzz {
namespace {

using R = CharDataRecord;

struct Field {
  size_t offset, capacity;
};
constexpr Field kShortStrings[] = {
    {R::kKeyName, R::kKeyNameCapacity},
    {R::kCharName, R::kCharNameCapacity},
    {R::kLinkedCharName1, R::kLinkedCharName1Capacity},
    {R::kLinkedCharName2, R::kLinkedCharName2Capacity},
    {R::kAccountName, R::kAccountNameCapacity},
    {R::kHeroName, R::kHeroNameCapacity},
    {R::kOwnerName, R::kOwnerNameCapacity},
};
constexpr ItemArray kArrays[] = {R::kItems9,  R::kItems66, R::kItems120,
                                 R::kItems20, R::kItems5,  R::kItems30};

void Body(MemEnv&, std::string_view in) {
  // The record lives on the heap and takes at most R::kSize input bytes; a shorter input fills
  // only the front of the record.
  auto record = std::make_unique<R>();
  std::memcpy(record->bytes.data(), in.data(), std::min(in.size(), R::kSize));
  const R& rec = *record;
  // These getters are called only for their reads, and their results are dropped: a read outside
  // the record shows up only as a sanitizer report.
  rec.Deleted();
  rec.UpdateTime();
  rec.Level();
  rec.ExtraLinkFlag();
  rec.KeyName();
  rec.CharName();
  rec.AccountName();
  rec.HeroName();
  rec.OwnerName();

  // For each field the text read must fit its capacity, and writing it into a copy and reading it
  // back must give the same text.
  for (const Field& f : kShortStrings) {
    const std::string text = rec.ShortString(f.offset, f.capacity);
    Require(text.size() <= f.capacity, "a short string longer than its field");
    auto copy = std::make_unique<R>(rec);
    copy->SetShortString(f.offset, f.capacity, text);
    Require(copy->ShortString(f.offset, f.capacity) == text, "a short string changed when set");
  }
  // An extra name has no length byte, so its text ends at the first NUL or at kExtraNameSize
  // bytes, whichever comes first.
  for (const size_t offset : {R::kExtraName1, R::kExtraName2}) {
    const std::string name = rec.ExtraName(offset);
    Require(name.size() <= R::kExtraNameSize && name.find('\0') == std::string::npos,
            "an extra name reads past its field or its end");
    auto copy = std::make_unique<R>(rec);
    copy->SetExtraName(offset, name);
    Require(copy->ExtraName(offset) == name, "an extra name changed when set");
    // The first 40 input bytes can be longer than the field or hold NULs, so this checks the cut
    // and that only bytes in [offset, offset + kExtraNameSize) differ from the source record.
    copy->SetExtraName(offset, std::string(in.substr(0, 40)));
    Require(copy->ExtraName(offset).size() <= R::kExtraNameSize, "a long extra name not cut");
    Require(std::equal(copy->bytes.begin(), copy->bytes.begin() + static_cast<long>(offset),
                       rec.bytes.begin()) &&
                std::equal(copy->bytes.begin() + static_cast<long>(offset + R::kExtraNameSize),
                           copy->bytes.end(),
                           rec.bytes.begin() + static_cast<long>(offset + R::kExtraNameSize)),
            "setting an extra name changed bytes outside its field");
  }

  int64_t inUse = 0;
  for (const ItemArray& a : kArrays) {
    // Only the kItems66 array takes its count from the record, capped at the array's count; a
    // count of zero or less skips that array.
    const int count = &a == &kArrays[1] ? std::min<int>(rec.Items66Count(), a.count) : a.count;
    for (int i = 0; i < count; ++i) {
      const uint8_t* item = rec.Item(a, i);
      Require(item + useritem::kSize <= rec.bytes.data() + R::kSize, "an item outside the record");
      // An item counts as used by a nonzero item index or a nonzero instance id, depending on the
      // array's testedByItemIndex.
      const bool used = a.testedByItemIndex ? GetU16(item + useritem::kItemIndex) != 0
                                            : GetI32(item + useritem::kInstanceId) != 0;
      inUse += used ? 1 : 0;
      GetI32(item + useritem::kInstanceRef);
    }
  }
  // The bound is the sum of the counts the six array names carry (9+66+120+20+5+30 = 250).
  Require(inUse <= 250, "more items than slots");

  AccountRecord account;
  // The account and index records read the front of the same bytes, which needs their kSize to be
  // no larger than R::kSize.
  std::copy_n(rec.bytes.begin(), AccountRecord::kSize, account.bytes.begin());
  Require(account.AccountName().size() <= AccountRecord::kAccountNameCapacity,
          "an account name longer than its field");
  account.Deleted();
  account.CreateTime();
  account.FreeLink();
  CharIndexRecord index;
  std::copy_n(rec.bytes.begin(), CharIndexRecord::kSize, index.bytes.begin());
  index.KeyName();
  index.CharName();
  index.AccountName();
  index.HeaderWord();
  index.CharDeleted();
}

}  // namespace
}  // namespace zkq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkq::fuzz::Run(data, size, zkq::fuzz::Body);
  return 0;
}
