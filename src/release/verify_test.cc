/*
 * Exercises the release verifier through its public functions, mostly with tables of cases
 * compared by exact error message. A document is built from the valid fields, changed in one
 * respect, signed with the fixture's key and passed to Verify under a policy that trusts that key.
 * Because the message shows which check refused the document, the tables also pin the order of the
 * checks. The last test has a separate Python program sign the document, so the canonical form is
 * not only compared with itself.
 */
#include "release/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "base/build_settings.h"
#include "base/format.h"
#include "base/json/writer.h"
#include "platform/process.h"
#include "release/release_test_util.h"
#include "testing/release_signer.h"

namespace corvane::release {
namespace {

using base::json::Object;
using base::json::Value;

// The signature objects and the Python script below spell this id out as "test-key", so they must
// change together with it.
constexpr char kKeyID[] = "test-key";

// GoogleTest builds a new fixture for each test. The same key signs the documents and supplies the
// public half that the policy trusts, so an unmodified document verifies.
class VerifyTest : public ::testing::Test {
 protected:
  // Names the same target as ValidFields, so a changed target field is refused by the policy. The
  // fixed time lies before the expiry of 2026-02-01, which keeps the results independent of the
  // machine's clock.
  Policy MakePolicy() const {
    Policy p;
    p.Component = "agent";
    p.OS = "windows";
    p.Architecture = "amd64";
    p.Artifact = "msi";
    p.Now = base::Time::Date(2026, 1, 15);
    p.TrustedKeys = TrustStore{{kKeyID, key_.PublicKey()}};
    return p;
  }
  // Signs whatever fields it is given, valid or not, so a case can reach the check it is meant for
  // with a matching signature.
  std::string Signed(const Object& fields) const {
    return testing::SignRelease(key_, kKeyID, fields);
  }

  // Its private half is also handed to the Python signer in the last test.
  testing::ReleaseKey key_;
};

TEST_F(VerifyTest, AcceptsValidDocument) {
  auto v = Verify(Signed(ValidFields()), MakePolicy());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->Metadata.Component, "agent");
  EXPECT_EQ(v->Metadata.Version, "1.8.0");
  // The document carries 64 upper-case letters, so this shows that Verify lower-cases the digest.
  EXPECT_EQ(v->Metadata.SHA256, std::string(64, 'a'));
  EXPECT_EQ(v->Metadata.Size, 1234);
  EXPECT_EQ(v->Metadata.OS, "windows");
  EXPECT_EQ(v->Metadata.Expires, base::Time::Date(2026, 2, 1));
  EXPECT_FALSE(v->Metadata.AllowRollback);
  EXPECT_EQ(v->Metadata.Signature.KeyID, kKeyID);
  // Metadata has no field for "requires"; callers reach such members through the returned
  // document.
  EXPECT_NE(v->Document.Find("requires"), nullptr);
}

// Each case changes one field of a valid document (signed afterwards) and names the outcome.
TEST_F(VerifyTest, FieldRules) {
  // An empty `error` means that Verify must accept the changed document.
  struct Case {
    const char* name;
    std::function<void(Object&)> change;
    std::string error;
  };
  // The closure keeps the bare key pointer, which is sound for the string literals passed here but
  // would dangle for a temporary string. The value is captured by copy, since the change runs
  // later in the loop.
  auto set = [](const char* key, Value v) {
    return [key, v](Object& o) { o.Set(key, v); };
  };
  auto url = [&](const std::string& u) { return set("url", Value::String(u)); };
  const std::string bad_url =
      "release artifact URL must be immutable HTTPS without credentials, query, or fragment";
  // Several cases sit just past a limit: 61 letters match the component pattern and fail on length
  // alone, and 63 hex digits are one short of a digest. The fraction, exponent and non-ASCII cases
  // pass the field checks and are stopped at the signature step, where the canonical form is
  // needed. The target cases carry a good signature and fail only against the policy. An expiry
  // equal to the policy's time is refused, while one nanosecond more is enough.
  const Case cases[] = {
      {"size 0", set("size", Value::Int(0)), "release manifest size is invalid"},
      {"size -5", set("size", Value::Int(-5)), "release manifest size is invalid"},
      {"size 1.0", set("size", Raw("1.0")), "release manifest size is invalid"},
      {"size as text", set("size", Value::String("5")), "release manifest required fields are invalid"},
      {"size missing", [](Object& o) { o.Remove("size"); }, "release manifest required fields are invalid"},
      {"component pattern", set("component", Value::String("Agent")), "release manifest required fields are invalid"},
      {"component 61 bytes", set("component", Value::String(std::string(61, 'a'))), "release manifest required fields are invalid"},
      {"version 01.2.3", set("version", Value::String("01.2.3")), "release manifest required fields are invalid"},
      {"sha256 short", set("sha256", Value::String(std::string(63, 'a'))), "release manifest required fields are invalid"},
      {"expires missing", [](Object& o) { o.Remove("expires"); }, "release manifest required fields are invalid"},
      {"expires not a time", set("expires", Value::String("tomorrow")), "release manifest expiry is invalid"},
      {"http", url("http://downloads.example/downloads/agent/1.8.0/a.msi"), bad_url},
      {"empty path", url("https://downloads.example"), bad_url},
      {"trailing slash", url("https://downloads.example/downloads/agent/"), bad_url},
      {"latest", url("https://downloads.example/downloads/latest/a.msi"), bad_url},
      {"escaped dot", url("https://downloads.example/downloads/%2E%2E/a.msi"), bad_url},
      {"escaped slash", url("https://downloads.example/downloads%2fa.msi"), bad_url},
      {"escaped backslash", url("https://downloads.example/downloads%5Ca.msi"), bad_url},
      {"dot segment", url("https://downloads.example/downloads/./a.msi"), bad_url},
      {"double slash", url("https://downloads.example/downloads//a.msi"), bad_url},
      {"query", url("https://downloads.example/a.msi?x=1"), bad_url},
      {"empty query", url("https://downloads.example/a.msi?"), bad_url},
      {"fragment", url("https://downloads.example/a.msi#f"), bad_url},
      {"user info", url("https://u:p@downloads.example/a.msi"), bad_url},
      {"port only", url("https://:443/a.msi"), bad_url},
      {"opaque", url("https:downloads.example/a.msi"), bad_url},
      {"fraction elsewhere", set("extra", Raw("1.5")), "release manifest signature verification failed"},
      {"exponent elsewhere", set("extra", Raw("1e2")), "release manifest signature verification failed"},
      {"non-ASCII string", set("requires", Value::String("caf\xc3\xa9")), "release manifest signature verification failed"},
      {"other component", set("component", Value::String("broker")), "release manifest component does not match the requested component"},
      {"other os", set("os", Value::String("linux")), "release manifest target does not match this agent"},
      {"no architecture", [](Object& o) { o.Remove("architecture"); }, "release manifest target does not match this agent"},
      {"artifact not a string", set("artifact", Value::Int(1)), "release manifest target does not match this agent"},
      {"expires equal to now", set("expires", Value::String("2026-01-15T00:00:00Z")), "release manifest is expired"},
      {"expires 1 ns after now", set("expires", Value::String("2026-01-15T00:00:00.000000001Z")), ""},
      {"rc suffix", set("version", Value::String("1.8.0-rc.1")), ""},
  };
  for (const auto& c : cases) {
    // Starting from fresh fields keeps one case's change out of the next.
    Object fields = ValidFields();
    c.change(fields);
    auto v = Verify(Signed(fields), MakePolicy());
    // Mapping success to an empty text lets one comparison cover both outcomes; the case name
    // identifies a failing row.
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.name;
  }
}

TEST_F(VerifyTest, SignatureRules) {
  const std::string good = Signed(ValidFields());
  // Attaches a hand-written signature object to the same fields that `good` signs, so the
  // signature value taken from `good` still fits them.
  auto sig = [&](const std::string& json) { return testing::WithSignature(ValidFields(), json); };
  // The document must decode and hold a signature with a text value, because the results are
  // dereferenced unchecked. The lambda returns a copy of the text, which therefore outlives the
  // decoded document.
  auto value_of = [&](const std::string& doc) {
    auto d = Decode(doc);
    return d->Find("signature")->Find("value")->text();
  };
  const std::string value = value_of(good);
  std::string flipped = value;
  // Replacing the first character changes the first signature byte but leaves well-formed base64
  // of 64 bytes, so the case gets as far as the Ed25519 check.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // The last character before "=" carries two unused bits; setting one keeps the bytes.
  std::string unused_bits = value;
  // 64 bytes are 21 groups of three and one byte over, which gives 86 characters and "==". The
  // first "=" is thus at index 86 and the last data character at 85.
  const size_t last = unused_bits.find('=') - 1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A correct encoding leaves the lowest bit of this character zero, so setting it always picks
  // the next letter: "A" becomes "B", "Q" becomes "R".
  unused_bits[last] = alphabet[(std::string_view(alphabet).find(unused_bits[last]) | 1)];
  ASSERT_NE(unused_bits, value);
  const std::string untrusted = "release manifest signature uses an untrusted key or algorithm";
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  const std::string q = "\"";
  // The line-break case writes the JSON escapes for CR and LF, so the decoded value holds real
  // line breaks, which the base64 step skips. The 63-byte case is valid base64 of the wrong length
  // and needs no padding, as 63 divides by three. The algorithm name is compared exactly, so upper
  // case is refused.
  const Case cases[] = {
      {"good", good, ""},
      {"with line breaks", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":")" +
                               value.substr(0, 40) + "\\r\\n" + value.substr(40) + q + "}"), ""},
      {"missing", testing::WithSignature(ValidFields(), "null"), "release manifest signature is required"},
      {"not an object", sig("\"x\""), "release manifest signature is required"},
      {"four members", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":")" + value + R"(","x":1})"),
       "release manifest signature is invalid"},
      {"value not a string", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":1})"),
       "release manifest signature is invalid"},
      {"other algorithm", sig(R"({"algorithm":"ED25519","key_id":"test-key","value":")" + value + q + "}"), untrusted},
      {"unknown key", sig(R"({"algorithm":"ed25519","key_id":"other","value":")" + value + q + "}"), untrusted},
      {"not base64", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":"!!"})"),
       "release manifest signature is invalid"},
      {"unpadded", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":")" +
                       value.substr(0, value.find('=')) + q + "}"),
       "release manifest signature is invalid"},
      {"non-zero unused bits", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":")" + unused_bits + q + "}"),
       "release manifest signature is invalid"},
      {"63 bytes", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":")" +
                       base::EncodeBase64(std::vector<uint8_t>(63, 1), base::Base64Alphabet::kStandard,
                                          base::Base64Padding::kPadded) + q + "}"),
       "release manifest signature is invalid"},
      {"wrong signature", sig(R"({"algorithm":"ed25519","key_id":"test-key","value":")" + flipped + q + "}"),
       "release manifest signature verification failed"},
  };
  for (const auto& c : cases) {
    auto v = Verify(c.doc, MakePolicy());
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.name;
  }

  // A changed byte anywhere in the signed fields breaks the signature.
  std::string changed = good;
  // The replacement keeps the JSON well formed and touches only the "requires" text, so the field
  // checks still pass and the signature has to catch it.
  changed.replace(changed.find("none"), 4, "nonE");
  EXPECT_EQ(Verify(changed, MakePolicy()).error().message(),
            "release manifest signature verification failed");
  // A key of the wrong size in the trust store is not trusted.
  Policy short_key = MakePolicy();
  // The key id is found, so only the length test on the stored key can refuse this one.
  short_key.TrustedKeys = TrustStore{{kKeyID, std::vector<uint8_t>(31, 1)}};
  EXPECT_EQ(Verify(good, short_key).error().message(), untrusted);
  // Without a trust store of its own the policy trusts only the compiled key.
  Policy compiled = MakePolicy();
  // The compiled store holds a single id other than "test-key", so the lookup fails before the
  // signature bytes are examined.
  compiled.TrustedKeys.reset();
  EXPECT_EQ(Verify(good, compiled).error().message(), untrusted);
}

// Shows that a version below the minimum passes only when policy and document both allow rollback.
TEST_F(VerifyTest, AntiDowngrade) {
  struct Case {
    const char* version;
    const char* minimum;
    bool policy_rollback;
    bool document_rollback;
    std::string error;
  };
  const std::string downgrade = "release manifest would downgrade the accepted version";
  // With 1.8.0 against 1.8.1, each flag alone is refused and both together are accepted. A minimum
  // of "x" yields an error instead of being treated as no minimum.
  const Case cases[] = {
      {"1.8.0", "1.8.0", false, false, ""},
      {"1.8.0", "1.7.9", false, false, ""},
      {"1.8.0", "1.8.0-rc.1", false, false, ""},
      {"1.8.0", "1.8.1", false, false, downgrade},
      {"1.8.0", "1.8.1", true, false, downgrade},
      {"1.8.0", "1.8.1", false, true, downgrade},
      {"1.8.0", "1.8.1", true, true, ""},
      {"1.8.0", "x", false, false, "release version is not semantic major.minor.patch"},
  };
  for (const auto& c : cases) {
    Object fields = ValidFields();
    fields.Set("version", Value::String(c.version));
    // The member is left out rather than set to false, so the other rows also cover a document
    // that does not mention rollback.
    if (c.document_rollback) fields.Set("allow_rollback", Value::Bool(true));
    Policy p = MakePolicy();
    p.MinimumVersion = c.minimum;
    p.AllowRollback = c.policy_rollback;
    auto v = Verify(Signed(fields), p);
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.version << " vs " << c.minimum;
  }
}

// Rows with an error text ignore `want`.
TEST(CompareVersions, Table) {
  struct Case {
    const char* left;
    const char* right;
    int want;
    std::string error;
  };
  // 1.10.0 against 1.9.9 would come out the other way if compared as text. 9223372036854775807 is
  // the largest 64-bit signed value and parses; one more is out of range. The "v1.2.3" row has a
  // valid left side, so its error must come from the right one.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0, ""},
      {"1.2.3-rc.1", "1.2.3", 0, ""},
      {"1.2.3+build.5", "1.2.3-beta", 0, ""},
      {"1.10.0", "1.9.9", 1, ""},
      {"1.2.3", "2.0.0", -1, ""},
      {"0.0.1", "0.0.0", 1, ""},
      {"9223372036854775807.0.0", "1.0.0", 1, ""},
      {"01.2.3", "1.2.3", 0, "release version is not semantic major.minor.patch"},
      {"1.2", "1.2.3", 0, "release version is not semantic major.minor.patch"},
      {"1.2.3", "v1.2.3", 0, "release version is not semantic major.minor.patch"},
      {"9223372036854775808.0.0", "1.0.0", 0, "release version is out of range"},
  };
  for (const auto& c : cases) {
    auto r = CompareVersions(c.left, c.right);
    if (c.error.empty()) {
      // Stops the test before the dereference below if the comparison failed.
      ASSERT_TRUE(r.has_value()) << c.left << " " << c.right;
      EXPECT_EQ(*r, c.want) << c.left << " " << c.right;
    } else {
      EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.left << " " << c.right;
    }
  }
}

// DefaultTrustStore aborts on a bad key, so the refusals are tested through DecodeTrustRoot, which
// returns the error instead.
TEST(TrustRoot, CompiledKeyAndItsCheck) {
  const TrustStore store = DefaultTrustStore();
  ASSERT_EQ(store.size(), 1u);
  // Ties the test to the compiled key id; a build with another id needs this text changed too.
  EXPECT_EQ(store.begin()->first, "release-2026-09");
  EXPECT_EQ(store.begin()->second.size(), 32u);
  const std::string invalid = "invalid compiled release trust root";
  EXPECT_TRUE(DecodeTrustRoot(build::kReleaseTrustKey).has_value());
  // Well-formed base64 of 31 bytes, so only the length check can refuse it.
  EXPECT_EQ(DecodeTrustRoot(base::EncodeBase64(std::vector<uint8_t>(31, 7),
                                               base::Base64Alphabet::kStandard,
                                               base::Base64Padding::kPadded))
                .error()
                .message(),
            invalid);
  // 44 characters is the padded length of 32 bytes, so it is the characters and not the length
  // that are wrong.
  EXPECT_EQ(DecodeTrustRoot(std::string(44, '!')).error().message(), invalid);
  EXPECT_EQ(DecodeTrustRoot("").error().message(), invalid);
}

// An independent signer: Python's cryptography package signs the canonical form that Python's
// own JSON writer makes (sorted keys, no blanks, no ASCII escaping), and Verify accepts it.
TEST_F(VerifyTest, CrossCheckWithIndependentSigner) {
  const char* python = "/usr/bin/python3";
  if (!platform::NamesRegularFile(python)) GTEST_SKIP() << "python3 is not installed";
  // Reads the private key as hex from the first input line and the document from the rest. It
  // signs before adding the "signature" member, and prints the result with Python's default
  // spacing and unsorted members.
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.stdin.readline().strip()))
doc = json.loads(sys.stdin.read())
canonical = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
sig = base64.b64encode(key.sign(canonical.encode())).decode()
doc["signature"] = {"algorithm": "ed25519", "key_id": "test-key", "value": sig}
print(json.dumps(doc))
)PY";
  Object fields = ValidFields();
  // Collects characters that JSON writers may escape differently. Both sides must produce the same
  // bytes for them or the signature fails. The text stays ASCII because Verify refuses a non-ASCII
  // string.
  fields.Set("requires", Value::String("quotes \" slash / tab \t ctl \x01 <&>"));
  // "z" is added before "a" so that the signatures agree only if members are sorted inside nested
  // objects as well.
  fields.Set("nested", Value::MakeObject([] {
               Object n;
               n.Append("z", Value::Int(-3));
               n.Append("a", Value::Array({Value::Bool(true), Value::Null()}));
               return n;
             }()));
  // The newline ends the key line that the script reads first.
  const std::string input = base::Hex(key_.PrivateKey()) + "\n" +
                            base::json::Write(Value::MakeObject(fields));
  platform::CappedSink out(1 << 20);
  platform::CappedSink err(1 << 16);
  // The input span and both sinks point at local variables, which must live until the call
  // returns.
  auto run = platform::RunProgram(
      base::Context::Background(),
      {.program = python,
       .args = {"-c", script},
       .input = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
       .stdout_sink = &out,
       .stderr_sink = &err});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // A Python without the cryptography package fails here instead of being skipped; the script's
  // error output is printed with the failure.
  ASSERT_TRUE(run->status.exited && run->status.code == 0) << err.data();
  // The output has blanks after its separators and a final newline, unlike the signed bytes, so
  // acceptance also shows that Verify rebuilds the canonical form.
  auto v = Verify(out.data(), MakePolicy());
  EXPECT_TRUE(v.has_value()) << v.error().message() << "\n" << out.data();
}

}  // namespace
}  // namespace corvane::release
