// Previews of jobs: they change nothing, and they predict exactly what the job then does: the
// rename lists byte for byte, the records added and left out, the names a cleanup removes.
#include "jobs/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/process_state.h"
#include "common/progress_log.h"
#include "common/rename_lists.h"
#include "dbfiles/filedb.h"
#include "dbfiles/filehumdb.h"
#include "dbfiles/fileiddb.h"
#include "jobs/batch.h"
#include "jobs/job.h"
#include "platform/codepage.h"
#include "support/bytes.h"
#include "support/fault_env.h"
#include "support/log_texts.h"
#include "support/test_support.h"
#include "support/zones.h"
#include "zonegen.h"

namespace zkq {
namespace {

namespace fs = std::filesystem;
using test::G;
using test::ReadBytes;
using test::Zone;
using Lines = std::vector<std::string>;

// The bytes of a list file holding these lines; empty when there are none (no file).
std::string ListFile(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string FileOrEmpty(const fs::path& p) {
  return fs::exists(p) ? ReadBytes(p) : std::string();
}

// The names of the logged lines "<what>未合并, <reason>: <name>" of one kind, whatever the
// reason, in the order logged.
Lines LeftOutLogged(const char* what) {
  Lines names;
  for (const std::string& rest : test::LoggedAfter(G(what) + G("未合并, ")))
    names.push_back(rest.substr(rest.find(": ") + 2));
  return names;
}

struct Counts {
  int accounts, characters, data;
};
Counts CountsOf(const ZoneFiles& z) {
  TFileIDDB id(z.id);
  TFileHumDB hum(z.hum);
  TFileDB kem(z.kem);
  return {id.NameList().Count(), hum.NameList().Count(), kem.NameCount()};
}

class PreviewTest : public test::FileTest {
 protected:
  PreviewTest() {
    Log().Reset();
    ResetProcessState();
    fs::create_directories(Path("prog"));
    SetProgramDirOverride(Path("prog"));
  }
  ~PreviewTest() override {
    ClearProgramDirOverride();
    Log().Reset();
  }

  // Everything under the work folder, the merge records' file identities masked.
  test::Snapshot Files() { return test::MaskedMergeRecords(test::TakeSnapshot({dir_.path()})); }

  // What the merge of one slave zone did, checked against its preview.
  void ExpectMergeAsPreviewed(const ZonePreview& z, const Counts& before, const Counts& after,
                              int zone) {
    EXPECT_EQ(FileOrEmpty(AccountRenameListPath(zone)), ListFile(z.accountListLines));
    EXPECT_EQ(FileOrEmpty(CharRenameListPath(zone)), ListFile(z.charListLines));
    EXPECT_EQ(after.accounts - before.accounts,
              z.accounts.added + static_cast<int>(z.accounts.renamed.size()));
    EXPECT_EQ(after.characters - before.characters,
              z.characters.added + static_cast<int>(z.characters.renamed.size()));
    EXPECT_EQ(after.data - before.data, z.data.added);
  }
};

// A generated zone pair with clashing names and the duplicate-name suffix: the preview names
// the rename lists and counts the merge then writes, and changes nothing itself.
TEST_F(PreviewTest, AServerMergeDoesWhatItsPreviewSaid) {
  zonegen::ZoneOptions o;
  o.characters = 1500;
  o.clash = 0.4;
  o.seed = 11;
  const zonegen::ZoneSummary main = zonegen::GenerateZone(Path("main"), o);
  o.seed = 12;
  const zonegen::ZoneSummary slave = zonegen::GenerateZone(Path("slave"), o);
  Process().duplicateNameSuffix = G("★");
  JobParams p;
  p.Mode = 4;
  p.Param = {main.idPath.string(),   slave.idPath.string(), main.humPath.string(),
             slave.humPath.string(), main.kemPath.string(), slave.kemPath.string()};

  const test::Snapshot untouched = Files();
  const MergePreview preview = PreviewServerMerge(p);
  EXPECT_EQ(test::SnapshotDifference(untouched, Files()), "");
  ASSERT_EQ(preview.zones.size(), 1u);
  const ZonePreview& z = preview.zones[0];
  EXPECT_TRUE(preview.WouldComplete());
  // The generated zones clash: there is something to predict.
  EXPECT_GT(z.accounts.renamed.size(), 100u);
  EXPECT_GT(z.characters.renamed.size(), 100u);
  EXPECT_FALSE(preview.space.empty());
  EXPECT_EQ(Process().duplicateNameSuffix, G("★"));

  const ZoneFiles mainFiles{main.idPath, main.humPath, main.kemPath};
  const Counts before = CountsOf(mainFiles);
  ASSERT_EQ(RunJob(p), JobResult::kSucceeded);
  ExpectMergeAsPreviewed(z, before, CountsOf(mainFiles), 0);
  EXPECT_EQ(z.accounts.leftOut, LeftOutLogged("帐号"));
  EXPECT_EQ(z.characters.leftOut, LeftOutLogged("角色"));
  EXPECT_EQ(z.data.leftOut, LeftOutLogged("角色数据"));

  // Once merged, the preview of the same merge is refused as the merge is.
  EXPECT_THROW(PreviewServerMerge(p), JobRefused);
}

// Names that find no free new name, a character of an account left out, and a slave character
// whose data meets a name the main data file holds: the preview names what the merge leaves out,
// and a character left out takes its data with it.
TEST_F(PreviewTest, ThePreviewNamesWhatTheMergeLeavesOut) {
  std::vector<std::string> accounts = {"abc"};
  for (char c = 'a'; c <= 'z'; ++c) accounts.push_back(std::string("abc") + c);
  std::vector<test::Character> chars = {{"KING", "abc"}};
  for (char c = 'a'; c <= 'z'; ++c) chars.push_back({std::string("KING") + c, "abc"});
  const Zone main = test::MakeZone({Path("main")}, accounts, chars);
  // The main data file holds one character more than its index: its name meets a slave's.
  {
    std::string kem = ReadBytes(main.kem());
    kem += test::CharDataRecord("ROOK", "abc", test::kKemRecordSize);
    test::PutLe32(kem, 104, test::GetLe32(kem, 104) + 1);
    test::WriteBytes(main.kem(), kem);
  }
  // The slave's "abc" finds no free name: its "QUEEN" would join the main zone's "abc".
  const Zone slave =
      test::MakeZone({Path("slave")}, {"abc", "dan"},
                     {{"QUEEN", "abc"}, {"KING", "dan"}, {"ROOK", "dan"}, {"PAWN", "dan"}});
  JobParams p;
  p.Mode = 4;
  p.Param = {main.id().string(),   slave.id().string(), main.hum().string(),
             slave.hum().string(), main.kem().string(), slave.kem().string()};

  const MergePreview preview = PreviewServerMerge(p);
  ASSERT_EQ(preview.zones.size(), 1u);
  const ZonePreview& z = preview.zones[0];
  EXPECT_EQ(z.accounts.leftOut, (Lines{"abc"}));
  EXPECT_EQ(z.accounts.added, 1);
  EXPECT_EQ(z.characters.leftOut, (Lines{"QUEEN", "KING"}));
  EXPECT_EQ(z.characters.added, 2);
  EXPECT_EQ(z.data.leftOut, (Lines{"KING", "QUEEN", "ROOK"}));
  EXPECT_EQ(z.data.added, 1);

  const Counts before = CountsOf({main.id(), main.hum(), main.kem()});
  ASSERT_EQ(RunJob(p), JobResult::kSucceeded);
  ExpectMergeAsPreviewed(z, before, CountsOf({main.id(), main.hum(), main.kem()}), 0);
  EXPECT_EQ(test::LoggedAfter(G("帐号未合并, 26个新名称均已被占用: ")), z.accounts.leftOut);
  EXPECT_EQ(test::LoggedAfter(G("角色未合并, 所属帐号未合并: ")), (Lines{"QUEEN"}));
  EXPECT_EQ(test::LoggedAfter(G("角色未合并, 新名称均已被占用: ")), (Lines{"KING"}));
  EXPECT_EQ(test::LoggedAfter(G("角色数据未合并, 主区数据文件已有同名角色: ")),
            (Lines{"KING", "ROOK"}));
  EXPECT_EQ(test::LoggedAfter(G("角色数据未合并, 该角色未合并: ")), (Lines{"QUEEN"}));
  EXPECT_EQ(LeftOutLogged("角色"), z.characters.leftOut);
  EXPECT_EQ(LeftOutLogged("角色数据"), z.data.leftOut);
  TFileHumDB hum(main.hum());
  EXPECT_LT(hum.NameList().Search("QUEEN"), 0);
  TFileDB kem(main.kem());
  EXPECT_LT(kem.NameList().Search("QUEEN"), 0);
}

// Three generated slave zones: each zone's numbered rename lists and counts as previewed, the
// later zones clashing with what the earlier ones brought in; a zone merged before is passed
// over in the preview as in the batch.
TEST_F(PreviewTest, ABatchDoesWhatItsPreviewSaid) {
  zonegen::ZoneOptions o;
  o.characters = 400;
  o.clash = 0.5;
  o.seed = 21;
  const zonegen::BatchSummary batch = zonegen::GenerateBatch(Path("zones"), o, 3);
  const ZoneFiles main{batch.main.idPath, batch.main.humPath, batch.main.kemPath};

  const test::Snapshot untouched = Files();
  const MergePreview preview = PreviewBatch(batch.configPath, false);
  EXPECT_EQ(test::SnapshotDifference(untouched, Files()), "");
  ASSERT_EQ(preview.zones.size(), 3u);
  EXPECT_TRUE(preview.WouldComplete());

  // Zone by zone: a batch of one zone, then of the next, so that each zone's outcome shows.
  for (int zone = 1; zone <= 3; ++zone) {
    SCOPED_TRACE(zone);
    const ZonePreview& z = preview.zones[static_cast<size_t>(zone - 1)];
    EXPECT_EQ(z.zone, zone);
    EXPECT_TRUE(z.skipped.empty());
    EXPECT_GT(z.characters.renamed.size(), 10u);
    std::vector<zonegen::ZoneSummary> upTo(batch.slaves.begin(), batch.slaves.begin() + zone);
    zonegen::WriteBatchConfig(Path("upto.ini"), batch.main, upTo);
    const Counts before = CountsOf(main);
    const BatchOutcome outcome = RunBatch(Path("upto.ini"));
    ASSERT_TRUE(outcome.Complete());
    EXPECT_EQ(outcome.processed, 1);  // the zones before it were merged by the runs before
    EXPECT_EQ(outcome.mergedBefore, zone - 1);
    ExpectMergeAsPreviewed(z, before, CountsOf(main), zone);
  }

  // Now every zone was merged: the preview passes each over.
  const MergePreview again = PreviewBatch(batch.configPath, false);
  ASSERT_EQ(again.zones.size(), 3u);
  for (const ZonePreview& z : again.zones) EXPECT_FALSE(z.skipped.empty());
}

// The cleanup's preview lists the characters, heroes and accounts the cleanup then removes.
TEST_F(PreviewTest, ACleanupRemovesWhatItsPreviewListed) {
  zonegen::ZoneOptions o;
  o.characters = 1200;
  o.seed = 7;
  const zonegen::ZoneSummary zone = zonegen::GenerateZone(Path("zone"), o);
  JobParams p;
  p.Mode = 7;
  p.Param = {
      zone.idPath.string(), zone.humPath.string(), zone.kemPath.string(), "2020-12-01", "40", "1"};

  const test::Snapshot untouched = Files();
  const CleanupPreview preview = PreviewCleanup(p);
  EXPECT_EQ(test::SnapshotDifference(untouched, Files()), "");
  EXPECT_GT(preview.characters.size(), 100u);
  EXPECT_GT(preview.heroes.size(), 10u);
  EXPECT_GT(preview.accounts.size(), 10u);

  ASSERT_EQ(RunJob(p), JobResult::kSucceeded);
  EXPECT_EQ(ReadBytes(Path("prog") / platform::PathFromUtf8("已删除角色列表.txt")),
            ListFile(preview.characters));
  EXPECT_EQ(ReadBytes(Path("prog") / platform::PathFromUtf8("已删除元神角色列表.txt")),
            ListFile(preview.heroes));
  EXPECT_EQ(ReadBytes(Path("prog") / platform::PathFromUtf8("已删除帐号列表.txt")),
            ListFile(preview.accounts));
}

// The side-data merges and the small cleanups run in a view that is thrown away: what they would
// change is named, and nothing changes.
TEST_F(PreviewTest, ADryRunNamesWhatItWouldChangeAndChangesNothing) {
  for (const char* f : {"main", "slave"}) fs::create_directories(Path("friends") / f);
  test::WriteBytes(Path("friends") / "slave" / "QUEEN", "ROOK\r\n");
  test::WriteBytes(Path("friends") / "main" / "KING", "BISHOP\r\n");
  JobParams p;
  p.Mode = 5;
  p.Param = {Path("friends/main").string(), Path("friends/slave").string()};

  const test::Snapshot untouched = Files();
  const DryRun run = DryRunJob(p);
  EXPECT_EQ(test::SnapshotDifference(untouched, Files()), "");
  EXPECT_EQ(run.result, JobResult::kSucceeded);
  ASSERT_EQ(run.changes.size(), 1u);
  EXPECT_NE(run.changes[0].find("QUEEN"), std::string::npos) << run.changes[0];
}

}  // namespace
}  // namespace zkq
