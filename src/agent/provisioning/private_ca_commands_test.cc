/*
 * Sends each command through the agent's own `Handle` against a fake platform, a clock the tests
 * move by hand and a root store under a test directory. Most tests first set what the platform
 * offers and call `Probe` to fill the cache, then check the response code, its JSON and, where the
 * store changes, the stored files and events. The order matters: a changed platform answer has no
 * effect on the commands until the clock has moved on and a new probe has run.
 */
#include "agent/provisioning/private_ca_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/provisioning/private_ca_test_util.h"
#include "agent/provisioning/private_ca_trust.h"
#include "base/strings.h"
#include "platform/cert_store.h"
#include "privateca/trust_anchor.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using testing::kRetiringID;
// Events pass through redaction, which takes a 64-digit hex text for a secret.
const std::string kRedacted = "[redacted]";

class PrivateCACommandTest : public testing::PrivateCAFixture {
 protected:
  // Works on the dispatcher's level, so the command name and the raw payload are tested together
  // with the handler. Without a payload the buffer is empty, which suits list and refresh but is
  // refused by get.
  ipc::Response Send(std::string_view command, std::string_view payload = "") {
    ipc::Request request;
    request.version = 1;
    request.command = std::string(command);
    request.payload = base::SecretBuffer(payload);
    return agent_->Handle(base::Context::Background(), std::move(request));
  }
  // Joins the text without escaping, so the arguments must not contain quotes or backslashes. An
  // empty fingerprint leaves the key out altogether, which is how the tests reach the path without
  // one.
  std::string Payload(std::string_view id, std::string_view fingerprint = "") {
    std::string out = R"({"id":")" + std::string(id) + R"(")";
    if (!fingerprint.empty()) {
      out += R"(,"root_fingerprint_sha256":")" + std::string(fingerprint) + R"(")";
    }
    return out + "}";
  }
  std::string RootFingerprint() { return privateca::Fingerprint(*Record(ca_).Root()); }
  // Opens the store separately from the agent, so the result shows what was really written. A
  // store that cannot be opened or listed counts as empty.
  std::vector<std::string> RootStoreFiles() {
    auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                           platform::CertStore::Access::kRead,
                                           {.root = StoreRoot()});
    if (!store) return {};
    auto listed = store->Thumbprints();
    return listed ? *listed : std::vector<std::string>{};
  }
  // The static value gives answers without data something lasting to refer to. Otherwise the
  // reference points into `answer`, which must outlive it.
  const base::json::Value& Data(const ipc::Response& answer) {
    static const base::json::Value none;
    return answer.data ? *answer.data : none;
  }
  std::string Text(const ipc::Response& answer, std::string_view key) {
    const base::json::Value* v = Data(answer).Find(key);
    return v != nullptr ? v->text() : "<none>";
  }

  // Offered beside `ca_` to show that a CA which is listed but not active is held back.
  corvane::testing::FakePrivateCA retiring_{
      {.now = base::Time::Date(2026, 3, 1), .id = std::string(kRetiringID), .status = "retiring"}};
};

TEST_F(PrivateCACommandTest, ListShowsActiveCAsOnly) {
  Offer({&ca_, &retiring_});
  Probe();
  ipc::Response answer = Send("private-ca.list");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(Text(answer, "status"), "available");
  const base::json::Value* cas = Data(answer).Find("cas");
  ASSERT_NE(cas, nullptr);
  ASSERT_THAT(cas->items(), SizeIs(1));
  // The retiring CA was offered too, so one entry with this id shows that the filter took out the
  // right one.
  EXPECT_EQ(cas->items()[0].Find("id")->text(), ca_.options().id);
  ASSERT_NE(Data(answer).Find("trust"), nullptr) << "the list refreshed the trust reading";
}

TEST_F(PrivateCACommandTest, ListWhileForbiddenIsAnEmptySuccess) {
  // A 403 on the list is a known state of the offer, not a failure of the command: the answer is
  // `ok`, with the status `forbidden` and no CAs.
  platform_.Answer("GET", std::string(kListPath), {.status = 403});
  Probe();
  ipc::Response answer = Send("private-ca.list");
  ASSERT_TRUE(answer.ok) << answer.message;
  // Comparing the whole marshalled view also catches fields that should not be there. Both times
  // come from the cache, as the probe chose them.
  EXPECT_EQ(base::json::Marshal(Data(answer)),
            base::json::Marshal(base::json::ToValue(PrivateCAStatus{
                .Status = "forbidden",
                .CheckedAt = Cache().CheckedAt,
                .NextProbe = Cache().NextProbe})));
  EXPECT_THAT(Data(answer).Find("cas")->items(), IsEmpty());
}

TEST_F(PrivateCACommandTest, GetSelectsAnActiveCAIgnoringCase) {
  Offer({&ca_, &retiring_});
  Probe();
  struct Case {
    std::string name;
    std::string payload;
    std::string want_code;  // "" success
    std::string want_message;
  } cases[] = {
      {"upper-case id", Payload(base::ToUpperASCII(ca_.options().id)), "", ""},
      {"retiring", Payload(kRetiringID), "not-found", "that CA is not available to this agent"},
      {"not a UUID", Payload("ca-1"), "invalid", "select a Corvane Private CA"},
      {"unknown key", R"({"id":"x","root_fingerprint_sha256":""})", "invalid", ""},
      {"empty payload", "", "invalid", ""},
  };
  // An empty wanted message means that only the code is checked, because the wording comes from
  // the decoder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::Response answer = Send("private-ca.get", c.payload);
    EXPECT_EQ(answer.code, c.want_code) << answer.message;
    if (!c.want_message.empty()) {
      EXPECT_EQ(answer.message, c.want_message);
    }
    if (c.want_code.empty()) {
      EXPECT_EQ(Text(answer, "id"), ca_.options().id);
      EXPECT_THAT(Text(answer, "root_pem"), HasSubstr("BEGIN CERTIFICATE"));
    }
  }
  // With a 404 the offer as a whole is gone, so the same id that was found above now gives
  // `unavailable` and not `not-found`. The clock moves a minute first, so that the next probe is
  // due.
  platform_.Answer("GET", std::string(kListPath), {.status = 404});
  clock_.Advance(base::kMinute);
  Probe();
  ipc::Response off = Send("private-ca.get", Payload(ca_.options().id));
  EXPECT_EQ(off.code, "unavailable");
  EXPECT_EQ(off.message, "Corvane Private CA issuance is not available to this agent");
}

TEST_F(PrivateCACommandTest, RefreshProbesAtMostEveryFiveSeconds) {
  Offer({&ca_});
  // No `Probe` comes before this, so the refresh itself has to ask the platform; a wait of 0 says
  // that it did.
  ipc::Response first = Send("private-ca.refresh");
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(Data(first).Find("retry_after_seconds")->text(), "0");
  EXPECT_EQ(Data(first).Find("private_ca")->Find("status")->text(), "available");
  // 1.5 s of the five have passed, which leaves 3.5 s, reported as 3. The request count below
  // stays at one, so the second answer came from the cache.
  clock_.Advance(base::kSecond * 1 + base::Duration(500'000'000));
  ipc::Response second = Send("private-ca.refresh");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(Data(second).Find("retry_after_seconds")->text(), "3");
  EXPECT_EQ(ListRequests(), 1u);

  std::unique_lock work(agent_->work);
  ipc::Response busy = Send("private-ca.refresh");
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "wait for active work before refreshing the Private CA list");
}

TEST_F(PrivateCACommandTest, TrustChecksTheReviewedFingerprint) {
  Offer({&ca_});
  Probe();
  const std::string fp = RootFingerprint();
  std::string off_by_one = fp;
  // Any digit but '0' becomes '0', and '0' becomes '1', so the text always differs in one place
  // and is still 64 hexadecimal digits. It therefore fails on the comparison and not on the
  // format.
  off_by_one[10] = off_by_one[10] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string fingerprint;
    std::string want_code;
    std::string want_message_part;
  } cases[] = {
      {"one digit off", off_by_one, "mismatch",
       "the CA root does not match the reviewed fingerprint (expected " + off_by_one},
      {"63 digits", fp.substr(1), "mismatch",
       "the expected root fingerprint must be 64 hexadecimal characters (SHA-256)"},
      {"upper case with blanks", "  " + base::ToUpperASCII(fp) + " ", "", ""},
  };
  // The two refused cases come first and only the last one installs, so the single file counted
  // after the loop also shows that a refusal writes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::Response answer = Send("private-ca.trust", Payload(ca_.options().id, c.fingerprint));
    EXPECT_EQ(answer.code, c.want_code) << answer.message;
    EXPECT_THAT(answer.message, HasSubstr(c.want_message_part));
  }
  EXPECT_THAT(RootStoreFiles(), SizeIs(1));
}

TEST_F(PrivateCACommandTest, TrustInstallsOnceAndSaysSoTheSecondTime) {
  Offer({&ca_});
  Probe();
  Send("private-ca.list");  // a reading is cached, then the store changes
  ipc::Response installed = Send("private-ca.trust", Payload(ca_.options().id));
  ASSERT_TRUE(installed.ok) << installed.message;
  const std::string fp = RootFingerprint();
  // The exact text fixes the key order and shows that `already_trusted` is written even when
  // false, while `removed` does not appear. The doubled backslash is JSON's escape for a single
  // one.
  EXPECT_EQ(base::json::Marshal(Data(installed)),
            R"({"store":"LocalMachine\\Root","subject":"Test Private Root","fingerprint_sha256":")" +
                fp + R"(","already_trusted":false,"usage":"serverAuth, clientAuth"})");
  // Repeating the request is a success, not an error; only the flag and the wording of the event
  // differ.
  ipc::Response again = Send("private-ca.trust", Payload(ca_.options().id));
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(Data(again).Find("already_trusted")->bool_value());
  EXPECT_THAT(
      Events(),
      ElementsAre("private-ca-trusted : Root Test Private Root (SHA-256 " + kRedacted +
                      ") of Corvane Private CA Test Private CA installed into LocalMachine\\Root "
                      "for TLS server and client authentication only",
                  "private-ca-trusted : Root Test Private Root (SHA-256 " + kRedacted +
                      ") of Corvane Private CA Test Private CA is already trusted by this machine "
                      "(LocalMachine\\Root, TLS server and client authentication only)"));

  // The list at once shows the new trust state, not the reading of a moment ago.
  ipc::Response listed = Send("private-ca.list");
  // The clock has not moved since the first list, so its reading is well under 60 seconds old and
  // would still be served if trust had not dropped it.
  const base::json::Value* trust = Data(listed).Find("trust");
  ASSERT_NE(trust, nullptr);
  EXPECT_TRUE(trust->items()[0].Find("stores")->items()[0].Find("trusted")->bool_value());

  // The root openssl reads from the store's DER file has the reported fingerprint.
  ASSERT_THAT(RootStoreFiles(), SizeIs(1));
  EXPECT_EQ(OpenSSLFingerprint(RootStoreFiles()[0]), fp);
}

TEST_F(PrivateCACommandTest, Untrust) {
  Offer({&ca_});
  Probe();
  const std::string fp = RootFingerprint();
  ASSERT_TRUE(Send("private-ca.trust", Payload(ca_.options().id)).ok);
  // Counted after the trust event, so the checks below see only what untrust adds.
  const size_t events = Events().size();

  // A CA the platform no longer lists: by fingerprint it works, without one it cannot be named.
  platform_.Answer("GET", std::string(kListPath), {.body = "[]"});
  clock_.Advance(base::kMinute);
  Probe();
  // Without a fingerprint, untrust has to find the CA in the offer, which is now empty; the
  // refusal carries the added hint.
  ipc::Response unnamed = Send("private-ca.untrust", Payload(ca_.options().id));
  EXPECT_EQ(unnamed.code, "not-found");
  EXPECT_EQ(unnamed.message,
            "that CA is not available to this agent; pass the root fingerprint to untrust a CA "
            "the platform no longer lists");
  ipc::Response bad = Send("private-ca.untrust", Payload(ca_.options().id, "abc"));
  EXPECT_EQ(bad.code, "invalid");
  EXPECT_EQ(bad.message, "the root fingerprint must be 64 hexadecimal characters (SHA-256)");

  // The CA is still not offered, so this success shows that a given fingerprint needs no lookup.
  // The blank and the upper case have to be normalized away first.
  ipc::Response removed =
      Send("private-ca.untrust", Payload(ca_.options().id, " " + base::ToUpperASCII(fp)));
  ASSERT_TRUE(removed.ok) << removed.message;
  EXPECT_TRUE(Data(removed).Find("removed")->bool_value());
  EXPECT_THAT(RootStoreFiles(), IsEmpty());
  ASSERT_EQ(Events().size(), events + 1);
  EXPECT_EQ(Events().back(), "private-ca-untrusted : Root Test Private Root (SHA-256 " + kRedacted +
                                 ") of Corvane Private CA " + ca_.options().id +
                                 " removed from LocalMachine\\Root");

  // The root is already gone, so a second removal succeeds but leaves the event count where it
  // was.
  ipc::Response absent = Send("private-ca.untrust", Payload(ca_.options().id, fp));
  ASSERT_TRUE(absent.ok);
  EXPECT_EQ(Data(absent).Find("removed"), nullptr) << "removed is left out when false";
  EXPECT_EQ(Events().size(), events + 1);
}

}  // namespace
}  // namespace corvane::agent
