/*
 * Tests how a run's appliance credential is obtained, from the local secret store or from a sealed
 * platform delivery, against a fake platform and a test clock. The fixture starts with one applied
 * assignment for the workflow, and Delivery builds an answer sealed to the agent's own key, so a
 * test changes one thing and sees which check refuses. Refusals are checked three ways: the
 * returned error, the recorded event and the number of requests the platform received. The later
 * tests cover the choice of origin record, wiping of secret buffers, the run context, the pruning
 * predicate and the status block.
 */
#include "agent/provisioning/remote_credentials.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent/provisioning/provisioning_test_util.h"
#include "agent/provisioning/sealing_key.h"
#include "base/build_settings.h"
#include "platform/machine_protect.h"
#include "redact/text.h"
#include "platform/local_files.h"
#include "platform/test_support.h"
#include "remote/sealing.h"
#include "remote/wipe.h"
#include "secrets/store.h"
#include "testing/fake_credential_delivery.h"

namespace corvane::agent {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using corvane::testing::FakeCredentialDelivery;
using corvane::testing::FakeCredentialDeliveryOptions;

// The credential ID appears in the request path and in the expected event texts, and must be a
// valid UUID because a source naming anything else is refused before the platform path is entered.
constexpr std::string_view kCredential = "5d0c7b4e-1f6a-4c1b-9d0e-2a7b3c4d5e6f";
constexpr std::string_view kOtherOrganization = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr std::string_view kRunID = "r-0123456789abcdef";

// The defaults describe a record that qualifies as an origin: state applied, the fixture's
// organization and the fixture's workflow. A test overrides just the field whose effect it
// examines.
AssignmentOrigin Origin(std::string id, int64_t revision, std::string state = "applied",
                        std::string organization = std::string(testing::kOrganization),
                        std::string workflow_id = std::string(testing::kWorkflow)) {
  return {.assignment_id = std::move(id),
          .revision = revision,
          .organization_id = std::move(organization),
          .state = std::move(state),
          .workflow_id = std::move(workflow_id)};
}

// The view's organization is separate from that of each record, so a cache can hold records of a
// foreign organization. A test that wants both to agree on an unusual organization must pass it
// twice.
AssignmentsView Bound(std::vector<AssignmentOrigin> records,
                      std::string organization = std::string(testing::kOrganization)) {
  return {.bound = true, .organization_id = std::move(organization), .records = std::move(records)};
}

// The workflow ID, step ID and run ID set here reappear in the expected request body and event
// texts, so changing one breaks those comparisons.
workflow::RemoteCredentialRequest Request(std::string source,
                                          std::string kind = std::string(remote::kAPIToken)) {
  return {.workflow_id = std::string(testing::kWorkflow),
          .step_id = "s1",
          .name = "admin",
          .source = std::move(source),
          .kind = std::move(kind),
          .run_id = std::string(kRunID)};
}

std::string PlatformSource() { return "platform:" + std::string(kCredential); }

// Success gives an empty string, so comparing with "" asserts that the credential was obtained,
// and a failure prints the error's text.
std::string Message(const base::Result<remote::Credential>& r) {
  return r ? "" : r.error().message();
}

class RemoteCredentialTest : public testing::ProvisioningFixture {
 protected:
  void SetUp() override {
    ProvisioningFixture::SetUp();
    // The default origin makes the fixture's workflow count as assigned. Without it a platform
    // request stops at the origin check and never reaches the delivery.
    assignments_->Set(Bound({Origin(std::string(testing::kAssignment), 3)}));
  }

  // A correct delivery to the agent's sealing key (made now when there is none).
  FakeCredentialDeliveryOptions Delivery() {
    // Needs a working secret store, since creating the key stores its private half. When a valid
    // key exists it is reused, so repeated calls keep the same key ID.
    auto key = sealingKey(*agent_, true);
    EXPECT_TRUE(key.has_value());
    auto secret = agent_->Secrets->Get(secrets::SealingRef(key->KeyID));
    EXPECT_TRUE(secret.has_value());
    // The public key is derived from the stored private key rather than read from the record, so
    // the fake seals to the key the agent will really open with.
    auto pub = remote::PublicFromPrivate(secret->span());
    EXPECT_TRUE(pub.has_value());
    return {.credential_id = std::string(kCredential),
            .organization_id = std::string(testing::kOrganization),
            .public_key = *pub,
            .key_id = key->KeyID,
            .expires_at = clock_.Now().Add(base::kMinute * 10).FormatSeconds()};
  }

  // Calls platform directly and so skips the parsing of the source string; tests of that parsing
  // go through RemoteCredential instead.
  base::Result<remote::Credential> Platform(std::string kind = std::string(remote::kAPIToken)) {
    return remoteCredentials(*agent_).platform(base::Context::Background(), kCredential,
                                               Request(PlatformSource(), std::move(kind)));
  }

  // The event as the recorder keeps it: redacted like every event message.
  std::string Refused(std::string_view reason) {
    // Redaction can alter parts of the message, so the expected text passes through the same
    // function before it is compared with a recorded event.
    return redact::Text(fmt::format(
        "remote-credential-refused {}: Platform credential {} for workflow {} step s1 was not "
        "fetched: {}",
        testing::kWorkflow, kCredential, testing::kWorkflow, reason));
  }

  // The count covers the whole test so far, so a test with several deliveries compares it before
  // and after a call.
  size_t Deliveries() {
    return platform_.Requests("POST", "/api/v1/agents/platform-credentials/" +
                                          std::string(kCredential) + "/deliveries")
        .size();
  }

  // A lock document that cannot be parsed counts as lock on, which is why arbitrary text is enough
  // here. Removing the file turns the lock off again.
  void Lock() {
    ASSERT_TRUE(platform::testing::WriteFile(agent_->configLockCache.path, "not a lock document"));
  }

  // Stores `value` under the appliance credential reference, bypassing Put (which refuses an
  // empty value), as a secret sealed for this machine.
  void StoreRaw(std::string_view reference, std::string_view value) {
    // The blob opens only if the machine key and the entropy match those the secret store uses.
    // The entropy is the build's constant, a zero byte and the reference, which ties the blob to
    // this one reference.
    platform::MachineProtection machine(tmp_.Join("machine/key"));
    std::string entropy(build::kSecretEntropy);
    entropy.push_back('\0');
    entropy.append(reference);
    auto blob = machine.Protect(
        {reinterpret_cast<const uint8_t*>(value.data()), value.size()}, entropy);
    ASSERT_TRUE(blob.has_value());
    ASSERT_TRUE(agent_->Files->Write(
        secrets::filename(reference),
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())));
  }
};

TEST_F(RemoteCredentialTest, LocalCredentials) {
  // The workflow ID and the credential name form the reference remote:fw-deploy:admin, the same
  // one the fetched event names at the end of this test.
  const std::string ref = secrets::RemoteRef(testing::kWorkflow, "admin");
  const std::string not_set = "credential not set: corvane secret set remote fw-deploy:admin";
  // An empty stored value is reported like a missing one, while a blob that does not open gets its
  // own message. The wrong form case stores x, which has no colon and so cannot be split into a
  // user name and a password.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string kind;
    std::string error;
  } cases[] = {
      {"missing", [] {}, "api-token", not_set},
      {"empty", [&] { StoreRaw(ref, ""); }, "api-token", not_set},
      {"unreadable",
       [&] { ASSERT_TRUE(agent_->Files->Write(secrets::filename(ref), "not a sealed blob")); },
       "api-token",
       "the stored appliance credential cannot be read on this host; set it again with corvane "
       "secret set remote fw-deploy:admin"},
      {"wrong form",
       [&] { ASSERT_TRUE(agent_->Secrets->Put(ref, base::SecretBuffer(std::string_view("x")))); },
       "username-password",
       "the stored appliance credential fw-deploy:admin is not a username-password credential: a "
       "stored username-password credential is username:password"},
  };
  for (const Case& tc : cases) {
    (void)agent_->Secrets->Remove(ref);
    // The credential is removed before each case, so a value stored by the previous case cannot
    // satisfy the next one.
    tc.arrange();
    auto got = remoteCredentials(*agent_).local(Request("local", tc.kind));
    EXPECT_EQ(Message(got), tc.error) << tc.name;
  }
  EXPECT_THAT(Events(), IsEmpty()) << "the local path records no refusal";

  // The value splits at its first colon: root:pa:ss gives the user name root and the password
  // pa:ss, so a password may contain colons but a user name may not.
  ASSERT_TRUE(agent_->Secrets->Put(ref, base::SecretBuffer(std::string_view("root:pa:ss"))));
  auto got = remoteCredentials(*agent_).RemoteCredential(
      base::Context::Background(), Request("local", "username-password"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->Username.view(), "root");
  EXPECT_EQ((*got)->Password.view(), "pa:ss");
  EXPECT_THAT(Events(), ElementsAre("remote-credential-fetched fw-deploy: Workflow fw-deploy step "
                                    "s1 read the local appliance credential "
                                    "remote:fw-deploy:admin"));
}

TEST_F(RemoteCredentialTest, SourceOfNeitherFormIsRefusedBeforeAnything) {
  // The all-zero UUID is refused although it has the right shape, Local shows that the match is
  // case-sensitive, and root:secret shows that a colon alone does not make a platform source.
  for (std::string source : {"platform:00000000-0000-0000-0000-000000000000",
                             "platform:not-a-uuid", "Local", "root:secret", ""}) {
    auto got = remoteCredentials(*agent_).RemoteCredential(base::Context::Background(),
                                                            Request(source));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "the credential source must be local or platform:<credential id>")
        << source;
  }
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Deliveries(), 0u);
  // A refused source must not have created a sealing key as a side effect.
  EXPECT_FALSE(loadSealingKey(*agent_).valid);
}

TEST_F(RemoteCredentialTest, PlatformCredentialDelivered) {
  FakeCredentialDelivery fake(platform_, Delivery());
  auto got = remoteCredentials(*agent_).RemoteCredential(base::Context::Background(),
                                                          Request(PlatformSource()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->Kind, "api-token");
  EXPECT_EQ((*got)->Token.view(), "tok-123");
  // Read after the fetch, this is the key the delivery was sealed to; the event and the request
  // body must both name it.
  const std::string key_id = loadSealingKey(*agent_).record.KeyID;
  EXPECT_EQ(Events().back(),
            fmt::format("remote-credential-fetched fw-deploy: Platform credential {} delivered "
                        "as {} for dashboard assignment {}, workflow fw-deploy step s1 (run {}, "
                        "sealing key {})",
                        kCredential, fake.LastDeliveryID(), testing::kAssignment, kRunID, key_id));
  auto sent = platform_.Requests("POST", fake.Path());
  ASSERT_THAT(sent, SizeIs(1));
  // The body is compared as exact text, so the order of its members matters as well as their
  // values. The assignment ID comes from the origin record in the cache, not from the caller's
  // request.
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"assignment_id":"{}","workflow_id":"fw-deploy","step_id":"s1",)"
                        R"("run_id":"{}","sealing_key_id":"{}"}})",
                        testing::kAssignment, kRunID, key_id));
  EXPECT_EQ(sent[0].Header("X-Api-Key"), testing::kAPIKey);

  // A login: both fields.
  FakeCredentialDeliveryOptions login = fake.options();
  login.kind = "username-password";
  // The doubled backslash leaves a JSON escape in the document, so the credential must come out
  // decoded: the escape for U+00E9 becomes the UTF-8 bytes C3 A9 in the password.
  login.fields = {{"username", "admin"}, {"password", "p\\u00e9ss"}};
  fake.SetOptions(login);
  auto pair = Platform("username-password");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  EXPECT_EQ(pair->Username.view(), "admin");
  EXPECT_EQ(pair->Password.view(), "p\xc3\xa9ss");
}

// The number in a case name gives the step at which the fetch stops. A case spoils one step and
// leaves the others good, so the reason shows which check answered.
TEST_F(RemoteCredentialTest, EachStepRefusesWithItsReason) {
  const FakeCredentialDeliveryOptions good = Delivery();
  FakeCredentialDelivery fake(platform_, good);
  // Cases 11 and 13 refer to this first key by its ID, so they must run while it is still the
  // agent's key. Case 13 removes its private half, and the next call of Delivery then makes a new
  // key.
  const std::string key_id = good.key_id;
  // Expiry cases count from this one reading of the test clock. An expiry equal to now is already
  // expired, now plus 20 minutes is the last one accepted, and one second more is too far in the
  // future.
  const base::Time now = clock_.Now();
  struct Case {
    std::string name;
    // Runs after the state is reset and before the options reach the fake, so it may change the
    // agent, the delivery or both.
    std::function<void(FakeCredentialDeliveryOptions&)> fault;
    std::string reason;  // exact, or a prefix when `prefix`
    bool prefix = false;
    // False for the checks that come before the request: acceptance, lock, origin and API key. A
    // refusal there must leave the platform uncontacted.
    bool asked = true;  // whether the platform is asked
  };
  const std::vector<Case> cases = {
      {"1 not accepted",
       [&](auto&) { Configure([](config::Config& c) { c.remote_credentials = "accepted"; }); },
       "remote_credentials is not accepted on this agent; platform credentials are not fetched (a "
       "local administrator can allow them: \"remote_credentials\": \"accept\")",
       false, false},
      {"2 configuration lock on", [&](auto&) { Lock(); },
       "Configuration lock is on; platform credentials are not fetched.", false, false},
      {"3 not assigned", [&](auto&) { assignments_->Set({}); },
       "workflow fw-deploy was not created from a dashboard assignment on this platform "
       "connection; platform credentials are fetched only for assigned workflows",
       false, false},
      {"3 organization not a UUID",
       [&](auto&) {
         // The record and the cache agree on org-1, so the origin look-up finds the record. The
         // refusal comes from the organization not being a UUID and gives the same reason as a
         // missing origin.
         assignments_->Set(Bound({Origin(std::string(testing::kAssignment), 3, "applied", "org-1")},
                                 "org-1"));
       },
       "workflow fw-deploy was not created from a dashboard assignment on this platform "
       "connection; platform credentials are fetched only for assigned workflows",
       false, false},
      {"5 API key missing",
       [&](auto&) { ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(platform_.Origin()))); },
       "the platform credential of this agent is unavailable", false, false},
      {"6 platform refusal",
       [](auto& o) {
         // The refusal code is translated into advice for the administrator; the expected text
         // does not contain the code itself.
         o.refuse_status = 409;
         o.refuse_code = "sealing-key-mismatch";
       },
       "the platform has pinned another sealing key for this agent; approve the current key on "
       "the host page"},
      {"6 server error", [](auto& o) { o.server_error = 503; },
       "the platform credential could not be fetched: ", true},
      {"8 another credential",
       [](auto& o) { o.answer_credential_id = "1d0c7b4e-1f6a-4c1b-9d0e-2a7b3c4d5e6f"; },
       "the platform delivered another credential than the one requested"},
      {"9 another kind", [](auto& o) { o.answer_kind = "username-password"; },
       "the platform credential is a username-password credential; the step needs api-token"},
      {"10 another suite", [](auto& o) { o.suite = "hpke-x25519-sha256-aes128gcm"; },
       "the delivery is not sealed with hpke-x25519-sha256-chacha20poly1305"},
      {"10 another schema", [](auto& o) { o.schema = 2; },
       "the delivery is not sealed with hpke-x25519-sha256-chacha20poly1305"},
      {"11 another key", [](auto& o) { o.answer_key_id = "0123456789abcdef"; },
       "the delivery is sealed to another key (0123456789abcdef) than this agent's (" + key_id +
           ")"},
      {"12 expired", [&](auto& o) { o.expires_at = now.FormatSeconds(); },
       "the platform credential delivery has expired"},
      {"12 too far",
       [&](auto& o) { o.expires_at = now.Add(base::kMinute * 20 + base::kSecond).FormatSeconds(); },
       "the platform credential delivery expiry is too far in the future"},
      {"12 numeric offset",
       [&](auto& o) {
         // The last character is replaced and an offset appended, turning a time that ends in Z
         // into the same instant ending in +00:00. The instant is within range, so the refusal
         // rests on the form alone.
         o.expires_at = now.Add(base::kMinute * 5).FormatSeconds();
         o.expires_at.back() = '+';
         o.expires_at += "00:00";
       },
       "the delivery expiry is not an RFC 3339 UTC time"},
      {"13 private key lost",
       [&](auto& o) {
         // The private key disappears while the platform is handling the request. The key was
         // valid when the request was built, so this reaches the later read from the secret store,
         // and the platform has been asked.
         o.on_request = [this, key_id](const corvane::testing::FakeRequest&) {
           (void)agent_->Secrets->Remove(secrets::SealingRef(key_id));
         };
       },
       "the sealing key cannot be read from the secret store"},
      {"14 tampered blob", [](auto& o) { o.tamper = true; },
       std::string(remote::kSealedDoesNotOpen)},
      {"14 another binding",
       [](auto& o) { o.binding_assignment_id = "8c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f"; },
       std::string(remote::kSealedDoesNotOpen)},
      {"15 plaintext of another delivery",
       [](auto& o) {
         // The blob is sealed correctly and opens, but the document inside carries another
         // delivery ID, so the check of the plaintext must catch it.
         o.plaintext =
             FakeCredentialDelivery::Document(o, "0e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b");
       },
       "the opened credential is for another delivery"},
      {"15 plaintext without the token", [](auto& o) { o.fields = {{"secret", "x"}}; },
       "the opened credential has no token"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a correct delivery to a valid key.
    Configure([](config::Config& c) { c.remote_credentials = "accept"; });
    (void)platform::RemovePath(agent_->configLockCache.path);
    // The origin and the API key are put back because cases 3 and 5 replace or remove them; the
    // setting and the lock file are reset above for the same reason.
    assignments_->Set(Bound({Origin(std::string(testing::kAssignment), 3)}));
    ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()),
                                     base::SecretBuffer(testing::kAPIKey)));
    // Called after the reset and before the fault, so a case begins with a usable key even when
    // the previous one destroyed the private half.
    FakeCredentialDeliveryOptions options = Delivery();
    tc.fault(options);
    fake.SetOptions(options);
    // Taken after the fault is arranged, so the difference below counts just the requests made by
    // this one fetch.
    const size_t asked_before = Deliveries();

    auto got = Platform();
    ASSERT_FALSE(got.has_value());
    if (tc.prefix) {
      EXPECT_THAT(got.error().message(), StartsWith(tc.reason));
      // The event is compared over its first 120 characters only; the start of the reason is
      // checked on the error above.
      EXPECT_THAT(Events().back(), StartsWith(Refused(tc.reason).substr(0, 120)));
    } else {
      EXPECT_EQ(got.error().message(), tc.reason);
      EXPECT_EQ(Events().back(), Refused(tc.reason));
    }
    EXPECT_EQ(Deliveries(), asked_before + (tc.asked ? 1 : 0));
  }

  // The same delivery, exactly 20 minutes from now, is accepted.
  FakeCredentialDeliveryOptions edge = Delivery();
  edge.expires_at = now.Add(base::kMinute * 20).FormatSeconds();
  fake.SetOptions(edge);
  EXPECT_EQ(Message(Platform()), "");
}

TEST_F(RemoteCredentialTest, KeyThatCannotBeMadeIsARefusal) {
  // A plain file stands where the machine key's folder would have to be, so the replacement store
  // cannot protect a new private key.
  ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("blocked"), "a file, not a folder"));
  agent_->Secrets.emplace(secrets::Store::New(
      *agent_->Files, platform::MachineProtection(tmp_.Join("blocked/machine/key"))));
  // The replacement store cannot read the API key either, so this message also shows that the
  // sealing key is obtained before the API key is looked up.
  EXPECT_EQ(Message(Platform()), "the sealing key could not be protected in the secret store");
  EXPECT_EQ(Events().back(),
            Refused("the sealing key could not be protected in the secret store"));
  EXPECT_EQ(Deliveries(), 0u);
}

TEST_F(RemoteCredentialTest, LockOnOrNotAcceptedCreatesNoKeyAndAsksNothing) {
  Lock();
  EXPECT_EQ(Message(Platform()), "Configuration lock is on; platform credentials are not fetched.");
  // An empty key ID is a stronger check than valid being false: a record whose private key is lost
  // would still show its ID.
  EXPECT_TRUE(loadSealingKey(*agent_).record.KeyID.empty());
  ASSERT_TRUE(platform::RemovePath(agent_->configLockCache.path));

  Configure([](config::Config& c) { c.remote_credentials = ""; });
  EXPECT_THAT(Message(Platform()), StartsWith("remote_credentials is not accepted"));
  EXPECT_TRUE(loadSealingKey(*agent_).record.KeyID.empty());
  EXPECT_THAT(SecretFiles(), SizeIs(1)) << "the API key only";
  EXPECT_EQ(Deliveries(), 0u);
  // One event for each of the two refusals, so a refusal before any request is still recorded.
  EXPECT_THAT(Events(), SizeIs(2));
}

TEST_F(RemoteCredentialTest, OriginChoice) {
  FakeCredentialDelivery fake(platform_, Delivery());
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  // With revisions 2 and 5 the record with 5 wins in either order, and with 4 and 4 the first in
  // the cache wins. A foreign organization's revision 9 loses to the cache's own revision 1,
  // because records are filtered before revisions are compared.
  struct Case {
    std::string name;
    std::vector<AssignmentOrigin> records;
    std::string origin;  // empty: none
  } cases[] = {
      {"higher revision wins", {Origin(a, 2), Origin(b, 5)}, b},
      {"higher revision wins, first", {Origin(b, 5), Origin(a, 2)}, b},
      {"a tie goes to the first", {Origin(a, 4), Origin(b, 4)}, a},
      {"applying counts", {Origin(a, 1, "applying")}, a},
      {"awaiting approval does not", {Origin(a, 1, "awaiting_approval")}, ""},
      {"another organization does not",
       {Origin(a, 9, "applied", std::string(kOtherOrganization)), Origin(b, 1)},
       b},
      {"another organization only", {Origin(a, 9, "applied", std::string(kOtherOrganization))}, ""},
      {"another workflow", {Origin(a, 1, "applied", std::string(testing::kOrganization), "x")}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    assignments_->Set(Bound(tc.records));
    {
      // The look-up requires mu, and the inner block releases it before Platform runs, which must
      // not be called with mu held.
      std::lock_guard lock(agent_->mu);
      auto origin = remoteOriginLocked(*agent_, testing::kWorkflow, agent_->configLocked());
      EXPECT_EQ(origin ? origin->assignment_id : "", tc.origin);
    }
    const size_t before = Deliveries();
    auto got = Platform();
    EXPECT_EQ(got.has_value(), !tc.origin.empty()) << Message(got);
    if (!tc.origin.empty()) {
      const auto sent = platform_.Requests("POST", fake.Path());
      // Exactly one more request was sent, so the last one belongs to this case and its body shows
      // which origin the fetch used.
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_THAT(sent.back().body, HasSubstr(R"("assignment_id":")" + tc.origin + "\""));
    }
  }
  // An unbound cache has no origin whatever it holds.
  AssignmentsView unbound = Bound({Origin(a, 1)});
  // The record itself would qualify, so only the cleared flag can make the look-up return nothing.
  unbound.bound = false;
  assignments_->Set(unbound);
  std::lock_guard lock(agent_->mu);
  EXPECT_FALSE(remoteOriginLocked(*agent_, testing::kWorkflow, agent_->configLocked()).has_value());
}

TEST_F(RemoteCredentialTest, SecretBuffersAreWipedAfterADelivery) {
  FakeCredentialDelivery fake(platform_, Delivery());
  std::map<std::string, std::vector<std::vector<uint8_t>>> wiped;
  // The hook is given the buffer after it has been zeroed, and the bytes are copied because the
  // buffer may be gone by the time they are checked.
  remote::SetWipeHookForTesting([&](std::string_view what, std::span<const uint8_t> zeroed) {
    wiped[std::string(what)].emplace_back(zeroed.begin(), zeroed.end());
  });
  auto got = Platform();
  // The hook refers to the local map, so it is cleared before the first assertion that could end
  // the test early.
  remote::SetWipeHookForTesting({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  for (const char* what : {"api key", "sealed blob", "sealing key", "plaintext", "field value"}) {
    // A buffer must be recorded and must have a length, since the check for zeros below would pass
    // on an empty one.
    ASSERT_THAT(wiped[what], Not(IsEmpty())) << what;
    EXPECT_THAT(wiped[what][0], Not(IsEmpty())) << what;
  }
  // The token is just a few bytes long, so a length of at least 100 shows that the wipe covered
  // the opened document and not merely the field taken from it.
  EXPECT_GE(wiped["plaintext"][0].size(), 100u) << "the whole document";
  for (const auto& [what, buffers] : wiped) {
    for (const auto& b : buffers) EXPECT_THAT(b, Each(Eq(0))) << what;
  }
}

TEST_F(RemoteCredentialTest, RunContext) {
  config::Config c = agent_->Config();
  config::Workflow w;
  w.id = std::string(testing::kWorkflow);
  w.template_ref = config::TemplateRef{.id = "f5-bigip", .version = "3"};
  // Two variables of different JSON types, a string and a number; both must reach the run context.
  ASSERT_TRUE(base::json::DecodeLenient(R"({"host":"fw1","port":443})", w.variables));
  auto run = remoteRun(*agent_, c, w);
  ASSERT_NE(run, nullptr);
  ASSERT_NE(run->context, nullptr);
  EXPECT_TRUE(run->context->assigned);
  EXPECT_THAT(run->context->run_id, MatchesRegex("r-[0-9a-f]{16}"));
  EXPECT_EQ(run->context->template_id, "f5-bigip");
  EXPECT_EQ(run->context->template_version, "3");
  EXPECT_THAT(run->context->variables, SizeIs(2));
  EXPECT_NE(run->context->credentials, nullptr);
  // A second run of the same workflow gets a different run ID, so the ID identifies a run and not
  // the workflow.
  EXPECT_NE(remoteRun(*agent_, c, w)->context->run_id, run->context->run_id);

  // The cache has no record naming this workflow, so the run still gets a context but is not
  // marked as assigned. A missing template reference gives empty strings.
  w.id = "other";
  w.template_ref.reset();
  w.variables = {};
  auto plain = remoteRun(*agent_, c, w);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->context->assigned);
  EXPECT_EQ(plain->context->template_id, "");
  EXPECT_THAT(plain->context->variables, IsEmpty());
}

TEST_F(RemoteCredentialTest, KeepsOriginsOfWorkflowsThatUsePlatformCredentials) {
  const std::string platform_source = PlatformSource();
  // Builds a step from an action and its inputs as JSON text; a text that does not decode fails
  // the test instead of leaving the inputs empty unnoticed.
  auto step = [](std::string action, std::string with) {
    config::WorkflowStep s;
    s.id = "s";
    s.action = std::move(action);
    EXPECT_TRUE(base::json::DecodeLenient(with, s.with));
    return s;
  };
  auto flow = [](std::string id, std::vector<config::WorkflowStep> steps,
                 std::string variables = "{}") {
    config::Workflow w;
    w.id = std::move(id);
    w.steps = std::move(steps);
    EXPECT_TRUE(base::json::DecodeLenient(variables, w.variables));
    return w;
  };
  const std::string direct = R"({"credential":{"source":")" + platform_source + R"("}})";
  // The source names a workflow variable in full, so the outcome depends on the value of login: a
  // platform source counts, while local and the number 5 do not.
  const std::string through = R"({"credential":{"source":"${variables.login}"}})";
  config::Config c;
  // Beyond the direct and variable forms, these workflows show that the same inputs under another
  // action do not count, and that a credential that is a string instead of an object is passed
  // over without failing.
  c.workflows = {
      flow("direct", {step("remote.deploy", direct)}),
      flow("variable", {step("remote.deploy", through)},
           R"({"login":")" + platform_source + R"("})"),
      flow("variable-local", {step("remote.deploy", through)}, R"({"login":"local"})"),
      flow("variable-number", {step("remote.deploy", through)}, R"({"login":5})"),
      flow("local", {step("remote.deploy", R"({"credential":{"source":"local"}})")}),
      flow("other-action", {step("process.execute", direct)}),
      flow("not-a-map", {step("remote.deploy", R"({"credential":"platform:x"})")}),
  };
  const auto keep = keepRemoteOrigins(c);
  struct Case {
    std::string workflow;
    std::string state;
    bool kept;
  } cases[] = {
      {"direct", "applied", true},          {"direct", "applying", false},
      {"direct", "completed", false},       {"variable", "applied", true},
      {"variable-local", "applied", false}, {"variable-number", "applied", false},
      {"local", "applied", false},          {"other-action", "applied", false},
      {"not-a-map", "applied", false},      {"unknown", "applied", false},
  };
  for (const Case& tc : cases) {
    // The records carry the organization o, which is not the fixture's, and the applied ones are
    // still kept: the predicate looks at state and workflow, not at organization.
    EXPECT_EQ(keep(Origin("a", 1, tc.state, "o", tc.workflow)), tc.kept)
        << tc.workflow << " " << tc.state;
  }
}

TEST_F(RemoteCredentialTest, StatusBlock) {
  // The status function runs under mu, so the lock is taken inside the lambda and is free again
  // when the test creates a key or changes the configuration between calls.
  auto status = [&] {
    std::lock_guard lock(agent_->mu);
    return base::json::Write(remoteCredentialsStatus(*agent_, agent_->configLocked()));
  };
  // A null key after acceptance shows that asking for the status does not create one.
  EXPECT_EQ(status(), R"({"accepted":true,"sealing_key":null})");
  auto key = sealingKey(*agent_, true);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(status(),
            fmt::format(R"({{"accepted":true,"sealing_key":{{"suite":"{}","key_id":"{}",)"
                        R"("public_key":"{}","created_at":"{}"}}}})",
                        key->Suite, key->KeyID, key->PublicKey, key->CreatedAt));
  // Withdrawing acceptance changes only the accepted flag here; an existing key is still reported.
  Configure([](config::Config& c) { c.remote_credentials = ""; });
  EXPECT_THAT(status(), StartsWith(R"({"accepted":false,"sealing_key":{)"));
}

}  // namespace
}  // namespace corvane::agent
