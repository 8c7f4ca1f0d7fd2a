// Tests of the status document: its keys, the credential and latch facts, certificate rows, the
// cleaned state copy with deferred installations, renewal windows, the configuration lock and
// its cache, and that it answers while a work pass runs.
#include "agent/commands/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/branding.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/state_test_util.h"
#include "agent/renewal/renewal_test_util.h"
#include "base/json/json.h"
#include "config/test_configs.h"
#include "configlock/writer.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Fixture with two configured certificates, an API base and revision 7, but no stored credential
// and no issuance state of its own. Tests change the agent through SetConfig, StoreCredential,
// issuance_ or the state under mu, then read the document with Doc(). Since Status() parses the
// text StatusText wrote, these tests cover the written answer and its key order, not a separately
// built value.
class StatusTest : public testing::RenewalFixture {
 protected:
  void SetUp() override {
    RenewalFixture::SetUp();
    config::Config c = testing::ConfigWith({testing::Cert("web"), testing::Cert("api")});
    c.api_base = config::fixtures::kPlatformAPI;
    c.revision = 7;
    SetConfig(c);
  }
  // Replaces the whole configuration under mu. Tests that change one setting therefore start from
  // a copy of agent_->Config(), which keeps the certificates and the API base from SetUp. The lock
  // is released on return, so Doc() may follow directly.
  void SetConfig(const config::Config& c) {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = c;
  }
  // The secret's name contains the API base, so the credential counts only while the configuration
  // names that same base. ASSERT_TRUE in a helper returns from the helper alone; the calling test
  // carries on after recording the failure.
  void StoreCredential() {
    ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + config::fixtures::kPlatformAPI,
                                     base::SecretBuffer(std::string_view("crv_key"))));
  }
  // Returns a value of its own on each call. A pointer from Find on the unnamed result dies at the
  // end of the full expression, so tests either keep the document in a variable or copy the part
  // they need. Text that does not parse arrives here as null.
  json::Value Doc() { return agent_->Status(); }
  // A missing or non-boolean key records a failure as well as returning false.
  // EXPECT_FALSE(Flag(...)) thus cannot pass just because the key is absent.
  static bool Flag(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.Find(key);
    EXPECT_TRUE(v != nullptr && v->is_bool()) << key;
    return v != nullptr && v->bool_value();
  }
};

// Compares the complete list, so an added, dropped or moved key fails here. A new key in
// StatusText needs its place in this list and in the expected bytes of status_answer_test.cc.
TEST_F(StatusTest, TwentyNineKeysInTheirOrder) {
  const json::Value doc = Doc();
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (const auto& member : doc.object().members()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schedule",
                                            "crl_monitors",
                                            "branding",
                                            "private_ca",
                                            "platform_acme_accounts",
                                            "dashboard_assignments",
                                            "version",
                                            "os",
                                            "architecture",
                                            "registration_mode",
                                            "api_configured",
                                            "credential_present",
                                            "credential_unreadable",
                                            "credential_rejected",
                                            "approval_pending",
                                            "enrollment_required",
                                            "enrollment_pending",
                                            "unregister_pending",
                                            "api_base",
                                            "revision",
                                            "certificates",
                                            "state",
                                            "update",
                                            "renewal_window",
                                            "pending_reports",
                                            "restart_required",
                                            "config_lock",
                                            "update_auto_install",
                                            "remote_credentials"}));
  EXPECT_EQ(doc.Find("version")->text(), "1.4.0");
  EXPECT_EQ(doc.Find("os")->text(), "windows");
  EXPECT_EQ(doc.Find("architecture")->text(), "amd64");
  EXPECT_EQ(doc.Find("registration_mode")->text(), "api-key-compatibility");
  EXPECT_EQ(doc.Find("revision")->text(), "7");
  ASSERT_TRUE(doc.Find("schedule")->is_object());
  {
    // scheduleStatusLocked expects mu to be held. It is taken only after Doc() has returned, and
    // the unmoved clock lets the second computation give the same times as the document.
    const std::lock_guard lock(agent_->mu);
    EXPECT_EQ(json::Write(*doc.Find("schedule")),
              json::Write(agent_->scheduleStatusLocked(AgentTestAccess::config(*agent_))));
    EXPECT_NE(doc.Find("schedule")->Find("renewal_checks"), nullptr);
  }
  ASSERT_TRUE(doc.Find("crl_monitors")->is_array());
  // An agent without monitors still answers with a list, so callers can iterate without a null
  // check.
  EXPECT_TRUE(doc.Find("crl_monitors")->items().empty());
  EXPECT_EQ(json::Write(*doc.Find("update_auto_install")), R"({"available":true,"detail":""})");
}

TEST_F(StatusTest, CrlMonitorRowsOfTheConfiguration) {
  config::Config c = agent_->Config();
  c.crl_monitors = {{.id = "crl-1", .source = "/srv/ca.crl", .notes = "", .enabled = true}};
  SetConfig(c);
  const json::Value doc = Doc();
  // The reference points into doc, which is why the document is held in a named variable here.
  const auto& rows = doc.Find("crl_monitors")->items();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Find("id")->text(), "crl-1");
}

// Follows the credential flags through three situations: stored and readable, hidden by
// stateUncertain, and without an API base. enrollment_required is true exactly when the credential
// is neither present nor unreadable, so it flips together with credential_present here.
TEST_F(StatusTest, CredentialFactsWithoutBaseAndUnderTheLatch) {
  StoreCredential();
  json::Value doc = Doc();
  EXPECT_TRUE(Flag(doc, "api_configured"));
  EXPECT_TRUE(Flag(doc, "credential_present"));
  EXPECT_FALSE(Flag(doc, "enrollment_required"));
  EXPECT_FALSE(Flag(doc, "restart_required"));

  // The latch hides a stored credential.
  agent_->persistence.stateUncertain = true;
  doc = Doc();
  EXPECT_TRUE(Flag(doc, "restart_required"));
  EXPECT_FALSE(Flag(doc, "credential_present"));
  EXPECT_TRUE(Flag(doc, "enrollment_required"));
  // The latch is cleared so that the checks below depend on the empty API base alone.
  agent_->persistence.stateUncertain = false;

  config::Config c = agent_->Config();
  // The secret stays in the store, but without a base it is not looked on as present. It is not
  // reported as unreadable either, so the document asks for enrollment.
  c.api_base.clear();
  SetConfig(c);
  doc = Doc();
  EXPECT_FALSE(Flag(doc, "api_configured"));
  EXPECT_FALSE(Flag(doc, "credential_present"));
  EXPECT_FALSE(Flag(doc, "credential_unreadable"));
  EXPECT_TRUE(Flag(doc, "enrollment_required"));
  EXPECT_EQ(doc.Find("api_base")->text(), "");
  // Without a credential the branding shows disconnected.
  EXPECT_EQ(json::Write(*doc.Find("branding")),
            R"({"effective":null,"status":"disconnected","checked_at":"0001-01-01T00:00:00Z",)"
            R"("override":false})");
}

TEST_F(StatusTest, CorruptIssuanceStateIsOneRowTheOthersUnaffected) {
  // "web" comes first in the configuration, so the failing load happens before the good one and
  // shows that the loop continues after it.
  issuance_->unreadable = {"web"};
  issuance_->states["api"] = testing::IssuedState("api", Now().Add(-24h * 10));
  issuance_->states["api"].CSR = {1, 2, 3};
  issuance_->states["api"].KeyRef = "certificate:api:secret-key";
  const json::Value doc = Doc();
  const auto& rows = doc.Find("certificates")->items();
  ASSERT_EQ(rows.size(), 2u);
  // The exact text shows that an unreadable certificate gets three members and no renewal columns.
  EXPECT_EQ(
      json::Write(rows[0]),
      R"({"id":"web","phase":"state-error","error":"Stored certificate state is unreadable"})");
  EXPECT_EQ(rows[1].Find("id")->text(), "api");
  EXPECT_EQ(rows[1].Find("phase")->text(), "issued");
  // The renewal columns are appended to a row whose state could be loaded; their presence shows
  // that "api" got a full row.
  EXPECT_TRUE(rows[1].Find("renewal_basis"));
  EXPECT_FALSE(rows[1].Find("csr"));
  // Searches the whole row rather than one key, so the key reference would be found wherever it
  // appeared.
  EXPECT_EQ(json::Write(rows[1]).find("secret-key"), std::string::npos);
}

TEST_F(StatusTest, StateCopyLeavesOutReportingAndPrivateRecords) {
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_) = testing::FullState();
    // FullState carries an enrollment intent and no removal intent. This swaps them, so that a
    // removal intent is there to be left out of the copy.
    AgentTestAccess::state(*agent_).pending_enrollment.reset();
    AgentTestAccess::state(*agent_).pending_credential_removal =
        CredentialRemovalIntent{{"https://platform.example.com"}, false};
  }
  const json::Value doc = Doc();
  const json::Value& copy = *doc.Find("state");
  ASSERT_TRUE(copy.is_object());
  // Find returns a pointer: the key has to exist and its value has to be null. The keys in the
  // loop below must instead be absent altogether.
  ASSERT_TRUE(copy.Find("outbox"));
  EXPECT_TRUE(copy.Find("outbox")->is_null());
  for (const char* key : {"reporting_runs", "pending_enrollment", "pending_credential_removal"}) {
    EXPECT_FALSE(copy.Find(key)) << key;
  }
  const json::Value& delivery = *copy.Find("deliveries")->Find("web");
  for (const char* key : {"owner", "reported_to", "pending_report"}) {
    EXPECT_FALSE(delivery.Find(key)) << key;
  }
  // No deferral is stored in this test, so the delivery is the persisted record itself, only
  // without its reporting fields.
  EXPECT_EQ(delivery.Find("generation")->text(), "g1");
  const json::Value& job = copy.Find("jobs")->items().at(0);
  // The individual discoveries are dropped from the job while the summarised groups stay.
  EXPECT_FALSE(job.Find("discoveries"));
  EXPECT_EQ(job.Find("discovery_groups")->items().size(), 1u);
  // The key remains, but with an empty policy: neither the digest of 64 "e" characters nor the
  // platform's address from FullState may show.
  const std::string policy = json::Write(*copy.Find("ignored_policy"));
  EXPECT_EQ(policy.find(std::string(64, 'e')), std::string::npos);
  EXPECT_EQ(policy.find("platform.example.com"), std::string::npos);
  // The live state is untouched, and the pending report still counts.
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(AgentTestAccess::state(*agent_).outbox.size(), 1u);
  EXPECT_TRUE(AgentTestAccess::state(*agent_).deliveries["web"].pending_report);
  // One outbox entry plus one delivery with a pending report makes 2. The count is taken from the
  // live state under mu, before the copy loses both.
  EXPECT_EQ(doc.Find("pending_reports")->text(), "2");
  EXPECT_EQ(doc.Find("update")->Find("current_version")->text(), "1.4.0");
}

// A deferral replaces the stored delivery only if its generation is the one now issued and the
// stored record does not already match it in both generation and target hash. The four cases take
// the substitution once and each way out of it once.
TEST_F(StatusTest, DeferredInstallationOfTheCurrentGeneration) {
  const base::Time until = Now().Add(6h);
  struct Case {
    const char* name;
    std::string issued_phase;
    std::string deferral_generation;
    Delivery stored;
    bool substituted;
  };
  // This record differs from the deferral in generation and hash. The thumbprint "AB" must survive
  // the substitution, the owner must not.
  Delivery previous = testing::DeliveryOf("gen-old", "hash-old", "");
  previous.thumbprint = "AB";
  previous.owner = "legacy-unowned";
  const Delivery current = testing::DeliveryOf("gen-web", "hash-1", "");
  const std::vector<Case> cases = {
      {"record of the previous generation", "issued", "gen-web", previous, true},
      {"record already of the deferral", "issued", "gen-web", current, false},
      {"deferral of another generation", "issued", "gen-older", previous, false},
      {"certificate not issued", "validating", "gen-web", previous, false},
  };
  for (const Case& c : cases) {
    acmeengine::State s = testing::IssuedState("web", Now().Add(-24h));
    // Only the phase changes; the generation stays "gen-web". In the "validating" case the
    // deferral therefore matches the state's generation, yet the certificate is not entered in the
    // issued map and the deferral is ignored.
    s.Phase = c.issued_phase;
    issuance_->states["web"] = s;
    {
      std::lock_guard lock(agent_->mu);
      // Assigns the whole map, so nothing of the previous case remains. The deferral entry below
      // is reused between cases, and its four fields are set again each time.
      AgentTestAccess::state(*agent_).deliveries = {{"web", c.stored}};
      DeploymentDeferral& deferral = agent_->deploymentDeferrals["web"];
      deferral.generation = c.deferral_generation;
      deferral.target_hash = "hash-1";
      deferral.deferred_until = until;
      deferral.window_source = "deployment";
    }
    // Copies the delivery, because the document it is found in is a temporary that ends with this
    // statement.
    const json::Value delivery = *Doc().Find("state")->Find("deliveries")->Find("web");
    if (c.substituted) {
      // The shown record starts from a fresh Delivery, which explains the zero attempts and the
      // zero next attempt.
      EXPECT_EQ(json::Write(delivery),
                R"({"generation":"gen-web","target_hash":"hash-1","phase":"deferred",)"
                R"("attempts":0,"next_attempt":"0001-01-01T00:00:00Z","thumbprint":"AB",)"
                R"("deferred_until":")" +
                    until.Format() + R"(","window_source":"deployment"})")
          << c.name;
    } else {
      EXPECT_EQ(delivery.Find("generation")->text(), c.stored.generation) << c.name;
      // When the stored record already matches the deferral, the generations are equal, so only
      // the absent "deferred_until" proves that the stored one was kept.
      EXPECT_FALSE(delivery.Find("deferred_until")) << c.name;
    }
  }
}

TEST_F(StatusTest, RenewalWindowSummary) {
  json::Value window = *Doc().Find("renewal_window");
  // With no windows configured renewal is always allowed, so "active" is true while "configured"
  // is false, and "next" is left out because there is no opening to name.
  EXPECT_EQ(json::Write(window), R"({"configured":false,"active":true,"timezone":"UTC +00:00"})");

  config::Config c = agent_->Config();
  config::RenewalWindow w;
  w.day = "sunday";
  w.start = "01:00";
  w.end = "03:00";
  c.renewal_windows = {w};
  SetConfig(c);
  window = *Doc().Find("renewal_window");
  EXPECT_TRUE(window.Find("configured")->bool_value());
  EXPECT_FALSE(window.Find("active")->bool_value());
  // 2 March 2026 is a Monday: the next window opens on Sunday the 8th.
  EXPECT_EQ(window.Find("next")->text(), "2026-03-08T01:00:00Z");
}

// The same branding is passed twice, so the change from "applied" to "disconnected" and the loss
// of the effective theme come from the connection flag alone.
TEST(BrandingStatusTest, ShownOnlyWhileConnected) {
  BrandingStatus branding;
  branding.effective.emplace();
  branding.effective->Theme = "liquid";
  branding.status = "applied";
  branding.checked_at = base::Time::Date(2026, 3, 2, 9, 0, 0);
  const json::Value connected = brandingStatus(branding, true, true);
  EXPECT_EQ(connected.Find("effective")->Find("theme")->text(), "liquid");
  EXPECT_EQ(connected.Find("status")->text(), "applied");
  EXPECT_EQ(connected.Find("checked_at")->text(), "2026-03-02T09:00:00Z");
  EXPECT_TRUE(connected.Find("override")->bool_value());
  const json::Value disconnected = brandingStatus(branding, false, false);
  EXPECT_TRUE(disconnected.Find("effective")->is_null());
  EXPECT_EQ(disconnected.Find("status")->text(), "disconnected");
  EXPECT_FALSE(disconnected.Find("override")->bool_value());
}

TEST(ZoneTextTest, AbbreviationAndOffset) {
  const base::Time winter = base::Time::Date(2026, 1, 15, 12, 0, 0);
  const base::Time summer = base::Time::Date(2026, 7, 15, 12, 0, 0);
  EXPECT_EQ(zoneText(winter, nullptr), "UTC +00:00");
  const config::TimeZone* berlin = config::TimeZone::Find("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  // The abbreviation is taken from the zone itself, so this pins the blank and the offset but not
  // the zone data's spelling. Winter gives 3600 seconds, or 60 minutes, and so +01:00; summer
  // gives 7200 seconds and +02:00.
  EXPECT_EQ(zoneText(winter, berlin), berlin->Abbreviation(winter) + " +01:00");
  EXPECT_EQ(zoneText(summer, berlin), berlin->Abbreviation(summer) + " +02:00");
  const config::TimeZone* newfoundland = config::TimeZone::Find("America/St_Johns");
  ASSERT_NE(newfoundland, nullptr);
  // A negative offset with a half hour: -12600 seconds is 210 minutes without its sign, split into
  // 3 and 30, with the minus put in front. Dividing the signed value would give both parts a sign.
  EXPECT_EQ(zoneText(winter, newfoundland), newfoundland->Abbreviation(winter) + " -03:30");
}

TEST_F(StatusTest, ConfigurationLockReadWithAFiveSecondCache) {
  // Besides checking the unlocked form, this call fills the cache that the next steps depend on.
  EXPECT_EQ(json::Write(*Doc().Find("config_lock")),
            R"({"locked":false,"since":null,"by":"","reason":"","error":""})");

  const base::Time at = base::Time::Date(2026, 3, 2, 9, 0, 0);
  ASSERT_TRUE(configlock::writer::Lock(agent_->configLockCache.path, "change freeze", at));
  // Four seconds after the first reading the cached state is still young enough, so the new lock
  // is not seen. Two more seconds make it six, past kStatusConfigLockAge, and the file is read
  // again.
  clock_.Advance(4s);
  EXPECT_FALSE(Doc().Find("config_lock")->Find("locked")->bool_value()) << "cached";
  clock_.Advance(2s);
  const json::Value lock = *Doc().Find("config_lock");
  EXPECT_TRUE(lock.Find("locked")->bool_value());
  EXPECT_EQ(lock.Find("since")->text(), "2026-03-02T09:00:00Z");
  EXPECT_EQ(lock.Find("reason")->text(), "change freeze");
  EXPECT_EQ(lock.Find("error")->text(), "");
}

// A status call must not wait for the work mutex, which a work pass may hold for long. One thread
// holds it while another asks for the document.
TEST_F(StatusTest, AnswersWhileAWorkPassHoldsWork) {
  std::promise<void> held;
  std::promise<void> release;
  std::thread pass([&] {
    std::lock_guard work(agent_->work);
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the thread really owns the mutex; otherwise the status call could finish before it
  // was taken and prove nothing.
  held.get_future().wait();
  // The async policy is needed: a deferred task would not start during wait_for, which would then
  // never report ready.
  std::future<json::Value> answer = std::async(std::launch::async, [&] { return Doc(); });
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  // Released and joined before the assertion. A fatal return with the thread still joinable would
  // end the program, and a status call stuck on the mutex could not finish, so the future's
  // destructor would hang instead of the test failing.
  release.set_value();
  pass.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answer.get().is_object());
}

}  // namespace
}  // namespace corvane::agent
