// Writes the seed corpora of the fuzz targets into DIR/<target>/: the database files of a small
// sample zone from the zone generator (with the index files the file classes save for them), and
// side-data files built from the zone's names, each in the input form its target reads (see the
// comment at the top of each fuzz_<target>.cpp).
//
// Usage: fuzz_make_seeds DIR
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/gbk.h"
#include "dbfiles/chardata.h"
#include "dbfiles/filedb.h"
#include "dbfiles/fileiddb.h"
#include "fuzz_common.h"
#include "platform/codepage.h"
#include "zonegen.h"

namespace zkq::fuzz {
namespace {

namespace fs = std::filesystem;
// The size of a database file's header, the 124 bytes before its first record; Compact and the
// record walks below start there.
constexpr size_t kHeader = 124;

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes seeds as DIR/<target>/seed-N, N counting from 1 for each target separately; a run after
// an earlier one overwrites files with the same numbers.
class Seeds {
 public:
  explicit Seeds(fs::path dir) : dir_(std::move(dir)) {}
  void Add(const std::string& target, std::string_view bytes) {
    const fs::path folder = dir_ / target;
    fs::create_directories(folder);
    const fs::path file = folder / ("seed-" + std::to_string(++count_[target]));
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  fs::path dir_;
  std::map<std::string, int> count_;
};

// The single byte a fuzz target takes with TakeByte, as flags, a mode or a zone number.
std::string Byte(int b) {
  return std::string(1, static_cast<char>(b));
}
// Two bytes, low byte first, the form TakeU16 reads: U16(300) gives 0x2C then 0x01; bits above 16
// are dropped.
std::string U16(size_t v) {
  return Byte(static_cast<int>(v & 0xFF)) + Byte(static_cast<int>((v >> 8) & 0xFF));
}
// Parts joined by kPartSeparator, the form SplitParts takes apart in the targets.
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kPartSeparator;
    out += p;
  }
  return out;
}
// One "NAME<US>bytes" part, which PutParts writes as a file of that name.
std::string Named(const std::string& name, const std::string& bytes) {
  return name + kNameSeparator + bytes;
}
// Every line, the last as well, ends with CR LF.
std::string CrLf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}
// A GBK name as the host file name a zone's folder holds it under.
std::string HostName(const std::string& gbk) {
  // When the name has no host form, the GBK bytes themselves are used.
  const auto name = platform::GbkToHostFileName(gbk);
  return name ? name->native() : gbk;
}
// The file's header and the first `keep` bytes of each record (ExpandRecords undoes it).
std::string Compact(const std::string& file, size_t recordSize, size_t keep) {
  std::string out = file.substr(0, kHeader);
  for (size_t at = kHeader; at + recordSize <= file.size(); at += recordSize)
    out += file.substr(at, keep);
  return out;
}
// Two uppercase digits per byte, high half first: 0x1F gives "1F".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

void DatabaseSeeds(Seeds& seeds, const fs::path& work) {
  zonegen::ZoneOptions options;
  options.characters = 6;
  options.seed = 7;
  options.clash = 0.5;
  const zonegen::ZoneSummary zone = zonegen::GenerateZone(work / "zone", options);
  const std::string id = ReadFile(zone.idPath);
  const std::string hum = ReadFile(zone.humPath);
  const std::string kem = ReadFile(zone.kemPath);
  // The index files the file classes save for this zone.
  { TFileIDDB saved(zone.idPath); }
  { TFileDB saved(zone.kemPath); }
  // These are the files the two objects above left when they were destroyed; a missing one reads
  // as empty.
  const std::string idIdx = ReadFile(zone.idPath.string() + ".idx");
  const std::string kemIdx = ReadFile(zone.kemPath.string() + ".idx");

  // Id.db seeds: a flags byte, the 16-bit length of the index bytes that trail the data, then the
  // data. Flags 1 give the data alone, 3 the index as well, 7 a compaction too.
  seeds.Add("iddb", Byte(1) + U16(0) + id);
  seeds.Add("iddb", Byte(3) + U16(idIdx.size()) + id + idIdx);
  seeds.Add("iddb", Byte(7) + U16(0) + id);

  // Flags 1 leave the file standing, 3 compact it as well, and 7 also send a non-empty second
  // argument to MakeFreeCharName, on a file cut 30 bytes short of its last record.
  seeds.Add("humdb", Byte(1) + hum);
  seeds.Add("humdb", Byte(3) + hum);
  seeds.Add("humdb", Byte(7) + hum.substr(0, hum.size() - 30));

  // Each Kem.db record is cut to its first 64 bytes to keep these seeds small.
  const std::string kemCompact = Compact(kem, CharDataRecord::kSize, 64);
  seeds.Add("filedb", Byte(5) + U16(0) + kemCompact);
  seeds.Add("filedb", Byte(7) + U16(kemIdx.size()) + kemCompact + kemIdx);
  seeds.Add("filedb", Byte(13) + U16(0) + kemCompact);

  // One live record with items, whole.
  for (size_t at = kHeader; at + CharDataRecord::kSize <= kem.size(); at += CharDataRecord::kSize) {
    // Only the first record whose first byte is zero becomes a seed; with none, chardata gets no
    // seed.
    if (kem[at] != 0) continue;
    seeds.Add("chardata", kem.substr(at, CharDataRecord::kSize));
    break;
  }

  // Older layouts share the record's front: its first 7168 bytes stand for a record of each.
  std::string old = Compact(kem, CharDataRecord::kSize, 7168);
  // Flags 2 and 4 rebuild records from 7168 bytes and set SlotCount to match; bit 0 picks 0820,
  // bits 3 and 4 add an index file and a conversion of the other kind first.
  seeds.Add("upgrade", Byte(2 | 4) + old);
  seeds.Add("upgrade", Byte(1 | 2 | 4) + old);
  seeds.Add("upgrade", Byte(2 | 4 | 8 | 16) + old);
  // Header plus 100 bytes: less than one given record, so a file with no whole record.
  seeds.Add("upgrade", Byte(2) + old.substr(0, kHeader + 100));

  // Storage: the personal files of two characters of the zone, one of a stranger, one with a
  // dot in its name.
  std::vector<std::string> names;
  {
    // At most two names, taken from the Kem.db name list.
    TFileDB kemFile(zone.kemPath);
    for (int i = 0; i < kemFile.NameList().Count() && names.size() < 2; ++i)
      names.push_back(kemFile.NameList().Text(i));
  }
  // The storage target reads this length first and the index file's bytes after it, so each part
  // below needs a separator in front.
  std::string storage = U16(hum.size()) + hum;
  for (const auto& name : names) storage += kPartSeparator + Named(HostName(name), "x");
  storage += kPartSeparator + Named("stranger", "y");
  storage += kPartSeparator + Named("notes.txt", "z");
  seeds.Add("storage_cleanup", storage);

  const std::string item(kem.substr(kHeader + CharDataRecord::kItems66.offset, useritem::kSize));
  std::string numbered = item;
  // A non-zero value in the item's first four bytes; Item2 is all zero bytes and Item3 has one
  // byte more than an item.
  PutI32(reinterpret_cast<uint8_t*>(numbered.data()), 12345);
  const std::string stall = CrLf({"[PetSell]", "ItemCount=3", "Item1=" + Hex(numbered),
                                  "Item2=" + Hex(std::string(useritem::kSize, '\0')),
                                  "Item3=" + Hex(numbered) + "00", "; note", "[Other]", "x=1"});
  // ItemCounter starts at 100: the low 16 bits come first, the high ones are zero.
  seeds.Add("petstall", Byte(1) + U16(100) + U16(0) + stall);
  // Mode 0 gives zone 0 and MergePetStalls; the unnamed first part is the rename list.
  seeds.Add("petstall", Byte(0) + U16(100) + U16(0) +
                            Join({CrLf({names[0] + "=" + names[0] + "X"}),
                                  Named("main/" + HostName(names[0]), stall),
                                  Named("slave/" + HostName(names[0]), stall),
                                  Named("slave/" + HostName(names[1]), stall)}));
  // batch.ini is the file main copies into the work folder before this function runs.
  seeds.Add("batch_config", Byte(4) + Byte(1) + ReadFile(work / "batch.ini"));
}

void TextSeeds(Seeds& seeds) {
  const std::string a = zonegen::CommonCharacterName(3, 1);
  const std::string b = zonegen::CommonCharacterName(7, 1);
  const std::string c = zonegen::CommonCharacterName(9, 2);
  // Beside two renames, a line with an empty value, one with an empty key and one without "=",
  // which RenameOf and the lookup must each handle.
  const std::string renames = CrLf({a + "=" + a + "A", b + "=" + b + "B", "x=", "=y", "noequals"});

  // CR LF, LF and CR line ends, an empty line, a padded line and a last line with no line end.
  seeds.Add("textfile", "one\r\ntwo\nthree\rfour\r\n\r\n  five  \n" + a);
  seeds.Add("textfile", "");

  // Sections whose names differ only in letter case, and a padded key with a hexadecimal value.
  const std::string ini = CrLf({"; settings", "[Guild]", "GuildName=" + a, "  Level = 0x1F ",
                                "[Other]", "n=-12", "[guild]", "GuildName=dup"});
  seeds.Add("ini", Join({ini, "Guild", "GuildName", b}));
  seeds.Add("ini", Join({ini, "Other", "n", "$7FFFFFFF"}));
  seeds.Add("ini", Join({"", "New", "Key", " spaced value "}));

  // Text in UTF-8 behind its byte order mark; the seed after it holds GBK text with no mark.
  seeds.Add("batch_config", Byte(7) + Byte(0) + "\xEF\xBB\xBF" +
                                CrLf({"[多区合并]", "从区个数=2", "主区id=/z/m/Id.db",
                                      "从区id1=/z/1/Id.db", "从区id2=", "主行会目录=/z/m/GuildBase",
                                      "主会员文件=/z/m.txt", "从区会员文件1=/z/1.txt"}));
  seeds.Add(
      "batch_config",
      Byte(0) + Byte(0) + CrLf({Gbk("[多区合并]"), Gbk("从区个数=0x1"), Gbk("主区kem=") + a}));

  // Zone 0 takes the character rename list; zone 1 takes the account list, whose two keys differ
  // only in case, so the first line must answer both.
  seeds.Add("renamelist", Byte(0) + renames);
  seeds.Add("renamelist", Byte(1) + CrLf({"acc=acca", "ACC=accb"}));

  // The slave file holds "bob", which differs from the main file's "Bob" only in case, and a name
  // the main file already holds.
  seeds.Add("member_merge", Byte(0) + Join({CrLf({a, "Bob"}), CrLf({b, "bob", a}), renames}));
  // Zone 1 goes through MergeMembersOfZone.
  seeds.Add("member_merge", Byte(1) + Join({CrLf({a}), CrLf({c}), renames}));

  const std::string friends = CrLf({a, b, c});
  seeds.Add("friend_merge",
            Byte(0) + Join({renames, Named("main/" + HostName(a), friends),
                            Named("slave/" + HostName(a), friends),
                            Named("slave/" + HostName(b), CrLf({a})), Named("slave/" + c, "raw")}));

  // A padded section line and a bracketed name inside a value line; the slave's file name differs
  // from the main one only in case.
  const std::string vars = CrLf({"[" + a + "]", "v=1", " [" + b + "] ", "x=[" + a + "]"});
  seeds.Add("variable_merge",
            Byte(0) + Join({renames, Named("main/Vars.txt", vars), Named("slave/vars.TXT", vars),
                            Named("slave/other.ini", vars)}));

  // An ASCII name and a GBK one, the latter written under its host file name.
  const std::string g1 = "Alpha", g2 = Gbk("龙门");
  const std::string members = CrLf({Gbk("行会成员"), "+" + a, "+" + b, "+Carol", "x"});
  for (const char* folder : {"Guilds", "Clans"}) {
    const std::string f = folder;
    const bool clans = f == "Clans";
    const std::string settings =
        clans ? CrLf({"[Clan]", "ClanName=" + g1}) : CrLf({"[Guild]", "GuildName=" + g1});
    // One seed for each folder; the first byte is 1 for Clans.
    seeds.Add("guild_merge", Byte(clans ? 1 : 0) +
                                 Join({CrLf({g1, g2}), CrLf({g1, g2, "", "Beta"}), renames,
                                       Named("main/" + f + "/" + g1 + ".ini", settings),
                                       Named("main/" + f + "/" + g1 + ".txt", members),
                                       Named("slave/" + f + "/" + g1 + ".ini", settings),
                                       Named("slave/" + f + "/" + g1 + ".txt", members),
                                       Named("slave/" + f + "/" + HostName(g2) + ".ini", settings),
                                       Named("slave/" + f + "/" + HostName(g2) + ".txt", members),
                                       Named("slave/" + f + "/" + g1 + "A.ini", settings),
                                       Named("slave/" + f + "/sub/x.txt", "y")}));
  }

  seeds.Add("guild_cleanup",
            U16(3) + Join({CrLf({g1, g2, "", "Beta"}), Named("Guilds/" + g1 + ".txt", members),
                           Named("Guilds/" + g1 + ".ini", "[Guild]"),
                           Named("Guilds/" + HostName(g2) + ".txt", CrLf({Gbk("行会成员"), "+x"})),
                           Named("Guilds/beta.txt", members)}));
}

}  // namespace
}  // namespace zkq::fuzz

// Exit code 2 for a wrong argument count, 1 for an exception, 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    const std::filesystem::path work = dir / "_work";
    // The work folder is cleared first so no earlier files reach the generators; after an
    // exception it stays.
    std::filesystem::remove_all(work);
    zkq::fuzz::Seeds seeds(dir);
    zkq::zonegen::ZoneOptions options;
    options.characters = 2;
    // The batch must exist before DatabaseSeeds, which reads the copy of its batch.ini.
    zkq::zonegen::GenerateBatch(work / "batch", options, 2);
    std::filesystem::copy_file(work / "batch" / "batch.ini", work / "batch.ini");
    zkq::fuzz::DatabaseSeeds(seeds, work);
    zkq::fuzz::TextSeeds(seeds);
    std::filesystem::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
