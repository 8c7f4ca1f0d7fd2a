/*
 * Checks the CRL parser from outside, through Parse and the Facts it returns. testing::MakeCRL
 * builds a DER CRL from a CRLOptions, and MustParse turns it into Facts. The parameterised suite
 * also runs the openssl command on the same bytes; Items, After and OpenSSLTime bring both sides
 * to one form before they are compared. The other tests hold fixed expected values for names,
 * extensions, PEM input, refused input and size limits. The comparison needs an executable
 * /usr/bin/openssl.
 */
#include "crl/parse.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "crl/errors.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::crl {
namespace {

using testing::CRLOptions;
using testing::CRLSignature;

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

Facts MustParse(std::string data) {
  auto parsed = Parse(std::move(data));
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  return parsed ? parsed->facts : Facts{};
}

// `openssl crl -text` of the DER, and its issuer with numeric identifiers.
struct OpenSSLView {
  std::string text;
  std::string issuer;
};

// Both runs write to the same file "out", so each call waits for the process and reads the file
// back before the next one starts.
OpenSSLView RunOpenSSL(const std::vector<uint8_t>& der) {
  platform::testing::TempDir dir;
  EXPECT_TRUE(platform::testing::WriteFile(dir.Join("crl.der"), Str(der)));
  auto run = [&](std::vector<std::string> args) {
    auto p = platform::Process::Start(
        {.program = "/usr/bin/openssl", .args = std::move(args), .stdout_path = dir.Join("out")});
    EXPECT_TRUE(p.has_value());
    auto status = p->Wait();
    EXPECT_TRUE(status && status->exited && status->code == 0);
    std::ifstream in(dir.Join("out"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  OpenSSLView v;
  v.text = run({"crl", "-inform", "DER", "-in", dir.Join("crl.der"), "-noout", "-text"});
  // The oid option prints attribute types as numbers, the form Items maps our labels to, and
  // -esc_msb leaves non-ASCII bytes unescaped, as ReadIssuer does.
  v.issuer = run({"crl", "-inform", "DER", "-in", dir.Join("crl.der"), "-noout", "-issuer",
                  "-nameopt", "RFC2253,oid,-esc_msb"});
  return v;
}

// The value on the line after `label`, trimmed.
std::string After(const std::string& text, const std::string& label, bool next_line = false) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  if (next_line) at = text.find('\n', at) + 1;
  const size_t end = text.find('\n', at);
  return std::string(base::TrimSpace(std::string_view(text).substr(at, end - at)));
}

// "Jan  1 00:00:00 2026 GMT", as openssl writes times.
std::string OpenSSLTime(base::Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = t.UTC();
  return fmt::format("{} {:2} {:02}:{:02}:{:02} {} GMT", kMonths[c.month - 1], c.day, c.hour,
                     c.minute, c.second, c.year);
}

// The items of a distinguished name, with named types as identifiers and hex in lower case.
std::vector<std::string> Items(std::string_view dn) {
  static const std::vector<std::pair<std::string, std::string>> kOIDs = {
      {"SERIALNUMBER", "2.5.4.5"},
      {"CN", "2.5.4.3"},
      {"OU", "2.5.4.11"},
      {"O", "2.5.4.10"},
      {"POSTALCODE", "2.5.4.17"},
      {"STREET", "2.5.4.9"},
      {"L", "2.5.4.7"},
      {"ST", "2.5.4.8"},
      {"C", "2.5.4.6"}};
  std::vector<std::string> out;
  std::string item;
  auto flush = [&] {
    for (const auto& [label, oid] : kOIDs) {
      if (item.starts_with(label + "=")) item = oid + item.substr(label.size());
    }
    if (item.find("=#") != std::string::npos) item = base::ToLowerASCII(item);
    out.push_back(item);
    item.clear();
  };
  for (size_t i = 0; i < dn.size(); i++) {
    // A backslash and the character after it are copied as a pair, so an escaped comma or plus
    // sign stays inside its item.
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      item += dn.substr(i, 2);
      i++;
    } else if (dn[i] == ',' || dn[i] == '+') {
      flush();
    } else {
      item += dn[i];
    }
  }
  // The last item has no separator after it. Sorting then removes the order, which differs:
  // openssl lists the name backwards, ReadIssuer follows its table of types.
  flush();
  std::sort(out.begin(), out.end());
  return out;
}

struct SignatureCase {
  CRLSignature kind;
  std::string openssl_name;
  std::string name;
};

class ParseAgainstOpenSSL : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(ParseAgainstOpenSSL, FactsEqualOpenSSLText) {
  CRLOptions o;
  o.issuer = {{"C", "DE"},    {"O", "Org One"},      {"+O", "Org Two"},
              {"OU", "Unit"}, {"1.2.3.4", "custom"}, {"CN", "Test CRL CA"}};
  o.this_update = base::Time::Date(2026, 3, 1, 10, 20, 30);
  o.next_update = base::Time::Date(2026, 3, 8, 10, 20, 30);
  o.crl_number_hex = "2A";
  o.authority_key_id = {0x01, 0x02, 0xAB, 0xCD};
  o.signature = GetParam().kind;
  o.entries = {{.serial_hex = "01", .reason = 1},
               {.serial_hex = "7FEE", .invalidity_date = base::Time::Date(2025, 12, 31)},
               {.serial_hex = "03"}};
  const std::vector<uint8_t> der = testing::MakeCRL(o);
  const Facts f = MustParse(Str(der));
  const OpenSSLView ossl = RunOpenSSL(der);

  EXPECT_EQ(f.signature_algorithm, GetParam().name);
  EXPECT_EQ(After(ossl.text, "Signature Algorithm: "), GetParam().openssl_name);
  EXPECT_EQ(Items(f.issuer_dn), Items(After(ossl.issuer, "issuer=")));
  EXPECT_EQ(f.issuer_cn, "Test CRL CA");
  EXPECT_EQ(OpenSSLTime(f.this_update), After(ossl.text, "Last Update: "));
  EXPECT_EQ(OpenSSLTime(f.next_update), After(ossl.text, "Next Update: "));
  EXPECT_EQ(f.crl_number, After(ossl.text, "X509v3 CRL Number: ", true));
  std::string aki = After(ossl.text, "X509v3 Authority Key Identifier: ", true);
  // openssl separates the bytes by colons and may put "keyid:" in front. With the colons gone
  // first, the prefix is exactly five characters: "keyid0102ABCD" becomes "0102ABCD".
  std::erase(aki, ':');
  if (aki.starts_with("keyid")) aki = aki.substr(5);
  EXPECT_EQ(f.authority_key_id, base::ToLowerASCII(aki));
  size_t serials = 0;
  // The text has one "Serial Number:" per revoked entry, three here; without at++ the loop would
  // find the same match for ever.
  for (size_t at = 0; (at = ossl.text.find("Serial Number:", at)) != std::string::npos; at++) {
    serials++;
  }
  EXPECT_EQ(f.revoked_count, static_cast<int64_t>(serials));
  EXPECT_FALSE(f.is_delta);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(f.sha256, hex);
  EXPECT_EQ(f.size_bytes, static_cast<int64_t>(der.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, ParseAgainstOpenSSL,
    ::testing::Values(
        SignatureCase{CRLSignature::kRSASHA256, "sha256WithRSAEncryption", "SHA256-RSA"},
        SignatureCase{CRLSignature::kRSAPSSSHA256, "rsassaPss", "SHA256-RSAPSS"},
        SignatureCase{CRLSignature::kECDSASHA256, "ecdsa-with-SHA256", "ECDSA-SHA256"},
        SignatureCase{CRLSignature::kEd25519, "ED25519", "Ed25519"}));

TEST(ParseTest, IssuerNameOrderEscapingAndOtherTypes) {
  CRLOptions o;
  o.issuer = {{"C", "DE"},
              {"ST", "Bayern"},
              {"L", "München"},
              {"O", "B"},
              {"O", "A"},
              {"OU", "x"},
              {"CN", "first"},
              {"serialNumber", "42"},
              {"1.2.3.4", "v"},
              {"emailAddress", "a@b"},
              {"CN", " #a,b+c\"<>;\\ "}};
  const Facts f = MustParse(Str(testing::MakeCRL(o)));
  // The second CN replaces the first here, though not in issuer_cn. Its leading and trailing
  // blanks are escaped, but the # is not, as it is not the first character. The two O values keep
  // their order, while the other types come last-first, as hex of the whole DER value: 0c0176 is a
  // UTF8String of length 1 holding "v".
  EXPECT_EQ(f.issuer_dn,
            "SERIALNUMBER=42,CN=\\ #a\\,b\\+c\\\"\\<\\>\\;\\\\\\ ,OU=x,O=B+O=A,L=München,"
            "ST=Bayern,C=DE,1.2.840.113549.1.9.1=#1603614062,1.2.3.4=#0c0176");
  EXPECT_EQ(f.issuer_cn, "first");
}

TEST(ParseTest, ExtensionsAndDelta) {
  CRLOptions o;
  o.crl_number_hex = "-0A";
  o.delta_base_hex = "0100";
  o.next_update.reset();
  const Facts f = MustParse(Str(testing::MakeCRL(o)));
  EXPECT_EQ(f.crl_number, "-10");
  EXPECT_TRUE(f.is_delta);
  EXPECT_EQ(f.base_crl_number, "256");
  EXPECT_TRUE(f.next_update.IsZero());
  EXPECT_EQ(f.authority_key_id, "");

  // A delta indicator whose value is not one INTEGER still marks a delta.
  CRLOptions bad;
  bad.crl_number_hex = "";
  // The value holds the INTEGER 5 (02 01 05) and one stray byte, so SingleInteger refuses it.
  // ReadExtensions has set is_delta by then and leaves the base number empty.
  bad.extensions = {{.oid = "2.5.29.27", .critical = true, .value = {0x02, 0x01, 0x05, 0x00}}};
  const Facts g = MustParse(Str(testing::MakeCRL(bad)));
  EXPECT_TRUE(g.is_delta);
  EXPECT_EQ(g.base_crl_number, "");
  EXPECT_EQ(g.crl_number, "");
}

TEST(ParseTest, PEMCertificateBlockBeforeTheCRLIsSkipped) {
  const std::vector<uint8_t> der = testing::MakeCRL({});
  const testing::Cert cert = testing::MakeCA("Other");
  const std::string pem = "\n  " + cert.PEM() + "junk\n" + testing::PEMBlock("X509 CRL", der);
  auto parsed = Parse(pem);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed->der, Str(der));
  // Size and digest describe the decoded DER, not the PEM text around it.
  EXPECT_EQ(parsed->facts.size_bytes, static_cast<int64_t>(der.size()));
  EXPECT_EQ(parsed->facts.sha256, MustParse(Str(der)).sha256);
}

TEST(ParseTest, UnusableInputIsNotCRL) {
  const std::string der = Str(testing::MakeCRL({.entries = {{}, {.serial_hex = "02"}}}));
  std::string trailing = der + "x";
  std::string flipped = der;
  // 0x31 is the tag of a SET, where a CertificateList must start with a SEQUENCE (0x30).
  flipped[0] = 0x31;
  const std::string cert_pem = testing::MakeCA("Only a certificate").PEM();
  for (const std::string& data : std::vector<std::string>{
           std::string(), std::string("garbage"), std::string("   \n\t "), der.substr(0, 1),
           der.substr(0, der.size() / 2), der.substr(0, der.size() - 1), trailing, flipped,
           cert_pem, std::string("  -----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"),
           Str(testing::MakeCA("der").DER())}) {
    auto parsed = Parse(data);
    ASSERT_FALSE(parsed.has_value()) << data.size();
    EXPECT_TRUE(parsed.error().Is(ErrNotCRL));
    // Parse replaces whatever error FactsOf gives by ErrNotCRL, so one text fits all these inputs.
    EXPECT_EQ(FixedMessage(parsed.error()),
              "the source did not return a DER or PEM encoded X.509 CRL: not a DER or PEM "
              "encoded X.509 CRL");
  }
}

TEST(ParseTest, MalformedEntryOrExtensionIsNotCRL) {
  // An entry extension whose contents are not an Extension.
  CRLOptions o;
  o.entries = {{.extensions = {{.oid = "2.5.29.21", .value = {}}}}};
  EXPECT_TRUE(Parse(Str(testing::MakeCRL(o))).has_value());  // an empty reason value is ignored
  CRLOptions number;
  // With this option empty the malformed number below is the CRL's first; ReadExtensions would
  // ignore a second. 04 01 00 is an OCTET STRING where an INTEGER must stand, and unlike a bad
  // delta base this refuses the whole CRL.
  number.crl_number_hex = "";
  number.extensions = {{.oid = "2.5.29.20", .value = {0x04, 0x01, 0x00}}};
  EXPECT_FALSE(Parse(Str(testing::MakeCRL(number))).has_value());
  CRLOptions aki;
  // The SEQUENCE has three bytes of content, in which element [0] claims five bytes but only one
  // follows.
  aki.extensions = {{.oid = "2.5.29.35", .value = {0x30, 0x03, 0x80, 0x05, 0x00}}};
  EXPECT_FALSE(Parse(Str(testing::MakeCRL(aki))).has_value());
}

}  // namespace
}  // namespace corvane::crl

namespace corvane::crl {
namespace {

TEST(ParseHostileTest, HugeIssuerAndNumbersStayBounded) {
  CRLOptions o;
  o.issuer = {{"CN", "first"}};
  for (int i = 0; i < 400; i++) {
    o.issuer.push_back({"1.2.3." + std::to_string(i), std::string(2000, 'v')});
    o.issuer.push_back({"O", std::string(60, 'o')});
  }
  o.issuer.push_back({"CN", "last"});
  const Facts f = MustParse(Str(testing::MakeCRL(o)));
  // ReadIssuer counts each O value as 61 bytes and takes no more once the sum passes 1100, after
  // 19 values. With "CN=last" in front these already exceed the length at which other types are
  // left out, and FactsOf cuts the name to 1024.
  EXPECT_EQ(f.issuer_dn.size(), 1024u);
  EXPECT_TRUE(f.issuer_dn.starts_with("CN=last,O=oooo")) << f.issuer_dn.substr(0, 40);
  EXPECT_EQ(f.issuer_cn, "first");

  // The last of many other attributes come first.
  CRLOptions others;
  others.issuer.clear();
  for (int i = 0; i < 3000; i++) others.issuer.push_back({"1.2.3." + std::to_string(i), "v"});
  // ReadIssuer keeps the last 128 attributes of other types and writes them backwards, so number
  // 2999 leads.
  EXPECT_TRUE(MustParse(Str(testing::MakeCRL(others)))
                  .issuer_dn.starts_with("1.2.3.2999=#0c0176,1.2.3.2998="));

  // A CRL number far beyond the 20 bytes CAs use is refused rather than converted at length.
  CRLOptions number;
  // The first byte and 1100 more make 1101, above kMaxNumberBytes (1024), so the number is refused
  // before any conversion.
  number.crl_number_hex = "7F" + std::string(2 * 1100, '1');
  EXPECT_FALSE(Parse(Str(testing::MakeCRL(number))).has_value());
  CRLOptions long_key;
  long_key.authority_key_id.assign(5000, 0xAB);
  std::string want;
  // AuthorityKeyID turns the first 65 bytes into 130 digits, which are then cut to 128, the hex of
  // 64 bytes.
  for (int i = 0; i < 64; i++) want += "ab";
  EXPECT_EQ(MustParse(Str(testing::MakeCRL(long_key))).authority_key_id, want);
}

}  // namespace
}  // namespace corvane::crl
