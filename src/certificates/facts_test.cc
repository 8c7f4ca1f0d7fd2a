/*
 * Checks From against values that do not come from the code under test: digests from the openssl
 * command-line tool, base64 from a local encoder, and the rest written by hand. Cases() lists
 * certificate options beside the facts expected of them; FromTest builds each certificate, hands
 * its DER to the tool through a temporary file and its PEM to Parse and From, then compares. The
 * single tests after it cover a non-minimal length, the embedding limit and repeated common names.
 * The tests need an openssl program that the shell can find and a writable temporary directory.
 */
#include "certificates/facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "base/format.h"
#include "certificates/parse.h"
#include "testing/pki.h"

namespace corvane::certificates {
namespace {

namespace pki = corvane::testing;

// Standard base64 with padding, written here so that expected values do not come from the
// routine under test.
std::string Base64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Packs up to three bytes into 24 bits and emits them six at a time; '=' stands where the input
  // ran out. The bytes 30 00 give the groups 12, 0, 0 and one pad, "MAA=".
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Runs the command through the shell and returns its standard output without trailing line ends.
// The exit status is not looked at: a command that fails without output gives "", which the
// callers' comparisons then show.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string WriteTemp(const std::string& name, std::span<const uint8_t> bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // another process opens the file. An existing file of the same name is overwritten.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string StripColons(std::string s) {
  std::erase(s, ':');
  return s;
}

// Keeps what follows the first '=', so "sha1 Fingerprint=0A:1B" gives "0A:1B". Without an '=' the
// whole string comes back, because npos + 1 wraps to 0.
std::string AfterEquals(const std::string& s) { return s.substr(s.find('=') + 1); }

// What the openssl command-line tool reports for a DER certificate file.
struct CLIFacts {
  // In the letter case of the matching Facts members: sha1 in upper case, like Thumbprint, the two
  // SHA-256 values in lower case.
  std::string sha1;
  std::string sha256;
  std::string public_key_sha256;
};

CLIFacts FromCLI(const std::string& path) {
  // The common start of the three commands. The path stands in single quotes so that the shell
  // takes it as one word even with spaces in it; it must not hold a single quote itself.
  const std::string x509 = "openssl x509 -inform DER -in '" + path + "' -noout ";
  CLIFacts f;
  f.sha1 = StripColons(AfterEquals(RunCommand(x509 + "-fingerprint -sha1")));
  std::string sha256 = StripColons(AfterEquals(RunCommand(x509 + "-fingerprint -sha256")));
  // The tool prints fingerprints in upper case, while Facts::SHA256 is in lower case.
  std::transform(sha256.begin(), sha256.end(), sha256.begin(), ::tolower);
  f.sha256 = sha256;
  // Extracts the public key as PEM, converts it to DER and hashes that, which is the same
  // SubjectPublicKeyInfo encoding that From hashes. With -r the digest comes first on the line, so
  // the text is cut at the first space.
  const std::string spki =
      RunCommand(x509 + "-pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
  f.public_key_sha256 = spki.substr(0, spki.find(' '));
  return f;
}

std::string SHA256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::Hex(std::span<const uint8_t>(md, n));
}

Certificate ParseOne(const std::string& pem) {
  auto certs = Parse(pem);
  EXPECT_TRUE(certs.has_value()) << (certs ? "" : certs.error().message());
  return certs->front();
}

// Wraps text in one DER element, used below for the entries of a subject alternative name.
std::vector<uint8_t> Tagged(uint8_t tag, std::string_view s) {
  return pki::DERElement(tag, std::vector<uint8_t>(s.begin(), s.end()));
}

// CA:FALSE is the default value, which DER leaves out, so the SEQUENCE is empty.
const std::vector<uint8_t> kLeafConstraints = {0x30, 0x00};                  // CA:FALSE
const std::vector<uint8_t> kCAConstraints = {0x30, 0x03, 0x01, 0x01, 0xFF};  // CA:TRUE
const std::vector<uint8_t> kCAKeyUsage = {0x03, 0x02, 0x01, 0x06};           // keyCertSign, cRLSign

// One certificate to build and the facts expected of it. The two bool members without an
// initializer must be set by each case, as a plain "Case c;" leaves them indeterminate. The name
// also serves as test name and file name, so it must be unique and made of letters, digits and
// underscores.
struct Case {
  std::string name;
  pki::CertOptions options;
  bool signed_by_intermediate;
  // Expected, written by hand from the options.
  std::string subject;
  std::string subject_dn;
  std::vector<std::string> sans;
  std::string issuer;
  std::string issuer_dn;
  std::string serial;
  std::string template_oid;
  std::string template_name;
  // Runs in parallel with extension_values: entry i of both describes the same extension, in
  // certificate order, so the two lists must have equal length.
  std::vector<std::pair<std::string, bool>> extension_oids;  // with critical flags
  std::vector<std::vector<uint8_t>> extension_values;
  bool is_ca;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Case c;
    c.name = "rsa_with_names_and_addresses_expired";
    c.options.key_type = pki::KeyType::kRSA2048;
    c.options.subject = {{"C", "US"}, {"O", "Example Org"}, {"CN", "rsa.example.test"}};
    c.options.dns_names = {"rsa.example.test", "www.rsa.example.test"};
    c.options.ip_addresses = {"127.0.0.1", "::1"};
    c.options.emails = {"ops@example.test"};
    c.options.uris = {"https://example.test/"};
    // The validity is long over; From only reports the dates and does not judge them.
    c.options.not_before = base::Time::Date(2024, 1, 1, 0, 0, 0);
    c.options.not_after = base::Time::Date(2025, 1, 1, 0, 0, 0);
    // Only the leading zero digit goes, not a whole byte: "0A1B2C" is expected as "A1B2C".
    c.options.serial_hex = "0A1B2C";
    c.signed_by_intermediate = true;
    c.subject = "rsa.example.test";
    c.subject_dn = "CN=rsa.example.test,O=Example Org,C=US";
    // The addresses, the mail address and the URI are in the certificate too, but SANs holds DNS
    // names only.
    c.sans = {"rsa.example.test", "www.rsa.example.test"};
    c.issuer = "Test Intermediate CA";
    c.issuer_dn = "CN=Test Intermediate CA";
    c.serial = "A1B2C";
    c.extension_oids = {{"2.5.29.19", true}, {"2.5.29.17", false}};
    const std::vector<uint8_t> ip4 = {127, 0, 0, 1};
    std::vector<uint8_t> ip6(16, 0);
    ip6[15] = 1;
    // The raw alternative name keeps all the kinds of name. The context tags are 0x82 for DNS,
    // 0x87 for IP address, 0x81 for mail and 0x86 for URI. The order must be the one in which
    // MakeCert writes them, since the values are compared as encoded bytes.
    c.extension_values = {
        kLeafConstraints,
        pki::DERElement(
            0x30, pki::Concat({Tagged(0x82, "rsa.example.test"),
                               Tagged(0x82, "www.rsa.example.test"), pki::DERElement(0x87, ip4),
                               pki::DERElement(0x87, ip6), Tagged(0x81, "ops@example.test"),
                               Tagged(0x86, "https://example.test/")}))};
    c.is_ca = false;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "ec_p256_with_template_not_yet_valid";
    c.options.key_type = pki::KeyType::kECP256;
    c.options.subject = {{"CN", "tmpl.example.test"}};
    c.options.dns_names = {"tmpl.example.test"};
    c.options.not_before = base::Time::Date(2040, 3, 1, 12, 0, 0);
    c.options.not_after = base::Time::Date(2041, 3, 1, 12, 0, 0);
    c.options.serial_hex = "000F";
    // Each of the two extensions supplies one half of the template identity: the first the name,
    // the second the OID.
    c.options.extensions = {pki::TemplateNameExtension("WebServerV2"),
                            pki::TemplateInformationExtension("1.3.6.1.4.1.311.21.8.1234.5678")};
    c.signed_by_intermediate = true;
    c.subject = "tmpl.example.test";
    c.subject_dn = "CN=tmpl.example.test";
    c.sans = {"tmpl.example.test"};
    c.issuer = "Test Intermediate CA";
    c.issuer_dn = "CN=Test Intermediate CA";
    c.serial = "F";
    c.template_oid = "1.3.6.1.4.1.311.21.8.1234.5678";
    c.template_name = "WebServerV2";
    c.extension_oids = {{"2.5.29.19", true},
                        {"2.5.29.17", false},
                        {"1.3.6.1.4.1.311.20.2", false},
                        {"1.3.6.1.4.1.311.21.7", false}};
    // The template values are expected exactly as they were passed in; From reports an extension's
    // content without interpreting it.
    c.extension_values = {kLeafConstraints,
                          pki::DERElement(0x30, Tagged(0x82, "tmpl.example.test")),
                          c.options.extensions[0].value, c.options.extensions[1].value};
    c.is_ca = false;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "ec_p384_ca_utf8_names_generalized_time";
    c.options.key_type = pki::KeyType::kECP384;
    // Non-ASCII text stays as UTF-8 in the distinguished name, while comma and plus are escaped
    // there with a backslash. The common name is plain text and gets no escapes.
    c.options.subject = {{"O", "Ünïcödé GmbH"}, {"CN", "comma, plus+"}};
    c.options.is_ca = true;
    // RFC 5280 has dates through 2049 written as UTCTime and later ones as GeneralizedTime; these
    // two lie on either side of that boundary.
    c.options.not_before = base::Time::Date(2049, 12, 31, 23, 59, 59);
    c.options.not_after = base::Time::Date(2051, 6, 30, 1, 2, 3);
    c.options.serial_hex = "00";
    c.signed_by_intermediate = false;
    c.subject = "comma, plus+";
    c.subject_dn = "CN=comma\\, plus\\+,O=Ünïcödé GmbH";
    // Self-signed, so issuer and subject are the same name.
    c.issuer = c.subject;
    c.issuer_dn = c.subject_dn;
    c.serial = "0";
    c.extension_oids = {{"2.5.29.19", true}, {"2.5.29.15", true}};
    c.extension_values = {kCAConstraints, kCAKeyUsage};
    c.is_ca = true;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "no_common_name_negative_serial";
    // Without a common name, Subject and Issuer stay empty; no other attribute takes its place.
    c.options.subject = {{"O", "Nameless"}, {"OU", "Unit"}};
    // Leaves the certificate without extensions, so both expected lists stay empty and IsCA must
    // come out false.
    c.options.basic_constraints = false;
    c.options.not_before = base::Time::Date(2026, 1, 1);
    c.options.not_after = base::Time::Date(2026, 2, 1);
    c.options.serial_hex = "-5";
    c.signed_by_intermediate = false;
    c.subject_dn = "OU=Unit,O=Nameless";
    c.issuer_dn = c.subject_dn;
    c.serial = "-5";
    c.is_ca = false;
    cases.push_back(c);
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FromTest : public ::testing::TestWithParam<Case> {};

TEST_P(FromTest, FactsEqualIndependentlyComputedValues) {
  const Case& c = GetParam();
  // Built by the first case that runs and shared by the later ones in the process, as making keys
  // is slow. It is never freed, so no destructor runs at exit.
  static const pki::Chain* chain = new pki::Chain(pki::MakeChain({}));
  const pki::Cert cert =
      pki::MakeCert(c.options, c.signed_by_intermediate ? &chain->intermediate : nullptr);
  const std::vector<uint8_t> der = cert.DER();
  const CLIFacts cli = FromCLI(WriteTemp(c.name + ".der", der));
  // A SHA-1 digest has 20 bytes, 40 hex digits. Any other size means that the tool gave no usable
  // answer, and the test stops here instead of reporting every digest as a mismatch.
  ASSERT_EQ(cli.sha1.size(), 40u) << "openssl CLI did not answer";

  const Facts f = From(ParseOne(cert.PEM()));

  EXPECT_EQ(f.Subject, c.subject);
  EXPECT_EQ(f.SubjectDN, c.subject_dn);
  EXPECT_EQ(f.SANs, c.sans);
  EXPECT_EQ(f.Issuer, c.issuer);
  EXPECT_EQ(f.IssuerDN, c.issuer_dn);
  EXPECT_EQ(f.Thumbprint, cli.sha1);
  EXPECT_EQ(f.SHA256, cli.sha256);
  EXPECT_EQ(f.PublicKeySHA256, cli.public_key_sha256);
  // A second source for the same digest: the key the certificate was made with, rather than the
  // bytes found inside the certificate.
  EXPECT_EQ(f.PublicKeySHA256, SHA256Hex(cert.key().PublicKeyDER()));
  EXPECT_EQ(f.SerialNumber, c.serial);
  EXPECT_EQ(f.TemplateOID, c.template_oid);
  EXPECT_EQ(f.TemplateName, c.template_name);
  // Joins the two parallel lists into the records From should give; comparing whole vectors also
  // checks their order and count.
  std::vector<Extension> want;
  for (size_t i = 0; i < c.extension_oids.size(); i++) {
    want.push_back(
        {c.extension_oids[i].first, c.extension_oids[i].second, Base64(c.extension_values[i])});
  }
  EXPECT_EQ(f.Extensions, want);
  EXPECT_EQ(f.IsCA, c.is_ca);
  EXPECT_EQ(f.NotBefore, c.options.not_before);
  EXPECT_EQ(f.NotAfter, c.options.not_after);
  EXPECT_EQ(f.CertificateB64, Base64(der));
  // Where a certificate was found is for the caller to fill in, so From must leave these four
  // empty.
  EXPECT_EQ(f.Source, "");
  EXPECT_EQ(f.Location, "");
  EXPECT_EQ(f.DiscoveryKind, "");
  EXPECT_EQ(f.AdcsTemplateName, "");
}

INSTANTIATE_TEST_SUITE_P(Certificates, FromTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The digests are those of the bytes as read. OpenSSL accepts a certificate whose outer length is
// written in a longer form than DER requires, and re-encodes it in the short form; a digest over a
// re-encoding would differ.
TEST(From, DigestsCoverTheBytesAsRead) {
  const pki::Cert cert = pki::MakeCA("Long Form CA");
  const std::vector<uint8_t> der = cert.DER();
  ASSERT_EQ(der[0], 0x30);
  ASSERT_EQ(der[1], 0x82);
  // Rewrites the header 30 82 hi lo as 30 83 00 hi lo: the same length in three bytes instead of
  // two. The copy below starts at offset 2, so it takes over hi, lo and the contents unchanged.
  // The assertions above make sure that the header had the expected form.
  std::vector<uint8_t> long_form = {0x30, 0x83, 0x00};
  long_form.insert(long_form.end(), der.begin() + 2, der.end());

  const std::string path = WriteTemp("long_form.der", long_form);
  // dgst hashes the file as plain bytes without parsing it, so nothing can be re-encoded on the
  // way.
  std::string sha1 = RunCommand("openssl dgst -sha1 -r '" + path + "'");
  sha1 = sha1.substr(0, sha1.find(' '));
  std::transform(sha1.begin(), sha1.end(), sha1.begin(), ::toupper);
  std::string sha256 = RunCommand("openssl dgst -sha256 -r '" + path + "'");
  sha256 = sha256.substr(0, sha256.find(' '));

  const Facts f = From(ParseOne(pki::PEMBlock("CERTIFICATE", long_form)));
  EXPECT_EQ(f.Thumbprint, sha1);
  EXPECT_EQ(f.SHA256, sha256);
  EXPECT_EQ(f.CertificateB64, Base64(long_form));
  // Only the outer header changed, so the public key inside, and with it its digest, is that of
  // the original certificate.
  EXPECT_EQ(f.PublicKeySHA256, SHA256Hex(cert.key().PublicKeyDER()));
  // The re-encoding really differs, so the equalities above are not vacuous.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // cert still has the short header, so its digest stands for what hashing a re-encoding would
  // give.
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &n), 1);
  EXPECT_NE(f.SHA256, base::Hex(std::span<const uint8_t>(md, n)));
}

TEST(From, EmbedsTheCertificateUpToTheSizeLimit) {
  const pki::Cert at_limit = pki::CertOfSize(kMaxEmbeddedCertificateBytes);
  // The size is written out as a number, so a change to the constant makes this test fail until it
  // is looked at here too.
  ASSERT_EQ(at_limit.DER().size(), 24576u);
  EXPECT_EQ(From(ParseOne(at_limit.PEM())).CertificateB64, Base64(at_limit.DER()));

  // A single byte over the limit leaves the encoding out entirely; it is not cut short.
  const pki::Cert over = pki::CertOfSize(kMaxEmbeddedCertificateBytes + 1);
  ASSERT_EQ(over.DER().size(), 24577u);
  const Facts f = From(ParseOne(over.PEM()));
  EXPECT_EQ(f.CertificateB64, "");
  EXPECT_EQ(f.Thumbprint.size(), 40u);  // the other facts are still there
}

TEST(From, MostSpecificCommonNameWins) {
  pki::CertOptions o;
  // The subject is given in encoding order, from least to most specific, so "inner" comes last in
  // the certificate and first in the RFC 2253 text. With two common names, the last one encoded
  // becomes Subject.
  o.subject = {{"CN", "outer"}, {"O", "Org"}, {"CN", "inner"}};
  const Facts f = From(ParseOne(pki::MakeCert(o).PEM()));
  EXPECT_EQ(f.Subject, "inner");
  EXPECT_EQ(f.SubjectDN, "CN=inner,O=Org,CN=outer");
}

}  // namespace
}  // namespace corvane::certificates
