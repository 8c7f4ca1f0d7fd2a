/*
 * Assembles PKCS#7 SignedData bundles piece by piece from DER helpers and feeds them to
 * parsePKCS7Certificates. The fixture supplies a real leaf and intermediate, Bundle wraps them as
 * BundleOptions directs, and each test bends one detail of an otherwise valid bundle. The checks
 * cover certificate order, DER and PEM input, the count limit, and which of two messages a refusal
 * carries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/internal.h"
#include "discovery/test_util.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

namespace pki = corvane::testing;
using DerBytes = std::vector<uint8_t>;

constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
// Serves twice: as the encapsulated content type inside every bundle, and as the wrong outer type
// in the refusal test.
constexpr std::string_view kData = "1.2.840.113549.1.7.1";

DerBytes Seq(std::initializer_list<std::span<const uint8_t>> parts) {
  return pki::DERElement(0x30, pki::Concat(parts));
}
DerBytes Set(std::initializer_list<std::span<const uint8_t>> parts) {
  return pki::DERElement(0x31, pki::Concat(parts));
}

// Left at its defaults this gives a well-formed bundle with an empty certificates field, which the
// parser refuses. Designated initializers must follow the order of these fields.
struct BundleOptions {
  std::string_view content_type = kSignedData;
  std::vector<DerBytes> certificates{};
  bool omit_certificates = false;
  DerBytes after_signed_data{};  // inside the [0] wrapper, after SignedData
  // Lands inside the SignedData SEQUENCE, whereas after_content_info follows the outermost
  // SEQUENCE.
  DerBytes after_signer_infos{};
  DerBytes after_content_info{};
};

// A degenerate SignedData bundle as `openssl crl2pkcs7 -nocrl` writes one.
DerBytes Bundle(const BundleOptions& o) {
  DerBytes certs;
  for (const auto& c : o.certificates) certs.insert(certs.end(), c.begin(), c.end());
  // 0xA0 is context-specific (0x80), constructed (0x20), tag 0. Omitting the field adds no bytes
  // at all, while an empty list still writes the two bytes A0 00, so the two cases reach different
  // checks in the parser.
  DerBytes cert_field = o.omit_certificates ? DerBytes{} : pki::DERElement(0xA0, certs);
  // The spans refer to temporary vectors, which live until the end of this full expression; Seq
  // has copied their bytes by then.
  DerBytes signed_data = Seq({pki::DERInteger(1), Set({}), Seq({pki::DEROID(kData)}), cert_field,
                           Set({}), o.after_signer_infos});
  DerBytes wrapper = pki::DERElement(0xA0, pki::Concat({signed_data, o.after_signed_data}));
  return pki::Concat({Seq({pki::DEROID(o.content_type), wrapper}), o.after_content_info});
}

class PKCS7Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chain = pki::MakeChain({});
    leaf_ = chain.leaf.DER();
    ca_ = chain.intermediate.DER();
  }
  DerBytes leaf_, ca_;
};

TEST_F(PKCS7Test, ReadsTheCertificatesInOrder) {
  DerBytes der = Bundle({.certificates = {leaf_, ca_}});
  std::string pem = pki::PEMBlock("PKCS7", der);
  std::string padded = "\n" + pem + " \r\n\t";
  for (const DerBytes& input :
       {der, DerBytes(pem.begin(), pem.end()), DerBytes(padded.begin(), padded.end())}) {
    auto certs = parsePKCS7Certificates(input);
    ASSERT_TRUE(certs.has_value()) << certs.error().message();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_TRUE(std::ranges::equal((*certs)[0].DER(), leaf_));
    EXPECT_TRUE(std::ranges::equal((*certs)[1].DER(), ca_));
  }
}

TEST_F(PKCS7Test, SixtyFourCertificatesAreTheLimit) {
  // The same leaf repeated is enough, because the parser does not drop duplicates. A refusal turns
  // into an empty vector here and shows up as size 0.
  EXPECT_EQ(parsePKCS7Certificates(Bundle({.certificates = std::vector<DerBytes>(64, leaf_)}))
                .value_or(std::vector<certificates::Certificate>{})
                .size(),
            64u);
  // After 64 certificates bytes still remain in the field, so the count check fails before the
  // 65th is read.
  auto over = parsePKCS7Certificates(Bundle({.certificates = std::vector<DerBytes>(65, leaf_)}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "invalid PKCS#7 certificates");
}

TEST_F(PKCS7Test, MalformedBundlesAreRefused) {
  const std::string bundle_error = "invalid PKCS#7 certificate bundle";
  const std::string certs_error = "invalid PKCS#7 certificates";
  DerBytes good = Bundle({.certificates = {leaf_}});
  std::string pem = pki::PEMBlock("PKCS7", good);
  auto text = [](const std::string& s) { return DerBytes(s.begin(), s.end()); };
  // The leaf's outer length still counts the dropped byte, so the element runs past the end of the
  // certificates field.
  DerBytes truncated_cert(leaf_.begin(), leaf_.end() - 1);
  // Faults found on the way to the certificates field expect bundle_error; faults in the elements
  // within it expect certs_error.
  struct Case {
    const char* name;
    DerBytes input;
    std::string error;
  } cases[] = {
      {"text after the PEM block", text(pem + "trailing\n"), bundle_error},
      {"second PEM block", text(pem + pem), bundle_error},
      {"CERTIFICATE block", text(pki::PEMBlock("CERTIFICATE", leaf_)), bundle_error},
      {"not DER at all", text("hello"), bundle_error},
      {"empty", {}, bundle_error},
      {"wrong content type", Bundle({.content_type = kData, .certificates = {leaf_}}),
       bundle_error},
      {"bytes after ContentInfo", Bundle({.certificates = {leaf_}, .after_content_info = {0}}),
       bundle_error},
      {"bytes after SignedData", Bundle({.certificates = {leaf_}, .after_signed_data = {5, 0}}),
       bundle_error},
      {"field after signer infos",
       Bundle({.certificates = {leaf_}, .after_signer_infos = pki::DERInteger(1)}), bundle_error},
      {"no certificates field", Bundle({.omit_certificates = true}), bundle_error},
      {"empty certificates field", Bundle({}), bundle_error},
      {"certificate that does not parse", Bundle({.certificates = {truncated_cert}}), certs_error},
      {"something else than a certificate", Bundle({.certificates = {leaf_, pki::DERInteger(7)}}),
       certs_error},
  };
  for (const auto& c : cases) {
    auto got = parsePKCS7Certificates(c.input);
    // Must be an ASSERT, since error() below is only meaningful on a failed result.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvane::discovery
