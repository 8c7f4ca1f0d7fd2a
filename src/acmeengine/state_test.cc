/*
 * Exercises the persisted order state: the checks Load makes on a stored file and their order, the
 * exact JSON that save writes, and the helpers for run identifiers, the public form and the
 * operator hold. Load cases start from one complete issued state, change a detail and compare the
 * error text, with an empty string for success. They put text straight into the store through
 * EncodeState or as raw JSON, so a state that Load must refuse can reach it without save. The save
 * tests go through the engine instead, which needs the guard from Lock and stamps UpdatedAt on the
 * caller's own state. The remaining tests work on State values alone and touch no store.
 */
#include "acmeengine/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"

namespace corvane::acmeengine {
namespace {

using testing::kGeneration;
using testing::kPolicyHash;
using testing::kRunID;

// The certificate text is just the four characters "MIIB", yet the "valid issued" case loads it,
// so Load does not need a parseable certificate here. The public form tests look for this value to
// see whether it was dropped.
certificates::Facts LeafFacts() {
  certificates::Facts f;
  f.Subject = "www.example.test";
  f.SANs = {"www.example.test"};
  f.Issuer = "Test CA";
  f.Thumbprint = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
  f.SHA256 = std::string(64, 'b');
  f.NotBefore = base::Time::Date(2026, 1, 1);
  f.NotAfter = base::Time::Date(2026, 4, 1);
  f.CertificateB64 = "MIIB";
  return f;
}

// A complete ACME state in phase "issued" that passes every check of Load.
State IssuedStateFixture() {
  State s;
  s.ID = "web";
  s.RunID = kRunID;
  s.Generation = kGeneration;
  s.PolicyHash = kPolicyHash;
  s.Phase = std::string(kPhaseIssued);
  s.OrderURL = "https://acme.example.test/order/1";
  // These three bytes are "MIIB" in base64, which is the csr value in the golden text below.
  s.CSR = std::vector<uint8_t>{0x30, 0x82, 0x01};
  // The generation is part of both the key reference and the file name, so two generations of one
  // certificate have separate keys and chain files.
  s.KeyRef = "certificate:web:" + kGeneration;
  s.CertificateFile = "cert-web-" + kGeneration + ".pem";
  s.Facts = LeafFacts();
  s.NextRenewal = base::Time::Date(2026, 3, 1);
  return s;
}

// A superseded record whose generation differs from kGeneration, so its key and file names differ
// from those of the fixture as well. Its two CSR bytes appear as "AQI=" in the golden text.
IssuedRecord PreviousRecord() {
  return IssuedRecord{
      .Generation = "fedcba9876543210fedcba9876543210",
      .KeyRef = "certificate:web:fedcba9876543210fedcba9876543210",
      .CSR = std::vector<uint8_t>{1, 2},
      .OrderURL = "https://acme.example.test/order/0",
      .CertificateFile = "cert-web-fedcba9876543210fedcba9876543210.pem",
      .Facts = LeafFacts(),
      .NextRenewal = base::Time::Date(2025, 12, 1),
  };
}

// Both helpers reduce a load to one string, empty on success and the error message otherwise, so
// that a table can hold good and bad cases side by side.
class LoadTest : public testing::EngineFixture {
 protected:
  // The file name comes from `id` and not from s.ID. That lets a case store a state for "api" in
  // the file of "web" and see the identity mismatch.
  std::string LoadError(const State& s, std::string_view id = "web") {
    // EXPECT is used because a fatal ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(files_->Write(orderFile(id), EncodeState(s)).has_value());
    auto got = engine_->Load(id);
    return got ? "" : got.error().message();
  }
  // Takes raw text, for input that EncodeState could not produce, such as duplicate keys or a
  // truncated object.
  std::string LoadTextError(std::string_view text) {
    EXPECT_TRUE(files_->Write("order-web.json", text).has_value());
    auto got = engine_->Load("web");
    return got ? "" : got.error().message();
  }
};

TEST_F(LoadTest, MissingFileIsAFreshConfiguredStateAndWritesNothing) {
  auto got = engine_->Load("web");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (State{.ID = "web", .Phase = "configured"}));
  // Loading only reads: the default state must not appear on disk until something saves it.
  EXPECT_FALSE(FileExists("order-web.json"));
}

// The ID becomes part of the file name, so path characters, upper case, a leading hyphen, an empty
// string and 65 characters are refused. They must fail rather than count as a missing file, which
// would give a fresh configured state.
TEST_F(LoadTest, InvalidIDs) {
  for (const std::string& id :
       std::vector<std::string>{"Web", "", "../web", "web/x", std::string(65, 'a'), "-web"}) {
    auto got = engine_->Load(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error().message(), "invalid certificate ID") << id;
  }
}

// The previous record is included so that the nested object has to survive encoding and decoding
// too.
TEST_F(LoadTest, ValidStateRoundTrips) {
  State s = IssuedStateFixture();
  s.Previous = PreviousRecord();
  WriteState(s);
  auto got = engine_->Load("web");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, s);
}

// Each row changes a fresh copy of the valid issued state and names the exact message expected.
// Exact texts matter because several checks overlap: a missing CSR is reported as an order,
// Private CA or request problem depending on issuer and phase, and only the message shows which
// check fired.
TEST_F(LoadTest, Checks) {
  const std::string kIncomplete = "incomplete persisted order state";
  const std::string kKey =
      "persisted order state names a key reference that is not a certificate key";
  const std::string kPrivateCA = "incomplete persisted Private CA certificate state";
  const std::string kRequest = "incomplete persisted certificate request state";
  const std::string kCertificate = "incomplete persisted certificate state";
  const std::string kPrevious = "incomplete persisted previous certificate state";
  // Turns the ACME fixture into a valid Private CA one. The order URL has to go as well, since a
  // Private CA state that has one is refused, as the next rows show.
  auto privateCA = [](State& s) {
    s.Issuer = "private-ca";
    s.OrderURL.clear();
    s.PrivateCA = PrivateCAState{.CAID = "6f1c2b1e-2d4a-4c6e-9a8b-0123456789ab"};
  };
  struct Case {
    std::string name;
    std::function<void(State&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid issued", [](State&) {}, ""},
      {"other id", [](State& s) { s.ID = "api"; }, "order state identity mismatch"},
      {"id in other case", [](State& s) { s.ID = "WEB"; }, "order state identity mismatch"},
      {"run id 49 chars", [](State& s) { s.RunID.pop_back(); },
       "invalid persisted renewal run identity"},
      {"run id with +", [](State& s) { s.RunID[10] = '+'; },
       "invalid persisted renewal run identity"},
      {"run id with /", [](State& s) { s.RunID[10] = '/'; },
       "invalid persisted renewal run identity"},
      {"run id other prefix", [](State& s) { s.RunID[0] = 'C'; },
       "invalid persisted renewal run identity"},
      {"run id empty", [](State& s) { s.RunID.clear(); }, ""},
      {"unknown issuer", [](State& s) { s.Issuer = "acme"; },
       "unknown persisted certificate issuer"},
      {"issuer in other case", [](State& s) { s.Issuer = "Private-CA"; },
       "unknown persisted certificate issuer"},
      {"unknown phase", [](State& s) { s.Phase = "pending"; }, "unknown persisted order phase"},
      {"empty phase", [](State& s) { s.Phase.clear(); }, "unknown persisted order phase"},
      {"no csr", [](State& s) { s.CSR.clear(); }, kIncomplete},
      {"no key ref", [](State& s) { s.KeyRef.clear(); }, kIncomplete},
      {"bad generation", [](State& s) { s.Generation = "G1"; }, kIncomplete},
      {"short policy hash", [](State& s) { s.PolicyHash.pop_back(); }, kIncomplete},
      {"policy hash not hex", [](State& s) { s.PolicyHash = std::string(64, 'z'); }, ""},
      {"account key", [](State& s) { s.KeyRef = "account:a:https://ca"; }, kKey},
      {"jks key", [](State& s) { s.KeyRef = "jks:store:alias"; }, ""},
      {"order url with query", [](State& s) { s.OrderURL += "?x=1"; }, kIncomplete},
      {"order url http", [](State& s) { s.OrderURL = "http://acme.example.test/o/1"; },
       kIncomplete},
      {"no order url", [](State& s) { s.OrderURL.clear(); }, kIncomplete},
      {"private ca issued", privateCA, ""},
      {"private ca with order url",
       [&](State& s) {
         // The helper runs first and the row then spoils one detail, so the failure can only come
         // from that detail.
         privateCA(s);
         s.OrderURL = "https://acme.example.test/order/1";
       },
       kPrivateCA},
      {"private ca without block",
       [&](State& s) {
         privateCA(s);
         s.PrivateCA.reset();
       },
       kPrivateCA},
      {"private ca bad ca id",
       [&](State& s) {
         privateCA(s);
         s.PrivateCA->CAID = "not-a-uuid";
       },
       kPrivateCA},
      {"requesting private ca",
       [&](State& s) {
         privateCA(s);
         // A request in progress has no certificate yet, so the file and facts may be absent. The
         // same gaps in an issued state are an error.
         s.Phase = "requesting";
         s.CertificateFile.clear();
         s.Facts.reset();
       },
       ""},
      {"requesting acme", [](State& s) { s.Phase = "requesting"; }, kRequest},
      {"requesting without csr",
       [&](State& s) {
         privateCA(s);
         s.Phase = "requesting";
         s.CSR.clear();
       },
       kRequest},
      {"requesting with account key",
       [&](State& s) {
         privateCA(s);
         s.Phase = "requesting";
         s.KeyRef = "account:x";
       },
       kKey},
      {"issued without facts", [](State& s) { s.Facts.reset(); }, kCertificate},
      {"issued with bad file", [](State& s) { s.CertificateFile = "../cert.pem"; }, kCertificate},
      {"issued without file", [](State& s) { s.CertificateFile.clear(); }, kCertificate},
      {"issued zero renewal", [](State& s) { s.NextRenewal = {}; }, kCertificate},
      {"revoked zero renewal",
       [](State& s) {
         // Only the renewal time is relaxed for a revoked state: the zero time is accepted here
         // and refused for an issued one.
         s.Phase = "revoked";
         s.NextRenewal = {};
       },
       ""},
      {"revoking without facts",
       [](State& s) {
         // A certificate being revoked must still be described, so its facts stay mandatory.
         s.Phase = "revoking";
         s.Facts.reset();
       },
       kCertificate},
      {"validating without certificate",
       [](State& s) {
         // An order still being validated loads without file, facts or renewal time, but it does
         // need its order URL, as a later row checks.
         s.Phase = "validating";
         s.CertificateFile.clear();
         s.Facts.reset();
         s.NextRenewal = {};
       },
       ""},
      {"validating with account key",
       [](State& s) {
         s.Phase = "validating";
         s.KeyRef = "account:web";
       },
       kKey},
      // A new order the CA refused with a problem document failed without an order.
      {"failed without order url",
       [](State& s) {
         s.Phase = "failed";
         s.OrderURL.clear();
       },
       ""},
      {"failed with order url outside https",
       [](State& s) {
         // The URL may be absent in a failed state, but one that is present must still be https.
         s.Phase = "failed";
         s.OrderURL = "http://ca.example/order/1";
       },
       kIncomplete},
      {"validating without order url",
       [](State& s) {
         s.Phase = "validating";
         s.OrderURL.clear();
       },
       kIncomplete},
      {"configured empty", [](State& s) { s = State{.ID = "web", .Phase = "configured"}; }, ""},
      {"configured with account key",
       [](State& s) { s = State{.ID = "web", .Phase = "configured", .KeyRef = "account:x"}; },
       kKey},
      {"uncertain without order",
       [](State& s) {
         // An uncertain state may lack both the order URL and the generation. The fixture's key
         // reference stays in place and is an acceptable one.
         s.Phase = "uncertain";
         s.OrderURL.clear();
         s.Generation.clear();
       },
       ""},
      {"creating-order with other key",
       [](State& s) {
         s.Phase = "creating-order";
         // Starting with the word "certificate" is not enough: without the colon that ends the
         // prefix this is not a certificate key.
         s.KeyRef = "certificatex";
       },
       kKey},
      {"previous valid", [](State& s) { s.Previous = PreviousRecord(); }, ""},
      {"previous bad generation",
       [](State& s) {
         s.Previous = PreviousRecord();
         // Problems inside the superseded record share one message, whichever member is at fault.
         s.Previous->Generation = "";
       },
       kPrevious},
      {"previous account key",
       [](State& s) {
         s.Previous = PreviousRecord();
         s.Previous->KeyRef = "account:x";
       },
       kPrevious},
      {"previous bad file",
       [](State& s) {
         s.Previous = PreviousRecord();
         s.Previous->CertificateFile = "..";
       },
       kPrevious},
      {"previous without facts",
       [](State& s) {
         s.Previous = PreviousRecord();
         s.Previous->Facts.reset();
       },
       kPrevious},
      {"previous zero renewal",
       [](State& s) {
         s.Previous = PreviousRecord();
         s.Previous->NextRenewal = {};
       },
       kPrevious},
      {"previous without csr",
       [](State& s) {
         s.Previous = PreviousRecord();
         // The superseded record may lack its CSR, unlike the current issued generation, where
         // that is an incomplete order state.
         s.Previous->CSR.clear();
       },
       ""},
      // The first failing check wins.
      {"mismatch before phase",
       [](State& s) {
         // Two problems at once fix the order of the checks: identity is compared before the phase
         // is looked at.
         s.ID = "api";
         s.Phase = "bogus";
       },
       "order state identity mismatch"},
      {"incomplete before key kind",
       [](State& s) {
         // Likewise a missing CSR is reported ahead of the wrong kind of key, although both are
         // present.
         s.CSR.clear();
         s.KeyRef = "account:x";
       },
       kIncomplete},
  };
  for (const Case& c : cases) {
    State s = IssuedStateFixture();
    c.change(s);
    EXPECT_EQ(LoadError(s), c.want) << c.name;
  }
}

TEST_F(LoadTest, StrictDecoding) {
  const std::string valid = EncodeState(IssuedStateFixture());
  // Drops the closing brace, appends `extra` and closes the object again, so `extra` has to begin
  // with a comma. For example {"a":1} with ,"b":2 becomes {"a":1,"b":2}.
  auto with = [&](std::string_view extra) {
    return valid.substr(0, valid.size() - 1) + std::string(extra) + "}";
  };
  EXPECT_EQ(LoadTextError(valid), "");
  // A UTF-8 byte order mark in front of the object is tolerated.
  EXPECT_EQ(LoadTextError("\xEF\xBB\xBF" + valid), "");
  EXPECT_EQ(LoadTextError(with(",\"surprise\":1")),
            "invalid JSON fields or types: unknown field \"surprise\"");
  // Keys match without regard to case, so "Phase" repeats the "phase" already in the text and is
  // refused even though both hold the same value.
  EXPECT_EQ(LoadTextError(with(",\"Phase\":\"issued\"")), "duplicate or invalid JSON key");
  // From here on only the refusal is checked, not its wording: trailing text, a truncated object,
  // a number given as a string, a fraction for a count, bad base64 and a bad timestamp.
  EXPECT_NE(LoadTextError(valid + "x"), "");
  EXPECT_NE(LoadTextError(valid.substr(0, valid.size() / 2)), "");
  EXPECT_NE(LoadTextError(R"({"id":"web","phase":"configured","attempts":"1"})"), "");
  EXPECT_NE(LoadTextError(R"({"id":"web","phase":"configured","attempts":1.5})"), "");
  EXPECT_NE(LoadTextError(R"({"id":"web","phase":"configured","csr":"not base64!"})"), "");
  EXPECT_NE(LoadTextError(R"({"id":"web","phase":"configured","next_attempt":"yesterday"})"), "");
  // Unknown keys are refused inside nested records too.
  EXPECT_EQ(LoadTextError(R"({"id":"web","phase":"configured","private_ca":{"ca_id":"x","y":1}})"),
            "invalid JSON fields or types: unknown field \"y\"");
  // Keys match without regard to letter case, as the engine has always read them.
  EXPECT_EQ(LoadTextError(R"({"ID":"web","Phase":"configured"})"), "");
  // A file over the cap is refused by the store before anything is decoded.
  EXPECT_EQ(LoadTextError(with(",\"error\":\"" + std::string(kMaxStateBytes, 'x') + "\"")),
            "state file exceeds size limit");
}

// Fixes the stored format byte for byte: member order, escapes, time format and which members are
// left out. A change that breaks this test also changes how files already on disk compare with new
// ones.
TEST_F(LoadTest, SaveWritesTheGoldenText) {
  State s = IssuedStateFixture();
  s.AttemptPrepared = true;
  s.PrivateCA = PrivateCAState{.CAID = "6f1c2b1e-2d4a-4c6e-9a8b-0123456789ab",
                               .CALabel = "Issuing CA",
                               .NotAfter = base::Time::Date(2027, 1, 1, 0, 0, 0, 500000000)};
  s.PreviousThumbprint = "00112233445566778899AABBCCDDEEFF00112233";
  s.Previous = PreviousRecord();
  // With its facts removed this record would not pass Load, yet save accepts it. The checks of
  // Load are not repeated on writing.
  s.Previous->Facts.reset();
  s.PolicyRejected = true;
  s.NextAttempt = base::Time::Date(2026, 3, 4, 6, 0, 0, 120000000);
  s.Attempts = 3;
  s.Error = "ACME validating failed: <dns> & more\u2028";
  {
    // save takes the guard as an argument, so the caller must already hold the lock. The block
    // releases it before the file is read back.
    auto held = engine_->Lock();
    ASSERT_TRUE(engine_->save(held, s).has_value());
  }
  // The stamp is written into the caller's state, not just into the file. Its 890000000
  // nanoseconds are stored as ".89", because trailing zeros of the fraction are dropped.
  EXPECT_EQ(s.UpdatedAt, base::Time::Date(2026, 3, 4, 5, 6, 7, 890000000));
  const std::string golden =
      R"({"id":"web","run_id":"cv-run-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
      R"("attempt_prepared":true,"generation":"0123456789abcdef0123456789abcdef",)"
      R"("policy_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("phase":"issued","private_ca":{"ca_id":"6f1c2b1e-2d4a-4c6e-9a8b-0123456789ab",)"
      R"("ca_label":"Issuing CA","not_after":"2027-01-01T00:00:00.5Z"},)"
      R"("order_url":"https://acme.example.test/order/1","csr":"MIIB",)"
      R"("key_ref":"certificate:web:0123456789abcdef0123456789abcdef",)"
      R"("certificate_file":"cert-web-0123456789abcdef0123456789abcdef.pem",)"
      R"("facts":{"subject":"www.example.test","sans":["www.example.test"],"issuer":"Test CA",)"
      R"("thumbprint":"0A1B2C3D4E5F60718293A4B5C6D7E8F901234567",)"
      R"("sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("not_before":"2026-01-01T00:00:00Z","not_after":"2026-04-01T00:00:00Z",)"
      R"("certificate_b64":"MIIB","source":"","location":""},)"
      R"("previous_thumbprint":"00112233445566778899AABBCCDDEEFF00112233",)"
      R"("previous_issued":{"generation":"fedcba9876543210fedcba9876543210",)"
      R"("key_ref":"certificate:web:fedcba9876543210fedcba9876543210","csr":"AQI=",)"
      R"("order_url":"https://acme.example.test/order/0",)"
      R"("certificate_file":"cert-web-fedcba9876543210fedcba9876543210.pem","facts":null,)"
      R"("next_renewal":"2025-12-01T00:00:00Z"},"policy_rejected":true,)"
      R"("next_renewal":"2026-03-01T00:00:00Z","next_attempt":"2026-03-04T06:00:00.12Z",)"
      R"("attempts":3,"error":"ACME validating failed: \u003cdns\u003e \u0026 more\u2028",)"
      R"("updated_at":"2026-03-04T05:06:07.89Z"})";
  EXPECT_EQ(FileText("order-web.json"), golden);
  // A superseded record without facts is written as null, and refused when read back.
  auto back = engine_->Load("web");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message(), "incomplete persisted previous certificate state");
}

// Shows the members that are written even when empty: both times appear as year 1 and attempts as
// 0, while run_id, csr, order_url, error and the other optional members are absent.
TEST_F(LoadTest, SaveWritesZeroTimesAndLeavesOutEmptyFields) {
  State s{.ID = "web", .Phase = "configured"};
  {
    auto held = engine_->Lock();
    ASSERT_TRUE(engine_->save(held, s).has_value());
  }
  EXPECT_EQ(FileText("order-web.json"),
            R"({"id":"web","generation":"","policy_hash":"","phase":"configured","key_ref":"",)"
            R"("next_renewal":"0001-01-01T00:00:00Z","next_attempt":"0001-01-01T00:00:00Z",)"
            R"("attempts":0,"updated_at":"2026-03-04T05:06:07.89Z"})");
}

// The time is stamped before the ID is refused, so a failed save still changes the caller's state.
// Code that wants the old value after a failure has to keep its own copy.
TEST_F(LoadTest, SaveRefusesAnInvalidIDAndKeepsTheNewTime) {
  State s{.ID = "../web", .Phase = "configured"};
  auto held = engine_->Lock();
  auto saved = engine_->save(held, s);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "invalid certificate ID");
  EXPECT_EQ(s.UpdatedAt, clock_.Now());
}

// A valid identifier is the 7 characters "cv-run-" and 43 from the URL-safe base64 alphabet, 50 in
// all. Tails of 42 and 44 fail on length. Those ending in "=", "+" or a newline and "A" have the
// right length and fail on the alphabet. The prefix is case-sensitive. A final "-" has the value
// 62, binary 111110, so a last character whose two lowest bits are not both zero is accepted.
TEST(RunIDTest, Validity) {
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {kRunID, true},
      {"cv-run-" + std::string(42, 'A') + "E", true},  // unused low bits need not be zero
      {"cv-run-" + std::string(42, '_') + "-", true},
      {"cv-run-" + std::string(42, 'A'), false},
      {"cv-run-" + std::string(44, 'A'), false},
      {"cv-run-" + std::string(42, 'A') + "=", false},
      {"cv-run-" + std::string(42, 'A') + "+", false},
      {"cv-run-" + std::string(41, 'A') + "\nA", false},
      {"CV-RUN-" + std::string(43, 'A'), false},
      {"xx-run-" + std::string(43, 'A'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRunID(c.value), c.valid) << c.value;
}

TEST(RunIDTest, AssignDrawsAValidIdentifier) {
  State s;
  ASSERT_TRUE(assignRunID(s).has_value());
  EXPECT_TRUE(validRunID(s.RunID)) << s.RunID;
  EXPECT_EQ(s.RunID.size(), 50u);
  State t;
  ASSERT_TRUE(assignRunID(t).has_value());
  // Two draws must differ, which catches a generator that returns a constant.
  EXPECT_NE(s.RunID, t.RunID);
}

TEST(RunIDTest, RandomFailureKeepsTheOldIdentifier) {
  State s{.RunID = "old"};
  // The second argument replaces the random source. Its error comes back unchanged, and the
  // identifier may be assigned only after the source has succeeded, or the old one would be lost.
  auto got = assignRunID(s, [](std::span<uint8_t>) { return base::Status(base::Fail("no")); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no");
  EXPECT_EQ(s.RunID, "old");
}

// Public returns a reduced copy: key references, CSRs and embedded certificates go from the
// current and the superseded generation alike, while hashes, file names, the run identifier and
// the Private CA block stay.
TEST(PublicTest, DropsKeysRequestsAndEmbeddedCertificates) {
  State s = IssuedStateFixture();
  s.Issuer = "private-ca";
  s.PrivateCA = PrivateCAState{.CAID = "6f1c2b1e-2d4a-4c6e-9a8b-0123456789ab"};
  s.Previous = PreviousRecord();
  const State p = s.Public();
  EXPECT_TRUE(p.CSR.empty());
  EXPECT_TRUE(p.KeyRef.empty());
  ASSERT_TRUE(p.Facts.has_value());
  EXPECT_TRUE(p.Facts->CertificateB64.empty());
  EXPECT_EQ(p.Facts->SHA256, s.Facts->SHA256);
  ASSERT_TRUE(p.Previous.has_value());
  EXPECT_TRUE(p.Previous->KeyRef.empty());
  EXPECT_TRUE(p.Previous->CSR.empty());
  EXPECT_TRUE(p.Previous->Facts->CertificateB64.empty());
  EXPECT_EQ(p.Previous->CertificateFile, s.Previous->CertificateFile);
  EXPECT_EQ(p.PrivateCA, s.PrivateCA);
  EXPECT_EQ(p.RunID, s.RunID);
  // The original is untouched.
  EXPECT_FALSE(s.KeyRef.empty());
  EXPECT_EQ(s.Facts->CertificateB64, "MIIB");
}

// Two routes to the same text are compared: Public followed by the codec, and WritePublicMembers
// directly. A member added to one route and not the other shows up here, provided some row sets
// it.
TEST(PublicTest, WrittenPublicMembersAreThePublicStatesMembers) {
  // WritePublicMembers writes Public()'s form without the copy: byte for byte the same text.
  const auto with_previous = [](std::optional<certificates::Facts> facts) {
    State s = IssuedStateFixture();
    s.Previous = PreviousRecord();
    // Passing nullopt gives a superseded record without facts, where there is no embedded
    // certificate to drop.
    s.Previous->Facts = std::move(facts);
    return s;
  };
  const struct {
    const char* name;
    State state;
  } cases[] = {
      {"issued", IssuedStateFixture()},
      {"with previous", with_previous(LeafFacts())},
      {"previous without facts", with_previous(std::nullopt)},
      {"configured", State{.ID = "web", .Phase = std::string(kPhaseConfigured)}},
      {"failed", State{.ID = "web", .Phase = std::string(kPhaseFailed), .Error = "refused <x>"}},
  };
  for (const auto& c : cases) {
    base::json::Writer copied;
    // Both functions write members only, so the caller opens and closes the object around them.
    copied.BeginObject();
    base::json::Codec<State>::WriteMembers(c.state.Public(), copied);
    copied.EndObject();
    base::json::Writer written;
    written.BeginObject();
    c.state.WritePublicMembers(written);
    written.EndObject();
    EXPECT_EQ(written.Take(), copied.Take()) << c.name;
  }
  // The caller's own value for a member takes its place.
  base::json::Writer w;
  w.BeginObject();
  State failed{.ID = "web", .Phase = std::string(kPhaseFailed), .Error = "refused"};
  // The callback is asked by member key. Returning false leaves the normal value in place.
  // Returning true means the callback has already written the value itself, so it must write one
  // before it does so.
  failed.WritePublicMembers(w, [](std::string_view key, base::json::Writer& out) {
    if (key != "error") return false;
    out.String("replaced");
    return true;
  });
  w.EndObject();
  EXPECT_NE(w.Take().find(R"("error":"replaced")"), std::string::npos);
}

// The rows bear out two grounds for a hold: a failed state with a policy rejection, at any number
// of attempts, or 12 attempts in whatever phase. So "failed" without a rejection is free at 11 and
// held at 12, "issued" is held at 13, and "uncertain" with a rejection is free at 11 because the
// rejection counts only once the phase is failed.
TEST(HeldForOperatorTest, Rules) {
  const struct {
    std::string phase;
    bool policy;
    int64_t attempts;
    bool held;
  } cases[] = {
      {"failed", true, 0, true},       {"failed", false, 11, false},    {"failed", false, 12, true},
      {"issued", true, 0, false},      {"validating", false, 12, true}, {"issued", false, 13, true},
      {"configured", false, 0, false}, {"uncertain", true, 11, false},
  };
  for (const auto& c : cases) {
    State s{.Phase = c.phase, .PolicyRejected = c.policy, .Attempts = c.attempts};
    EXPECT_EQ(HeldForOperator(s), c.held) << c.phase << " " << c.policy << " " << c.attempts;
  }
}

}  // namespace
}  // namespace corvane::acmeengine
