/*
 * Runs the delegation approval against a fake platform that serves both the credential route and
 * the delegation API, and checks the returned entries, the requests made, the secrets left behind
 * and the error texts. A test first shapes the configuration and the stored credentials, then sets
 * the route's answer with Issue, and calls Approve last, since that reads the configuration at the
 * moment of the call. The fixture starts connected and with one delegation of its own. The last
 * test needs no agent and checks only how errors are sorted into temporary and final.
 */
#include "agent/provisioning/platform_delegations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/connection/credential_custody.h"
#include "agent/provisioning/platform_accounts_test_util.h"
#include "base/context.h"
#include "cloud/credentials.h"
#include "cloud/errors.h"
#include "dns01/provider.h"
#include "testing/fake_delegation.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Two independent records, each with its own target and credential. The targets are already in
// normalized form, so tests can compare results with them directly, and the ids contain letters,
// which the spelling test needs.
constexpr char kRecord1[] = "6a0c3e2f-1b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kRecord2[] = "7b1d4f30-2c5e-4f60-9b0c-1d2e3f4a5b6c";
constexpr char kTarget1[] = "abc.dns01.example.net";
constexpr char kTarget2[] = "def.dns01.example.net";
constexpr char kSecret1[] = "credential-one";
constexpr char kSecret2[] = "credential-two";

// The record id is part of the path, so an answer set for one record is not served for the other.
std::string CredentialPath(std::string_view record) {
  return "/api/v1/agents/dns-delegations/" + std::string(record) + "/credential";
}

// Adds to the accounts fixture an assignment, a delegation API for both records and helpers to set
// up and inspect credentials.
class PlatformDelegationsTest : public testing::PlatformAccountsFixture {
 protected:
  void SetUp() override {
    PlatformAccountsFixture::SetUp();
    assignment_.id = std::string(testing::kAssignment);
    // Comes back as "revision":3 in the request body that TwoDomainsOnOneRecordMakeOneRequest
    // compares.
    assignment_.revision = 3;
  }
  // Built by hand rather than with platformDelegationAPIBase, so the expected value does not
  // depend on the code under test.
  std::string Base() { return platform_.Origin() + "/api/v1"; }
  // The credential route of `record` issues `secret` for `target`.
  void Issue(std::string_view record, std::string_view target, std::string_view secret,
             std::string_view answered_record = "") {
    // A non-empty `answered_record` changes only the id inside the answer. The route stays that of
    // `record`, which is how a test makes the platform answer for the wrong record.
    const std::string id(answered_record.empty() ? record : answered_record);
    platform_.Answer("POST", CredentialPath(record),
                     {.body = R"({"delegation_id":")" + id + R"(","cname_target":")" +
                              std::string(target) + R"(","secret":")" + std::string(secret) +
                              R"(","issued_at":"2026-03-02T10:00:00Z"})"});
  }
  // Counts POST requests on every path, so a credential request for an unexpected record would
  // show up as well.
  size_t CredentialRequests() {
    size_t n = 0;
    for (const auto& r : platform_.Requests()) n += r.method == "POST";
    return n;
  }
  // Takes the configuration anew on each call, so changes made with Configure beforehand are seen.
  Provisioning::DelegationsForApproval Approve(
      const std::vector<assignments::DNSDelegationRef>& refs) {
    return platformDelegationsForApproval(*agent_, base::Context::Background(), agent_->Config(),
                                          assignment_, refs);
  }
  // The API base is that of the connected platform, so an entry built here passes the check
  // against records configured for another API.
  config::Delegation Record(std::string id, std::string domain, std::string target) {
    return {.id = std::move(id),
            .domain = std::move(domain),
            .api_base = Base(),
            .cname_target = std::move(target)};
  }
  void StoreCredential(const config::Delegation& d, std::string_view secret) {
    // A failed assertion ends only this helper, not the test that called it.
    ASSERT_TRUE(agent_->Secrets->Put(dns01::SecretRef(d), base::SecretBuffer(secret)));
  }
  // Gives "" when nothing can be read, which the tests use to mean that no credential is stored.
  std::string Credential(const config::Delegation& d) {
    auto stored = agent_->Secrets->Get(dns01::SecretRef(d));
    return stored ? std::string(stored->view()) : "";
  }

  assignments::Assignment assignment_;
  // Serves under the "/api/v1" prefix because that is where platformDelegationAPIBase points. It
  // accepts the credential given here, so whether verification succeeds depends on the secret
  // passed to Issue.
  corvane::testing::FakeDelegation first_{
      platform_,
      {.id = kRecord1, .credential = kSecret1, .cname_target = kTarget1, .prefix = "/api/v1"}};
  corvane::testing::FakeDelegation second_{
      platform_,
      {.id = kRecord2, .credential = kSecret2, .cname_target = kTarget2, .prefix = "/api/v1"}};
};

// The fixture's own delegation already covers this domain, and the different case must not hide
// that. The reference is skipped, so success comes with an empty list and without a single
// request, not even for verification.
TEST_F(PlatformDelegationsTest, AnAlreadyDelegatedDomainContactsNobody) {
  auto approved = Approve({{.domain = "EXAMPLE.org", .id = kRecord1, .cname_target = kTarget1}});
  ASSERT_TRUE(approved.status.has_value()) << approved.status.error().message();
  EXPECT_THAT(approved.added, IsEmpty());
  EXPECT_THAT(platform_.Requests(), IsEmpty());
}

// The first reference fetches and stores the credential; the second finds the record already
// decided. Its target is written "ABC" on purpose: it must be normalized before the comparison, or
// the pair would fail as two different targets.
TEST_F(PlatformDelegationsTest, TwoDomainsOnOneRecordMakeOneRequest) {
  Issue(kRecord1, kTarget1, kSecret1);
  auto approved = Approve(
      {{.domain = "a.example.org", .id = kRecord1, .cname_target = kTarget1},
       {.domain = "b.example.org", .id = kRecord1, .cname_target = "ABC.dns01.example.net"}});
  ASSERT_TRUE(approved.status.has_value()) << approved.status.error().message();
  EXPECT_EQ(CredentialRequests(), 1u);
  auto requests = platform_.Requests("POST", CredentialPath(kRecord1));
  ASSERT_THAT(requests, SizeIs(1));
  // Compared as exact text, so the field names, their order and the unquoted revision are all
  // fixed by this test.
  EXPECT_EQ(requests[0].body,
            R"({"assignment_id":")" + std::string(testing::kAssignment) + R"(","revision":3})");
  ASSERT_THAT(approved.added, SizeIs(2));
  // Only the entry that caused the fetch is marked; the second shares the credential and must not
  // claim it.
  EXPECT_TRUE(approved.added[0].Stored);
  EXPECT_FALSE(approved.added[1].Stored);
  const config::Delegation& first = approved.added[0].Delegation;
  const config::Delegation& second = approved.added[1].Delegation;
  EXPECT_EQ(first.domain, "a.example.org");
  EXPECT_EQ(second.domain, "b.example.org");
  // Both entries must describe one record in the same way, with the target in its normalized form
  // even for the reference that spelled it differently.
  for (const config::Delegation* d : {&first, &second}) {
    EXPECT_EQ(d->id, kRecord1);
    EXPECT_EQ(d->api_base, Base());
    EXPECT_EQ(d->cname_target, kTarget1);
  }
  EXPECT_EQ(Credential(first), kSecret1);

  // The events are raised here by the test, because the approval itself only returns the entries.
  for (const platformDelegation& item : approved.added) {
    platformDelegationEvent(*agent_, testing::kAssignment, item);
  }
  const std::string prefix =
      "platform-dns-delegation " + std::string(kRecord1) + ": DNS-01 delegation for ";
  const std::string middle = " (record " + std::string(kRecord1) + ", CNAME target " + kTarget1 +
                             ") added for dashboard assignment " +
                             std::string(testing::kAssignment) + "; ";
  std::vector<std::string> events;
  // The log may hold events of other kinds, so only those of this kind are compared, in the order
  // they were raised.
  for (const std::string& e : Events()) {
    if (e.starts_with("platform-dns-delegation")) events.push_back(e);
  }
  EXPECT_THAT(events,
              ElementsAre(prefix + "a.example.org" + middle +
                              "its credential was issued by the Corvane platform for this agent",
                          prefix + "b.example.org" + middle +
                              "it uses the credential already stored on this device for that "
                              "record"));
}

// The configured domain differs from the requested one, so the reference is not skipped as already
// served and reaches the configured-record branch. The stored credential is reused as it is: there
// is neither a credential request nor a new verification.
TEST_F(PlatformDelegationsTest, AConfiguredRecordWithItsCredentialMakesNoRequest) {
  const config::Delegation configured = Record(kRecord1, "old.example.org", kTarget1);
  Configure([&](config::Config& c) { c.delegations.push_back(configured); });
  StoreCredential(configured, kSecret1);
  auto approved =
      Approve({{.domain = "new.example.org", .id = kRecord1, .cname_target = kTarget1}});
  ASSERT_TRUE(approved.status.has_value()) << approved.status.error().message();
  EXPECT_THAT(platform_.Requests(), IsEmpty());
  ASSERT_THAT(approved.added, SizeIs(1));
  EXPECT_FALSE(approved.added[0].Stored);
  EXPECT_EQ(approved.added[0].Delegation.domain, "new.example.org");
  // Taken over from the configured entry, unlike the domain, which comes from the reference.
  EXPECT_EQ(approved.added[0].Delegation.api_base, configured.api_base);
  EXPECT_EQ(approved.added[0].Delegation.cname_target, configured.cname_target);
}

// The configured id is in upper case and the reference in lower case. The lookup must match them
// anyway, find no credential and fetch one, and the new entry must keep the upper-case spelling.
TEST_F(PlatformDelegationsTest, AConfiguredRecordWithoutItsCredentialKeepsItsIDSpelling) {
  std::string upper = kRecord1;
  // The cast to unsigned char is required because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Configure([&](config::Config& c) {
    c.delegations.push_back(Record(upper, "old.example.org", kTarget1));
  });
  // The delegation API serves the record under the configured spelling; the credential route
  // takes the id in lower case.
  corvane::testing::FakeDelegation spelled(
      platform_,
      {.id = upper, .credential = kSecret1, .cname_target = kTarget1, .prefix = "/api/v1"});
  // The answer carries the lower-case id while the fetch asks on behalf of the upper-case one, so
  // it is accepted only because ids are compared without regard to case.
  Issue(kRecord1, kTarget1, kSecret1);
  auto approved =
      Approve({{.domain = "new.example.org", .id = kRecord1, .cname_target = kTarget1}});
  ASSERT_TRUE(approved.status.has_value()) << approved.status.error().message();
  EXPECT_EQ(CredentialRequests(), 1u);
  ASSERT_THAT(approved.added, SizeIs(1));
  EXPECT_TRUE(approved.added[0].Stored);
  EXPECT_EQ(approved.added[0].Delegation.id, upper);
  EXPECT_EQ(Credential(approved.added[0].Delegation), kSecret1);
}

// Each row makes the credential route fail in one way and checks both the message and whether the
// assignment may keep waiting: 503 and 429 are temporary, 404 with "not-found" is final.
TEST_F(PlatformDelegationsTest, PlatformFailuresAreTemporaryOrFinal) {
  struct Case {
    std::string name;
    corvane::testing::FakeAnswer answer;
    bool unavailable;
    // The part of the message that follows the approval's own wording. It is matched as a prefix,
    // so further detail may come after it.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"503", {.status = 503}, true, "Corvane HTTP 503"},
      {"404 not-found",
       {.status = 404, .body = R"({"code":"not-found"})"},
       false,
       "the platform does not know the Delegated DNS-01 record for this agent, or the assignment "
       "no longer names it"},
      {"429 rate-limited",
       {.status = 429, .body = R"({"code":"rate-limited"})"},
       true,
       "the platform rate-limited DNS-01 credential requests for this agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Answer("POST", CredentialPath(kRecord1), c.answer);
    auto approved =
        Approve({{.domain = "a.example.org", .id = kRecord1, .cname_target = kTarget1}});
    ASSERT_FALSE(approved.status.has_value());
    EXPECT_THAT(approved.status.error().message(),
                StartsWith("the platform did not issue a DNS-01 credential for a.example.org "
                           "(record " +
                           std::string(kRecord1) + "): " + c.cause));
    EXPECT_EQ(approved.unavailable, c.unavailable);
    EXPECT_THAT(approved.added, IsEmpty());
  }
}

// Record 1 is fetched, verified and stored before record 2 is refused with 409. The failure then
// has to undo the first step: the entry is marked Stored and no configured delegation matches it,
// so its secret is removed.
TEST_F(PlatformDelegationsTest, WhenTheSecondFailsTheFirstSecretIsRemoved) {
  Issue(kRecord1, kTarget1, kSecret1);
  platform_.Answer("POST", CredentialPath(kRecord2),
                   {.status = 409, .body = R"({"code":"revision-mismatch"})"});
  auto approved = Approve({{.domain = "a.example.org", .id = kRecord1, .cname_target = kTarget1},
                           {.domain = "b.example.org", .id = kRecord2, .cname_target = kTarget2}});
  ASSERT_FALSE(approved.status.has_value());
  // A revision mismatch is final, since asking again for the same revision would not change the
  // answer.
  EXPECT_FALSE(approved.unavailable);
  EXPECT_THAT(approved.added, IsEmpty());
  // Two requests show that the first record really was fetched, so the empty credential below is
  // the result of a removal.
  EXPECT_EQ(CredentialRequests(), 2u);
  EXPECT_EQ(Credential(Record(kRecord1, "a.example.org", kTarget1)), "");
}

TEST_F(PlatformDelegationsTest, ATrailingSlashOnTheAPIBaseGivesNoDoubledSlash) {
  const std::string slashed = platform_.Origin() + "//";
  // The platform credential is looked up by the api_base exactly as configured, so the spelling
  // with slashes needs its own entry; without it the approval would stop as not connected.
  ASSERT_TRUE(
      agent_->Secrets->Put(cloudCredentialRef(slashed), base::SecretBuffer(testing::kAPIKey)));
  Configure([&](config::Config& c) { c.api_base = slashed; });
  Issue(kRecord1, kTarget1, kSecret1);
  auto approved = Approve({{.domain = "a.example.org", .id = kRecord1, .cname_target = kTarget1}});
  ASSERT_TRUE(approved.status.has_value()) << approved.status.error().message();
  ASSERT_THAT(approved.added, SizeIs(1));
  // With "//" at the end of the base, simply appending the path would give three slashes in a row.
  // The entry must carry the clean form, because later approvals compare it as text.
  EXPECT_EQ(approved.added[0].Delegation.api_base, platform_.Origin() + "/api/v1");
  EXPECT_EQ(platformDelegationAPIBase(agent_->Config()), platform_.Origin() + "/api/v1");
}

// The rows follow the order of the checks. The invalid target and the two configured conflicts
// fail before any request. The row with two targets first fetches record 1 for a.example.org and
// fails at b.example.org, so it also exercises the cleanup. The last three rows fail on the
// answer: its record, its target, and then the verification of its secret.
TEST_F(PlatformDelegationsTest, MismatchesAreFinal) {
  struct Case {
    std::string name;
    std::vector<config::Delegation> configured;  // with kSecret1 stored for each
    std::vector<assignments::DNSDelegationRef> refs;
    std::string answered_record;  // the credential answer's record; "" the asked one
    std::string answered_target;
    std::string answered_secret;
    std::string error;  // exact, or a prefix when `prefix`
    // Needed where the delegation API's own error text follows the part that is fixed here.
    bool prefix = false;
  };
  const std::string r1 = kRecord1;
  const std::vector<Case> cases = {
      {"invalid CNAME target",
       {},
       {{.domain = "a.example.org", .id = r1, .cname_target = "bad target"}},
       "",
       kTarget1,
       kSecret1,
       "DNS-01 delegation for a.example.org: the CNAME target is not a valid domain name"},
      {"one record with two targets",
       {},
       {{.domain = "a.example.org", .id = r1, .cname_target = kTarget1},
        {.domain = "b.example.org", .id = r1, .cname_target = kTarget2}},
       "",
       kTarget1,
       kSecret1,
       "DNS-01 delegation for b.example.org: the proposal names record " + r1 +
           " with two different CNAME targets"},
      {"record configured for another API",
       {{.id = r1,
         .domain = "old.example.org",
         .api_base = "https://dns.example.com",
         .cname_target = kTarget1}},
       {{.domain = "a.example.org", .id = r1, .cname_target = kTarget1}},
       "",
       kTarget1,
       kSecret1,
       "DNS-01 delegation for a.example.org: record " + r1 +
           " is already configured on this device for another API (https://dns.example.com); "
           "replace or delete that delegation first"},
      {"record configured with another target",
       {Record(r1, "old.example.org", kTarget2)},
       {{.domain = "a.example.org", .id = r1, .cname_target = kTarget1}},
       "",
       kTarget1,
       kSecret1,
       "DNS-01 delegation for a.example.org: the platform names CNAME target " +
           std::string(kTarget1) + ", but record " + r1 + " is configured on this device with " +
           kTarget2},
      {"answer for another record",
       {},
       {{.domain = "a.example.org", .id = r1, .cname_target = kTarget1}},
       kRecord2,
       kTarget1,
       kSecret1,
       "the platform answered for record " + std::string(kRecord2) + " instead of record " + r1 +
           ", named for a.example.org"},
      {"answer with another target",
       {},
       {{.domain = "a.example.org", .id = r1, .cname_target = kTarget1}},
       "",
       "ZZZ.dns01.example.net",
       kSecret1,
       "the platform's DNS-01 credential for a.example.org names CNAME target "
       "\"ZZZ.dns01.example.net\", not abc.dns01.example.net as the assignment does"},
      {"a credential the delegation API refuses",
       {},
       {{.domain = "a.example.org", .id = r1, .cname_target = kTarget1}},
       "",
       kTarget1,
       "wrong",
       "the DNS-01 credential for a.example.org did not verify against " + Base() + ": ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](config::Config& config) {
      // Removes what the previous row configured, so each row starts from the same single
      // delegation.
      config.delegations.resize(1);  // the fixture's own
      for (const config::Delegation& d : c.configured) config.delegations.push_back(d);
    });
    // The row with a different configured target depends on this: without a stored credential the
    // approval would ask the platform instead of comparing the two targets.
    for (const config::Delegation& d : c.configured) StoreCredential(d, kSecret1);
    Issue(kRecord1, c.answered_target, c.answered_secret, c.answered_record);
    auto approved = Approve(c.refs);
    ASSERT_FALSE(approved.status.has_value());
    if (c.prefix) {
      EXPECT_THAT(approved.status.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(approved.status.error().message(), c.error);
    }
    EXPECT_FALSE(approved.unavailable);
    EXPECT_THAT(approved.added, IsEmpty());
    // Nothing fetched stays stored; the row's own configured credential goes with the row.
    if (c.configured.empty()) {
      EXPECT_EQ(Credential(Record(r1, "a.example.org", kTarget1)), "");
    }
    for (const config::Delegation& d : c.configured) {
      // Otherwise a later row could find a credential left over from this one.
      ASSERT_TRUE(agent_->Secrets->Remove(dns01::SecretRef(d)));
    }
  }
}

// An empty api_base stops the approval before any reference is examined. Being unconnected can
// change, so the failure must be temporary.
TEST_F(PlatformDelegationsTest, WithoutAConnectionTheApprovalWaits) {
  Configure([](config::Config& c) { c.api_base.clear(); });
  auto approved = Approve({{.domain = "a.example.org", .id = kRecord1, .cname_target = kTarget1}});
  ASSERT_FALSE(approved.status.has_value());
  EXPECT_EQ(approved.status.error().message(), "the agent is not connected to a Corvane platform");
  EXPECT_TRUE(approved.unavailable);
}

// Covers the three kinds of entry: `saved` is in the configuration and keeps its secret, `unsaved`
// is not and loses it, and `reused` is not configured either but was never marked Stored. It
// shares its record with `saved`, whose credential must survive, so an unmarked entry must not
// lead to a removal.
TEST_F(PlatformDelegationsTest, UnsavedSecretsAreForgottenSavedOnesStay) {
  const config::Delegation saved = Record(kRecord1, "a.example.org", kTarget1);
  const config::Delegation unsaved = Record(kRecord2, "b.example.org", kTarget2);
  const config::Delegation reused = Record(kRecord1, "c.example.org", kTarget1);
  Configure([&](config::Config& c) { c.delegations.push_back(saved); });
  StoreCredential(saved, kSecret1);
  StoreCredential(unsaved, kSecret2);
  forgetUnsavedDelegationSecrets(*agent_, {{.Delegation = saved, .Stored = true},
                                           {.Delegation = unsaved, .Stored = true},
                                           {.Delegation = reused, .Stored = false}});
  EXPECT_EQ(Credential(saved), kSecret1);
  EXPECT_EQ(Credential(unsaved), "");
}

TEST(PlatformDelegationErrorTest, UnavailableOrFinal) {
  const base::Context live = base::Context::Background();
  // Cancelled before the table is built, so the first row can show that even an unspecific error
  // is temporary once the context has ended.
  auto [ended, cancel] = base::WithCancel(live);
  cancel();
  struct Case {
    std::string name;
    // Points to `live` or `ended`, both of which outlive the table.
    const base::Context* ctx;
    base::Error err;
    bool unavailable;
  };
  // The same error type appears on both sides, for instance HTTP 408 and 500 against 401, so the
  // status has to decide and not the type alone. The wrapped rows check that the cause is still
  // found beneath added context, and the plain mismatch that an unknown error is final.
  const std::vector<Case> cases = {
      {"an ended context", &ended, base::Error("anything"), true},
      {"a deadline", &live, base::kErrDeadlineExceeded, true},
      {"a cancellation", &live, base::kErrCanceled, true},
      {"a rate limit", &live, cloud::MakeDNSDelegationCredentialRefused({.Status = 429}), true},
      {"an unknown record", &live,
       cloud::MakeDNSDelegationCredentialRefused({.Status = 404, .Code = "not-found"}), false},
      {"HTTP 408", &live, cloud::MakeHTTPError({.Status = 408}), true},
      {"HTTP 500 wrapped", &live, cloud::MakeHTTPError({.Status = 500}).Wrap("context"), true},
      {"HTTP 401", &live, cloud::MakeHTTPError({.Status = 401}), false},
      {"transport", &live, cloud::ErrTransport.Wrap("dial"), true},
      {"invalid answer", &live, cloud::ErrInvalidResponse, true},
      {"a mismatch", &live, base::Error("the platform answered for record x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delegationErrorUnavailable(*c.ctx, c.err), c.unavailable) << c.name;
  }
}

}  // namespace
}  // namespace corvane::agent
