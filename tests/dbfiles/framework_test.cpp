// Behaviour shared by the three database files: short and corrupt input, safe compaction, the
// class-wide IndexLoaded flags and the OpenFile/CloseFile pairing with its locks.
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbfiles/filedb.h"
#include "dbfiles/filehumdb.h"
#include "dbfiles/fileiddb.h"
#include "platform/app_hooks.h"
#include "support/bytes.h"
#include "support/test_support.h"

namespace zkq {
namespace {

using test::kCharIndexSignature;
using test::PutDouble;
using test::PutLe32;
using test::PutShort;
using test::ReadBytes;
using test::SameBytes;
using test::WriteBytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::string;
using Listing = std::vector<std::pair<std::string, int32_t>>;

// Every data file starts with a header of this many bytes, and record slot 0 begins right after
// it. Header builds one, the short-file test pads to it and the compaction test sizes its result
// from it.
constexpr size_t kHeaderSize = 124;

// Gives bytes that depend on position and seed. Record passes the key length as the seed, so
// records with keys of different lengths differ byte for byte. For example, seed 5 (the key
// "first") gives byte 0 = (0 + 145 + 5) & 0xFF = 150 and byte 1 = 163.
Bytes Pattern(size_t size, size_t seed) {
  Bytes r(size, '\0');
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>((i * 13 + seed * 29 + 5) & 0xFF);
  return r;
}

// A header with the given SlotCount and LastChangedSlot -1, so that an index file is checked
// against the header alone.
Bytes Header(int32_t slotCount) {
  // Fields left at zero stay zero, so a test that compares whole files only has to set the offsets
  // it cares about.
  Bytes h(kHeaderSize, '\0');
  PutShort(h, 0, 35, "signature");
  // Offset 92 is the LastChangedSlot named above.
  PutLe32(h, 92, -1);
  // Offset 104 holds SlotCount. The first-Add test expects 1 there after one record.
  PutLe32(h, 104, slotCount);
  // Offset 112 is also set to -1, the value AccountFile::StampHeader writes there after a first
  // Add.
  PutLe32(h, 112, -1);
  return h;
}

// Returns the name list in its own order as (text, slot) pairs, so comparing with a Listing checks
// the order as well as the content.
Listing Listed(const TDBFile& f) {
  Listing out;
  for (int i = 0; i < f.NameList().Count(); ++i)
    out.emplace_back(f.NameList().Text(i), f.NameList().Value(i));
  return out;
}

// Index contents for the two files that keep one.
struct IndexContents {
  // Each name with its slot, written in this order.
  Listing entries;
  // Only CharDataFile::Index writes these.
  std::vector<int32_t> freeSlots;
  // The counts are kept apart from the vectors so that a case can make the header disagree with
  // the entries that follow it.
  int32_t nameCount;
  int32_t freeCount;
  int32_t slotCount;
  // Defaults to -1, so the index is checked by its counts and entries only.
  int32_t lastChangedSlot = -1;
};

// ---- the three files, described by their layouts ----

struct AccountFile {
  using File = TFileIDDB;
  static constexpr const char* kDataName = "Id.db";
  // The compaction's temporary file. The tests require that it is gone once Compact returns.
  static constexpr const char* kTempName = "ID#$00.DB";
  static constexpr size_t kRecordSize = 349;
  // Where the index entries begin. The corrupt-index cases cut the file relative to this offset.
  static constexpr size_t kIndexHeaderSize = 120;

  // The marker goes in byte 0, and the key goes at offset 32 as a short string of capacity 10.
  // Every other byte keeps the pattern.
  static Bytes Record(std::string_view key, bool deleted) {
    Bytes r = Pattern(kRecordSize, key.size());
    r[0] = deleted ? 1 : 0;
    PutShort(r, 32, 10, key);
    return r;
  }
  // The record as the first Add of an empty file stores it, and the header fields it sets.
  static void StampRecord(Bytes& r, double t) {
    // A stored record carries marker 0 and the clock value t in both doubles, at offsets 4 and 12.
    r[0] = 0;
    PutDouble(r, 4, t);
    PutDouble(r, 12, t);
  }
  static void StampHeader(Bytes& h, double t) {
    // The account header takes t at offset 96 and -1 at offset 112.
    PutDouble(h, 96, t);
    PutLe32(h, 112, -1);
  }
  static bool Add(File& f, std::string_view key) {
    // The test bytes are copied over the record's buffer, so the stored record can be compared
    // byte for byte with Record.
    AccountRecord r;
    const Bytes b = Record(key, false);
    std::memcpy(r.bytes.data(), b.data(), b.size());
    return f.Add(r);
  }
  // Drops the live record named "drop".
  static bool Compact(File& f) {
    // The predicate returns true for the names to purge. Only the live "drop" record of the
    // compaction tests matches it.
    return f.Compact([](std::string_view name) { return name == "drop"; });
  }
  static bool IndexLoaded() { return File::IndexLoaded(); }
  // The account object exposes only the head of its free chain, so its free-slot belief holds at
  // most one slot, and none when FreeHead is -1.
  static std::vector<int32_t> FreeSlots(const File& f) {
    if (f.FreeHead() == -1) return {};
    return {f.FreeHead()};
  }
  // A 120-byte header followed by 16-byte entries, each a name of capacity 11 with its slot at
  // +12. Two entries make 152 bytes. No free count and no free slots are written.
  static Bytes Index(const IndexContents& s) {
    Bytes out(120 + 16 * s.entries.size(), '\0');
    PutShort(out, 0, 43, "index");
    PutLe32(out, 100, s.nameCount);
    PutLe32(out, 104, s.slotCount);
    PutLe32(out, 108, s.lastChangedSlot);
    for (size_t i = 0; i < s.entries.size(); ++i) {
      PutShort(out, 120 + 16 * i, 11, s.entries[i].first);
      PutLe32(out, 120 + 16 * i + 12, s.entries[i].second);
    }
    return out;
  }
};

struct CharIndexFile {
  using File = TFileHumDB;
  static constexpr const char* kDataName = "Hum.db";
  static constexpr const char* kTempName = "Hum#$00.DB";
  static constexpr size_t kRecordSize = 73;

  static Bytes Record(std::string_view key, bool deleted) {
    Bytes r = Pattern(kRecordSize, key.size());
    r[0] = deleted ? 1 : 0;
    // The double at offset 4 is overwritten with the clock value by StampRecord when the first Add
    // stores the record.
    PutDouble(r, 4, 40000.5);
    // The key and the name carry the same text, and the account field at 43 is fixed at "acct".
    PutShort(r, 12, 15, key);
    PutShort(r, 28, 14, key);
    PutShort(r, 43, 10, "acct");
    return r;
  }
  static void StampRecord(Bytes& r, double t) {
    r[0] = 0;
    PutDouble(r, 4, t);
  }
  // The character index header gains nothing from a first Add beyond the fields every file sets.
  static void StampHeader(Bytes&, double) {}
  static bool Add(File& f, std::string_view key) {
    CharIndexRecord r;
    const Bytes b = Record(key, false);
    std::memcpy(r.bytes.data(), b.data(), b.size());
    return f.Add(r);
  }
  // Only DbFileTest uses this type. Without IndexLoaded, FreeSlots and Index it cannot be
  // instantiated in IndexedFileTest.
  static bool Compact(File& f) { return f.Compact(); }
};

struct CharDataFile {
  using File = TFileDB;
  static constexpr const char* kDataName = "Kem.db";
  static constexpr const char* kTempName = "Kem#$00.DB";
  static constexpr size_t kRecordSize = 24800;
  static constexpr size_t kIndexHeaderSize = 128;

  static Bytes Record(std::string_view key, bool deleted) {
    Bytes r = Pattern(kRecordSize, key.size());
    r[0] = deleted ? 1 : 0;
    PutDouble(r, 4, 40000.5);
    PutShort(r, 12, 15, key);
    return r;
  }
  static void StampRecord(Bytes& r, double t) {
    r[0] = 0;
    PutDouble(r, 4, t);
  }
  static void StampHeader(Bytes& h, double t) { PutDouble(h, 96, t); }
  static bool Add(File& f, std::string_view key) {
    // The 24800-byte record is allocated on the heap rather than the stack.
    auto r = std::make_unique<CharDataRecord>();
    const Bytes b = Record(key, false);
    std::memcpy(r->bytes.data(), b.data(), b.size());
    return f.Add(*r);
  }
  static bool Compact(File& f) { return f.Compact(nullptr); }
  static bool IndexLoaded() { return File::IndexLoaded(); }
  static std::vector<int32_t> FreeSlots(const File& f) { return f.FreeSlots(); }
  // A 128-byte header, then 20-byte entries, then 4 bytes per free slot. The default contents of
  // two names and two free slots give 128 + 40 + 8 = 176 bytes.
  static Bytes Index(const IndexContents& s) {
    Bytes out(128 + 20 * s.entries.size() + 4 * s.freeSlots.size(), '\0');
    // This index is only trusted with its signature.
    PutShort(out, 0, 40, kCharIndexSignature);
    PutLe32(out, 100, s.nameCount);
    PutLe32(out, 104, s.slotCount);
    // Unlike the account index, this header also carries FreeCount, at offset 108, which moves
    // LastChangedSlot to 112.
    PutLe32(out, 108, s.freeCount);
    PutLe32(out, 112, s.lastChangedSlot);
    size_t at = 128;
    for (const auto& [name, slot] : s.entries) {
      // A name of capacity 15, with its slot at +16.
      PutShort(out, at, 15, name);
      PutLe32(out, at + 16, slot);
      at += 20;
    }
    // The free slots follow the entries in vector order, and that order is what the index-loaded
    // belief later reports.
    for (const int32_t slot : s.freeSlots) {
      PutLe32(out, at, slot);
      at += 4;
    }
    return out;
  }
};

// Given as the third argument to TYPED_TEST_SUITE, it labels each instance. The type index is
// ignored.
struct FileNames {
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, AccountFile>) return "Account";
    if (std::is_same_v<T, CharIndexFile>) return "CharIndex";
    // Any type other than the first two gets this label.
    return "CharData";
  }
};

template <typename T>
class DbFileTest : public test::FileTest {
 protected:
  using File = typename T::File;

  // The clock value n steps past env_.clock as it stands at the call.
  double Reading(int n) const { return env_.clock + n * env_.step; }

  // Each case gets its own folder so that its data and index files never meet those of another
  // case.
  fs::path Folder(const std::string& name) {
    fs::create_directories(Path(name));
    return Path(name);
  }

  static Bytes Records(const std::vector<std::pair<std::string, bool>>& records) {
    Bytes out;
    for (const auto& [key, deleted] : records) out += T::Record(key, deleted);
    return out;
  }

  // Names of everything in a folder.
  static std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
};

using AllFiles = ::testing::Types<AccountFile, CharIndexFile, CharDataFile>;
// Runs every DbFileTest test once for each of the three file types.
TYPED_TEST_SUITE(DbFileTest, AllFiles, FileNames);

// The files with an index file.
template <typename T>
class IndexedFileTest : public DbFileTest<T> {};
using IndexedFiles = ::testing::Types<AccountFile, CharDataFile>;
// CharIndexFile is left out because it has no IndexLoaded, FreeSlots, Index or kIndexHeaderSize.
TYPED_TEST_SUITE(IndexedFileTest, IndexedFiles, FileNames);

// ---- short and empty files ----

TYPED_TEST(DbFileTest, FileShorterThanHeaderScansAsEmpty) {
  using T = TypeParam;
  const fs::path path = this->Path(T::kDataName);
  // 60 bytes, less than the 124-byte header.
  const Bytes content = Pattern(60, 1);
  WriteBytes(path, content);

  typename T::File db(path);
  EXPECT_EQ(db.NameList().Count(), 0);
  EXPECT_EQ(db.SlotCount(), 0);
  const Bytes header(db.HeaderCopy().begin(), db.HeaderCopy().end());
  // The header copy is the 60 file bytes followed by 64 zeros, while the file itself stays 60
  // bytes long.
  EXPECT_EQ(header, content + Bytes(kHeaderSize - content.size(), '\0'));
  EXPECT_TRUE(SameBytes(ReadBytes(path), content));
  // Even a header-short file must open.
  EXPECT_TRUE(db.OpenFile());
  db.CloseFile();
}

TYPED_TEST(DbFileTest, FirstAddToEmptyFileWritesHeaderAndSlotZero) {
  using T = TypeParam;
  const fs::path path = this->Path(T::kDataName);
  // An empty file, so the Add must write the header as well as slot 0.
  WriteBytes(path, "");
  typename T::File db(path);
  ASSERT_TRUE(db.OpenFile());
  // t1 and t2 are the first two steps past the clock after OpenFile. The expected bytes place t1
  // in the record and in the file-specific header fields, and t2 at offset 116.
  const double t1 = this->Reading(1);
  const double t2 = this->Reading(2);
  EXPECT_TRUE(T::Add(db, "first"));
  db.CloseFile();

  Bytes header(kHeaderSize, '\0');  // the Description stays empty
  PutLe32(header, 104, 1);
  PutDouble(header, 116, t2);
  T::StampHeader(header, t1);
  Bytes record = T::Record("first", false);
  T::StampRecord(record, t1);
  // The whole file is exactly the header followed by one record, 124 + kRecordSize bytes.
  EXPECT_TRUE(SameBytes(ReadBytes(path), header + record));
  EXPECT_EQ(Listed(db), (Listing{{"first", 0}}));
}

// ---- corrupt input ----

TYPED_TEST(DbFileTest, CorruptDataFileEndsWithASaneObject) {
  using T = TypeParam;
  struct Case {
    const char* label;
    int32_t slotCount;
    size_t wholeRecords;
    size_t strayBytes;
    Listing listed;
    bool addFails;
  };
  // SlotCount 2^31-1 with one record and 10 stray bytes lists only r0. SlotCount -7 lists nothing
  // and refuses Add. SlotCount 3 with two whole records and 20 bytes lists r0 and r1, and the cut
  // third record is ignored.
  const Case cases[] = {
      {"SlotCount 2^31-1 on a tiny file", INT32_MAX, 1, 10, {{"r0", 0}}, false},
      {"negative SlotCount", -7, 2, 0, {}, true},
      {"cut inside a record", 3, 2, 20, {{"r0", 0}, {"r1", 1}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = this->Folder("case" + std::to_string(n++)) / T::kDataName;
    Bytes content = Header(c.slotCount);
    for (size_t i = 0; i < c.wholeRecords; ++i)
      content += T::Record("r" + std::to_string(i), false);
    // strayBytes 0 appends nothing.
    content += T::Record("stray", false).substr(0, c.strayBytes);
    WriteBytes(path, content);

    const auto start = std::chrono::steady_clock::now();
    typename T::File db(path);
    // The constructor must finish within 20 s even when the header claims 2^31-1 slots.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Listed(db), c.listed);
    // Construction must not change the data file.
    EXPECT_TRUE(SameBytes(ReadBytes(path), content));
    if (c.addFails) {
      ASSERT_TRUE(db.OpenFile());
      EXPECT_FALSE(T::Add(db, "new"));
      db.CloseFile();
      // A refused Add must leave the file byte for byte as it was.
      EXPECT_TRUE(SameBytes(ReadBytes(path), content));
    }
  }
}

TYPED_TEST(IndexedFileTest, CorruptIndexFileEndsWithASaneObject) {
  using T = TypeParam;
  // Selects the expected beliefs and whether the FreeCount cases run.
  const bool charData = std::is_same_v<T, CharDataFile>;
  // kEither accepts both outcomes, which the negative-count cases allow.
  enum class Expect { kIndex, kScan, kEither };
  struct Case {
    const char* label;
    bool charDataOnly;
    void (*spoil)(IndexContents& contents);
    long keepBytes;  // -1: the whole index; below -1: the header and -keepBytes - 2 bytes more
    Expect expect;
  };
  auto same = [](IndexContents&) {};
  // For "cut inside the second entry", keepBytes -26 keeps the header plus 24 bytes. That is one
  // 16-byte account entry and 8 bytes of the next, or one 20-byte character data entry and 4 bytes
  // of the next.
  const Case cases[] = {
      {"consistent", false, same, -1, Expect::kIndex},
      {"zero-length", false, same, 0, Expect::kScan},
      {"cut inside its header", false, same, 50, Expect::kScan},
      {"cut inside the second entry", false, same, -2 - 24, Expect::kScan},
      {"NameCount 2^31-1", false, [](IndexContents& s) { s.nameCount = INT32_MAX; }, -1,
       Expect::kScan},
      {"negative NameCount", false, [](IndexContents& s) { s.nameCount = -3; }, -1,
       Expect::kEither},
      {"FreeCount 2^31-1", true, [](IndexContents& s) { s.freeCount = INT32_MAX; }, -1,
       Expect::kScan},
      {"negative FreeCount", true, [](IndexContents& s) { s.freeCount = -3; }, -1, Expect::kEither},
      {"a name on another record's slot", false,
       [](IndexContents& s) { std::swap(s.entries[0].second, s.entries[1].second); }, -1,
       Expect::kScan},
      {"a name on a deleted record", false,
       [](IndexContents& s) {
         // All the counts agree here, so only comparing with the records can show that slot 1 is
         // deleted.
         s.entries.push_back({"gone", 1});
         s.freeSlots = {3};
         s.nameCount = 3;
         s.freeCount = 1;
       },
       -1, Expect::kScan},
      {"a live record left out", false,
       [](IndexContents& s) {
         // This drops alpha, leaving beta, and lists the live slot 0 among the free slots, again
         // with matching counts.
         s.entries.pop_back();
         s.nameCount = 1;
         s.freeSlots = {3, 1, 0};
         s.freeCount = 3;
       },
       -1, Expect::kScan},
  };
  // An index that agrees with the file, in an order a scan does not give (the account file
  // keeps the stored order; the character data file's free slots are used in index order), so
  // that the object's belief tells which of the two it used.
  struct Belief {
    Listing listed;
    std::vector<int32_t> freeSlots;
    bool operator==(const Belief&) const = default;
  };
  // Loaded from the index, the account object keeps the index order beta, alpha and has no free
  // head. The character data object's list is in name order, and its free slots follow the index
  // order 3, 1.
  const Belief fromIndex = charData ? Belief{{{"alpha", 0}, {"beta", 2}}, {3, 1}}
                                    : Belief{{{"beta", 2}, {"alpha", 0}}, {}};
  // A scan gives names in slot order. The account's free head is slot 3, the last deleted slot,
  // and the character data object frees slots 1 and 3 in slot order.
  const Belief fromScan = charData ? Belief{{{"alpha", 0}, {"beta", 2}}, {1, 3}}
                                   : Belief{{{"alpha", 0}, {"beta", 2}}, {3}};
  int n = 0;
  for (const Case& c : cases) {
    if (c.charDataOnly && !charData) continue;
    SCOPED_TRACE(c.label);
    const fs::path path = this->Folder("case" + std::to_string(n++)) / T::kDataName;
    // Slots: 0 alpha live, 1 deleted, 2 beta live, 3 deleted.
    const Bytes content =
        Header(4) +
        this->Records({{"alpha", false}, {"gone", true}, {"beta", false}, {"gone", true}});
    WriteBytes(path, content);
    // The consistent index: two names, free slots 3 and 1, NameCount 2, FreeCount 2 and SlotCount
    // 4. The spoil function below edits it.
    IndexContents contents{{{"beta", 2}, {"alpha", 0}}, {3, 1}, 2, 2, 4};
    c.spoil(contents);
    Bytes index = T::Index(contents);
    // keepBytes 0 leaves an empty index file, and 50 ends inside either header.
    if (c.keepBytes >= 0) index.resize(static_cast<size_t>(c.keepBytes));
    if (c.keepBytes < -1) index.resize(T::kIndexHeaderSize + static_cast<size_t>(-c.keepBytes - 2));
    // The index file sits next to the data file, named by appending ".idx".
    const fs::path indexPath = path.string() + ".idx";
    WriteBytes(indexPath, index);

    const auto start = std::chrono::steady_clock::now();
    {
      typename T::File db(path);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      const Belief belief{Listed(db), T::FreeSlots(db)};
      switch (c.expect) {
        case Expect::kIndex:
          EXPECT_EQ(belief, fromIndex);
          break;
        case Expect::kScan:
          EXPECT_EQ(belief, fromScan);
          break;
        case Expect::kEither:
          EXPECT_TRUE(belief == fromIndex || belief == fromScan);
          break;
      }
      // Whatever was believed, every slot the object would read or write lies in the file.
      for (const auto& [name, slot] : belief.listed) {
        EXPECT_GE(slot, 0) << name;
        EXPECT_LT(slot, 4) << name;
      }
      for (const int32_t slot : belief.freeSlots) {
        EXPECT_GE(slot, 0) << "free slot";
        EXPECT_LT(slot, 4) << "free slot";
      }
      EXPECT_TRUE(db.OpenFile());
      db.CloseFile();
    }
    // After a scan, the saved index must load as the scanned list.
    if (c.expect == Expect::kScan) {
      // The index written at destruction describes the file again.
      typename T::File again(path);
      EXPECT_EQ(Listed(again), fromScan.listed);
    }
  }
}

// A data file that cannot be opened (here: a folder in its place, as when another program
// holds it) tells nothing about its index file: the index is not trusted and not rewritten.
TYPED_TEST(IndexedFileTest, IndexOfUnopenableDataFileIsNeitherTrustedNorRewritten) {
  using T = TypeParam;
  const fs::path path = this->Path(T::kDataName);
  // A folder with the data file's name makes opening it fail.
  fs::create_directory(path);
  const fs::path indexPath = path.string() + ".idx";
  // Entries amy at 0 and bob at 1, no free slots, NameCount 2, FreeCount 0 and SlotCount 2.
  const Bytes index = T::Index({{{"amy", 0}, {"bob", 1}}, {}, 2, 0, 2});
  WriteBytes(indexPath, index);
  {
    typename T::File db(path);
    EXPECT_EQ(db.NameList().Count(), 0);
    EXPECT_FALSE(db.OpenFile());
    // CloseFile still follows the failed OpenFile, pairing the two.
    db.CloseFile();
  }
  // The index survives the object's destruction unchanged.
  EXPECT_TRUE(SameBytes(ReadBytes(indexPath), index));
}

// ---- compaction safety ----

TYPED_TEST(DbFileTest, FailedCompactionLeavesDataFileAsItWas) {
  using T = TypeParam;
  struct Case {
    const char* label;
    bool shortFile;
    std::function<void(test::FakeEnv&)> inject;
  };
  const std::string temp = T::kTempName;
  // Lets writes to the temporary file through and fails every other write.
  auto onlyTempWrites = [temp](const fs::path& p, int64_t, size_t) { return p.filename() == temp; };
  const Case cases[] = {
      {"rename fails", false,
       [](test::FakeEnv& env) {
         // Every rename fails with permission_denied.
         env.renameFault = [](const fs::path&, const fs::path&) {
           return std::make_error_code(std::errc::permission_denied);
         };
       }},
      {"cross-device, then a write of the copy fails", false,
       [temp, onlyTempWrites](test::FakeEnv& env) {
         // Only the temporary file's rename reports cross_device_link. Together with
         // onlyTempWrites, every write outside the temporary file then fails.
         env.renameFault = [temp](const fs::path& from, const fs::path&) {
           return from.filename() == temp ? std::make_error_code(std::errc::cross_device_link)
                                          : std::error_code();
         };
         env.writeFault = onlyTempWrites;
       }},
      {"cross-device, then the rename of the copy fails", false,
       [](test::FakeEnv& env) {
         // Every rename, including any later one, reports cross_device_link.
         env.renameFault = [](const fs::path&, const fs::path&) {
           return std::make_error_code(std::errc::cross_device_link);
         };
       }},
      {"a record write to the temporary file fails", false,
       [temp](test::FakeEnv& env) {
         env.writeFault = [temp](const fs::path& p, int64_t offset, size_t) {
           // Fails writes to the temporary file past offset 0 and lets the header write at offset
           // 0 through.
           return !(p.filename() == temp && offset > 0);
         };
       }},
      {"the final header write to the temporary file fails", false,
       [temp](test::FakeEnv& env) {
         // The count lives behind a shared_ptr so that copies of the std::function share it.
         // Short-circuiting counts only the temporary file's writes at offset 0, so the first
         // passes and the second fails.
         auto headerWrites = std::make_shared<int>(0);
         env.writeFault = [temp, headerWrites](const fs::path& p, int64_t offset, size_t) {
           return !(p.filename() == temp && offset == 0 && ++*headerWrites == 2);
         };
       }},
      {"data file shorter than its header", true, [](test::FakeEnv&) {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = this->Folder("case" + std::to_string(n++));
    const fs::path path = folder / T::kDataName;
    // 100 bytes is shorter than the 124-byte header.
    const Bytes content =
        c.shortFile
            ? Pattern(100, 3)
            : Header(4) +
                  this->Records(
                      {{"keep1", false}, {"gone", true}, {"drop", false}, {"keep2", false}});
    WriteBytes(path, content);
    {
      typename T::File db(path);
      const Bytes before = ReadBytes(path);  // the account scan relinks its free chain
      c.inject(this->env_);
      EXPECT_FALSE(T::Compact(db));
      // The faults are cleared before the checks and before the destructor runs.
      this->env_.renameFault = nullptr;
      this->env_.writeFault = nullptr;
      EXPECT_TRUE(SameBytes(ReadBytes(path), before));
      // Only the data file is left in the case folder: no temporary file and no index.
      EXPECT_EQ(this->Entries(folder), std::set<std::string>{T::kDataName});
      // Path resolves in the test's top folder rather than the case folder, and the temporary file
      // must not be there either.
      EXPECT_FALSE(fs::exists(this->Path(T::kTempName)));
    }
  }
}

TYPED_TEST(DbFileTest, CrossDeviceCompactionGivesTheSameFileAsARename) {
  using T = TypeParam;
  const Bytes content =
      Header(4) +
      this->Records({{"keep1", false}, {"gone", true}, {"drop", false}, {"keep2", false}});
  const fs::path direct = this->Folder("direct") / T::kDataName;
  const fs::path copied = this->Folder("copied") / T::kDataName;
  WriteBytes(direct, content);
  WriteBytes(copied, content);
  // Resetting the clock to this value lets the second compaction stamp the same times as the
  // first.
  const double start = this->env_.clock;
  {
    typename T::File db(direct);
    ASSERT_TRUE(T::Compact(db));
  }
  this->env_.clock = start;
  const std::string temp = T::kTempName;
  int crossDevice = 0;
  this->env_.renameFault = [&](const fs::path& from, const fs::path&) {
    // Only the temporary file's renames are counted and made to fail.
    if (from.filename() != temp) return std::error_code();
    ++crossDevice;
    return std::make_error_code(std::errc::cross_device_link);
  };
  {
    typename T::File db(copied);
    EXPECT_TRUE(T::Compact(db));
  }
  // The temporary file's rename is attempted exactly once.
  EXPECT_EQ(crossDevice, 1);
  const Bytes result = ReadBytes(copied);
  EXPECT_TRUE(SameBytes(result, ReadBytes(direct)));
  // Three records remain. The account file keeps keep1, the deleted gone and keep2, purging drop.
  // The character files drop the deleted record and keep drop.
  EXPECT_EQ(result.size(), kHeaderSize + 3 * T::kRecordSize);
  EXPECT_EQ(this->Entries(this->dir_.path()), (std::set<std::string>{"copied", "direct"}));
  std::set<std::string> left = this->Entries(this->Path("copied"));
  // Erasing the index name allows it to be present or absent.
  left.erase(std::string(T::kDataName) + ".idx");
  EXPECT_EQ(left, std::set<std::string>{T::kDataName});
}

// ---- the class-wide IndexLoaded flag ----

TYPED_TEST(IndexedFileTest, ScanStoppedByShutdownWritesNoIndex) {
  using T = TypeParam;
  const fs::path path = this->Path(T::kDataName);
  WriteBytes(path, Header(2) + this->Records({{"amy", false}, {"bob", false}}));
  // Set before construction so that the scan stops early, then cleared so that the rest of the
  // test and the destructor run normally.
  platform::SetShuttingDown(true);
  {
    typename T::File db(path);
    platform::SetShuttingDown(false);
    EXPECT_FALSE(T::IndexLoaded());
  }
  EXPECT_FALSE(fs::exists(path.string() + ".idx"));
}

TYPED_TEST(IndexedFileTest, InterruptedBuildOfAnotherObjectStopsEveryIndexSave) {
  using T = TypeParam;
  const fs::path first = this->Folder("first") / T::kDataName;
  const fs::path second = this->Folder("second") / T::kDataName;
  const Bytes content = Header(2) + this->Records({{"amy", false}, {"bob", false}});
  WriteBytes(first, content);
  WriteBytes(second, content);
  {
    typename T::File complete(first);
    // A completed build sets the class-wide flag.
    EXPECT_TRUE(T::IndexLoaded());
    platform::SetShuttingDown(true);
    // This interrupted build clears the flag for the whole class, so neither object saves an index
    // at destruction, not even the complete one.
    typename T::File interrupted(second);
    platform::SetShuttingDown(false);
    EXPECT_FALSE(T::IndexLoaded());
  }
  EXPECT_FALSE(fs::exists(first.string() + ".idx"));
  EXPECT_FALSE(fs::exists(second.string() + ".idx"));
}

// Not typed, because it uses two classes side by side.
class IndexFlagTest : public test::FileTest {};

TEST_F(IndexFlagTest, AccountAndCharDataFlagsAreIndependent) {
  const Bytes accounts = Header(1) + AccountFile::Record("amy", false);
  const Bytes characters = Header(1) + CharDataFile::Record("amy", false);
  // Each pass interrupts one class's build after the other class's object has been built normally.
  for (const bool interruptAccounts : {true, false}) {
    SCOPED_TRACE(interruptAccounts ? "account build interrupted" : "char data build interrupted");
    const fs::path folder = Path(interruptAccounts ? "a" : "b");
    fs::create_directory(folder);
    WriteBytes(folder / "Id.db", accounts);
    WriteBytes(folder / "Kem.db", characters);
    {
      std::unique_ptr<TFileIDDB> id;
      std::unique_ptr<TFileDB> kem;
      if (interruptAccounts) {
        kem = std::make_unique<TFileDB>(folder / "Kem.db");
        platform::SetShuttingDown(true);
        id = std::make_unique<TFileIDDB>(folder / "Id.db");
      } else {
        id = std::make_unique<TFileIDDB>(folder / "Id.db");
        platform::SetShuttingDown(true);
        kem = std::make_unique<TFileDB>(folder / "Kem.db");
      }
      platform::SetShuttingDown(false);
      // Only the class whose build was interrupted loses its flag.
      EXPECT_EQ(TFileIDDB::IndexLoaded(), !interruptAccounts);
      EXPECT_EQ(TFileDB::IndexLoaded(), interruptAccounts);
    }
    // Only the class that kept its flag writes its index file.
    EXPECT_EQ(fs::exists(folder / "Id.db.idx"), !interruptAccounts);
    EXPECT_EQ(fs::exists(folder / "Kem.db.idx"), interruptAccounts);
  }
}

// ---- OpenFile / CloseFile ----

// Runs OpenFile and CloseFile of `db` on another thread; the future holds OpenFile's result.
template <typename File>
std::future<bool> OpenAndCloseElsewhere(File& db) {
  // The lambda holds db by reference, so db must outlive the task. The future from std::async
  // blocks in its destructor until the task ends.
  return std::async(std::launch::async, [&db] {
    const bool ok = db.OpenFile();
    db.CloseFile();
    return ok;
  });
}

TYPED_TEST(DbFileTest, CloseFileWithoutOpenFileIsHarmless) {
  using T = TypeParam;
  typename T::File db(this->Path(T::kDataName));
  // CloseFile with no OpenFile, twice, must not leave the lock in a state that blocks the other
  // thread below.
  db.CloseFile();
  db.CloseFile();
  // No file was written here, yet the other thread's OpenFile must succeed.
  auto other = OpenAndCloseElsewhere(db);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  ASSERT_TRUE(db.OpenFile());
  EXPECT_TRUE(T::Add(db, "amy"));
  db.CloseFile();
}

TYPED_TEST(DbFileTest, FailedOpenFileIsPairedWithCloseFile) {
  using T = TypeParam;
  // The folder does not exist, so OpenFile fails.
  typename T::File db(this->Path("missing") / T::kDataName);
  EXPECT_EQ(db.NameList().Count(), 0);
  EXPECT_FALSE(db.OpenFile());
  EXPECT_FALSE(T::Add(db, "amy"));
  db.CloseFile();
  auto other = OpenAndCloseElsewhere(db);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  // The other thread finishes rather than blocking, so the failed pair left no lock held, and its
  // OpenFile fails too.
  EXPECT_FALSE(other.get());
  // The failed open created no folder.
  EXPECT_FALSE(fs::exists(this->Path("missing")));
}

class FileLockTest : public test::FileTest {};

TEST_F(FileLockTest, CharacterFilesShareOneReentrantLock) {
  fs::create_directory(Path("other"));
  TFileHumDB hum(Path("Hum.db"));
  TFileDB kem(Path("Kem.db"));
  TFileDB otherKem(Path("other") / "Kem.db");

  ASSERT_TRUE(hum.OpenFile());
  // The shared lock is reentrant, so taking it again on this thread does not deadlock.
  ASSERT_TRUE(kem.OpenFile());  // the same thread takes the shared lock again
  EXPECT_TRUE(CharIndexFile::Add(hum, "amy"));
  EXPECT_TRUE(CharDataFile::Add(kem, "amy"));
  auto other = OpenAndCloseElsewhere(otherKem);
  // A character data file in another folder still waits, because the lock is shared by both
  // character files.
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  kem.CloseFile();
  // Closing kem alone does not release it while hum is open.
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  hum.CloseFile();
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get());
}

TEST_F(FileLockTest, EachAccountFileHasItsOwnLock) {
  TFileIDDB main(Path("main.db"));
  TFileIDDB slave(Path("slave.db"));
  ASSERT_TRUE(main.OpenFile());
  ASSERT_TRUE(slave.OpenFile());  // two account files open in one thread
  // The slave's lock is released while main stays open.
  slave.CloseFile();

  auto onSlave = OpenAndCloseElsewhere(slave);
  // Another thread gets the slave's lock at once, because main's lock is separate. Its OpenFile
  // result is not checked.
  EXPECT_EQ(onSlave.wait_for(10s), std::future_status::ready);
  auto onMain = OpenAndCloseElsewhere(main);
  // Main's lock is held by this thread, so the other thread waits until main.CloseFile.
  EXPECT_EQ(onMain.wait_for(200ms), std::future_status::timeout);
  main.CloseFile();
  ASSERT_EQ(onMain.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(onMain.get());
}

}  // namespace
}  // namespace zkq
