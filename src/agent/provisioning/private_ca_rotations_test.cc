/*
 * Follows CA rotations from the offer to the configuration, the journal, the events and at last a
 * real issuance. The fixture configures one certificate on a retiring CA; a test then binds an
 * offer and runs either the automatic follow-up or the administrator's command through the agent's
 * request handler. Notices are limited to once per run, so several tests run the follow-up twice
 * and expect a single notice. The journal tests call the Locked functions directly while holding
 * `mu`.
 */
#include "agent/provisioning/private_ca_rotations.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acmeengine/private_ca_issuer.h"
#include "agent/core/agent_test_access.h"
#include "agent/provisioning/private_ca_issuer.h"
#include "agent/provisioning/private_ca_test_util.h"
#include "base/strings.h"
#include "config/test_configs.h"
#include "configlock/writer.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using testing::kRetiringID;
constexpr std::string_view kSuccessorID = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
constexpr std::string_view kCertificate = "internal";

class PrivateCARotationTest : public testing::PrivateCAFixture {
 protected:
  void SetUp() override {
    PrivateCAFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    retiring_ = Record(retiring_fake_);
    // The successor's id is put into the offer record by hand, so each test decides whether a CA
    // with that id is offered as well.
    retiring_.SuccessorCAID = std::string(kSuccessorID);
    // The same CA certificates under the successor's id: the same root.
    same_root_ = retiring_;
    same_root_.ID = std::string(kSuccessorID);
    same_root_.Status = "active";
    // The copy would otherwise name its own id as its successor.
    same_root_.SuccessorCAID.clear();
    same_root_.Label = "Successor CA";
    Configure([&](config::Config& c) {
      config::Certificate certificate = config::fixtures::PrivateCACertificate(std::string(kCertificate));
      certificate.private_ca->api_base = platform_.Origin();
      certificate.private_ca->ca_id = std::string(kRetiringID);
      c.certificates = {certificate};
    });
  }
  std::string CAOf() {
    config::Config c = agent_->Config();
    return c.certificates.at(0).private_ca->ca_id;
  }
  // Holds `work` but not `mu`, as the follow-up requires; it takes `mu` itself.
  void Follow() {
    std::lock_guard work(agent_->work);
    followPrivateCARotations(*agent_, base::Context::Background(), agent_->Config());
  }
  // Goes through Handle, so the command's name and its dispatch are tested too. The command tries
  // to take `work`, so a caller holding it gets "busy".
  ipc::Response Accept(std::string_view id) {
    ipc::Request request;
    request.version = 1;
    request.command = "private-ca.accept-rotation";
    // The id is pasted in unescaped, which suits ids without quotes or backslashes.
    request.payload = base::SecretBuffer(R"({"certificate_id":")" + std::string(id) + R"("})");
    return agent_->Handle(base::Context::Background(), std::move(request));
  }
  privateCARotationJournal Journal() {
    std::lock_guard lock(agent_->mu);
    // Loads first, because nothing may have read the journal yet in this run. The return value is
    // a copy, so it can be used after `mu` is released.
    loadPrivateCARotationsLocked(*agent_);
    return agent_->privateCA.journal;
  }

  // Dated the day before the fixture's clock, which the journal test shows as 10:00 UTC on 2 March
  // 2026.
  corvane::testing::FakePrivateCA retiring_fake_{{.now = base::Time::Date(2026, 3, 1),
                                                  .id = std::string(kRetiringID),
                                                  .label = "Old CA",
                                                  .status = "retiring"}};
  privateca::CA retiring_;
  privateca::CA same_root_;
};

// The routine case: no administrator and no lock, so a single pass changes the configuration,
// fills the journal and records the event.
TEST_F(PrivateCARotationTest, ASameRootSuccessorIsFollowedByItself) {
  BindOffer({retiring_, same_root_});
  const int64_t revision = agent_->Config().revision;
  Follow();
  config::Config c = agent_->Config();
  // One move is one apply, so the revision grows by exactly one.
  EXPECT_EQ(c.revision, revision + 1);
  EXPECT_EQ(c.certificates[0].private_ca->ca_id, kSuccessorID);
  EXPECT_EQ(c.certificates[0].private_ca->ca_fingerprint_sha256, same_root_.FingerprintSHA256);
  privateCARotationJournal journal = Journal();
  ASSERT_THAT(journal.Accepted, SizeIs(1));
  EXPECT_EQ(journal.Accepted[0].CertificateID, kCertificate);
  EXPECT_EQ(journal.Accepted[0].FromCAID, kRetiringID);
  EXPECT_EQ(journal.Accepted[0].ToCAID, kSuccessorID);
  EXPECT_THAT(Events(), ElementsAre(
                            "private-ca-rotated internal: Certificate internal moved from the "
                            "retiring Corvane Private CA \"Old CA\" to its successor \"Successor "
                            "CA\" (it chains to the same root, so relying parties keep trusting "
                            "it); the next scheduled renewal issues from the successor"));
  // Nothing left to move.
  Follow();
  // The certificate now names an active CA, so the second pass finds no move and the revision
  // stays where it was.
  EXPECT_EQ(agent_->Config().revision, revision + 1);
}

// The command moves a same-root certificate as well, without waiting for the follow-up.
TEST_F(PrivateCARotationTest, AnAdministratorMayAcceptASameRootMove) {
  BindOffer({retiring_, same_root_});
  ipc::Response accepted = Accept(kCertificate);
  ASSERT_TRUE(accepted.ok) << accepted.message;
  // The flag reports the root comparison and not who asked for the move, so it is true here
  // although an administrator accepted it.
  EXPECT_TRUE(accepted.data->Find("same_root")->bool_value());
  EXPECT_EQ(CAOf(), kSuccessorID);
  EXPECT_THAT(Journal().Accepted, SizeIs(1));
}

TEST_F(PrivateCARotationTest, TheConfigurationLockHoldsRoutineMoves) {
  // Written to the path that the agent's own lock check reads, so the follow-up sees a real lock
  // and not a stubbed answer.
  ASSERT_TRUE(configlock::writer::Lock(agent_->configLockCache.path, "maintenance", clock_.Now()));
  BindOffer({retiring_, same_root_});
  Follow();
  // The second pass finds the same held move again, but its notice key is already known, so one
  // log line remains.
  Follow();
  EXPECT_EQ(CAOf(), kRetiringID);
  auto noted = log_->With(
      "The configuration lock is on; certificate internal keeps renewing from the retiring "
      "Corvane Private CA Old CA until the lock is turned off");
  ASSERT_THAT(noted, SizeIs(1));
  EXPECT_EQ(noted[0].level, base::log::Level::kInfo);
  // A held move is only logged; nothing changed, so there is no event to show.
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(PrivateCARotationTest, AnotherRootNeedsAnAdministrator) {
  // A record of the fixture's other fake CA, whose root differs from that of the retiring one.
  privateca::CA other = Record(ca_);
  other.ID = base::ToUpperASCII(kSuccessorID);  // the offer's spelling; found in lower case
  BindOffer({retiring_, other});
  Follow();
  // Repeated to show that the request for approval is recorded once and that waiting does not move
  // the certificate.
  Follow();
  EXPECT_EQ(CAOf(), kRetiringID);
  EXPECT_THAT(Events(),
              ElementsAre(fmt::format(
                  "private-ca-rotation-needs-approval internal: Corvane Private CA \"Old CA\" is "
                  "retiring; its successor \"Test Private CA\" chains to a different root, so "
                  "certificate internal was not moved. Trust the new root where it is needed, "
                  "then run: corvane private-ca accept-rotation internal")));

  ipc::Response accepted = Accept(kCertificate);
  ASSERT_TRUE(accepted.ok) << accepted.message;
  EXPECT_EQ(accepted.data->Find("from_ca_id")->text(), kRetiringID);
  // The answer repeats the offer's upper-case spelling, while the configuration checked below
  // holds the lower-case form.
  EXPECT_EQ(accepted.data->Find("to_ca_id")->text(), base::ToUpperASCII(kSuccessorID));
  EXPECT_FALSE(accepted.data->Find("same_root")->bool_value());
  EXPECT_EQ(CAOf(), kSuccessorID);
  EXPECT_THAT(Events().back(), HasSubstr("(accepted by an administrator)"));
}

// Walks through the command's refusals, from a malformed payload to a valid move that has to wait
// for other work.
TEST_F(PrivateCARotationTest, AcceptRotationRefusals) {
  privateca::CA missing_successor = retiring_;
  // The retiring CA is offered alone, so the successor it names cannot be found and the
  // certificate gets a problem instead of a move.
  BindOffer({missing_successor});
  struct Case {
    std::string name;
    std::string payload;
    std::string want_code;
    // Left empty where the text comes from the JSON reader; the code alone is compared then.
    std::string want_message;
  } cases[] = {
      {"not an id", R"({"certificate_id":"Bad ID"})", "invalid",
       "name the certificate ID whose CA is retiring"},
      {"unknown key", R"({"certificate_id":"internal","x":1})", "invalid", ""},
      {"no such certificate", R"({"certificate_id":"other"})", "not-found",
       "certificate other does not name a retiring Corvane Private CA with a successor this agent "
       "may use"},
      {"successor not offered", R"({"certificate_id":"internal"})", "unavailable",
       "the successor 1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5 of the retiring Corvane Private CA "
       "\"Old CA\" is not yet offered to this agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::Request request;
    request.version = 1;
    request.command = "private-ca.accept-rotation";
    request.payload = base::SecretBuffer(c.payload);
    ipc::Response answer = agent_->Handle(base::Context::Background(), std::move(request));
    EXPECT_EQ(answer.code, c.want_code);
    if (!c.want_message.empty()) {
      EXPECT_EQ(answer.message, c.want_message);
    }
  }
  // A CA that is not retiring.
  privateca::CA active = retiring_;
  // The record still names a successor, so this shows that the name alone starts nothing: the
  // status must be "retiring".
  active.Status = "active";
  BindOffer({active, same_root_});
  EXPECT_EQ(Accept(kCertificate).code, "not-found");

  // This offer holds a move that could be applied, so the "busy" answer below can only come from
  // `work`.
  BindOffer({retiring_, same_root_});
  std::unique_lock work(agent_->work);
  ipc::Response busy = Accept(kCertificate);
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "wait for active work before accepting a Private CA rotation");
}

TEST_F(PrivateCARotationTest, TheJournal) {
  // Held through the whole test, so the journal is read directly; the Journal helper would try to
  // take `mu` again.
  std::lock_guard lock(agent_->mu);
  const base::Time now = clock_.Now();
  // Given in upper case to show that the file gets "x-1" and "y-1" in lower case.
  ASSERT_TRUE(recordRotationLocked(*agent_, "a", "X-1", "Y-1", now));
  auto written = agent_->Files->Read(kPrivateCARotationFile, kMaxPrivateCARotationBytes);
  ASSERT_TRUE(written.has_value());
  // Compares the whole text, so a change in key names, key order or time format shows up here.
  EXPECT_EQ(*written, R"({"schema":1,"accepted":[{"certificate_id":"a","from_ca_id":"x-1",)"
                      R"("to_ca_id":"y-1","at":"2026-03-02T10:00:00Z"}]})");
  EXPECT_TRUE(rotationAcceptedLocked(*agent_, "a", "x-1", "Y-1"));
  EXPECT_FALSE(rotationAcceptedLocked(*agent_, "A", "x-1", "y-1"));

  // A repeat writes nothing.
  ASSERT_TRUE(agent_->Files->Remove(kPrivateCARotationFile));
  // The file was removed while the entry stayed in memory. A write would bring the file back, so
  // its absence proves that nothing was written.
  ASSERT_TRUE(recordRotationLocked(*agent_, "a", "x-1", "y-1", now));
  EXPECT_FALSE(agent_->Files->Read(kPrivateCARotationFile, kMaxPrivateCARotationBytes));

  // The 257th distinct move drops the oldest.
  for (int i = 2; i <= 257; i++) {
    // The loop adds 256 moves, c2 to c257, to the one for "a". That makes 257, one over the limit,
    // so "a" goes and c2 becomes the first.
    ASSERT_TRUE(recordRotationLocked(*agent_, "c" + std::to_string(i), "x", "y", now));
  }
  EXPECT_THAT(agent_->privateCA.journal.Accepted, SizeIs(256));
  EXPECT_FALSE(rotationAcceptedLocked(*agent_, "a", "x-1", "y-1"));
  EXPECT_EQ(agent_->privateCA.journal.Accepted.front().CertificateID, "c2");
}

// Loads a series of files in one run; the entry count shows whether a file was taken, and the log
// shows whether it was refused aloud.
TEST_F(PrivateCARotationTest, ABadJournalIsIgnoredWithItsWarning) {
  struct Case {
    std::string name;
    std::string content;
    std::string warning;
    size_t want_entries;
  } cases[] = {
      {"schema 2", R"({"schema":2,"accepted":[]})",
       "Private CA rotation journal is invalid; followed rotations need Renew now to be accepted",
       0},
      {"unknown key", R"({"schema":1,"more":1})",
       "Private CA rotation journal is invalid; followed rotations need Renew now to be accepted",
       0},
      {"valid",
       R"({"schema":1,"accepted":[{"certificate_id":"a","from_ca_id":"x","to_ca_id":"y",)"
       R"("at":"2026-03-02T10:00:00Z"}]})",
       "", 1},
      {"no list", R"({"schema":1})", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(agent_->Files->Write(kPrivateCARotationFile, c.content));
    // Counted before the load because two cases share the same warning; a fixed total would depend
    // on the order of the cases.
    const size_t warned = c.warning.empty() ? 0 : log_->With(c.warning).size();
    std::lock_guard lock(agent_->mu);
    // The journal is read once per run, so the flag is cleared to make the next call read the new
    // file.
    agent_->privateCA.journalLoaded = false;
    loadPrivateCARotationsLocked(*agent_);
    // The last case expects 0 right after one that loaded an entry, so it also shows that loading
    // replaces the old journal and does not add to it.
    EXPECT_THAT(agent_->privateCA.journal.Accepted, SizeIs(c.want_entries));
    if (!c.warning.empty()) {
      EXPECT_EQ(log_->With(c.warning).size(), warned + 1);
    }
  }
}

// A certificate issued from the retiring CA moves to a successor with another root; the next
// issuance by the real engine comes from the successor, accepted through the journal.
TEST_F(PrivateCARotationTest, AfterAMoveTheEngineIssuesFromTheSuccessor) {
  retiring_fake_.Install(platform_);
  // Takes the configuration anew on each call, so the second issuance uses the CA named after the
  // move.
  auto issue = [&](bool renew) {
    const config::Config config = agent_->Config();
    std::unique_ptr<acmeengine::PrivateCAIssuer> issuer = newPrivateCAIssuer(*agent_, config);
    return agent_->neighbours.issuance->IssuePrivateCA(
        base::Context::Background(), config.certificates.at(0), *issuer,
        IssueRequest{.Renew = renew, .Manual = true, .CSR = {}, .ExternalKeyRef = {},
                     .Progress = {}});
  };

  // First issued while the CA was still active.
  privateca::CA still_active = retiring_;
  // The list must show the CA as active for the first issuance; the retiring record is offered
  // further down.
  still_active.Status = "active";
  still_active.SuccessorCAID.clear();
  platform_.Answer("GET", std::string(kListPath),
                   {.body = "[" + base::json::Marshal(still_active) + "]"});
  IssuanceOutcome first = issue(false);
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.state.phase, "issued");

  // Much later, due for renewal (not forced): the CA retires in favour of one with another root.
  clock_.Advance(base::kHour * 24 * 300);
  corvane::testing::FakePrivateCA successor({.now = clock_.Now(), .id = std::string(kSuccessorID)});
  successor.Install(platform_);
  platform_.Answer("GET", std::string(kListPath),
                   {.body = "[" + base::json::Marshal(retiring_) + "," + successor.RecordJSON() +
                            "]"});
  // The cached offer still shows the old CA as active, so a new probe is needed before the command
  // can find a move. The roots differ, so the probe does not move the certificate by itself.
  Probe();
  ipc::Response accepted = Accept(kCertificate);
  ASSERT_TRUE(accepted.ok) << accepted.code << ": " << accepted.message;
  EXPECT_EQ(CAOf(), kSuccessorID);

  // Only the journal lets the engine take the new CA.
  IssuanceOutcome second = issue(true);
  ASSERT_TRUE(second.status) << second.status.error().message();
  auto full = agent_->neighbours.issuance->LoadFull(kCertificate);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->PrivateCA.has_value());
  EXPECT_EQ(base::ToLowerASCII(full->PrivateCA->CAID), kSuccessorID);
  // Counted on the successor's own route, which proves that the new certificate was requested
  // there and with a single request.
  EXPECT_THAT(platform_.Requests("POST", "/api/v1/private-cas/" + std::string(kSuccessorID) +
                                             "/issue"),
              SizeIs(1));
}

}  // namespace
}  // namespace corvane::agent
