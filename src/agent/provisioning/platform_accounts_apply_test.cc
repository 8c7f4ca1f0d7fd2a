/*
 * Runs whole syncs of the ACME accounts a platform lists and checks what they leave in the
 * configuration, the secret store, the account files, the events and the cache. A test sets up
 * consent and local state, offers a list, calls Sync and compares the outcome with values taken
 * beforehand. Offers replace one another, and the agent, its log and its clock live through the
 * whole test, so later steps and table cases build on earlier ones. The last test registers a
 * synced account with a Pebble server to show that the stored EAB key works.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "acmeengine/account.h"
#include "acmeengine/engine.h"
#include "agent/provisioning/platform_accounts.h"
#include "agent/provisioning/platform_accounts_test_util.h"
#include "config/test_configs.h"
#include "platform/http_client.h"
#include "testing/pebble.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kDirectoryA;
using testing::kDirectoryB;
using testing::kHMAC;
using testing::kOtherHMAC;
using testing::Listed;
using ::testing::Not;
using ::testing::SizeIs;

class PlatformAccountsApplyTest : public testing::PlatformAccountsFixture {
 protected:
  // The content of every secret file, to tell whether a secret was written again.
  std::map<std::string, std::string> SecretContents() {
    std::map<std::string, std::string> out;
    for (const auto& [name, data] : Snapshot()) {
      // Comparing whole maps also catches a secret that was added or removed.
      if (name.starts_with("secret-")) out[name] = data;
    }
    return out;
  }
  // Filters by the event type with its trailing space and keeps the order of the events, so a test
  // can compare the full list.
  std::vector<std::string> AccountEvents() {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      if (e.starts_with("platform-acme-account ")) out.push_back(e);
    }
    return out;
  }
};

// Three rounds on one agent: a new account, the same list again, then the same account with
// another HMAC.
TEST_F(PlatformAccountsApplyTest, WithConsentTheAccountAndItsEABKeyAreApplied) {
  Consent();
  const Listed offered{.id = "org-new", .name = "New", .eab_key_id = "kid-1", .eab_hmac = kHMAC};
  Offer({offered});
  const uint64_t revision = agent_->Config().revision;
  Sync();

  const config::Config after = agent_->Config();
  EXPECT_EQ(after.revision, revision + 1);
  ASSERT_EQ(after.accounts.back().id, "org-new");
  EXPECT_EQ(after.accounts.back().source, "platform");
  EXPECT_EQ(after.accounts.back().eab_key_id, "kid-1");
  EXPECT_THAT(AccountEvents(),
              ElementsAre("platform-acme-account org-new: Platform ACME account org-new (New) "
                          "added"));
  // The key is looked up by a reference derived from the account, so the offered account finds
  // what the sync stored.
  EXPECT_EQ(StoredEAB(offered.Account()), kHMAC);
  // Neither the configuration nor the cache holds the key.
  for (const auto& [name, data] : Snapshot()) {
    // The snapshot includes the secret files, so this also shows that the key is not in them as
    // plain text.
    EXPECT_THAT(data, Not(HasSubstr(kHMAC))) << name;
  }

  // An unchanged list writes nothing: no revision, no event, the secret not written again.
  const auto secrets = SecretContents();
  // Two hours is past the time at which a good reading falls due again, which is 60 to 65 minutes
  // after it.
  clock_.Advance(base::kHour * 2);
  Sync();
  EXPECT_EQ(agent_->Config().revision, revision + 1);
  EXPECT_THAT(AccountEvents(), SizeIs(1));
  EXPECT_EQ(SecretContents(), secrets);

  // A new HMAC for the same key ID is stored although the configuration stays as it is.
  Offer({Listed{.id = "org-new", .name = "New", .eab_key_id = "kid-1", .eab_hmac = kOtherHMAC}});
  // The clock has not moved since the last sync, yet the new HMAC arrives: Sync reads without
  // waiting for next_sync.
  Sync();
  EXPECT_EQ(agent_->Config().revision, revision + 1);
  EXPECT_EQ(StoredEAB(offered.Account()), kOtherHMAC);
}

// The cases share one agent and only add to its state, so the one without consent has to run
// first; after the second, consent would already be given.
TEST_F(PlatformAccountsApplyTest, HeldChangesAreOnlyNoticedOnce) {
  struct Case {
    std::string name;
    bool consent;
    bool locked;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"no consent", false, false,
       "Organization ACME accounts from the platform are not written to the configuration "
       "automatically: the local auto-apply policy for dashboard assignments is off; approving an "
       "assignment adds the account it names"},
      {"consent with the lock on", true, true,
       "Organization ACME account changes from the platform are held: the configuration is "
       "locked"},
  };
  const Listed offered{.id = "org-new", .eab_key_id = "kid-1", .eab_hmac = kHMAC};
  Offer({offered});
  // Taken once, before the loop, so that the second case is also measured against the untouched
  // configuration.
  const config::Config before = agent_->Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.consent) Consent();
    if (c.locked) LockConfiguration();
    // Taken after the consent and the lock are set, so that whatever those write is not blamed on
    // the sync.
    const auto secrets = SecretContents();
    const std::string configuration = Snapshot()["config.json"];
    // The second sync finds the same held change; a single log entry after both shows that the
    // notice is not repeated.
    Sync();
    Sync();
    EXPECT_THAT(log_->With(c.notice), SizeIs(1));
    const config::Config now = agent_->Config();
    EXPECT_EQ(now.revision, before.revision);
    EXPECT_EQ(now.accounts.size(), before.accounts.size());
    EXPECT_THAT(AccountEvents(), IsEmpty());
    // A held account leaves no EAB key behind either, although the offer carries one.
    EXPECT_EQ(StoredEAB(offered.Account()), "");
    EXPECT_EQ(SecretContents(), secrets);
    // Comparing the file's bytes catches a rewrite that leaves the revision as it was.
    EXPECT_EQ(Snapshot()["config.json"], configuration);
  }
}

// The first case's refusing hook stays installed during the second. The second error is still
// about validity, which shows that the merged configuration is checked before it is handed to the
// hook.
TEST_F(PlatformAccountsApplyTest, AFailedApplyRetriesInAMinuteAndForgetsTheDigest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the configuration changed meanwhile",
       [&] {
         // The platformAccounts state is shared with the agent, so tests touch it only with mu
         // held.
         std::lock_guard lock(agent_->mu);
         agent_->platformAccounts.applyConfigLocked = [](config::Config) {
           ipc::Response refused;
           // Code and message are joined with a colon in the logged error: "conflict" and "the
           // revision changed" give "conflict: the revision changed".
           refused.code = "conflict";
           refused.message = "the revision changed";
           return refused;
         };
       },
       "conflict: the revision changed"},
      {"the result would be invalid",
       [&] {
         Configure([](config::Config& c) {
           c.certificates.push_back(config::fixtures::ACMECertificate("app", {"app.example.net"}));
         });
       },
       "the resulting configuration is invalid: no delegation for certificate app"},
  };
  // Without consent the change would be held, and the sync would never get as far as a failing
  // apply.
  Consent();
  Offer({{.id = "org-new"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    {
      cloud::HeartbeatResponse answer;
      // A reported digest is stored with the next reading. Without this signal the digest would be
      // empty anyway, and the check for a forgotten one would prove nothing.
      answer.ACMEAccountsSHA256 = std::string(64, 'e');
      const config::Config config = agent_->Config();
      std::lock_guard lock(agent_->mu);
      platformAccountsSignalLocked(*agent_, config, answer);
    }
    // Read after arrange, which may itself change the configuration.
    const uint64_t revision = agent_->Config().revision;
    const base::Time t = clock_.Now();
    Sync();
    auto warned = log_->With("Organization ACME accounts could not be applied; retrying shortly");
    // The log keeps the entries of earlier cases, so the last one is compared; the assertion keeps
    // back() off an empty list.
    ASSERT_THAT(warned, Not(IsEmpty()));
    EXPECT_EQ(warned.back().attrs["error"], c.error);
    platformAccountsCache cache = Cache();
    EXPECT_EQ(cache.NextSync, t.Add(base::kMinute));
    // A digest kept here would make a list that was never applied look up to date.
    EXPECT_EQ(cache.SHA256, "");
    auto file = agent_->Files->Read(kPlatformAccountsCacheFile, kMaxPlatformAccountsCacheBytes);
    ASSERT_TRUE(file.has_value());
    // An empty digest is left out of the file, not written as an empty string.
    EXPECT_THAT(*file, Not(HasSubstr("sha256")));
    EXPECT_THAT(*file, HasSubstr(R"("next_sync":")" + t.Add(base::kMinute).Format() + R"(")"));
    EXPECT_EQ(agent_->Config().revision, revision);
    EXPECT_THAT(AccountEvents(), IsEmpty());
    // Moves to the exact time of the retry before the next case.
    clock_.Advance(base::kMinute);
  }
}

// One sync handles four kinds of change: a new directory, a new name and email, a new directory
// while a certificate uses the account, and a new EAB key ID.
TEST_F(PlatformAccountsApplyTest, WhatAChangedAccountLeavesBehind) {
  Consent();
  const config::Account dir = Listed{.id = "org-dir", .eab_key_id = "kid-1"}.Account();
  const config::Account named =
      Listed{.id = "org-name", .name = "Old", .eab_key_id = "kid-2"}.Account();
  const config::Account used = Listed{.id = "org-used", .eab_key_id = "kid-3"}.Account();
  const config::Account rekeyed = Listed{.id = "org-kid", .eab_key_id = "kid-4"}.Account();
  Configure([&](config::Config& c) {
    c.accounts.push_back(dir);
    c.accounts.push_back(named);
    c.accounts.push_back(used);
    c.accounts.push_back(rekeyed);
    config::Certificate app = config::fixtures::ACMECertificate("app");
    // This makes org-used an account in use, which is what holds back its move to the other
    // directory.
    app.account_id = "org-used";
    c.certificates.push_back(app);
  });
  // Account keys are referenced by ID and directory, registration files by ID alone. A moved
  // account would therefore find its old registration under the same file name unless the sync
  // removes it.
  for (const config::Account& account : {dir, named, used, rekeyed}) {
    ASSERT_TRUE(agent_->Secrets->Put(acmeengine::accountKeyRef(account.id, account.directory),
                                     base::SecretBuffer(std::string_view("account key"))));
    ASSERT_TRUE(agent_->Files->Write(acmeengine::accountFile(account.id), "{}"));
    ASSERT_TRUE(agent_->Secrets->Put(*config::EABSecretRef(account),
                                     base::SecretBuffer(std::string_view("old-hmac"))));
  }
  Offer(
      {{.id = "org-dir", .directory = kDirectoryB, .eab_key_id = "kid-1", .eab_hmac = kHMAC},
       {.id = "org-name",
        .name = "New",
        .email = "team@example.com",
        .eab_key_id = "kid-2",
        .eab_hmac = kHMAC},
       {.id = "org-used", .directory = kDirectoryB, .eab_key_id = "kid-3", .eab_hmac = kOtherHMAC},
       {.id = "org-kid", .eab_key_id = "kid-5", .eab_hmac = kHMAC}});
  Sync();

  struct Row {
    config::Account previous;
    std::string directory;  // configured after the sync
    bool left_behind;       // the old account key and registration file remain
    std::string eab;        // the EAB key under the previous account's reference
  };
  // The name change keeps the reference, so kHMAC replaces the old key there. The blocked move
  // keeps directory A and "old-hmac". The new key ID keeps the account key and registration but
  // drops the EAB key of kid-4.
  for (const Row& row : std::vector<Row>{{dir, kDirectoryB, false, ""},
                                         {named, kDirectoryA, true, kHMAC},
                                         {used, kDirectoryA, true, "old-hmac"},
                                         {rekeyed, kDirectoryA, true, ""}}) {
    const config::Account& previous = row.previous;
    SCOPED_TRACE(previous.id);
    const config::Config now = agent_->Config();
    auto configured = std::find_if(now.accounts.begin(), now.accounts.end(),
                                   [&](const config::Account& a) { return a.id == previous.id; });
    ASSERT_NE(configured, now.accounts.end());
    EXPECT_EQ(configured->directory, row.directory);
    // Looks under the old directory on purpose: for org-dir the key there must be gone.
    EXPECT_EQ(HasSecret(acmeengine::accountKeyRef(previous.id, previous.directory)),
              row.left_behind);
    EXPECT_EQ(HasFile(acmeengine::accountFile(previous.id)), row.left_behind);
    EXPECT_EQ(StoredEAB(previous), row.eab);
  }
  // The moved and the re-keyed accounts' keys went to their new references.
  config::Account moved = dir;
  // The EAB reference depends on the directory as well as the key ID, so the copy needs the new
  // directory to find the key.
  moved.directory = kDirectoryB;
  EXPECT_EQ(StoredEAB(moved), kHMAC);
  config::Account new_key = rekeyed;
  new_key.eab_key_id = "kid-5";
  EXPECT_EQ(StoredEAB(new_key), kHMAC);
  EXPECT_THAT(
      log_->With("Platform ACME account org-used now uses directory " + std::string(kDirectoryB) +
                 " on the platform, but certificate app still uses " + kDirectoryA +
                 "; the account keeps its directory until no certificate uses it"),
      SizeIs(1));
}

TEST_F(PlatformAccountsApplyTest, PebbleRegistersTheSyncedAccountWithTheStoredEABKey) {
  auto pebble =
      corvane::testing::Pebble::Start({.eab_required = true, .eab_keys = {{"kid-1", kHMAC}}});
  ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
  Consent();
  Offer({{.id = "org-pebble",
          .directory = (*pebble)->DirectoryURL(),
          .eab_key_id = "kid-1",
          .eab_hmac = kHMAC}});
  Sync();
  const config::Config config = agent_->Config();
  const auto synced = std::find_if(config.accounts.begin(), config.accounts.end(),
                                   [](const config::Account& a) { return a.id == "org-pebble"; });
  ASSERT_NE(synced, config.accounts.end());

  // Only the server's own root is accepted; the system's roots are left out.
  auto http =
      platform::NewHttpClient({.extra_roots_pem = (*pebble)->RootPEM(), .only_extra_roots = true});
  ASSERT_TRUE(http.has_value()) << http.error().message();
  // The engine works on the agent's own stores and so sees what the sync wrote. It holds plain
  // pointers to them, so the agent must outlive it.
  acmeengine::Engine engine({.Files = agent_->Files.get(),
                             .Secrets = &*agent_->Secrets,
                             .HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                             .Version = kVersion});
  // The lock is passed to account, so it has to be taken first and kept until the call returns.
  auto held = engine.Lock();
  auto client = engine.account(held, base::Context::Background(), *synced);
  ASSERT_TRUE(client.has_value()) << client.error().message() << "\n" << (*pebble)->Log();
  auto registration =
      agent_->Files->Read(acmeengine::accountFile("org-pebble"), acmeengine::kMaxAccountBytes);
  // pebble refuses every registration without a valid binding, so a registration means the
  // stored key was used.
  EXPECT_TRUE(registration.has_value());
}

}  // namespace
}  // namespace corvane::agent
