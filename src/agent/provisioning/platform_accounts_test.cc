/*
 * Checks the parts a sync is built from: merging a listed set of accounts into a configuration,
 * reading the list into a cache, and deciding when to read again. The merge is tested as a plain
 * function with a table; the other tests run an agent against a fake platform whose answers they
 * choose. A reading goes from that answer into agent_->platformAccounts.cache and its file, and
 * the cache counts only while it is bound to the current platform and owner. Its status and
 * next_sync then steer heartbeat signals, due syncs and the status block. That state is guarded by
 * agent_->mu, which tests take before touching it.
 */
#include "agent/provisioning/platform_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/core/agent_test_access.h"
#include "agent/provisioning/platform_accounts_test_util.h"
#include "base/json/bind.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kDirectoryA;
using testing::kDirectoryB;
using testing::Listed;
using ::testing::SizeIs;

// Builds the account through Listed, as a reading would, so its source is "platform".
config::Account Platform(std::string id, std::string directory = kDirectoryA,
                         std::string name = "") {
  return Listed{.id = std::move(id), .name = std::move(name), .directory = std::move(directory)}
      .Account();
}
// Differs from a platform account only in the empty source, which is how the merge tells the two
// apart when the IDs are equal.
config::Account Local(std::string id, std::string directory = kDirectoryA) {
  config::Account account = Platform(std::move(id), std::move(directory));
  account.source.clear();
  return account;
}
// Makes a certificate that counts as a user of the account. A disabled one counts too, as the
// first merge case shows.
config::Certificate UserOf(std::string id, std::string account, bool enabled = true) {
  config::Certificate certificate = config::fixtures::ACMECertificate(std::move(id));
  certificate.account_id = std::move(account);
  certificate.enabled = enabled;
  return certificate;
}

// Each case merges a listed set into a valid configuration and compares both results: the accounts
// and the changes reported for them.
TEST(MergePlatformAccountsTest, Cases) {
  struct Case {
    std::string name;
    std::vector<config::Account> configured;
    std::vector<config::Certificate> certificates;
    // What the platform lists now; an empty list means that it has removed its accounts.
    std::vector<config::Account> listed;
    std::vector<std::string> accounts;  // "id@directory" after the merge, after le-prod
    std::vector<std::string> changes;   // "kind: message"
  };
  // Strings, so that the table can join them to literals with +.
  const std::string a = kDirectoryA;
  const std::string b = kDirectoryB;
  // Use decides the outcome: org-a configured at a and listed at b stays at a with
  // "directory-kept" while certificate app names it, and moves to b with "updated" when no
  // certificate does. Messages add the name in brackets unless it is empty or equals the ID.
  const std::vector<Case> cases = {
      {"removed on the platform but used by a disabled certificate: kept",
       {Platform("org-a")},
       {UserOf("old", "org-a", false)},
       {},
       {"org-a@" + a},
       {"kept: Platform ACME account org-a was removed on the platform but is still used by "
        "certificate old; it is kept until no certificate uses it"}},
      {"removed on the platform and unused: removed",
       {Platform("org-a")},
       {},
       {},
       {},
       {"removed: Platform ACME account org-a removed"}},
      {"a private CA certificate naming the account is no user",
       {Platform("org-a")},
       {[] {
         // The certificate names org-a but is issued by a private CA, so it must not keep the
         // account alive.
         config::Certificate c = config::fixtures::PrivateCACertificate();
         c.account_id = "org-a";
         return c;
       }()},
       {},
       {},
       {"removed: Platform ACME account org-a removed"}},
      {"a new directory while in use keeps the old one",
       {Platform("org-a")},
       {UserOf("app", "org-a")},
       {Platform("org-a", b)},
       {"org-a@" + a},
       {"directory-kept: Platform ACME account org-a now uses directory " + b +
        " on the platform, but certificate app still uses " + a +
        "; the account keeps its directory until no certificate uses it"}},
      {"a new directory without a user is taken",
       {Platform("org-a")},
       {},
       {Platform("org-a", b)},
       {"org-a@" + b},
       {"updated: Platform ACME account org-a updated"}},
      {"a new name is an update labelled with it",
       {Platform("org-a", a, "Old")},
       {UserOf("app", "org-a")},
       {Platform("org-a", a, "Team A")},
       {"org-a@" + a},
       {"updated: Platform ACME account org-a (Team A) updated"}},
      {"an unchanged account gives no change",
       {Platform("org-a")},
       {UserOf("app", "org-a")},
       {Platform("org-a")},
       {"org-a@" + a},
       {}},
      {"a local account of the same id wins",
       {Local("org-a")},
       {},
       {Platform("org-a", b)},
       {"org-a@" + a},
       {"collision: The platform lists ACME account org-a, but a local account has the same ID; "
        "the local account is kept"}},
      {"new accounts are appended in listed order, a name equal to the id is no label",
       {},
       {},
       {Platform("org-b", a, "org-b"), Platform("org-a", b, "Team A")},
       {"org-b@" + a, "org-a@" + b},
       {"added: Platform ACME account org-b added",
        "added: Platform ACME account org-a (Team A) added"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so accounts and certificates do not pile up.
    config::Config config = config::fixtures::ValidConfig();
    for (const config::Account& account : c.configured) config.accounts.push_back(account);
    for (const config::Certificate& cert : c.certificates) config.certificates.push_back(cert);
    // The merge takes just the configuration and the list, so these cases need no agent or
    // platform.
    auto [accounts, changes] = mergePlatformAccounts(config, c.listed);
    std::vector<std::string> got_accounts;
    for (const config::Account& account : accounts) {
      // le-prod comes with the valid configuration; it is left out here and checked on its own
      // below.
      if (account.id != "le-prod") got_accounts.push_back(account.id + "@" + account.directory);
    }
    // The merge must leave the existing local account in front; platform accounts follow it.
    EXPECT_EQ(accounts.front().id, "le-prod");
    EXPECT_THAT(got_accounts, ElementsAreArray(c.accounts));
    std::vector<std::string> got_changes;
    for (const platformAccountChange& change : changes) {
      got_changes.push_back(change.Kind + ": " + change.message());
    }
    // Compares order and length as well, so an extra or missing change fails the case.
    EXPECT_THAT(got_changes, ElementsAreArray(c.changes));
  }
}

class PlatformAccountsTest : public testing::PlatformAccountsFixture {};

// Follows one good reading through to the cache, the log and the file.
TEST_F(PlatformAccountsTest, AReadingIsCachedBoundWithTheReportedDigest) {
  Offer({{.id = "org-a", .name = "Team A"}, {.id = "org-b", .directory = kDirectoryB}});
  const std::string digest(64, 'a');
  {
    cloud::HeartbeatResponse answer;
    // The digest is taken over from the heartbeat as it is, not computed from the list: these 64
    // letters end up in the cache unchanged.
    answer.ACMEAccountsSHA256 = digest;
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    platformAccountsSignalLocked(*agent_, config, answer);
  }
  // The clock stands still during the reading, so checked_at can be compared exactly.
  const base::Time t = clock_.Now();
  auto listed = Fetch();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_THAT(*listed, SizeIs(2));

  platformAccountsCache cache = Cache();
  EXPECT_EQ(cache.Status, "available");
  EXPECT_EQ(cache.APIBase, platform_.Origin());
  EXPECT_EQ(cache.SHA256, digest);
  EXPECT_EQ(cache.CheckedAt, t);
  EXPECT_EQ(cache.Attempts, 0);
  // The next reading is due within a range, not at a fixed time: for a reading at 12:00 it is
  // 13:00 or later, but before 13:05.
  EXPECT_GE(cache.NextSync, t.Add(base::kHour));
  EXPECT_LT(cache.NextSync, t.Add(base::kHour + base::kMinute * 5));
  ASSERT_THAT(cache.Accounts, SizeIs(2));
  // The cached accounts keep the order of the offer.
  EXPECT_EQ(cache.Accounts[0].name, "Team A");
  EXPECT_EQ(cache.Accounts[1].source, "platform");
  auto logged = log_->With("Organization ACME accounts are available from the platform");
  ASSERT_THAT(logged, SizeIs(1));

  // Saved in the documented key order; the HMAC never reaches the file.
  auto file = agent_->Files->Read(kPlatformAccountsCacheFile, kMaxPlatformAccountsCacheBytes);
  ASSERT_TRUE(file.has_value());
  // The fragment ends where the owner's value begins, so the owner itself is not compared.
  EXPECT_THAT(*file, HasSubstr(R"({"api_base":")" + platform_.Origin() + R"(","owner":")"));
  EXPECT_THAT(*file,
              HasSubstr(R"("status":"available","sha256":")" + digest + R"(","checked_at":")"));

  // A second identical reading logs nothing more.
  ASSERT_TRUE(Fetch().has_value());
  EXPECT_THAT(log_->With("Organization ACME accounts are available from the platform"), SizeIs(1));
  std::lock_guard lock(agent_->mu);
  // With mu held the configuration is read through configLocked. A good reading is a settled
  // state, not a transient one.
  EXPECT_FALSE(platformAccountsTransientLocked(*agent_, agent_->configLocked()));
}

// Covers readings that give no list. HTTP 428 means waiting, 403 and 404 mean the list is not
// offered, and other failures count as errors. An error keeps a bound "available" cache as it is,
// while 428 keeps its accounts under the status "pending".
TEST_F(PlatformAccountsTest, ReadingOutcomes) {
  struct Case {
    std::string name;
    corvane::testing::FakeAnswer answer;
    std::string prior;  // "" none, else the status of a bound cache holding one account
    // Gives the cache another owner, so its accounts must not be kept for this one.
    bool unbound_prior = false;
    std::string status;
    size_t accounts;
    // Failed readings in a row. Answers 428, 403 and 404 do not count as failures and leave it at
    // 0.
    int64_t attempts;
    // True while waiting or after an error, false once the platform has said that it does not
    // offer the list.
    bool transient;
    // Equal bounds demand an exact time. Errors are retried after five minutes to an hour, but a
    // Retry-After of 7200 seconds lies beyond that, so both bounds are then two hours.
    base::Duration earliest, latest;  // next_sync - now
    // Left empty where the text is not checked.
    std::string detail;
  };
  const base::Duration m5 = base::kMinute * 5;
  const base::Duration m15 = base::kMinute * 15;
  const base::Duration h1 = base::kHour;
  // clang-format off
  const std::vector<Case> cases = {
      {"428 without a cache: pending", {.status = 428}, "", false, "pending", 0, 0, true, m15, m15,
       "Waiting for administrator approval in the Corvane dashboard (Corvane HTTP 428)"},
      {"428 on a bound cache keeps its accounts", {.status = 428}, "available", false, "pending",
       1, 0, true, m15, m15, ""},
      {"428 on an unbound cache empties it", {.status = 428}, "available", true, "pending",
       0, 0, true, m15, m15, ""},
      {"403: unsupported", {.status = 403}, "available", false, "unsupported",
       0, 0, false, h1, h1 + m5, ""},
      {"404: unsupported", {.status = 404}, "", false, "unsupported", 0, 0, false, h1, h1 + m5, ""},
      {"500 on a bound available cache keeps it, transient", {.status = 500}, "available", false,
       "available", 1, 1, true, m5, h1,
       "the organization ACME account list could not be read: Corvane HTTP 500"},
      {"500 without a cache: error", {.status = 500}, "", false, "error", 0, 1, true, m5, h1, ""},
      {"a bad answer on a bound error cache stays an error", {.body = "{"}, "error", false,
       "error", 0, 2, true, m5, h1, ""},
      {"a later Retry-After wins", {.status = 503, .retry_after = "7200"}, "available", false,
       "available", 1, 1, true, h1 * 2, h1 * 2, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since the agent is shared.
    if (c.prior.empty()) {
      std::lock_guard lock(agent_->mu);
      agent_->platformAccounts.cache = {};
    } else {
      // A cache in error has no accounts to fall back on; the other prior states hold one.
      Bind(c.prior, c.prior == "error" ? std::vector<config::Account>{}
                                       : std::vector<config::Account>{Platform("org-a")});
      std::lock_guard lock(agent_->mu);
      // Starting from 1, the failed reading must give 2, which shows that the count goes on from
      // the cached value.
      if (c.prior == "error") agent_->platformAccounts.cache.Attempts = 1;
      if (c.unbound_prior) agent_->platformAccounts.cache.Owner = "another owner";
    }
    platform_.Answer("GET", std::string(testing::kAccountsPath), c.answer);
    const base::Time t = clock_.Now();
    // The caller gets an error in each of these cases, even where the cache keeps its accounts.
    EXPECT_FALSE(Fetch().has_value());
    platformAccountsCache cache = Cache();
    EXPECT_EQ(cache.Status, c.status);
    EXPECT_THAT(cache.Accounts, SizeIs(c.accounts));
    EXPECT_EQ(cache.Attempts, c.attempts);
    EXPECT_EQ(cache.CheckedAt, t);
    EXPECT_GE(cache.NextSync, t.Add(c.earliest));
    EXPECT_LE(cache.NextSync, t.Add(c.latest));
    if (!c.detail.empty()) {
      EXPECT_EQ(cache.Detail, c.detail);
    }
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(platformAccountsTransientLocked(*agent_, config), c.transient);
    // The view shows the cached accounts of a bound "available" cache only.
    const config::Config view = platformAccountsViewLocked(*agent_, config);
    // A failed reading of an available cache still adds its one account to the view; the pending
    // cache that also holds one adds none.
    EXPECT_EQ(view.accounts.size(),
              config.accounts.size() + (c.status == "available" ? c.accounts : 0));
    // Three hours is more than the longest wait in the table, so each case starts at a later time
    // with earlier waits over.
    clock_.Advance(base::kHour * 3);
  }
}

// An empty API base means no connection: the reading fails before a request is made, and the cache
// stays empty.
TEST_F(PlatformAccountsTest, WithoutAConnectionNothingIsReadOrCached) {
  Configure([](config::Config& c) { c.api_base.clear(); });
  auto listed = Fetch();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "the agent is not connected to a Corvane platform");
  EXPECT_EQ(Readings(), 0u);
  EXPECT_EQ(Cache().Status, "");
}

// Checks the two effects of a heartbeat digest separately: whether it gives a reason to sync, and
// whether it is remembered for the next reading.
TEST_F(PlatformAccountsTest, HeartbeatDigestSignal) {
  struct Case {
    std::string name;
    std::string digest;
    std::string cache;  // status of a bound cache; "" unbound
    std::string cached_digest;
    bool error_pending = false;  // an "error" cache before its next_sync
    bool signals;
    // A well-formed digest is remembered even when it signals nothing; a malformed one is dropped.
    bool remembered;
  };
  // The same digest in both cases of letter. It is remembered in lower case, so the two spellings
  // compare as equal.
  const std::string lower(64, 'c');
  const std::string upper(64, 'C');
  const std::vector<Case> cases = {
      {"upper case is accepted and matches", upper, "available", lower, false, false, true},
      {"another digest of an available cache", lower, "available", std::string(64, 'd'), false,
       true, true},
      {"63 digits are ignored", std::string(63, 'c'), "available", "", false, false, false},
      {"a non-hex digit is ignored", std::string(63, 'c') + "g", "available", "", false, false,
       false},
      {"an unbound cache", lower, "", "", false, false, true},
      {"an error cache waiting for its retry", lower, "error", "", true, false, true},
      {"an error cache whose retry came", lower, "error", "", false, true, true},
      {"a pending cache", lower, "pending", "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent_->mu);
      // Resets the whole state, not just the cache; otherwise a digest remembered by an earlier
      // case would still be there.
      agent_->platformAccounts = {};
    }
    if (!c.cache.empty()) {
      Bind(c.cache, {});
      std::lock_guard lock(agent_->mu);
      agent_->platformAccounts.cache.SHA256 = c.cached_digest;
      // A next_sync equal to now already counts as reached, so an error cache signals at that
      // moment but not while it is a minute ahead.
      agent_->platformAccounts.cache.NextSync =
          c.error_pending ? clock_.Now().Add(base::kMinute) : clock_.Now();
    }
    cloud::HeartbeatResponse answer;
    answer.ACMEAccountsSHA256 = c.digest;
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    const std::string reason = platformAccountsSignalLocked(*agent_, config, answer);
    EXPECT_EQ(reason,
              c.signals ? "the platform reports a changed organization ACME account list" : "");
    // Compared with the lower-case form even where the heartbeat sent upper case.
    EXPECT_EQ(agent_->platformAccounts.reported, c.remembered ? lower : "");
  }
}

// A positive answer records its own time, so the calls depend on one another and on their order.
TEST_F(PlatformAccountsTest, OnDemandReadingsAtMostEverySixtySeconds) {
  assignments::Assignment needs;
  // The valid configuration has le-prod but not org-new, so only this assignment calls for a
  // reading.
  needs.issuer = {.kind = "acme", .account_id = "org-new"};
  assignments::Assignment configured;
  configured.issuer = {.kind = "acme", .account_id = "le-prod"};
  const config::Config config = agent_->Config();
  const base::Time t = clock_.Now();
  // An answer of no does not use up the interval: the next call at the same time still says yes.
  EXPECT_FALSE(assignmentsNeedPlatformAccounts(*agent_, t, config, {configured}));
  EXPECT_TRUE(assignmentsNeedPlatformAccounts(*agent_, t, config, {configured, needs}));
  // The last yes was at t, so 59 seconds later is too early. This refusal leaves the recorded time
  // at t, which is why 60 seconds is enough for the next call.
  EXPECT_FALSE(
      assignmentsNeedPlatformAccounts(*agent_, t.Add(base::kSecond * 59), config, {needs}));
  EXPECT_TRUE(assignmentsNeedPlatformAccounts(*agent_, t.Add(base::kSecond * 60), config, {needs}));
  // A recorded time later than now counts as none.
  EXPECT_TRUE(assignmentsNeedPlatformAccounts(*agent_, t, config, {needs}));

  // An account the cached view already offers needs no reading.
  Bind("available", {Platform("org-new")});
  // The interval is long over, so the refusal can come only from the cached account.
  EXPECT_FALSE(assignmentsNeedPlatformAccounts(*agent_, t.Add(base::kHour), config, {needs}));
}

// Covers the size limit when saving and the size and content checks when loading.
TEST_F(PlatformAccountsTest, CacheFileLimitsBothWays) {
  // Written: a cache whose encoding passes 256 KiB is refused and the file keeps what it had.
  Offer({{.id = "org-a"}});
  ASSERT_TRUE(Fetch().has_value());
  // Reads with a limit of 1 MiB, above the cache's own, so that an oversized file would be seen if
  // one had been written.
  const auto before = agent_->Files->Read(kPlatformAccountsCacheFile, int64_t{1} << 20);
  ASSERT_TRUE(before.has_value());
  {
    std::lock_guard lock(agent_->mu);
    // The detail alone is as long as the limit; the JSON around it takes the encoding over.
    agent_->platformAccounts.cache.Detail = std::string(kMaxPlatformAccountsCacheBytes, 'x');
    base::Status saved = savePlatformAccountsCacheLocked(*agent_);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "organization ACME account cache size limit");
  }
  const auto after = agent_->Files->Read(kPlatformAccountsCacheFile, int64_t{1} << 20);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before);

  // Read: a file over the limit, an invalid account and a bad document are each dropped.
  const std::string valid = *before;
  // The first file is a valid document padded with 262144 spaces, which is 256 KiB, so its size is
  // the only reason to refuse it. The others are small and well-formed JSON but break a rule on
  // content.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"over the limit", valid.substr(0, valid.size() - 1) + std::string(262144, ' ') + "}"},
      {"unknown member", R"({"api_base":"x","owner":"y","status":"available","extra":1})"},
      {"account not of the platform",
       R"({"api_base":"x","owner":"y","status":"available","accounts":[{"id":"org-a",)"
       R"("directory":"https://ca.example.com/d","email":"a@example.com","terms_agreed":true}]})"},
      {"account id without org-",
       R"({"api_base":"x","owner":"y","status":"available","accounts":[{"id":"team-a",)"
       R"("directory":"https://ca.example.com/d","email":"a@example.com","terms_agreed":true,)"
       R"("source":"platform"}]})"},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    // Writes the file directly, past the size check that saving makes.
    ASSERT_TRUE(agent_->Files->Write(kPlatformAccountsCacheFile, content));
    {
      std::lock_guard lock(agent_->mu);
      // Emptied first, so that an empty status after loading means the file was dropped and not
      // that the earlier reading was cleared.
      agent_->platformAccounts.cache = {};
    }
    loadPlatformAccountsCache(*agent_);
    EXPECT_EQ(Cache().Status, "");
  }
  // The four files split into two log lines: the oversized one is unreadable, the other three are
  // invalid.
  EXPECT_THAT(log_->With("Organization ACME account cache is unreadable; it will be read again "
                         "from the platform"),
              SizeIs(1));
  EXPECT_THAT(log_->With("Organization ACME account cache is invalid; it will be read again from "
                         "the platform"),
              SizeIs(3));
}

// MaybeSync reads only when a sync is due, so the number of readings shows what the agent decided.
TEST_F(PlatformAccountsTest, ARestartLoadsTheCacheAndSyncsAtOnce) {
  Offer({{.id = "org-a"}});
  MaybeSync();
  EXPECT_EQ(Readings(), 1u);
  // Not due again before next_sync.
  MaybeSync();
  EXPECT_EQ(Readings(), 1u);

  Reopen();
  // A fatal failure inside a helper does not end the calling test, so it is checked for here.
  ASSERT_FALSE(HasFatalFailure());

  platformAccountsCache cache = Cache();
  EXPECT_EQ(cache.Status, "available");
  EXPECT_THAT(cache.Accounts, SizeIs(1));
  // The saved next_sync is not taken over on loading. A zero time counts as due, so a restarted
  // agent reads at once but has its cached accounts meanwhile.
  EXPECT_TRUE(cache.NextSync.IsZero());
  // No time has passed since the first reading, so only the restart can make this one due.
  MaybeSync();
  EXPECT_EQ(Readings(), 2u);
}

TEST_F(PlatformAccountsTest, TheResetForgetsCacheFileAndCapabilities) {
  Offer({{.id = "org-a"}});
  ASSERT_TRUE(Fetch().has_value());
  ASSERT_TRUE(HasFile(kPlatformAccountsCacheFile));
  {
    std::lock_guard lock(agent_->mu);
    // Each field gets a value first, so that clearing it can be observed.
    agent_->platformAccounts.reported = std::string(64, 'a');
    agent_->platformAccounts.onDemandAt = clock_.Now();
    agent_->platformAccounts.lastNotice = "kept";
    agent_->resetPlatformAccountsLocked();
    EXPECT_EQ(agent_->platformAccounts.cache.Status, "");
    EXPECT_EQ(agent_->platformAccounts.reported, "");
    EXPECT_TRUE(agent_->platformAccounts.onDemandAt.IsZero());
    // The last notice outlives the reset.
    EXPECT_EQ(agent_->platformAccounts.lastNotice, "kept");
  }
  EXPECT_FALSE(HasFile(kPlatformAccountsCacheFile));
  // The reset also tells the assignments side, exactly once, to forget what it knew.
  EXPECT_EQ(assignments_->Forgotten(), 1);
}

// Listed counts the accounts in the cache and synced the platform accounts in the configuration,
// so the two can differ.
TEST_F(PlatformAccountsTest, StatusBlock) {
  Configure([](config::Config& c) { c.accounts.push_back(Platform("org-z")); });
  {
    std::lock_guard lock(agent_->mu);
    base::json::Value block =
        agent_->neighbours.provisioning->platformAccountsStatusLocked(*agent_);
    // Before the first reading the status is "unknown", and the times are left out. Only org-z
    // counts as synced, because le-prod is local.
    EXPECT_EQ(base::json::Marshal(block),
              R"({"status":"unknown","auto_sync":false,"listed":0,"synced":1})");
  }
  Offer({{.id = "org-a"}, {.id = "org-b"}});
  // Fetch fills the cache without applying it, so two accounts are listed while synced stays at 1.
  ASSERT_TRUE(Fetch().has_value());
  Consent();
  std::lock_guard lock(agent_->mu);
  PlatformAccountsStatus status = platformAccountsStatusLocked(*agent_, agent_->configLocked());
  EXPECT_EQ(status.Status, "available");
  // Follows from the consent given above; the block before it showed false.
  EXPECT_TRUE(status.AutoSync);
  EXPECT_EQ(status.Listed, 2);
  EXPECT_EQ(status.Synced, 1);
  EXPECT_EQ(status.CheckedAt, clock_.Now());
  EXPECT_FALSE(status.NextSync.IsZero());
}

// An approval that names an unconfigured account looks it up on the platform. The unavailable flag
// separates a reading that failed from a definite answer that the account is not offered.
TEST_F(PlatformAccountsTest, ApprovalLookUps) {
  struct Case {
    std::string name;
    corvane::testing::FakeAnswer answer;
    std::string error;
    bool unavailable;
  };
  const std::vector<Case> cases = {
      {"not offered",
       {.status = 404},
       R"(ACME account "org-x" is not configured and the platform does not offer organization )"
       "ACME accounts to this agent",
       false},
      {"not listed",
       {.body = "[" + Listed{.id = "org-a"}.JSON() + "]"},
       R"(ACME account "org-x" is not configured and the platform no longer offers it)",
       false},
      {"a read error",
       {.status = 500},
       "the organization ACME account org-x could not be read from the platform: Corvane HTTP 500",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock never moves in this test, so each new answer is seen only because the look-up
    // reads without waiting for next_sync.
    platform_.Answer("GET", std::string(testing::kAccountsPath), c.answer);
    auto found =
        platformAccountForApproval(*agent_, base::Context::Background(), agent_->Config(), "org-x");
    // The error is read next, which needs a failed status.
    ASSERT_FALSE(found.status.has_value());
    EXPECT_EQ(found.status.error().message(), c.error);
    EXPECT_EQ(found.unavailable, c.unavailable);
  }

  // Listed: the account comes back with its EAB key stored.
  const Listed offered{.id = "org-x", .eab_key_id = "kid-1", .eab_hmac = testing::kHMAC};
  Offer({offered});
  auto found =
      platformAccountForApproval(*agent_, base::Context::Background(), agent_->Config(), "org-x");
  ASSERT_TRUE(found.status.has_value()) << found.status.error().message();
  EXPECT_FALSE(found.unavailable);
  EXPECT_EQ(found.account.id, "org-x");
  EXPECT_EQ(found.account.source, "platform");
  // No consent is given in this test: storing the key for an approval does not depend on the
  // policy for automatic applying.
  EXPECT_EQ(StoredEAB(offered.Account()), testing::kHMAC);
}

// Each blocking condition is tried on its own and undone after its case.
TEST_F(PlatformAccountsTest, ASyncIsDueOnlyWhenTheConnectionAllowsIt) {
  Offer({{.id = "org-a"}});
  struct Case {
    std::string name;
    std::function<void(Agent&)> change;
    bool reads;
  };
  // The order matters. The blocking cases run while the cache is still unbound and a sync would
  // otherwise be due, so no reading means that the condition held it back. The unbound case then
  // makes the first reading, which binds the cache for the last case.
  const std::vector<Case> cases = {
      {"no API base", [](Agent& a) { AgentTestAccess::config(a).api_base.clear(); }, false},
      {"persistence uncertain", [](Agent& a) { a.persistence.stateUncertain = true; }, false},
      {"enrollment pending",
       [](Agent& a) { AgentTestAccess::state(a).pending_enrollment = EnrollmentIntent{}; }, false},
      {"credential removal pending",
       [](Agent& a) {
         AgentTestAccess::state(a).pending_credential_removal = CredentialRemovalIntent{};
       },
       false},
      {"key rejected",
       [](Agent& a) { AgentTestAccess::state(a).credential_rejected = CredentialRejection{}; },
       false},
      {"an unbound cache", [](Agent&) {}, true},
      {"a bound cache whose next_sync came",
       [](Agent& a) { a.platformAccounts.cache.NextSync = {}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept because the first case clears the API base; restoring it reconnects the agent for the
    // cases that follow.
    const config::Config saved = agent_->Config();
    {
      std::lock_guard lock(agent_->mu);
      // The changes reach into the agent's state directly, so they run with mu held, and MaybeSync
      // is called after it is released.
      c.change(*agent_);
    }
    const size_t before = Readings();
    MaybeSync();
    EXPECT_EQ(Readings() - before, c.reads ? 1u : 0u);
    std::lock_guard lock(agent_->mu);
    // Undoes all the possible changes whichever case ran. The cache is left alone, since the last
    // case relies on it.
    AgentTestAccess::config(*agent_) = saved;
    agent_->persistence.stateUncertain = false;
    State& state = AgentTestAccess::state(*agent_);
    state.pending_enrollment.reset();
    state.pending_credential_removal.reset();
    state.credential_rejected.reset();
  }
  // After the readings above the cache is bound and not due before its next_sync.
  const size_t before = Readings();
  MaybeSync();
  EXPECT_EQ(Readings(), before);
}

// The start and the end of a wait are each recorded once, however often the platform repeats its
// answer.
TEST_F(PlatformAccountsTest, AnApprovalWaitIsNotedAndItsEndToo) {
  platform_.Answer("GET", std::string(testing::kAccountsPath), {.status = 428});
  EXPECT_FALSE(Fetch().has_value());
  EXPECT_THAT(log_->With("Organization ACME accounts are read once an administrator approves "
                         "this agent"),
              SizeIs(1));
  auto count = [&](std::string_view type) {
    size_t n = 0;
    // The comparison adds 1 for an event whose text begins with the type and 0 for the others.
    for (const std::string& e : Events()) n += e.starts_with(type);
    return n;
  };
  EXPECT_EQ(count("approval-pending"), 1u);
  // Waiting again: no second wait, no second log line.
  EXPECT_FALSE(Fetch().has_value());
  EXPECT_EQ(count("approval-pending"), 1u);
  EXPECT_THAT(log_->With("Organization ACME accounts are read once an administrator approves "
                         "this agent"),
              SizeIs(1));
  // A good answer ends the wait: it is recorded as granted and the cache becomes available.
  Offer({{.id = "org-a"}});
  ASSERT_TRUE(Fetch().has_value());
  EXPECT_EQ(count("approval-granted"), 1u);
  EXPECT_EQ(Cache().Status, "available");
}

// A cancelled reading says nothing about the platform, so it must not be recorded as a failed one.
TEST_F(PlatformAccountsTest, AnEndedContextLeavesTheCacheAlone) {
  Offer({{.id = "org-a"}});
  ASSERT_TRUE(Fetch().has_value());
  const platformAccountsCache before = Cache();
  // Moves the clock so that a write to the cache would show as a different checked_at.
  clock_.Advance(base::kHour * 2);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the reading starts with a context that has already ended.
  cancel();
  auto listed = fetchPlatformAccounts(*agent_, ended, agent_->Config());
  ASSERT_FALSE(listed.has_value());
  // The error must still be recognisable as a cancellation, so that a caller can tell it from a
  // failed reading.
  EXPECT_TRUE(listed.error().Is(base::kErrCanceled)) << listed.error().message();
  EXPECT_EQ(Cache().CheckedAt, before.CheckedAt);
  EXPECT_EQ(Cache().NextSync, before.NextSync);
}

}  // namespace
}  // namespace corvane::agent
