/*
 * Checks the sealing code from the inside out. The HPKE steps are compared with the published RFC
 * 9180 vector and with a separate Python implementation in both directions, then come the key,
 * binding and expiry functions, the string decoder, and last the whole plaintext document with its
 * wiping. Blobs are made by testing::HpkeSeal or by Python, because the code under test only opens
 * them. Two tests install the wipe hook, which stays set until replaced, so each clears it before
 * its local record goes away. The Python test needs /usr/bin/python3 with the cryptography
 * package.
 */
#include "remote/sealing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/base64.h"
#include "base/build_settings.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "platform/process.h"
#include "remote/hpke.h"
#include "remote/wipe.h"
#include "testing/hpke_sealer.h"

namespace corvane::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Eq;

// Takes two digits at a time, so "1afa" gives 0x1a (1 * 16 + 10) and 0xfa. A last odd digit is
// dropped and the digits are not checked, which suits the constants and the script output it is
// used on.
std::vector<uint8_t> Unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(base::HexValue(hex[i]) * 16 + base::HexValue(hex[i + 1])));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) { return base::Hex(bytes); }

// RFC 9180, Appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305, base mode.
struct Vector {
  // Everything here is lower-case hex, because the tests compare it as text with what base::Hex
  // prints.
  static constexpr std::string_view info = "4f6465206f6e2061204772656369616e2055726e";
  static constexpr std::string_view skEm =
      "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
  static constexpr std::string_view pkEm =
      "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  static constexpr std::string_view skRm =
      "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
  static constexpr std::string_view pkRm =
      "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
  static constexpr std::string_view shared_secret =
      "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7";
  static constexpr std::string_view key_schedule_context =
      "00431df6cd95e11ff49d7013563baf7f11588c75a6611ee2a4404a49306ae4cfc5b69c5718a60cc5876c358d3f"
      "7fc31ddb598503f67be58ea1e798c0bb19eb9796";
  static constexpr std::string_view secret =
      "5b9cd775e64b437a2335cf499361b2e0d5e444d5cb41a8a53336d8fe402282c6";
  static constexpr std::string_view key =
      "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
  static constexpr std::string_view base_nonce = "5c4d98150661b848853b547f";
  static constexpr std::string_view exporter_secret =
      "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922";
  static constexpr std::string_view pt =
      "4265617574792069732074727574682c20747275746820626561757479";
  static constexpr std::string_view aad = "436f756e742d30";
  static constexpr std::string_view ct =
      "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a2"
      "8";
};

// Runs the stages in the order Open does and compares each intermediate value, so the first failed
// expectation shows which stage went wrong.
TEST(HpkeTest, RFC9180VectorsKeyScheduleAndOpen) {
  const std::vector<uint8_t> skR = Unhex(Vector::skRm), enc = Unhex(Vector::pkEm);
  auto pkR = hpke::X25519Public(skR);
  ASSERT_TRUE(pkR.has_value());
  EXPECT_EQ(Hex(*pkR), Vector::pkRm);
  // The ephemeral pair is a second, independent check of X25519Public and also confirms that the
  // two halves used below belong together.
  auto pkE = hpke::X25519Public(Unhex(Vector::skEm));
  ASSERT_TRUE(pkE.has_value());
  EXPECT_EQ(Hex(*pkE), Vector::pkEm);

  // The recipient's side of the exchange: its private key with the sender's encapsulated public
  // key.
  auto dh = hpke::X25519(skR, enc);
  ASSERT_TRUE(dh.has_value());
  auto shared = hpke::SharedSecret(dh->span(), enc, *pkR);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(Hex(shared->span()), Vector::shared_secret);

  auto schedule = hpke::BaseKeySchedule(shared->span(), Unhex(Vector::info));
  ASSERT_TRUE(schedule.has_value());
  // Context, secret and exporter secret are not used by Open; comparing them narrows down a fault
  // inside the key schedule.
  EXPECT_EQ(Hex(schedule->context), Vector::key_schedule_context);
  EXPECT_EQ(Hex(schedule->secret.span()), Vector::secret);
  EXPECT_EQ(Hex(schedule->key.span()), Vector::key);
  EXPECT_EQ(Hex(schedule->base_nonce.span()), Vector::base_nonce);
  EXPECT_EQ(Hex(schedule->exporter_secret.span()), Vector::exporter_secret);

  // Calls AEADOpen directly, since the vector has associated data and Open has no parameter for
  // it.
  auto opened = hpke::AEADOpen(schedule->key.span(), schedule->base_nonce.span(),
                               Unhex(Vector::aad), Unhex(Vector::ct));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Hex(opened->span()), Vector::pt);

  // The sealing side gives the vector's encapsulated key and ciphertext from its ephemeral key.
  const std::vector<uint8_t> pt = Unhex(Vector::pt);
  // Passing the ephemeral private key makes sealing repeatable; without it the output could not be
  // compared with the vector. The info view points into a temporary that lives until the call
  // returns, and 20 is its length, half of the 40 hex digits.
  auto sealed = testing::HpkeSeal(
      *pkR, std::string_view(reinterpret_cast<const char*>(Unhex(Vector::info).data()), 20),
      std::string_view(reinterpret_cast<const char*>(pt.data()), pt.size()), Unhex(Vector::aad),
      Unhex(Vector::skEm));
  ASSERT_TRUE(sealed.has_value());
  // Encapsulated key first, then ciphertext with tag: the layout that Open splits at byte 32.
  EXPECT_EQ(Hex(*sealed), std::string(Vector::pkEm) + std::string(Vector::ct));
}

TEST(HpkeTest, RFC9180VectorOpensThroughOpenWhenSealedWithoutAAD) {
  // Open uses empty associated data: a vector message sealed with the RFC's ephemeral key and
  // no associated data opens with the RFC's recipient key.
  const std::vector<uint8_t> skR = Unhex(Vector::skRm);
  const std::vector<uint8_t> info = Unhex(Vector::info);
  const std::string info_text(info.begin(), info.end());
  // The vector's own ciphertext is of no use here, as its tag covers associated data that Open
  // would not supply. The message is therefore sealed anew with the vector's keys.
  auto sealed = testing::HpkeSeal(Unhex(Vector::pkRm), info_text, "Beauty is truth", {},
                                  Unhex(Vector::skEm));
  ASSERT_TRUE(sealed.has_value());
  auto opened = Open(skR, info_text, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->view(), "Beauty is truth");
}

// An independent HPKE in Python, built from python3-cryptography's X25519, HKDF-Expand and
// ChaCha20Poly1305 and the standard library's HMAC for HKDF-Extract.
constexpr std::string_view kPythonHPKE = R"(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.hazmat.primitives import hashes, serialization
KEM = b'KEM\x00\x20'
SUITE = b'HPKE\x00\x20\x00\x01\x00\x03'
def lx(suite, salt, label, ikm):
    return hmac.new(salt or b'\0' * 32, b'HPKE-v1' + suite + label + ikm, hashlib.sha256).digest()
def le(suite, prk, label, info, n):
    return HKDFExpand(hashes.SHA256(), n, n.to_bytes(2, 'big') + b'HPKE-v1' + suite + label + info).derive(prk)
def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
def schedule(dh, enc, pkr, info):
    ss = le(KEM, lx(KEM, b'', b'eae_prk', dh), b'shared_secret', enc + pkr, 32)
    ctx = b'\x00' + lx(SUITE, b'', b'psk_id_hash', b'') + lx(SUITE, b'', b'info_hash', info)
    secret = lx(SUITE, ss, b'secret', b'')
    return le(SUITE, secret, b'key', ctx, 32), le(SUITE, secret, b'base_nonce', ctx, 12)
h = bytes.fromhex
if sys.argv[1] == 'seal':
    pkr, info, pt = h(sys.argv[2]), h(sys.argv[3]), h(sys.argv[4])
    sk = X25519PrivateKey.generate()
    enc = raw(sk.public_key())
    key, nonce = schedule(sk.exchange(X25519PublicKey.from_public_bytes(pkr)), enc, pkr, info)
    print((enc + ChaCha20Poly1305(key).encrypt(nonce, pt, None)).hex())
else:
    sk = X25519PrivateKey.from_private_bytes(h(sys.argv[2]))
    info, blob = h(sys.argv[3]), h(sys.argv[4])
    enc = blob[:32]
    key, nonce = schedule(sk.exchange(X25519PublicKey.from_public_bytes(enc)), enc,
                          raw(sk.public_key()), info)
    print(ChaCha20Poly1305(key).decrypt(nonce, blob[32:], None).hex())
)";

// Runs the script with `args` as sys.argv[1] onward and returns what it prints, less the line end.
// Binary values travel as hex both ways. A failed run is recorded as a test failure but does not
// stop the caller, which then works on whatever was printed.
std::string Python(std::vector<std::string> args) {
  // Each stream is capped at 65536 bytes, far more than the short hex lines exchanged here.
  platform::CappedSink out(1 << 16), err(1 << 16);
  // The script goes in front of the caller's arguments because Python hands everything after the
  // -c text to the script.
  args.insert(args.begin(), {"-c", std::string(kPythonHPKE)});
  auto run = platform::RunProgram(
      base::Context::Background(),
      {.program = "/usr/bin/python3", .args = args, .stdout_sink = &out, .stderr_sink = &err});
  // The error stream is added to the failure text, so a Python traceback, for instance from a
  // failed import, can be read in the test log.
  EXPECT_TRUE(run && run->status.exited && run->status.code == 0) << err.data();
  return std::string(base::TrimSpace(out.data()));
}

// Goes both ways because a mistake shared by Open and the C++ sealer would cancel out if they were
// tested only against each other.
TEST(HpkeTest, InteroperatesWithPythonCryptography) {
  auto key = GenerateSealingKey();
  ASSERT_TRUE(key.has_value());
  const std::string info = SealingInfo("org", "asg", "cred", "dlv", key->KeyID, "2026-01-01T00:00:00Z");
  const std::string message = R"({"schema":1,"fields":{"token":"s3cr\u00e9t"}})";

  // Sealed by Python, opened here.
  const std::string blob_hex = Python({"seal", Hex(key->PublicKey), Hex(hpke::Bytes(info)),
                                       Hex(hpke::Bytes(message))});
  auto opened = Open(key->Private.span(), info, Unhex(blob_hex));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->view(), message);

  // Sealed here, opened by Python.
  auto sealed = testing::HpkeSeal(key->PublicKey, info, message);
  ASSERT_TRUE(sealed.has_value());
  // The script prints the plaintext as hex, so the expected message is converted as well.
  EXPECT_EQ(Python({"open", Hex(key->Private.span()), Hex(hpke::Bytes(info)), Hex(*sealed)}),
            Hex(hpke::Bytes(message)));
}

// Covers the helpers around a key pair: the sizes, that the ID and public key can be derived
// again, and the text form.
TEST(SealingTest, KeyIDEncodingAndPublicKey) {
  auto key = GenerateSealingKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Private.size(), 32u);
  EXPECT_EQ(key->PublicKey.size(), 32u);
  EXPECT_EQ(key->KeyID, SealingKeyID(key->PublicKey));
  auto pub = PublicFromPrivate(key->Private.span());
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, key->PublicKey);
  auto other = GenerateSealingKey();
  ASSERT_TRUE(other.has_value());
  // Two fresh keys must not share an ID; equal ones would point to a generator that repeats
  // itself.
  EXPECT_NE(other->KeyID, key->KeyID);

  // The RFC's recipient key: SHA-256 of its public key begins with these 8 bytes.
  const std::vector<uint8_t> pkR = Unhex(Vector::pkRm);
  // Checked against the general hash helper: 16 hex digits are the first 8 bytes.
  EXPECT_EQ(SealingKeyID(pkR), base::SHA256Hex(pkR).substr(0, 16));
  // A fixed expected string of 43 characters pins both the alphabet and the lack of padding.
  EXPECT_EQ(EncodePublicKey(pkR), "QxDul9iMwfCIpVdsd6sM9cOseX89lROcbIS1QpxZZio");

  // Empty, one byte short and one byte long, around the only accepted size of 32. The fill value
  // does not matter, as the length alone is wrong.
  for (size_t size : {0u, 31u, 33u}) {
    auto bad = PublicFromPrivate(std::vector<uint8_t>(size, 7));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "the stored sealing key is invalid");
  }
}

TEST(SealingTest, BindingJoinsSevenValuesWithNUL) {
  const std::string info = SealingInfo("o", "a", "c", "d", "k", "e");
  // The length 12 counts six NULs and six letters. It must be given, because a string built from
  // the bare literal would end at the first NUL and be empty. None of the letters is an octal
  // digit, so each `\0` stays a single NUL.
  EXPECT_EQ(info, std::string(build::kSealedCredentialLabel) + std::string("\0o\0a\0c\0d\0k\0e", 12));
}

TEST(SealingTest, AnyChangedBindingValueDoesNotOpen) {
  auto key = GenerateSealingKey();
  ASSERT_TRUE(key.has_value());
  // The expiry is plain text to Open, which never compares it with a clock, so a fixed date does
  // no harm.
  const std::array<std::string, 6> values = {"org", "asg", "cred", "dlv", key->KeyID,
                                             "2026-01-01T00:00:00Z"};
  const auto info = [](const std::array<std::string, 6>& v) {
    return SealingInfo(v[0], v[1], v[2], v[3], v[4], v[5]);
  };
  auto sealed = testing::HpkeSeal(key->PublicKey, info(values), "secret");
  ASSERT_TRUE(sealed.has_value());
  // The unchanged binding must open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Open(key->Private.span(), info(values), *sealed).has_value());

  std::vector<std::string> bindings;
  // Position 1, the protocol label: a binding made with another label.
  std::string other_label = info(values);
  // Flips one bit of the label's first byte and keeps the length, so the binding differs in
  // content only.
  other_label[0] ^= 0x20;
  bindings.push_back(other_label);
  for (size_t i = 0; i < values.size(); i++) {
    auto changed = values;
    // Works on a fresh copy each time, so every binding differs from the sealed one in exactly one
    // value.
    changed[i] += "x";
    bindings.push_back(info(changed));
  }
  for (const std::string& binding : bindings) {
    auto opened = Open(key->Private.span(), binding, *sealed);
    ASSERT_FALSE(opened.has_value());
    // All refusals must give the same text, which does not tell which value was wrong.
    EXPECT_EQ(opened.error().message(), kSealedDoesNotOpen);
  }

  auto other = GenerateSealingKey();
  ASSERT_TRUE(other.has_value());
  std::vector<uint8_t> tampered = *sealed;
  // The blob is 32 bytes of encapsulated key, 6 of ciphertext for "secret" and 16 of tag, 54 in
  // all. Byte 40 therefore lies in the tag, which starts at 38.
  tampered[40] ^= 1;
  std::vector<uint8_t> bad_enc = *sealed;
  // Byte 0 belongs to the encapsulated key, so this changes the derived key while ciphertext and
  // tag stay intact.
  bad_enc[0] ^= 1;
  // The keys are spans into `key` and `other`, which must outlive the table; the blobs are copies.
  // The blob cut to 47 bytes is one short of the least length, and the last one is empty.
  const std::vector<std::pair<std::span<const uint8_t>, std::vector<uint8_t>>> cases = {
      {other->Private.span(), *sealed},
      {key->Private.span(), tampered},
      {key->Private.span(), bad_enc},
      {key->Private.span(), std::vector<uint8_t>(sealed->begin(), sealed->begin() + 47)},
      {key->Private.span(), {}},
  };
  for (const auto& [priv, blob] : cases) {
    auto opened = Open(priv, info(values), blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), kSealedDoesNotOpen);
  }
  // With a good blob, a private key of 31 bytes gets the error meant for the key, not the one for
  // the blob.
  auto short_key = Open(std::vector<uint8_t>(31, 1), info(values), *sealed);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "the sealing key is invalid");
}

TEST(SealingExpiryTest, Table) {
  // Every row is judged from this noon, so the last accepted expiry is 12:20:00. Rows one
  // nanosecond past noon and one past the limit show that both ends are exact to the nanosecond.
  // The row 13:10:00+01:00 names an accepted instant, 12:10:00Z, and is refused for its form
  // alone.
  const base::Time now = base::Time::Date(2026, 3, 1, 12, 0, 0);
  struct Case {
    std::string expiry;
    std::string error;
  } cases[] = {
      {"2026-03-01T12:10:00Z", ""},
      {"2026-03-01T12:10:00.250Z", ""},
      {"2026-03-01T12:10:00+00:00", "the delivery expiry is not an RFC 3339 UTC time"},
      {"2026-03-01T13:10:00+01:00", "the delivery expiry is not an RFC 3339 UTC time"},
      {"2026-03-01 12:10:00Z", "the delivery expiry is not an RFC 3339 UTC time"},
      {"soon", "the delivery expiry is not an RFC 3339 UTC time"},
      {"", "the delivery expiry is not an RFC 3339 UTC time"},
      {"2026-03-01T12:20:00Z", ""},
      {"2026-03-01T12:20:00.000000001Z",
       "the platform credential delivery expiry is too far in the future"},
      {"2026-03-01T12:20:01Z", "the platform credential delivery expiry is too far in the future"},
      {"2026-03-01T12:00:00Z", "the platform credential delivery has expired"},
      {"2026-03-01T11:59:59.5Z", "the platform credential delivery has expired"},
      {"2026-03-01T12:00:00.000000001Z", ""},
  };
  for (const auto& tc : cases) {
    base::Status got = CheckExpiry(tc.expiry, now);
    // An empty expected error stands for success.
    EXPECT_EQ(got ? "" : got.error().message(), tc.error) << tc.expiry;
  }
}

// The rows follow the branches of unquote: BMP escapes in either case, a joined pair, lone and
// wrongly followed surrogates, bad escapes, raw control characters and quotes, and input that is
// not a quoted string. In `"ab\"` the last quote is taken as the closing one, which leaves a body
// ending in a backslash.
TEST(UnquoteTest, Vectors) {
  struct Case {
    std::string raw;
    // Hex, so that bytes which are not valid UTF-8, such as ff fe, can be compared and printed.
    std::string bytes;  // hex
    std::string error;
  } cases[] = {
      {R"("\u00e9")", "c3a9", ""},
      {R"("\u00E9")", "c3a9", ""},
      {R"("\ud83d\ude00")", "f09f9880", ""},
      {R"("\ud83d")", "efbfbd", ""},
      {R"("\ude00")", "efbfbd", ""},
      {R"("\ud83dx")", "efbfbd78", ""},
      {R"("\ud83d\u0041")", "efbfbd41", ""},
      {R"("\x")", "", "invalid escape"},
      {"\"a\tb\"", "", "invalid string"},
      {"\"a\"b\"", "", "invalid string"},
      {R"("ab\")", "", "invalid escape"},
      {R"("\u12")", "", "invalid escape"},
      {R"("\u12g4")", "", "invalid escape"},
      {R"("\"\/\\\b\f\n\r\t")", "222f5c080c0a0d09", ""},
      {"  \"pw\"\n", "7077", ""},
      {"\"\xff\xfe\"", "fffe", ""},
      {R"("")", "", ""},
      {"\"", "", "not a string"},
      {"123", "", "not a string"},
      {"", "", "not a string"},
      {"'a'", "", "not a string"},
  };
  for (const auto& tc : cases) {
    auto got = unquote(tc.raw);
    // The error column decides, not the bytes: the row `""` succeeds with no bytes at all.
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.raw << ": " << got.error().message();
      EXPECT_EQ(Hex(got->span()), tc.bytes) << tc.raw;
    } else {
      ASSERT_FALSE(got.has_value()) << tc.raw;
      EXPECT_EQ(got.error().message(), tc.error) << tc.raw;
    }
  }
}

TEST(UnquoteTest, ErrorWipesThePartialOutput) {
  std::vector<std::vector<uint8_t>> wiped;
  // The hook keeps a reference to `wiped`, so it must be removed before that goes out of scope. It
  // copies the buffer because the span is only lent for the call.
  SetWipeHookForTesting([&](std::string_view what, std::span<const uint8_t> zeroed) {
    if (what == "unquote") wiped.emplace_back(zeroed.begin(), zeroed.end());
  });
  // The 11 plain characters are already in the output when the bad escape is met, so there is
  // something to wipe.
  EXPECT_FALSE(unquote(R"("secret-part\x")").has_value());
  SetWipeHookForTesting({});
  ASSERT_EQ(wiped.size(), 1u);
  // At least the 11 bytes of "secret-part". More is allowed, as the buffer was reserved for the 13
  // bytes of the body and may be wiped to its full size.
  EXPECT_GE(wiped[0].size(), 11u);
  EXPECT_THAT(wiped[0], Each(Eq(0)));
}

// ---- The plaintext document ----

constexpr std::string_view kCred = "5d0c7b4e-1f6a-4c1b-9d0e-2a7b3c4d5e6f";
constexpr std::string_view kDelivery = "0e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b";
// Ten minutes after the time that Parse passes, and so inside the 20-minute limit.
constexpr std::string_view kExpiry = "2026-03-01T12:10:00Z";

// Builds a document that matches what Parse expects. `extra` goes in after the "fields" object and
// must start with its own comma; a member repeated there overrides the earlier one, which is how
// the table spoils a single value. Doubled braces are literal braces to fmt, so `{{{}}}` is the
// field list inside one pair.
std::string Doc(std::string_view fields, std::string_view kind = "api-token",
                std::string_view extra = "") {
  return fmt::format(
      R"({{"schema":1,"credential_id":"{}","delivery_id":"{}","kind":"{}","expires_at":"{}",)"
      R"("fields":{{{}}}{}}})",
      kCred, kDelivery, kind, kExpiry, fields, extra);
}

// Holds the request and the clock fixed, so that a result depends on the text and the requested
// kind only.
base::Result<Credential> Parse(std::string_view text, std::string_view kind = "api-token") {
  return ParsePlaintext(hpke::Bytes(text), kCred, kDelivery, kind, kExpiry,
                        base::Time::Date(2026, 3, 1, 12, 0, 0));
}

// Rows for errors start from a good document and mostly change one thing, since the first failed
// check decides the message. In "other kind" the fields are wrong for a login too, but the kind is
// compared earlier. Top-level names match in any case, while "Token" as a field name does not. The
// last three rows pass the whole document check and are refused by Validate.
TEST(SealedPlaintextTest, Table) {
  const std::string up = "username-password";
  struct Case {
    std::string name;
    std::string text;
    std::string kind;
    std::string error;
  } cases[] = {
      {"token", Doc(R"("token":"tok")"), "api-token", ""},
      {"login", Doc(R"("username":"admin","password":"p\u00e9ss")", up), up, ""},
      {"member names in capitals",
       fmt::format(R"({{"SCHEMA":1,"Credential_ID":"{}","delivery_ID":"{}","KIND":"api-token",)"
                   R"("Expires_At":"{}","FIELDS":{{"token":"t"}}}})",
                   kCred, kDelivery, kExpiry),
       "api-token", ""},
      {"data after the object", Doc(R"("token":"t")") + "garbage{", "api-token", ""},
      {"repeated member overrides", Doc(R"("token":"t")", "api-token", R"(,"schema":2)"),
       "api-token", "the opened credential has schema 2, not 1"},
      {"unknown member", Doc(R"("token":"t")", "api-token", R"(,"note":"x")"), "api-token",
       "the opened credential is not the expected document"},
      {"not JSON", "{\"schema\":", "api-token",
       "the opened credential is not the expected document"},
      {"not an object", "[1]", "api-token", "the opened credential is not the expected document"},
      {"schema as text", Doc(R"("token":"t")", "api-token", R"(,"schema":"1")"), "api-token",
       "the opened credential is not the expected document"},
      {"fields not an object", Doc(R"("token":"t")", "api-token", R"(,"fields":["t"])"),
       "api-token", "the opened credential is not the expected document"},
      {"schema 0", Doc(R"("token":"t")", "api-token", R"(,"schema":0)"), "api-token",
       "the opened credential has schema 0, not 1"},
      {"other credential", Doc(R"("token":"t")", "api-token", R"(,"credential_id":"x")"),
       "api-token", "the opened credential is for another credential id"},
      {"other delivery", Doc(R"("token":"t")", "api-token", R"(,"delivery_id":"x")"),
       "api-token", "the opened credential is for another delivery"},
      {"other kind", Doc(R"("token":"t")"), up,
       "the opened credential is a api-token credential, not username-password"},
      {"other expiry",
       Doc(R"("token":"t")", "api-token", R"(,"expires_at":"2026-03-01T12:10:00.0Z")"),
       "api-token", "the opened credential's expiry differs from the delivery"},
      {"token and one more", Doc(R"("token":"t","extra":"x")"), "api-token",
       "the opened credential fields are not token"},
      {"login with one field", Doc(R"("username":"a")", up), up,
       "the opened credential fields are not username, password"},
      {"no fields", Doc(""), "api-token", "the opened credential fields are not token"},
      {"token missing", Doc(R"("tok":"t")"), "api-token", "the opened credential has no token"},
      {"field names keep their case", Doc(R"("Token":"t")"), "api-token",
       "the opened credential has no token"},
      {"password missing", Doc(R"("username":"a","pass":"b")", up), up,
       "the opened credential has no password"},
      {"token as a number", Doc(R"("token":12345)"), "api-token",
       "the opened credential's token is not text"},
      {"password as null", Doc(R"("username":"a","password":null)", up), up,
       "the opened credential's password is not text"},
      {"empty token", Doc(R"("token":"")"), "api-token", "the credential token is empty"},
      {"colon in user name", Doc(R"("username":"a:b","password":"c")", up), up,
       "the credential username contains a colon or a control character"},
      {"line break in token", Doc(R"("token":"a\nb")"), "api-token",
       "the credential contains a line break or NUL"},
  };
  for (const auto& tc : cases) {
    auto got = Parse(tc.text, tc.kind);
    // The row's name is printed on failure, as the texts themselves are long and much alike.
    EXPECT_EQ(got ? "" : got.error().message(), tc.error) << tc.name;
  }
  // The table looks at errors only, so a good login is parsed again to see that each value lands
  // in its own buffer.
  auto login = Parse(Doc(R"("username":"admin","password":"p\u00e9ss")", up), up);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->Kind, up);
  EXPECT_EQ(login->Username.view(), "admin");
  // The escape has become the two UTF-8 bytes of U+00E9. The "s" after `\xa9` is not a hex digit,
  // so the C++ escape ends where it should.
  EXPECT_EQ(login->Password.view(), "p\xc3\xa9ss");
  EXPECT_TRUE(login->Token.empty());
}

TEST(SealedPlaintextTest, RawValuesAndAFailedCredentialAreWiped) {
  // Buffers seen by the hook, grouped by the label that was passed to Wipe.
  std::map<std::string, std::vector<std::vector<uint8_t>>> wiped;
  SetWipeHookForTesting([&](std::string_view what, std::span<const uint8_t> zeroed) {
    wiped[std::string(what)].emplace_back(zeroed.begin(), zeroed.end());
  });
  const std::string up = "username-password";
  auto ok = Parse(Doc(R"("username":"admin","password":"hunter2")", up), up);
  EXPECT_TRUE(ok.has_value());
  // One for each raw field, wiped by the Document's destructor before Parse returns, on success as
  // well.
  EXPECT_EQ(wiped["field value"].size(), 2u);
  // Failed must not have run. count is used because indexing the map would add an empty entry.
  EXPECT_EQ(wiped.count("credential"), 0u);

  wiped.clear();
  auto bad = Parse(Doc(R"("username":"admin","password":"a\u0000b")", up), up);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the credential contains a line break or NUL");
  EXPECT_EQ(wiped["field value"].size(), 2u);
  // Username, Password and Token in the order Failed wipes them; the empty Token is reported too.
  ASSERT_EQ(wiped["credential"].size(), 3u);
  EXPECT_GE(wiped["credential"][0].size(), 5u) << "the user name's bytes";
  // The decoded password is "a", NUL and "b", three bytes, and not the eight characters written in
  // the JSON.
  EXPECT_GE(wiped["credential"][1].size(), 3u) << "the password's bytes";
  // Removed before the record is examined, since the hook writes to `wiped` and later wipes must
  // not reach it.
  SetWipeHookForTesting({});
  for (const auto& [what, buffers] : wiped) {
    for (const auto& b : buffers) EXPECT_THAT(b, Each(Eq(0))) << what;
  }
}

}  // namespace
}  // namespace corvane::remote
