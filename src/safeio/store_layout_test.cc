/*
 * Checks the move from a flat data directory into buckets and back again, against directories on
 * disk. Tests write through a store by bare name, call OrganizeState or RestoreFlatState, and then
 * inspect the result with Exists, Entries and Content, so a wrong move shows even if the store's
 * own answers look right. The Placements table supplies the names and the bucket expected for
 * each. Stray and conflicting files are planted with WriteFile, or by opening a bucket directory
 * as a store of its own. Stores in an inner block close before the step under test opens the
 * directory again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/test_support.h"
#include "safeio/buckets.h"
#include "safeio/store.h"
#include "safeio/store_test_util.h"

namespace corvane::safeio {
namespace {

using platform::testing::ChildProcess;
using platform::testing::MakeDirectory;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::Content;
using testing::Entries;
using testing::Exists;

// Shared by the placement table and the conflict test, so both use a name that belongs in the
// secrets bucket.
const std::string kSecret = "secret-" + std::string(64, 'c') + ".bin";

// One name per placement rule, with the directory it must end up in.
struct Placement {
  std::string name;
  std::string bucket;  // empty: the root
};
// Near misses sit beside the matches: agent.2.jsonl belongs in logs but agent.4.jsonl stays in the
// root, and cert-web-2.pem goes to acme while cert-web.json does not. The function-local static
// puts off copying kSecret until a test first calls this, when that string has been constructed.
const std::vector<Placement>& Placements() {
  static const std::vector<Placement> placements = {
      {kSecret, "secrets"},
      {"update-install.log", "logs"},
      {"activity-debug-2024-05-01.jsonl", "logs"},
      {"agent.2.jsonl", "logs"},
      {"agent-update-2.10.0.msi", "updates"},
      {"config-before-v2-migration-7.json", "backups"},
      {"agent-state.json", "state"},
      {"ignored-policy-b.bin", "state"},
      {"dns-pending.json", "acme"},
      {"order-web.json", "acme"},
      {"cert-web-2.pem", "acme"},
      {"cert-web.json", ""},
      {"agent.4.jsonl", ""},
      {"config.json", ""},
      {"config.lock", ""},
  };
  return placements;
}

// ASSERT_TRUE works only in functions returning void, so a failed open is recorded with
// EXPECT_TRUE and comes back as null. The message is streamed only on failure, so error() is not
// called on a good result.
std::unique_ptr<Store> Open(const std::string& path) {
  auto store = OpenState(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// Takes a copy to sort. Names reports the root's files and then bucket after bucket in listing
// order, so comparisons must not depend on order.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class LayoutTest : public ::testing::Test {
 protected:
  // An empty bucket gives the data directory without a trailing slash, so the result compares
  // directly with Path: In("logs") is dir_ plus "/logs", In("") is dir_ itself.
  std::string In(std::string_view bucket) const {
    return bucket.empty() ? dir_ : dir_ + "/" + std::string(bucket);
  }

  // Must stay declared before dir_, which is computed from it; members are initialised in
  // declaration order.
  TempDir tmp_;
  const std::string dir_ = tmp_.Join("data");
};

TEST_F(LayoutTest, WritesLandInRootBeforeAndInBucketsAfterOrganising) {
  auto store = Open(dir_);
  for (const Placement& p : Placements()) {
    ASSERT_TRUE(store->Write(p.name, "flat " + p.name)) << p.name;
    EXPECT_TRUE(Exists(dir_ + "/" + p.name)) << p.name;
    EXPECT_EQ(store->FilePath(p.name), dir_ + "/" + p.name);
  }
  // Compared by address: with no sub-stores yet, the log store is the data-directory store itself.
  EXPECT_EQ(&store->Logs(), store.get());

  ASSERT_TRUE(store->OrganizeState());
  for (const Placement& p : Placements()) {
    EXPECT_EQ(Content(In(p.bucket), p.name), "flat " + p.name) << p.name;
    EXPECT_EQ(store->FilePath(p.name), In(p.bucket) + "/" + p.name) << p.name;
    EXPECT_EQ(store->storeFor(p.name).Path(), In(p.bucket)) << p.name;
    // Addressed by bare name on the data-directory store, wherever the file lives.
    ASSERT_TRUE(store->Write(p.name, "organised " + p.name)) << p.name;
    EXPECT_EQ(store->Read(p.name, 1000).value_or(""), "organised " + p.name) << p.name;
    // Root files are expected at that path, so only bucketed names are checked. This catches a
    // second write that falls back to the root.
    if (!p.bucket.empty()) {
      EXPECT_FALSE(Exists(dir_ + "/" + p.name)) << p.name;
    }
  }
  EXPECT_EQ(store->Logs().Path(), dir_ + "/logs");

  // Names must merge the root and the buckets into one list of bare names, each reported once.
  std::vector<std::string> expected;
  for (const Placement& p : Placements()) expected.push_back(p.name);
  auto names = store->Names();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(Sorted(*names), Sorted(expected));

  for (const Placement& p : Placements()) {
    ASSERT_TRUE(store->Remove(p.name)) << p.name;
    EXPECT_FALSE(Exists(In(p.bucket) + "/" + p.name)) << p.name;
  }
  // Organising again moves nothing and succeeds at once.
  EXPECT_TRUE(store->OrganizeState());
}

// The second store starts without sub-stores although the bucket directories exist, so
// OrganizeState runs its full path again and must accept them. config.json has no bucket and is
// skipped.
TEST_F(LayoutTest, OrganisingAnOrganisedDirectoryMovesNothing) {
  {
    auto store = Open(dir_);
    ASSERT_TRUE(store->OrganizeState());
  }
  // Exactly the bucket directories are there. No lock file appears, because OrganizeState does not
  // take the service lock; only Lock creates it.
  EXPECT_EQ(Entries(dir_), Sorted({stateBuckets.begin(), stateBuckets.end()}));
  auto store = Open(dir_);
  ASSERT_TRUE(store->Write("config.json", "{}"));
  ASSERT_TRUE(store->OrganizeState());
  EXPECT_EQ(Content(dir_, "config.json"), "{}");
}

TEST_F(LayoutTest, ConflictStopsOrganisingBeforeAnythingMoves) {
  {
    auto flat = Open(dir_);
    ASSERT_TRUE(flat->Write("agent-state.json", "root state"));
    ASSERT_TRUE(flat->Write("order-1.json", "root order"));
    ASSERT_TRUE(flat->Write(kSecret, "root secret"));
    // Enough bucket files that some come before the conflict in any directory order.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(flat->Write("cert-web-" + std::to_string(i) + ".pem", "cert"));
    }
    // Opening the bucket path as a plain store puts a second order-1.json there while the root
    // stays flat.
    auto acme = Open(dir_ + "/acme");
    ASSERT_TRUE(acme->Write("order-1.json", "bucket order"));
  }
  auto store = Open(dir_);
  auto ok = store->OrganizeState();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(),
            "migration conflict for order-1.json; both copies must be reviewed");
  for (std::string_view name : {"agent-state.json", "order-1.json", kSecret.c_str()}) {
    EXPECT_TRUE(Exists(dir_ + "/" + std::string(name))) << name;
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Exists(dir_ + "/cert-web-" + std::to_string(i) + ".pem")) << i;
  }
  // acme is also the bucket of the twenty certificates, so any of them moved too early would show
  // up here.
  EXPECT_EQ(Entries(dir_ + "/acme"), std::vector<std::string>{"order-1.json"});
  EXPECT_EQ(Content(dir_ + "/acme", "order-1.json"), "bucket order");
  // Not organised: every name still lives in the root.
  EXPECT_EQ(&store->storeFor("agent-state.json"), store.get());
  // OrganizeState installs the sub-stores only after every move, so after a failure the name still
  // resolves to the root's copy.
  EXPECT_EQ(store->Read("order-1.json", 100).value_or(""), "root order");
}

// The name order-dir.json belongs to a bucket, but the entry is a directory. The first pass checks
// every such entry before moving anything, so agent-state.json stays put whichever of the two is
// listed first.
TEST_F(LayoutTest, BucketNameThatIsNotAFileStopsOrganising) {
  auto store = Open(dir_);
  ASSERT_TRUE(store->Write("agent-state.json", "x"));
  ASSERT_TRUE(MakeDirectory(dir_ + "/order-dir.json"));
  auto ok = store->OrganizeState();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "migrate order-dir.json: state entry must be a regular file");
  EXPECT_TRUE(Exists(dir_ + "/agent-state.json"));
}

// Fails while the buckets are being opened, before the root is even listed.
TEST_F(LayoutTest, BucketPathThatIsAFileStopsOrganising) {
  auto store = Open(dir_);
  ASSERT_TRUE(WriteFile(dir_ + "/updates", "not a directory"));
  auto ok = store->OrganizeState();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "open updates storage: invalid state directory");
}

// Three generations meet here. The root's previous log "oldest" is removed, the bucket's "older"
// is renamed to the previous log, and the root's "newest" moves in. The listing was taken before
// the removal, so the second pass has to skip the previous log's name or its rename would fail.
TEST_F(LayoutTest, InstallerLogInBothPlacesArchivesTheBucketCopy) {
  {
    auto flat = Open(dir_);
    ASSERT_TRUE(flat->Write("update-install.log", "newest"));
    ASSERT_TRUE(flat->Write("update-install-previous.log", "oldest"));
    auto logs = Open(dir_ + "/logs");
    ASSERT_TRUE(logs->Write("update-install.log", "older"));
  }
  auto store = Open(dir_);
  ASSERT_TRUE(store->OrganizeState());
  EXPECT_EQ(Content(dir_ + "/logs", "update-install.log"), "newest");
  EXPECT_EQ(Content(dir_ + "/logs", "update-install-previous.log"), "older");
  EXPECT_FALSE(Exists(dir_ + "/update-install.log"));
  EXPECT_FALSE(Exists(dir_ + "/update-install-previous.log"));
  auto names = store->Names();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(Sorted(*names),
            (std::vector<std::string>{"update-install-previous.log", "update-install.log"}));
}

TEST_F(LayoutTest, NamesRefusesBucketFileLeftInRoot) {
  auto store = Open(dir_);
  ASSERT_TRUE(store->OrganizeState());
  // Lands in acme; only the file planted below is out of place.
  ASSERT_TRUE(store->Write("order-a.json", "x"));
  ASSERT_TRUE(WriteFile(dir_ + "/order-b.json", "stray"));
  auto names = store->Names();
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(), "unexpected legacy state file order-b.json");
}

TEST_F(LayoutTest, NamesSkipsFilesOfAnotherBucketAndCountsAcrossBuckets) {
  auto store = Open(dir_);
  ASSERT_TRUE(store->OrganizeState());
  // A file that does not belong to the bucket it sits in is not the bucket's to report.
  ASSERT_TRUE(WriteFile(dir_ + "/acme/agent-state.json", "misplaced"));
  ASSERT_TRUE(WriteFile(dir_ + "/acme/notes.txt", "foreign"));
  ASSERT_TRUE(store->Write("order-a.json", "x"));
  auto names = store->Names();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"order-a.json"});

  // Adds up to 10001 names: 5000 in the root, 5000 in acme and order-a.json. Each directory alone
  // stays below 10000 entries, so it is the check on the merged list that must fail.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(WriteFile(dir_ + "/root-" + std::to_string(i), ""));
    ASSERT_TRUE(WriteFile(dir_ + "/acme/order-" + std::to_string(i) + ".json", ""));
  }
  auto over = store->Names();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "state entry limit exceeded");
}

TEST_F(LayoutTest, RestoreFlatStateEmptiesBucketsAndKeepsThem) {
  {
    auto store = Open(dir_);
    ASSERT_TRUE(store->OrganizeState());
    for (const Placement& p : Placements()) ASSERT_TRUE(store->Write(p.name, p.name));
  }
  // Matches no bucket, so the restore must leave it where it is; it is written directly because
  // the store would put it in the root.
  ASSERT_TRUE(WriteFile(dir_ + "/acme/notes.txt", "stays"));
  auto ok = RestoreFlatState(dir_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  for (const Placement& p : Placements()) EXPECT_EQ(Content(dir_, p.name), p.name) << p.name;
  for (std::string_view bucket : stateBuckets) EXPECT_TRUE(Exists(In(bucket))) << bucket;
  EXPECT_EQ(Entries(dir_ + "/acme"), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(Entries(dir_ + "/logs").empty());

  // The flat directory organises again into the same layout.
  auto store = Open(dir_);
  ASSERT_TRUE(store->OrganizeState());
  for (const Placement& p : Placements()) EXPECT_EQ(Content(In(p.bucket), p.name), p.name);
}

// Both bucket files are collected as moves or checked for conflicts before the first rename, so
// agent.0.jsonl must stay in logs even if its bucket is handled before acme.
TEST_F(LayoutTest, RestoreConflictMovesNothing) {
  {
    auto store = Open(dir_);
    ASSERT_TRUE(store->OrganizeState());
    ASSERT_TRUE(store->Write("agent.0.jsonl", "log"));
    ASSERT_TRUE(store->Write("order-1.json", "bucket"));
  }
  {
    auto root = Open(dir_);  // not organised: writes to the root
    ASSERT_TRUE(root->Write("order-1.json", "root"));
  }
  auto ok = RestoreFlatState(dir_);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(),
            "legacy storage conflict for order-1.json; both copies must be reviewed");
  EXPECT_EQ(Content(dir_ + "/logs", "agent.0.jsonl"), "log");
  EXPECT_FALSE(Exists(dir_ + "/agent.0.jsonl"));
  EXPECT_EQ(Content(dir_, "order-1.json"), "root");
}

TEST_F(LayoutTest, RestoreIsRefusedWhileTheServiceHoldsTheLock) {
  auto store = Open(dir_);
  ASSERT_TRUE(store->OrganizeState());
  ASSERT_TRUE(store->Write("order-1.json", "x"));
  auto lock = store->Lock();
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  auto ok = RestoreFlatState(dir_);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(),
            "stop the agent service before restoring the legacy storage layout");
  // The outer message tells the operator what to do, while the wrapped cause stays available to
  // Is.
  EXPECT_TRUE(ok.error().Is(platform::kErrLocked));
  EXPECT_TRUE(Exists(dir_ + "/acme/order-1.json"));

  // Closing the returned file gives up the lock, so the same restore now succeeds although the
  // store is still open.
  ASSERT_TRUE(lock->Close());
  EXPECT_TRUE(RestoreFlatState(dir_));
  EXPECT_TRUE(Exists(dir_ + "/order-1.json"));
}

TEST_F(LayoutTest, SecondLockFromAnotherProcessFailsAtOnce) {
  auto store = Open(dir_);
  auto lock = store->Lock();
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"service.lock"});

  // The exit code tells the outcomes apart: 0 took the lock, 1 was refused with kErrLocked, 10
  // could not open the store, 11 failed for another reason.
  auto second_lock = [this](const std::function<void()>&) {
    auto other = OpenState(dir_);
    if (!other) return 10;
    auto taken = (*other)->Lock();
    if (taken) return 0;
    return taken.error().Is(platform::kErrLocked) ? 1 : 11;
  };
  auto child = ChildProcess::Start(second_lock);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // A failed Wait becomes -1, which matches none of the child's codes.
  EXPECT_EQ(child->Wait().value_or(-1), 1);
  // The same process opening the file again is another owner too.
  EXPECT_TRUE(store->Lock().error().Is(platform::kErrLocked));

  ASSERT_TRUE(lock->Close());
  auto after = ChildProcess::Start(second_lock);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Wait().value_or(-1), 0);
}

// OrganizeState and RestoreFlatState leave a busy installer file behind and carry on, so a wider
// match would hide real failures. The test goes by error identity: a wrapped kErrBusy counts, a
// similar message text does not.
TEST(MigrationFileBusyTest, OnlyTheBusyCondition) {
  EXPECT_TRUE(migrationFileBusy(platform::kErrBusy));
  EXPECT_TRUE(migrationFileBusy(platform::kErrBusy.Wrap("rename agent-update-1.0.0.msi")));
  EXPECT_FALSE(migrationFileBusy(platform::kErrNotExist));
  EXPECT_FALSE(migrationFileBusy(platform::kErrLocked));
  EXPECT_FALSE(migrationFileBusy(base::Error("sharing violation")));
}

}  // namespace
}  // namespace corvane::safeio
