// The ignored-certificate policy (normal form, slot files, refresh, binding, loading at start) and
// the internal-certificate reports it governs, with real chains made at test time and the fake
// platform over TLS.
#include "agent/connection/ignored_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/chain_evidence.h"
#include "agent/connection/credential_custody.h"
#include "agent/connection/outbox.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/connection.h"
#include "agent/core/discovery_history.h"
#include "agent/core/inventory_test_util.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "certificates/certificate.h"
#include "testing/pki.h"
#include "testing/platform_routes.h"

namespace corvane::agent {
namespace {

using testing::CredentialFixture;
using testing::kKeyA;
using testing::kKeyB;

// The policy scope is the tenant and the organization joined by a slash, so tests that check the
// scope build it from this value and kOrg.
constexpr std::string_view kTenant = "7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17";
constexpr std::string_view kOrg = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
constexpr std::string_view kIgnored = "/api/v1/trusted-cas/ignored.json";

// A SHA-256 in hex has 64 characters, so a character from 0-9 or a-f gives a well-formed
// fingerprint. Tests that need a malformed one build the string themselves.
std::string Fingerprint(char c) { return std::string(64, c); }

TEST(IgnoredPolicyFormTest, NormalisedSortedAndUnique) {
  IgnoredPolicy p;
  // The first entry differs from the third only by blanks and case. Trimmed and lowered it becomes
  // a duplicate, so three entries end as two, and the order becomes a, b.
  p.fingerprints = {" " + std::string(64, 'B') + "\t", Fingerprint('a'), Fingerprint('b')};
  IgnoredPolicy n = indexedIgnoredPolicy(p);
  EXPECT_EQ(n.fingerprints, (std::vector<std::string>{Fingerprint('a'), Fingerprint('b')}));
  // The set is optional, and the next line dereferences it, so this has to stop the test when it
  // is absent.
  ASSERT_TRUE(n.index.set);
  EXPECT_EQ(n.index.set->size(), 2u);
  base::Result<EncodedFingerprints> e = encodeIgnoredFingerprints(n.fingerprints);
  ASSERT_TRUE(e);
  // Each fingerprint is stored as 32 raw bytes, so two take 2 x 32 = 64 bytes. The hash is also 64
  // long whatever the count, so the two equal numbers are unrelated.
  EXPECT_EQ(e->bytes.size(), 64u);
  EXPECT_EQ(e->hash.size(), 64u);
  // The encoded bytes do not state how many fingerprints they hold; the caller keeps the count and
  // passes it in.
  base::Result<std::vector<std::string>> back = decodeIgnoredFingerprints(e->bytes, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n.fingerprints);
}

TEST(IgnoredPolicyFormTest, EncodingAndDecodingErrors) {
  // One character short of 64. The next check has the right length but a character outside hex, so
  // length and alphabet are each covered.
  EXPECT_EQ(encodeIgnoredFingerprints({std::string(63, 'a')}).error().message(),
            "invalid ignored-certificate fingerprint");
  EXPECT_EQ(encodeIgnoredFingerprints({std::string(63, 'a') + "g"}).error().message(),
            "invalid ignored-certificate fingerprint");
  // The entries are all the same valid fingerprint, which shows that the limit counts entries as
  // given and not distinct ones. 50,000 pass and 50,001 are refused.
  EXPECT_EQ(encodeIgnoredFingerprints(std::vector<std::string>(50'001, Fingerprint('a')))
                .error()
                .message(),
            "ignored-certificate policy entry limit exceeded");
  EXPECT_TRUE(encodeIgnoredFingerprints(std::vector<std::string>(50'000, Fingerprint('a'))));
  const char* invalid = "invalid persisted ignored-certificate policy";
  // One fingerprint needs exactly 32 bytes, so 33 bytes cannot match the count of 1.
  EXPECT_EQ(decodeIgnoredFingerprints(std::string(33, 'x'), 1).error().message(), invalid);
  // This input breaks two rules at once, a count above the limit and a length that does not fit
  // the count, so it does not show which one refuses it.
  EXPECT_EQ(decodeIgnoredFingerprints("", 50'001).error().message(), invalid);
  // No bytes with a count of 0 is valid, because an empty list is a legitimate policy and not an
  // error.
  EXPECT_TRUE(decodeIgnoredFingerprints("", 0));
}

TEST(PolicyStatusTest, LookUpSetAndScan) {
  certificates::Facts facts;
  // The facts are in upper case and the list below in lower case, so a match needs a comparison
  // that disregards case.
  facts.SHA256 = std::string(64, 'A');
  IgnoredPolicy p;
  // A default policy has no scope and no refresh time. It is unusable, which callers must keep
  // apart from a policy that merely does not list the certificate.
  EXPECT_FALSE(policyStatus(p, facts).usable);
  p.scope = "t/o";
  p.refreshed_at = base::Time::Date(2026, 1, 1, 0, 0, 0);
  p.fingerprints = {Fingerprint('a')};
  EXPECT_TRUE(policyStatus(p, facts).ignored);  // no set: compared without regard to case
  IgnoredPolicy indexed = indexedIgnoredPolicy(p);
  EXPECT_TRUE(policyStatus(indexed, facts).ignored);
  facts.SHA256 = Fingerprint('b');
  // A certificate not listed in a usable policy gives ignored false and usable true, the pair
  // under which its report may go out.
  EXPECT_FALSE(policyStatus(indexed, facts).ignored);
  EXPECT_TRUE(policyStatus(indexed, facts).usable);
}

class IgnoredPolicyTest : public CredentialFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first because Connect works on the agent and the platform that it
    // provides.
    CredentialFixture::SetUp();
    Connect();
  }
  void Connect() {
    ConnectToPlatform();
    // The pause is a setting of the agent object, so a test that reopens the agent and goes on
    // using it has to set it again.
    agent_->reporting.pause = base::Duration();
    corvane::testing::ServeIdentity(platform_, kTenant, false, {std::string(kOrg)});
  }
  // Entries are passed on exactly as given, so upper case and duplicates reach the agent and
  // exercise its normal form. A later call changes what the next fetch receives.
  void ServeList(const std::vector<std::string>& fingerprints) {
    std::vector<std::string> entries;
    for (const auto& f : fingerprints) entries.push_back(R"({"fingerprint_sha256":")" + f + "\"}");
    platform_.Answer("GET", std::string(kIgnored), {.body = corvane::testing::JSONArray(entries)});
  }
  // Calls the agent directly and may send no request at all: within a day of the last good fetch
  // it does nothing.
  void Refresh() { agent_->refreshIgnoredPolicy(base::Context::Background(), agent_->Config()); }
  // The count runs over the whole test and includes the client's own retries, so after a failing
  // answer it can only be compared with an earlier count.
  size_t Fetches() { return platform_.Requests("GET", std::string(kIgnored)).size(); }
  // Returns a copy made under mu, so assertions can run after the lock is released.
  IgnoredPolicy Policy() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).ignored_policy;
  }
  // Each call takes a new copy of the whole state. An expression such as Live().outbox[0] reads a
  // temporary that lives until the end of its statement, so no reference to it may be kept.
  State Live() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_);
  }
  // Matches by prefix and not by the two known names, so a stray third slot file would show up in
  // the result.
  std::vector<std::string> Slots() {
    std::vector<std::string> out;
    for (const auto& [name, data] : Snapshot()) {
      if (name.starts_with("ignored-policy-")) out.push_back(name);
    }
    return out;
  }
  void Flush() { agent_->flush(base::Context::Background(), agent_->Config()); }
  // Covers the internal-certificate route only; tests that use other routes ask the platform for
  // those requests themselves.
  std::vector<corvane::testing::FakeRequest> Sent() {
    return platform_.Requests("POST", "/api/v1/internal-certs");
  }
};

// The test moves in steps of a day: slot A, then B, then A again, then no file for an empty list.
// A last list is then stored, so that the reopened agent has something to keep when its fetch
// fails.
TEST_F(IgnoredPolicyTest, RefreshesAlternateSlotsAndKeepOnlyTheNewer) {
  // Three entries with one duplicate and one in upper case are stored as two, a and c.
  ServeList({std::string(64, 'C'), Fingerprint('a'), Fingerprint('a')});
  Refresh();
  IgnoredPolicy p = Policy();
  EXPECT_EQ(p.scope, std::string(kTenant) + "/" + std::string(kOrg));
  EXPECT_EQ(p.fingerprints, (std::vector<std::string>{Fingerprint('a'), Fingerprint('c')}));
  EXPECT_EQ(p.fingerprint_file, kIgnoredPolicySlotA);
  EXPECT_EQ(p.fingerprint_count, 2);
  // Two fingerprints of 32 bytes each.
  EXPECT_EQ(Snapshot()[std::string(kIgnoredPolicySlotA)].size(), 64u);
  // The state file carries the reference, not the list.
  EXPECT_EQ(Snapshot()[std::string(kStateFile)].find(Fingerprint('a')), std::string::npos);

  // Not again within a day.
  clock_.Advance(std::chrono::hours(23));
  // After 23 hours no request is sent. One more hour makes exactly 24, and the next call fetches,
  // so the bound itself counts as due.
  Refresh();
  EXPECT_EQ(Fetches(), 1u);
  clock_.Advance(std::chrono::hours(1));
  ServeList({Fingerprint('d')});
  Refresh();
  EXPECT_EQ(Fetches(), 2u);
  // The new list goes to the slot not in use, so the old file stays intact until the saved state
  // names the new one. Only then is slot A removed, which leaves one file.
  EXPECT_EQ(Policy().fingerprint_file, kIgnoredPolicySlotB);
  EXPECT_EQ(Slots(), std::vector<std::string>{std::string(kIgnoredPolicySlotB)});
  clock_.Advance(std::chrono::hours(24));
  ServeList({Fingerprint('e')});
  Refresh();
  EXPECT_EQ(Slots(), std::vector<std::string>{std::string(kIgnoredPolicySlotA)});

  // An empty list keeps no file and still makes a valid policy.
  clock_.Advance(std::chrono::hours(24));
  ServeList({});
  Refresh();
  EXPECT_TRUE(Slots().empty());
  EXPECT_TRUE(Policy().fingerprint_file.empty());
  certificates::Facts facts;
  facts.SHA256 = Fingerprint('e');
  // Usable with nothing ignored: an empty list lets reports through, whereas a policy that was
  // never fetched holds them back.
  EXPECT_EQ(policyStatus(Policy(), facts).usable, true);
  EXPECT_EQ(policyStatus(Policy(), facts).ignored, false);

  // The first call of a run always fetches; a failed fetch keeps the list and retries hourly.
  clock_.Advance(std::chrono::hours(24));
  ServeList({Fingerprint('f')});
  // Stores the list f before the restart. The clock does not move between this refresh and the one
  // after Reopen, so the daily interval alone would suppress that fetch.
  Refresh();
  Reopen();
  agent_->reporting.pause = base::Duration();
  platform_.Answer("GET", std::string(kIgnored), {.status = 500});
  // Taken just before the failing call, since the client's retries make the exact number of
  // requests unpredictable here.
  const size_t before = Fetches();
  Refresh();
  EXPECT_GT(Fetches(), before);  // the client retries a 500 itself
  EXPECT_EQ(Policy().fingerprints, std::vector<std::string>{Fingerprint('f')});
  // A failure plans the next attempt one hour ahead instead of a day, while the list above stays
  // in force.
  EXPECT_EQ(Policy().next_attempt, clock_.Now().Add(std::chrono::hours(1)));
}

// A policy belongs to the key and the organization setting it was fetched under. The test changes
// one at a time and expects reports to be refused until the list is fetched again.
TEST_F(IgnoredPolicyTest, KeyOrOrganizationChangeResetsThePolicy) {
  ServeList({});
  Refresh();
  certificates::Facts facts;
  facts.SHA256 = Fingerprint('a');
  // The return value says whether the policy held the report back: false means that it was queued,
  // true that it was skipped.
  EXPECT_FALSE(agent_->queueInternalCertificate("host-a", "", 0, "", facts, {}));

  // The origin stays the same, so the key alone makes the stored policy unusable.
  StoreKey(platform_.Origin(), kKeyB);
  EXPECT_TRUE(agent_->queueInternalCertificate("host-a", "", 0, "", facts, {}));
  auto skipped = log_->With("Certificate report skipped by ignore policy");
  ASSERT_EQ(skipped.size(), 1u);
  // This reason differs from the one logged for a listed certificate, so the log tells a policy
  // that cannot be used from one that was applied.
  EXPECT_EQ(skipped[0].attrs["reason"], "ignore policy is unavailable");
  // The clock has not moved since the last fetch, yet this one goes through: a policy that no
  // longer fits the key does not wait for the daily interval.
  Refresh();
  EXPECT_EQ(Policy().key_hash, keyDigest(kKeyB));
  EXPECT_FALSE(agent_->queueInternalCertificate("host-a", "", 0, "", facts, {}));

  // Changing the organization setting is enough to make the policy unusable, even though kOrg is
  // the organization the platform already reports.
  Configure([&](config::Config& c) { c.policy_organization_id = std::string(kOrg); });
  EXPECT_TRUE(agent_->queueInternalCertificate("host-a", "", 0, "", facts, {}));
}

TEST_F(IgnoredPolicyTest, LegacyInlineListIsMigratedAtStart) {
  {
    std::lock_guard lock(agent_->mu);
    IgnoredPolicy legacy;
    legacy.api_base = platform_.Origin();
    legacy.scope = "t/o";
    // Given out of order, so the migration has to bring the list to its normal form as well as
    // move it to a slot.
    legacy.fingerprints = {Fingerprint('b'), Fingerprint('a')};
    AgentTestAccess::state(*agent_).ignored_policy = legacy;
    // Written as an older version did: the inline list, no slot reference.
    ASSERT_TRUE(agent_->Files->Write(kStateFile, MarshalJSON(AgentTestAccess::state(*agent_))));
  }
  Reopen();
  IgnoredPolicy p = Policy();
  EXPECT_EQ(p.fingerprint_file, kIgnoredPolicySlotA);
  EXPECT_EQ(p.fingerprint_count, 2);
  EXPECT_EQ(p.fingerprints, (std::vector<std::string>{Fingerprint('a'), Fingerprint('b')}));
  {
    std::lock_guard lock(agent_->mu);
    // An explicit save under mu, so that the state file searched next was written from the
    // migrated state and not by the test.
    ASSERT_TRUE(agent_->persistLocked());
  }
  EXPECT_EQ(Snapshot()[std::string(kStateFile)].find(Fingerprint('a')), std::string::npos);
  // The second start can get the two fingerprints only from the slot, since the state file has
  // just been shown not to hold them.
  Reopen();
  EXPECT_EQ(Policy().fingerprints.size(), 2u);
}

// A slot that the state refers to but that cannot be read back stops the start. Going on with an
// empty list instead would let ignored certificates be reported.
TEST_F(IgnoredPolicyTest, TamperedOrMissingSlotStopsTheStart) {
  ServeList({Fingerprint('a')});
  Refresh();
  // The 32 bytes of the first case are the right length for the one stored fingerprint, so a
  // length check alone would accept them and the content has to be verified. An empty slot field
  // stands for removing the file, not for writing an empty one.
  struct Case {
    std::string slot;
    std::string error;
  } cases[] = {
      {std::string(32, 'x'), "persisted ignored-certificate policy failed integrity validation"},
      {"", "persisted ignored-certificate policy is unavailable"},
  };
  // The running agent goes first, so the slot is changed with no agent at work and each OpenAgent
  // below is a fresh start.
  agent_.reset();
  for (const Case& c : cases) {
    if (c.slot.empty()) {
      auto store = safeio::OpenState(Dir());
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->OrganizeState());
      ASSERT_TRUE((*store)->Remove(kIgnoredPolicySlotA));
    } else {
      Put(kIgnoredPolicySlotA, c.slot);
    }
    auto opened = OpenAgent();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

// Covers the order slot first, state second. If the state were written first, a stop in between
// would leave it naming a slot without the matching content, and the next start would fail.
TEST_F(IgnoredPolicyTest, KilledBetweenSlotAndStateWriteKeepsTheOldSlot) {
  ServeList({Fingerprint('a')});
  Refresh();
  clock_.Advance(std::chrono::hours(24));
  ServeList({Fingerprint('b')});
  // The slot is written, the state write that would name it is lost.
  agent_->stateWrite = [](std::string_view) { return base::Fail("killed"); };
  // List b reaches slot B, but the state on disk still names slot A.
  Refresh();
  agent_->stateWrite = nullptr;
  // The old slot is removed only after the state write succeeds, so both files are still there.
  EXPECT_EQ(Slots().size(), 2u);
  Reopen();
  EXPECT_EQ(Policy().fingerprint_file, kIgnoredPolicySlotA);
  EXPECT_EQ(Policy().fingerprints, std::vector<std::string>{Fingerprint('a')});
  // The next store writes the unreferenced slot again: never a third file.
  ServeList({Fingerprint('c')});
  // The reopened agent refers to slot A, so c overwrites the leftover b in slot B. The state is
  // then saved and A removed.
  Refresh();
  EXPECT_EQ(Slots(), std::vector<std::string>{std::string(kIgnoredPolicySlotB)});
  EXPECT_EQ(Policy().fingerprints, std::vector<std::string>{Fingerprint('c')});
}

// A leaf with its issuing chain, and the report the scan would queue for it.
struct Discovered {
  // The order of the members matters: they are initialised as declared, ders reads chain, and
  // facts reads ders.
  corvane::testing::Chain chain = corvane::testing::MakeChain({.dns_names = {"leaf.test"}});
  // Leaf first, then the intermediate and the root. The facts are taken from element 0, so the
  // leaf must stay in front.
  std::vector<std::vector<uint8_t>> ders{chain.leaf.DER(), chain.intermediate.DER(),
                                         chain.root.DER()};
  // The DER bytes do not tell where a certificate was found, so the source is filled in by hand.
  certificates::Facts facts = [&] {
    certificates::Facts f = certificates::From(*certificates::Certificate::FromDER(ders[0]));
    f.Source = "https";
    return f;
  }();
};

TEST_F(IgnoredPolicyTest, InternalReportsWaitForAValidPolicyWithoutHoldingOthersBack) {
  Discovered d;
  CertificateReport r = makeCertificateReport("host-a", "leaf.test", 443, "", d.facts, d.ders);
  base::json::Object o;
  for (auto& [k, v] : r.report) o.Append(k, v);
  // The report is assembled by hand because queueInternalCertificate skips a report while no
  // usable policy exists, and this test needs one already waiting.
  Report stored;
  stored.route = std::string(kRouteInternalCerts);
  stored.payload = base::json::Value::MakeObject(o);
  stored.owner = reportingOwner(base::SecretBuffer(kKeyA), agent_->Config());
  stored.chain_evidence = r.evidence;
  // Same payload and owner as the internal report; only the route and the evidence differ.
  Report checkin = stored;
  checkin.route = "checkins";
  checkin.chain_evidence.reset();
  {
    std::lock_guard lock(agent_->mu);
    // The internal report stands first, so the check-in has to get past it to be sent.
    AgentTestAccess::state(*agent_).outbox = {stored, checkin};
    ASSERT_TRUE(agent_->persistLocked());
  }
  platform_.Answer("POST", "/api/v1/internal-certs", {.status = 200});
  platform_.Answer("POST", "/api/v1/checkins", {.status = 200});
  Flush();
  // The internal report is neither sent nor dropped: it stays as the one entry in the outbox while
  // the check-in leaves.
  EXPECT_EQ(Sent().size(), 0u);
  EXPECT_EQ(platform_.Requests("POST", "/api/v1/checkins").size(), 1u);
  ASSERT_EQ(Live().outbox.size(), 1u);

  ServeList({});
  // The clock has not moved; fetching an empty list is all it takes to make the policy usable and
  // release the waiting report.
  Refresh();
  Flush();
  ASSERT_EQ(Sent().size(), 1u);
  base::Result<base::json::Value> body = base::json::Parse(Sent()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("chain_b64")->items().size(), 3u);
  EXPECT_NE(body->Find("notes")->text().find("captured=3; submitted=3; omission=none."),
            std::string::npos);
  EXPECT_EQ(log_->With("Certificate chain evidence").back().attrs["stage"], "submission");
}

TEST_F(IgnoredPolicyTest, ReCheckBeforeSendingAndDiscards) {
  ServeList({});
  Refresh();
  platform_.Answer("POST", "/api/v1/internal-certs", {.status = 200});
  Discovered d;
  const std::string owner = reportingOwner(base::SecretBuffer(kKeyA), agent_->Config());
  // Evidence is set independently of the chain, so a report can contradict itself. The chain
  // argument keeps the first certificates of the three and must not exceed 3; with_chain false
  // leaves them all out.
  auto report = [&](bool with_chain, std::optional<ChainEvidence> evidence, size_t chain = 3) {
    std::vector<std::vector<uint8_t>> ders(d.ders.begin(), d.ders.begin() + chain);
    CertificateReport r =
        makeCertificateReport("host-a", "leaf.test", 443, "", d.facts,
                              with_chain ? ders : std::vector<std::vector<uint8_t>>{});
    base::json::Object o;
    for (auto& [k, v] : r.report) o.Append(k, v);
    Report out;
    out.route = std::string(kRouteInternalCerts);
    out.payload = base::json::Value::MakeObject(o);
    out.owner = owner;
    out.chain_evidence = evidence;
    return out;
  };
  // The evidence values are captured, submitted and omission. In the second case 3 were captured
  // but only 2 are stored, so the whole chain is left out and submitted is 0, rather than sending
  // a partial chain.
  struct Case {
    const char* name;
    Report stored;
    std::string notes;  // the evidence line sent; empty: nothing sent
  } cases[] = {
      {"no evidence", report(false, std::nullopt),
       "captured=-1; submitted=0; omission=legacy_capture_unknown."},
      {"evidence 3, two stored", report(true, ChainEvidence{3, 0, ""}, 2),
       "captured=3; submitted=0; omission=queued_evidence_incomplete."},
      {"evidence without omission, no chain", report(false, ChainEvidence{2, 0, ""}),
       "captured=2; submitted=0; omission=queued_evidence_missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sent().size();
    {
      std::lock_guard lock(agent_->mu);
      // Assigned straight to the outbox, so the contradictory reports reach the check made at
      // sending without passing through the queueing code.
      AgentTestAccess::state(*agent_).outbox = {c.stored};
    }
    Flush();
    // Has to stop the test on failure, because Sent().back() below would otherwise read an earlier
    // case's request or an empty list.
    ASSERT_EQ(Sent().size(), before + 1);
    base::Result<base::json::Value> body = base::json::Parse(Sent().back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->Find("chain_b64"), nullptr);
    EXPECT_NE(body->Find("notes")->text().find(c.notes), std::string::npos)
        << body->Find("notes")->text();
  }

  // An unverifiable report is dropped without a send.
  Report unverifiable;
  unverifiable.route = std::string(kRouteInternalCerts);
  // The payload holds nothing but a malformed fingerprint, so the report cannot be matched to a
  // certificate and the policy cannot be applied to it.
  unverifiable.payload = *base::json::Parse(R"({"fingerprint_sha256":"abc"})");
  unverifiable.owner = owner;
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox = {unverifiable};
  }
  const size_t before = Sent().size();
  Flush();
  EXPECT_EQ(Sent().size(), before);
  // Unlike a report that waits for a usable policy, this one is removed and not kept for another
  // try.
  EXPECT_TRUE(Live().outbox.empty());
  auto dropped = log_->With("Queued certificate report discarded by current policy");
  ASSERT_EQ(dropped.size(), 1u);
}

TEST_F(IgnoredPolicyTest, IgnoredCertificateIsDiscardedAndItsRowsMarked) {
  Discovered d;
  ServeList({});
  Refresh();
  // The inventory row carries the same certificate as the report, which is how the discard can
  // find the row to mark.
  Observation row;
  row.certificate = d.facts;
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).inventory = {row};
  }
  // Queued while allowed, ignored by the time it is sent.
  EXPECT_FALSE(agent_->queueInternalCertificate("host-a", "leaf.test", 443, "", d.facts, d.ders));
  ASSERT_EQ(Live().outbox.size(), 1u);
  // All three certificates were captured and all three accepted for sending, with no omission.
  EXPECT_EQ(Live().outbox[0].chain_evidence, (ChainEvidence{3, 3, ""}));
  // Without a full day's advance the refresh below would not fetch, and the old empty list would
  // still allow the report.
  clock_.Advance(std::chrono::hours(24));
  ServeList({base::ToLowerASCII(d.facts.SHA256)});
  Refresh();
  Flush();
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Live().outbox.empty());
  EXPECT_TRUE(Live().inventory[0].report_skipped_by_policy);
  EXPECT_EQ(log_->With("Queued certificate report discarded by current policy").size(), 1u);
  // And a new discovery of it is skipped at once.
  EXPECT_TRUE(agent_->queueInternalCertificate("host-a", "leaf.test", 443, "", d.facts, d.ders));
  EXPECT_EQ(log_->With("Certificate report skipped by ignore policy")[0].attrs["reason"],
            "ignore policy");
}

// A row marked as held back by the policy is longer: the rows the inventory's bytes then no
// longer hold are announced with their count.
TEST_F(IgnoredPolicyTest, RowsAMarkPushesOutOfTheInventoryAreAnnounced) {
  Discovered d;
  Observation row;
  row.certificate = d.facts;
  // The stored size of the row is measured with and without the mark. The difference is what
  // marking adds, so the cases do not depend on the length of the flag's JSON text.
  const size_t row_bytes = base::json::Marshal(persistentObservation(row)).size();
  Observation marked = row;
  marked.report_skipped_by_policy = true;
  const size_t mark_bytes = base::json::Marshal(persistentObservation(marked)).size() - row_bytes;
  // The certificate's row, then 260 rows: `bytes` of stored inventory in all.
  const auto inventory = [&](size_t bytes) {
    // The 260 rows get what remains after the first row and one byte, the comma that joins it to
    // them.
    std::vector<Observation> rows = testing::RowsOfStoredSize("file", 260, bytes - row_bytes - 1);
    rows.insert(rows.begin(), row);
    return rows;
  };
  struct Case {
    const char* name;
    size_t bytes;
    size_t kept;
    std::vector<std::string> messages;
  };
  // In the first case the mark brings the inventory to exactly kMaxInventoryBytes, and all 261
  // rows stay, so the bound is inclusive. In the second it starts at the bound and the mark takes
  // it over, so one row goes and 260 stay.
  const Case cases[] = {
      {"RoomForTheMark", kMaxInventoryBytes - mark_bytes, 261, {}},
      {"AtTheBound",
       kMaxInventoryBytes,
       260,
       {"Local inventory kept 260 of 261 observations; 1 did not fit the stored inventory's 512 "
        "KiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued while allowed, ignored by the time it is sent.
    clock_.Advance(std::chrono::hours(24));
    // Replaces the list left by the previous pass, which names this certificate and would make the
    // queueing below skip it.
    ServeList({});
    Refresh();
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).inventory = inventory(c.bytes);
      // Events of the earlier pass go, so that the messages compared below come from this case
      // alone.
      AgentTestAccess::state(*agent_).events.clear();
    }
    EXPECT_FALSE(agent_->queueInternalCertificate("host-a", "leaf.test", 443, "", d.facts, d.ders));
    clock_.Advance(std::chrono::hours(24));
    ServeList({base::ToLowerASCII(d.facts.SHA256)});
    Refresh();
    Flush();
    EXPECT_TRUE(Live().outbox.empty());
    EXPECT_EQ(testing::InventoryCutMessages(*agent_), c.messages);
    ASSERT_EQ(Live().inventory.size(), c.kept);
    // The marked row stands first and survives; the row given up for it is another one.
    EXPECT_TRUE(Live().inventory[0].report_skipped_by_policy);
  }
}

TEST_F(IgnoredPolicyTest, OversizedBodyIsSentWithoutItsChain) {
  ServeList({});
  Refresh();
  platform_.Answer("POST", "/api/v1/internal-certs", {.status = 200});
  Discovered d;
  CertificateReport r = makeCertificateReport("host-a", "leaf.test", 443, "", d.facts, d.ders);
  base::json::Object o;
  for (auto& [k, v] : r.report) o.Append(k, v);
  // Filler members bring the stored payload to just under 1 MiB; the notes line of the re-check
  // then pushes the body with its chain over the limit.
  const size_t target = kMaxReportBodyBytes - 40;
  size_t size = base::json::Write(base::json::Value::MakeObject(o)).size();
  // Ends once fewer than about 20 bytes are left. While it runs, target - size - 12 is above 8, so
  // the unsigned subtraction cannot wrap.
  for (int i = 0; size + 20 < target; i++) {
    // The 12 bytes cover what a member adds besides its filler: comma, quoted name, colon and
    // quotes. With 1,000 bytes to go the fill is 988; a name such as z17 costs 9 more, which ends
    // 3 bytes below the target.
    const size_t fill = std::min<size_t>(60'000, target - size - 12);
    o.Append("z" + std::to_string(i), base::json::Value::String(std::string(fill, 'z')));
    size = base::json::Write(base::json::Value::MakeObject(o)).size();
  }
  ASSERT_LE(size, kMaxReportBodyBytes);
  Report stored;
  stored.route = std::string(kRouteInternalCerts);
  stored.payload = base::json::Value::MakeObject(o);
  stored.owner = reportingOwner(base::SecretBuffer(kKeyA), agent_->Config());
  stored.chain_evidence = r.evidence;
  // An empty reason means the report is acceptable as stored, so the chain can only be lost at the
  // time of sending.
  ASSERT_EQ(storedReportProblem(stored).reason, "");
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox = {stored};
  }
  Flush();
  ASSERT_EQ(Sent().size(), 1u);
  // Without the chain the body fits again, so the report still goes out and its notes say why the
  // chain is absent.
  EXPECT_LE(Sent()[0].body.size(), kMaxReportBodyBytes);
  base::Result<base::json::Value> body = base::json::Parse(Sent()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("chain_b64"), nullptr);
  EXPECT_NE(body->Find("notes")->text().find("omission=request_size_limit."), std::string::npos);
}

// Reports queued through the seam by their producers: only a report of an observed certificate
// brings chain evidence, and only such a report is re-packed with the evidence line when it is
// sent; the others go out as they were queued, without their chain.
TEST_F(IgnoredPolicyTest, ProducerReportsThroughTheSeamKeepTheirEvidence) {
  ServeList({});
  Refresh();
  Discovered d;
  // Returns the payload and its evidence separately, so that a case can queue the same payload
  // with the evidence or without it.
  const auto internal = [&](std::vector<std::vector<uint8_t>> ders) {
    CertificateReport r = makeCertificateReport("host-a", "leaf.test", 443, "port 443", d.facts,
                                                std::move(ders));
    base::json::Object o;
    for (auto& [k, v] : r.report) o.Append(k, v);
    return std::pair{base::json::Write(base::json::Value::MakeObject(std::move(o))), r.evidence};
  };
  const auto [whole, whole_evidence] = internal(d.ders);
  const auto [bare, bare_evidence] = internal({});
  // Eleven certificates exceed the number a report may carry. The chain is not cut down to the
  // limit: none is sent and the evidence keeps captured=11.
  std::vector<std::vector<uint8_t>> eleven(11, d.ders[0]);
  const auto [too_long, too_long_evidence] = internal(eleven);
  // A job report that happens to have a chain member. Sending strips that member and leaves the
  // notes as they were, as job_sent shows.
  const std::string job = R"({"status":"success","notes":"kept","chain_b64":["AAAA"]})";
  const std::string job_sent = R"({"status":"success","notes":"kept"})";
  // The last cases separate 0 from -1: evidence that says nothing was captured gives captured=0,
  // while a report with neither evidence nor chain gives -1, because nobody recorded what was
  // seen.
  struct Case {
    const char* name;
    std::string route;
    std::string payload;
    std::optional<ChainEvidence> evidence;
    std::string sent;         // the exact body; empty: checked by its evidence line instead
    std::string notes;        // the evidence line the body's notes end with
    size_t chain;             // certificates sent in "chain_b64"
  } cases[] = {
      {"job check-in", "checkins", job, std::nullopt, job_sent, "", 0},
      {"job failure", "renewals", job, std::nullopt, job_sent, "", 0},
      {"CRL report", "crl-monitors/report", R"({"source":"https://crl.test/a.crl"})",
       std::nullopt, R"({"source":"https://crl.test/a.crl"})", "", 0},
      {"discovered, whole chain", "internal-certs", whole, whole_evidence, "",
       "port 443\nCorvane chain evidence: source=tls_server; captured=3; submitted=3; "
       "omission=none.",
       3},
      {"discovered, nothing observed", "internal-certs", bare, bare_evidence, "",
       "port 443\nCorvane chain evidence: source=tls_server; captured=0; submitted=0; "
       "omission=not_captured.",
       0},
      {"discovered, chain too long", "internal-certs", too_long, too_long_evidence, "",
       "port 443\nCorvane chain evidence: source=tls_server; captured=11; submitted=0; "
       "omission=count_limit.",
       0},
      // Without evidence the stored chain is checked afresh and sent when it passes.
      {"discovered, evidence not given", "internal-certs", whole, std::nullopt, "",
       "port 443\nCorvane chain evidence: source=tls_server; captured=3; submitted=3; "
       "omission=none.",
       3},
      {"discovered, no chain, evidence not given", "internal-certs", bare, std::nullopt, "",
       "port 443\nCorvane chain evidence: source=tls_server; captured=-1; submitted=0; "
       "omission=legacy_capture_unknown.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/api/v1/" + c.route;
    platform_.Answer("POST", path, {.status = 200});
    // Several cases share a route and the platform keeps earlier requests, so each case counts
    // from here.
    const size_t before = platform_.Requests("POST", path).size();
    ASSERT_TRUE(agent_->neighbours.reporting->queueReportWithEvidence(*agent_, c.route,
                                                                      c.payload, c.evidence));
    ASSERT_EQ(Live().outbox.size(), 1u);
    EXPECT_EQ(Live().outbox[0].chain_evidence, c.evidence);
    // The evidence is stored with the report and survives a restart.
    Reopen();
    // The reopened agent needs its connection and zero pause again before the flush below.
    Connect();
    ASSERT_EQ(Live().outbox.size(), 1u);
    EXPECT_EQ(Live().outbox[0].chain_evidence, c.evidence);

    // The log runs on across the cases, so the evidence line is expected as one more than this
    // count, or none more for a report without an observed certificate.
    const size_t logged = log_->With("Certificate chain evidence").size();
    Flush();
    auto sent = platform_.Requests("POST", path);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(Live().outbox.empty());
    if (!c.sent.empty()) {
      EXPECT_EQ(sent.back().body, c.sent);
      EXPECT_EQ(log_->With("Certificate chain evidence").size(), logged);
      continue;
    }
    base::Result<base::json::Value> body = base::json::Parse(sent.back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->Find("notes")->text(), c.notes);
    const base::json::Value* chain = body->Find("chain_b64");
    // A body sent without certificates has no such member at all, which counts as 0 here.
    EXPECT_EQ(chain == nullptr ? 0 : chain->items().size(), c.chain);
    auto evidence = log_->With("Certificate chain evidence");
    ASSERT_EQ(evidence.size(), logged + 1);
    EXPECT_EQ(evidence.back().attrs["stage"], "submission");
  }
}

}  // namespace
}  // namespace corvane::agent
