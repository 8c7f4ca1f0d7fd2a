/*
 * Tests the renewal-information code at three depths. The first group calls the pure helpers with
 * fixed records and a hand-made issued state. The second runs checkRenewalInfo against a fake ACME
 * server at a fixed instant, with the random draw replaced so that expected instants are exact,
 * and looks only at the record it returns. The third issues a real certificate from that server
 * and drives the refresh through lock, record file and saved state, moving the fixture's clock
 * forward to make checks due. The draw is a process-wide function, so the fixture saves it before
 * a test and puts it back afterwards.
 */
#include "acmeengine/renewal_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/client.h"
#include "acmeengine/issue_test_util.h"
#include "certificates/certificate.h"
#include "certificates/parse.h"
#include "testing/fake_acme.h"
#include "testing/pki.h"

namespace corvane::acmeengine {
namespace {

using ::testing::HasSubstr;

const base::Time kNow = base::Time::Date(2026, 5, 1, 12);
// Lower case on purpose: IssuedState holds the same digest in upper case, so a record matches that
// state only if leafFingerprint lowers it first.
const std::string kFingerprint(64, 'c');

// An issued state with a lifetime from 1 April to 30 June 2026, so kNow (1 May, 12:00) lies well
// inside it. The issuer is left unset, which keeps the state clear of the private CA branch.
State IssuedState() {
  certificates::Facts facts;
  facts.SHA256 = std::string(64, 'C');
  facts.NotBefore = base::Time::Date(2026, 4, 1);
  facts.NotAfter = base::Time::Date(2026, 6, 30);
  return State{.ID = "web",
               .Generation = testing::kGeneration,
               .Phase = std::string(kPhaseIssued),
               .CertificateFile = "cert-web-x.pem",
               .Facts = facts};
}

// A record for the leaf of IssuedState, checked at kNow and due again an hour later. The window is
// not validated here, so a case can pass an empty one or an instant outside it.
RenewalInfo WithWindow(base::Time start, base::Time end, base::Time selected) {
  return RenewalInfo{.Fingerprint = kFingerprint,
                     .WindowStart = start,
                     .WindowEnd = end,
                     .SelectedAt = selected,
                     .CheckedAt = kNow,
                     .NextCheckAt = kNow.Add(base::kHour)};
}

// Covers both limits on the selected instant: one minute after not-before is raised to one hour
// after it, while 30 seconds before not-after leaves less than the required minute and gives no
// instant at all. RenewalBasis has to agree with RenewalAt in each case.
TEST(RenewalAtTest, SelectedInstantWithinLifetime) {
  const State s = IssuedState();
  const base::Time nb = s.Facts->NotBefore;
  const base::Time na = s.Facts->NotAfter;
  struct Case {
    std::string name;
    std::optional<RenewalInfo> record;
    std::optional<base::Time> want;
  };
  // A record that would give an instant if its fingerprint matched, so the mismatch alone must
  // make it ignored.
  RenewalInfo other = WithWindow(nb, na, nb.Add(base::kHour * 48));
  other.Fingerprint = std::string(64, 'd');
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"inside", WithWindow(nb, na, nb.Add(base::kHour * 48)), nb.Add(base::kHour * 48)},
      {"too early", WithWindow(nb, na, nb.Add(base::kMinute)), nb.Add(base::kHour)},
      {"too late", WithWindow(nb, na, na.Add(-base::kSecond * 30)), std::nullopt},
      {"no window", WithWindow(nb, nb, nb.Add(base::kHour * 48)), std::nullopt},
      {"other leaf", other, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenewalAt(c.record, s), c.want) << c.name;
    EXPECT_EQ(RenewalBasis(s, c.record), c.want ? "ari" : "lifetime") << c.name;
  }
}

TEST(RenewalInfoHelpersTest, Texts) {
  // A zero duration stands for an answer without Retry-After and gives 6 hours; it is not clamped
  // up to a minute as 30 seconds is.
  EXPECT_EQ(renewalInfoRecheck(base::Duration()), base::kHour * 6);
  EXPECT_EQ(renewalInfoRecheck(base::kSecond * 30), base::kMinute);
  EXPECT_EQ(renewalInfoRecheck(base::kHour * 72), base::kHour * 24);
  EXPECT_EQ(renewalInfoRecheck(base::kHour * 2), base::kHour * 2);

  EXPECT_EQ(boundedText(std::string(600, 'x')), std::string(512, 'x'));
  // The limit counts code points, not bytes: 511 plus two is 513, so one "é" is dropped and the
  // other stays whole, although the result is 513 bytes long.
  EXPECT_EQ(boundedText(std::string(511, 'x') + "éé"), std::string(511, 'x') + "é");

  // The scheme is matched without regard to case, and the text comes back as it was given, not
  // normalised.
  EXPECT_EQ(explanationURL("HTTPS://ca.example/why"), "HTTPS://ca.example/why");
  EXPECT_EQ(explanationURL("http://ca.example/"), "http://ca.example/");
  EXPECT_EQ(explanationURL("ftp://ca.example/"), "");
  EXPECT_EQ(explanationURL("https:///path"), "");
  EXPECT_EQ(explanationURL("https://ca.example/\nx"), "");
  // The prefix is 19 bytes, so with 494 more the URL has 513, one above the limit. A URL that is
  // too long is dropped whole, since a shortened one would point elsewhere.
  EXPECT_EQ(explanationURL("https://ca.example/" + std::string(494, 'a')), "");
  EXPECT_EQ(explanationURL(""), "");

  // The selected instant passed here lies outside the window and must not show: the text is made
  // from the two bounds alone.
  EXPECT_EQ(DescribeWindow(WithWindow(base::Time::Date(2026, 3, 1, 14, 5),
                                      base::Time::Date(2026, 3, 4, 9, 30), kNow)),
            "2026-03-01 14:05 UTC to 2026-03-04 09:30 UTC");

  EXPECT_TRUE(validFingerprint(kFingerprint));
  EXPECT_FALSE(validFingerprint(std::string(64, 'C')));
  EXPECT_FALSE(validFingerprint(std::string(63, 'c')));
  EXPECT_EQ(leafFingerprint(IssuedState()), kFingerprint);
}

// Pins the order in which a failure is explained: the status in a problem payload first, then a
// number at the start of the error text, then known identities and messages, and last a general
// sentence. The payload without a status shows the step from the first to the second. 399 is below
// the HTTP error range, so it is not reported as a status.
TEST(RenewalInfoFailureTest, Rules) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {base::Error::WithPayload("x", acme::Problem{.type = "urn:x", .status = 503}), "HTTP 503"},
      {base::Error::WithPayload("404 :: not found", acme::Problem{}), "HTTP 404"},
      {base::Error(" 429 :: slow"), "HTTP 429"},
      {base::Error("399 :: odd"),
       "the certificate authority could not be reached or returned an unexpected response"},
      {base::Error("x").WithIdentity(base::kErrDeadlineExceeded),
       "the certificate authority did not answer in time"},
      {base::Error("ACME endpoint origin differs from configured directory"),
       "the renewal information endpoint is on another origin than the directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(renewalInfoFailure(c.err), c.want) << c.err.message();
}

TEST(RenewalInfoRecordTest, StatusShowsTheWindowOnlyWhenThereIsOne) {
  RenewalInfo r = WithWindow(kNow, kNow.Add(base::kHour), kNow.Add(base::kMinute));
  r.LastError = "e";
  RenewalInfoStatus s = r.Status();
  EXPECT_EQ(s.WindowStart, kNow);
  EXPECT_EQ(s.LastError, "e");
  // Without a selected instant HasWindow is false, so Status hides the bounds even though both are
  // still set in the record. The check times do not depend on the window and stay visible.
  r.SelectedAt = base::Time();
  s = r.Status();
  EXPECT_FALSE(s.WindowStart.has_value());
  EXPECT_EQ(s.CheckedAt, kNow);
  // Unset window fields, empty texts and a false urgent flag are left out of the JSON, but the two
  // check times are written even when zero.
  EXPECT_EQ(base::json::Marshal(RenewalInfo{.Fingerprint = kFingerprint}),
            R"({"schema":1,"fingerprint_sha256":")" + kFingerprint +
                R"(","checked_at":"0001-01-01T00:00:00Z","next_check_at":"0001-01-01T00:00:00Z"})");
}

// The renewal-information query against the fake ACME server, for a leaf of the test's own.
class CheckRenewalInfoTest : public testing::IssuanceFixture {
 protected:
  // Prepares a leaf whose renewal-information path is known beforehand. The path joins the
  // base64url forms of the authority key identifier and the serial number with a dot: bytes 01 02
  // 03 04 give "AQIDBA" and serial 01 02 gives "AQI".
  void SetUp() override {
    testing::IssuanceFixture::SetUp();
    UseCA(acme_.RootPEM());
    saved_pick_ = pickRenewalInstant;
    // Draws one hour after the window's start, so a test can state the selected instant exactly.
    pickRenewalInstant = [](base::Time s, base::Time) -> base::Result<base::Time> {
      return s.Add(base::kHour);
    };
    ::corvane::testing::CertOptions o{.dns_names = {"example.org"}, .serial_hex = "0102"};
    // The authority key identifier extension, built by hand: a SEQUENCE (0x30) holding the key
    // identifier under context tag 0 (0x80). Without it no renewal-information ID can be formed
    // for the leaf.
    o.extensions.push_back(
        {.oid = "2.5.29.35",
         .value = ::corvane::testing::DERElement(
             0x30, ::corvane::testing::DERElement(0x80, std::vector<uint8_t>{1, 2, 3, 4}))});
    auto der = ::corvane::testing::MakeCert(o).DER();
    auto cert = certificates::Certificate::FromDER(der);
    ASSERT_TRUE(cert.has_value());
    leaf_ = *cert;
    path_ = "/renewal-info/AQIDBA.AQI";
  }
  // Also undoes the replacements that single tests make halfway through; otherwise a fixed draw
  // would leak into later tests of the same process.
  void TearDown() override {
    pickRenewalInstant = saved_pick_;
    testing::IssuanceFixture::TearDown();
  }

  // Sets the server's answer for this leaf's path. With an empty retry_after the query falls back
  // to its 6 hour interval.
  void AnswerWindow(base::Time start, base::Time end, std::string retry_after = "") {
    acme_.server().Answer("GET", path_,
                          {.body = R"({"suggestedWindow":{"start":")" + start.Format() +
                                   R"(","end":")" + end.Format() + R"("}})",
                           .retry_after = std::move(retry_after)});
  }
  // Runs one query as refreshRenewalInfo does: a client that could not be built is passed on as a
  // null pointer with its error. The record is only returned, not saved, so a test hands it back
  // as `previous` to simulate the next check.
  RenewalInfo Check(const std::optional<RenewalInfo>& previous = std::nullopt) {
    auto client =
        engine_->directoryCore(base::Context::Background(), Account(acme_.DirectoryURL()));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return engine_->checkRenewalInfo(base::Context::Background(), client ? client->get() : nullptr,
                                     client ? base::Ok() : base::Fail(client.error()), leaf_, "web",
                                     kFingerprint, previous, kNow);
  }

  ::corvane::testing::FakeAcme acme_;
  // Holds some valid certificate until SetUp puts the prepared leaf in its place.
  certificates::Certificate leaf_ =
      *certificates::Certificate::FromDER(::corvane::testing::MakeCert({}).DER());
  std::string path_;
  std::function<base::Result<base::Time>(base::Time, base::Time)> saved_pick_;
};

// The window opens in 24 hours and the draw adds one, so the instant is 25 hours ahead.
// Retry-After is in seconds: 7200 moves the next check to 2 hours from now.
TEST_F(CheckRenewalInfoTest, FutureWindow) {
  AnswerWindow(kNow.Add(base::kHour * 24), kNow.Add(base::kHour * 48), "7200");
  RenewalInfo r = Check();
  EXPECT_TRUE(r.HasWindow());
  EXPECT_EQ(r.SelectedAt, kNow.Add(base::kHour * 25));
  EXPECT_FALSE(r.Urgent);
  EXPECT_EQ(r.NextCheckAt, kNow.Add(base::kHour * 2));
  EXPECT_EQ(r.LastError, "");
  // The same window again keeps the instant drawn first.
  pickRenewalInstant = [](base::Time, base::Time e) -> base::Result<base::Time> { return e; };
  // A second draw would now return the window's end, 48 hours ahead, so an unchanged 25 hours
  // proves that none was made.
  RenewalInfo again = Check(r);
  EXPECT_EQ(again.SelectedAt, r.SelectedAt);
}

TEST_F(CheckRenewalInfoTest, RetryAfterIsClamped) {
  const std::vector<std::pair<std::string, base::Duration>> cases = {
      {"", base::kHour * 6}, {"30", base::kMinute}, {"259200", base::kHour * 24}};
  // The numbers of renewalInfoRecheck again, this time from the HTTP answer onwards: 259200
  // seconds are 72 hours and are cut to 24.
  for (const auto& [retry, want] : cases) {
    AnswerWindow(kNow.Add(base::kHour), kNow.Add(base::kHour * 2), retry);
    EXPECT_EQ(Check().NextCheckAt, kNow.Add(want)) << retry;
  }
}

TEST_F(CheckRenewalInfoTest, PastWindowIsUrgent) {
  AnswerWindow(kNow.Add(-base::kHour * 48), kNow.Add(-base::kHour * 24));
  // The draw gives 47 hours ago, which is raised to now. The window has closed altogether, so the
  // record is urgent without any earlier window to compare with.
  RenewalInfo r = Check();
  EXPECT_EQ(r.SelectedAt, kNow);
  EXPECT_TRUE(r.Urgent);
  // A window open now whose instant passed is urgent only when it moved earlier.
  pickRenewalInstant = [](base::Time s, base::Time) -> base::Result<base::Time> { return s; };
  AnswerWindow(kNow.Add(-base::kHour), kNow.Add(base::kHour));
  // The new start is an hour later than the old one, but the end moves from 5 hours ahead to 1
  // hour ahead. One bound moving earlier is enough.
  RenewalInfo open = Check(
      WithWindow(kNow.Add(-base::kHour * 2), kNow.Add(base::kHour * 5), kNow.Add(base::kHour * 4)));
  EXPECT_EQ(open.SelectedAt, kNow);
  EXPECT_TRUE(open.Urgent);
  // The same open window, but both bounds are later than the previous ones, so the passed instant
  // alone does not make it urgent.
  RenewalInfo later = Check(
      WithWindow(kNow.Add(-base::kHour * 3), kNow.Add(-base::kMinute), kNow.Add(-base::kHour)));
  EXPECT_FALSE(later.Urgent);
}

// Whatever goes wrong, the record must keep the earlier window and instant, carry a short operator
// text and be due again in 6 hours.
TEST_F(CheckRenewalInfoTest, FailuresKeepThePreviousWindow) {
  const RenewalInfo previous =
      WithWindow(kNow.Add(base::kHour), kNow.Add(base::kHour * 3), kNow.Add(base::kHour * 2));
  struct Case {
    std::string name;
    ::corvane::testing::FakeAnswer answer;
    std::string error;
  };
  const std::string start = kNow.Add(base::kHour).Format();
  // In the first case start equals end, which leaves nothing to draw from. The bare 404 has no
  // problem document, yet its status must still reach the text.
  const std::vector<Case> cases = {
      {"empty window",
       {.body = R"({"suggestedWindow":{"start":")" + start + R"(","end":")" + start + R"("}})"},
       "renewalInfo request failed: the certificate authority suggested an invalid renewal "
       "window"},
      {"problem", ::corvane::testing::FakeAcme::Problem(500, "serverInternal"),
       "renewalInfo request failed: HTTP 500"},
      {"bare 404",
       {.status = 404, .body = "nope", .content_type = "text/plain"},
       "renewalInfo request failed: HTTP 404"},
      {"garbage",
       {.body = "{"},
       "renewalInfo request failed: the certificate authority could not be reached or returned "
       "an unexpected response"},
  };
  for (const Case& c : cases) {
    acme_.server().Answer("GET", path_, c.answer);
    RenewalInfo r = Check(previous);
    EXPECT_EQ(r.LastError, c.error) << c.name;
    EXPECT_EQ(r.NextCheckAt, kNow.Add(base::kHour * 6)) << c.name;
    EXPECT_EQ(r.SelectedAt, previous.SelectedAt) << c.name;
    EXPECT_EQ(r.WindowStart, previous.WindowStart) << c.name;
  }
}

// A directory without the renewal-information entry is a valid answer, not a failure: the old
// window is removed, no error is recorded and the next check waits a full day.
TEST_F(CheckRenewalInfoTest, DirectoryWithoutRenewalInformation) {
  acme_.SetRenewalInfo(false);
  RenewalInfo r = Check(
      WithWindow(kNow.Add(base::kHour), kNow.Add(base::kHour * 3), kNow.Add(base::kHour * 2)));
  EXPECT_FALSE(r.HasWindow());
  EXPECT_EQ(r.LastError, "");
  EXPECT_EQ(r.NextCheckAt, kNow.Add(base::kHour * 24));
}

TEST_F(CheckRenewalInfoTest, LeafWithoutAuthorityKeyIdentifier) {
  leaf_ = *certificates::Certificate::FromDER(::corvane::testing::MakeCert({}).DER());
  EXPECT_EQ(Check().LastError,
            "renewalInfo request failed: the certificate has no authority key identifier");
  // Without a client the given status explains the failure. Its own wording must not reach
  // LastError, which gets the general sentence instead.
  RenewalInfo r = engine_->checkRenewalInfo(base::Context::Background(), nullptr,
                                            base::Fail("directory unreachable"), leaf_, "web",
                                            kFingerprint, std::nullopt, kNow);
  EXPECT_EQ(r.LastError,
            "renewalInfo request failed: the certificate authority could not be reached or "
            "returned an unexpected response");
}

// The refresh against an issued certificate of the fake ACME server.
class RefreshRenewalInfoTest : public CheckRenewalInfoTest {
 protected:
  // Issues through the engine, so the state, chain file and renewal record that the refresh reads
  // are all in place. The issued state is kept for later comparison.
  void IssueOne() {
    Outcome out = Issue(Certificate(), Account(acme_.DirectoryURL()));
    ASSERT_EQ(Error(out), "");
    issued_ = out.state;
  }
  State issued_;
};

TEST_F(RefreshRenewalInfoTest, AppliesANewWindowAndHonoursTheLock) {
  IssueOne();
  const config::Certificate cert = Certificate();
  const config::Account acct = Account(acme_.DirectoryURL());
  // Issued just now (the CA's renewal-information route answered 404): not due automatically.
  RenewalInfoOutcome idle = engine_->RefreshRenewalInfo(base::Context::Background(), cert, acct);
  EXPECT_TRUE(idle.status.has_value());
  EXPECT_FALSE(idle.result.Checked);
  // The operator's check does not wait for the next due time, but it is refused within a minute of
  // the last check, and issuance has only just made one.
  EXPECT_TRUE(engine_->CheckRenewalInfoNow(base::Context::Background(), cert, acct)
                  .status.error()
                  .Is(ErrRenewalInfoCheckedRecently));
  {
    // While the test holds the lock the call must return at once instead of waiting. The state
    // stays empty because it is read only under the lock.
    auto held = engine_->Lock();
    RenewalInfoOutcome busy = engine_->CheckRenewalInfoNow(base::Context::Background(), cert, acct);
    EXPECT_TRUE(busy.status.error().Is(ErrEngineBusy));
    EXPECT_EQ(busy.result.State.ID, "");
  }

  auto certs = certificates::Parse(FileText(issued_.CertificateFile));
  ASSERT_TRUE(certs.has_value());
  auto id = acme::RenewalInfoID(certs->front().DER());
  ASSERT_TRUE(id.has_value());
  // The issued leaf has its own serial and issuer key, so the path prepared in SetUp does not fit
  // it.
  path_ = "/renewal-info/" + *id;
  // Whole seconds, so that the instant can still equal `start` after its trip through the answer's
  // JSON text.
  const base::Time start = hurried_.Now().Add(base::kHour * 24).Truncate(base::kSecond);
  AnswerWindow(start, start.Add(base::kHour * 24), "3600");
  // Seven hours pass the 6 hour wait that the failed query at issuance left behind. The window
  // still lies 17 hours ahead, so the drawn instant is used as it is.
  hurried_.Sleep(base::Context::Background(), base::kHour * 7);
  RenewalInfoOutcome refreshed =
      engine_->RefreshRenewalInfo(base::Context::Background(), cert, acct);
  ASSERT_TRUE(refreshed.status.has_value()) << refreshed.status.error().message();
  EXPECT_TRUE(refreshed.result.Checked);
  EXPECT_TRUE(refreshed.result.WindowChanged);
  EXPECT_EQ(refreshed.result.State.NextRenewal, start.Add(base::kHour));
  // Loading the state again shows that the new instant was saved and not merely returned.
  EXPECT_EQ(engine_->Load("web")->NextRenewal, start.Add(base::kHour));

  // The window disappears: the renewal goes back to the lifetime rule.
  acme_.SetRenewalInfo(false);
  // The last answer asked for a check after 3600 seconds, so two hours make the next one due.
  hurried_.Sleep(base::Context::Background(), base::kHour * 2);
  RenewalInfoOutcome gone = engine_->RefreshRenewalInfo(base::Context::Background(), cert, acct);
  ASSERT_TRUE(gone.status.has_value());
  EXPECT_EQ(gone.result.State.NextRenewal, *lifetimeRenewal(issued_));

  // An ID that was never issued. The operator's check names the reason, where an automatic refresh
  // would return quietly.
  config::Certificate other = Certificate();
  other.id = "other";
  EXPECT_TRUE(engine_->CheckRenewalInfoNow(base::Context::Background(), other, acct)
                  .status.error()
                  .Is(ErrRenewalInfoNotApplicable));
}

// A record with an upper-case fingerprint must be refused when it is loaded. Only the letters'
// case changes, so neither JSON form nor length can be the cause.
TEST_F(RefreshRenewalInfoTest, RecordOfAnotherFormIsRefused) {
  IssueOne();
  std::string text = FileText(renewalInfoFile("web"));
  ASSERT_FALSE(text.empty());
  const std::string lower = leafFingerprint(issued_);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  text.replace(text.find(lower), lower.size(), upper);
  ASSERT_TRUE(files_->Write(renewalInfoFile("web"), text).has_value());
  auto loaded = engine_->loadRenewalInfo("web");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "unsupported renewal information record");
  // The same refusal seen by a reader of the schedule: a record that can't be used counts as none,
  // which leaves the lifetime rule in charge.
  EXPECT_FALSE(engine_->CurrentRenewalInfo(issued_).has_value());
  // Removal does not parse the record first, so a refused one can still be cleared away.
  engine_->ForgetRenewalInfo("web");
  EXPECT_FALSE(FileExists(renewalInfoFile("web")));
}

}  // namespace
}  // namespace corvane::acmeengine
