#include "certificates/parse.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/pki.h"

namespace corvane::certificates {
namespace {

namespace pki = corvane::testing;

// A few certificates made once; each test uses their PEM and DER forms.
const std::vector<pki::Cert>& Certs() {
  static const auto* certs = [] {
    auto* v = new std::vector<pki::Cert>();
    const pki::Cert root = pki::MakeCA("Parse Root");
    v->push_back(pki::MakeCert({.subject = {{"CN", "one.test"}}}, &root));
    v->push_back(pki::MakeCert({.subject = {{"CN", "two.test"}}}, &root));
    v->push_back(root);
    return v;
  }();
  return *certs;
}

std::string PEM(size_t i) { return Certs()[i].PEM(); }

// Inserts `header` after the BEGIN line of a PEM block.
std::string WithHeader(const std::string& pem, const std::string& header) {
  const size_t body = pem.find('\n') + 1;
  return pem.substr(0, body) + header + pem.substr(body);
}

std::string CRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Case {
  std::string name;
  std::string input;
  std::vector<size_t> want;  // indexes into Certs(), when no error is expected
  std::string error;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  const std::string a = PEM(0);
  const std::string b = PEM(1);
  const std::string c = PEM(2);
  const std::vector<uint8_t> der = Certs()[0].DER();
  std::vector<uint8_t> der_trailing = der;
  der_trailing.push_back(0x00);
  const std::string key = pki::Key::Generate(pki::KeyType::kECP256).PKCS8PEM();
  const std::string rsa_key = pki::Key::Generate(pki::KeyType::kECP256).TraditionalPEM();
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  return {
      {"one", a, {0}, ""},
      {"chain_in_input_order", a + b + c, {0, 1, 2}, ""},
      {"reverse_order_kept", c + a, {2, 0}, ""},
      {"comments_before_first_block", "Subject: one.test\nIssuer: root\n\n" + a, {0}, ""},
      {"blank_lines_between_blocks", a + "\n\n  \n" + b, {0, 1}, ""},
      {"text_between_blocks", a + "the issuer follows\n" + b, {0, 1}, ""},
      {"trailing_white_space", a + "\n \t\r\n", {0}, ""},
      {"crlf_line_endings", CRLF(a + b), {0, 1}, ""},
      {"pem_headers", WithHeader(a, "Comment: from the appliance\n\n"), {0}, ""},
      {"no_final_newline", a.substr(0, a.size() - 1), {0}, ""},
      {"malformed_block_skipped", bad_base64 + a, {0}, ""},
      {"begin_without_end_skipped", "-----BEGIN CERTIFICATE-----\nMIIB\n" + a, {0}, ""},
      {"mismatched_end_skipped",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n" + b,
       {1},
       ""},
      {"empty", "", {}, "no certificate"},
      {"blank", " \n\t\r\n", {}, "no certificate"},
      {"text_only", "hello\n", {}, "invalid PEM certificate"},
      {"trailing_text", a + "-- end of chain --\n", {}, "invalid PEM certificate"},
      {"trailing_malformed_block", a + bad_base64, {}, "invalid PEM certificate"},
      {"only_malformed_block", bad_base64, {}, "invalid PEM certificate"},
      {"private_key_first", key + a, {}, "expected public certificate PEM only"},
      {"private_key_after_chain", a + b + key, {}, "expected public certificate PEM only"},
      {"traditional_key", a + rsa_key, {}, "expected public certificate PEM only"},
      {"request_block",
       pki::PEMBlock("CERTIFICATE REQUEST", der),
       {},
       "expected public certificate PEM only"},
      {"trusted_certificate_block",
       pki::PEMBlock("TRUSTED CERTIFICATE", der),
       {},
       "expected public certificate PEM only"},
      {"lower_case_type",
       pki::PEMBlock("certificate", der),
       {},
       "expected public certificate PEM only"},
      {"garbage_der",
       pki::PEMBlock("CERTIFICATE", std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}),
       {},
       "invalid X.509 certificate"},
      {"der_with_trailing_byte",
       pki::PEMBlock("CERTIFICATE", der_trailing),
       {},
       "invalid X.509 certificate"},
      {"truncated_der",
       pki::PEMBlock("CERTIFICATE", std::span<const uint8_t>(der).first(der.size() - 10)),
       {},
       "invalid X.509 certificate"},
      {"bad_certificate_after_good_one",
       a + pki::PEMBlock("CERTIFICATE", std::vector<uint8_t>{0x05, 0x00}),
       {},
       "invalid X.509 certificate"},
  };
}

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, ReadsCertificatesOrFailsWithItsText) {
  const Case& c = GetParam();
  auto got = Parse(c.input);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); i++) {
    const std::vector<uint8_t> want = Certs()[c.want[i]].DER();
    EXPECT_EQ(std::vector<uint8_t>((*got)[i].DER().begin(), (*got)[i].DER().end()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParseTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Parse, ChainLimit) {
  std::string sixteen;
  for (int i = 0; i < 16; i++) sixteen += PEM(static_cast<size_t>(i % 3));
  auto got = Parse(sixteen);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 16u);

  auto seventeen = Parse(sixteen + PEM(0));
  ASSERT_FALSE(seventeen.has_value());
  EXPECT_EQ(seventeen.error().message(), "chain limit");

  // The 17th block is decoded before the count is tested, so its own fault is reported.
  auto broken = Parse(sixteen + pki::PEMBlock("CERTIFICATE", std::vector<uint8_t>{0x05, 0x00}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "invalid X.509 certificate");
  auto key = Parse(sixteen + pki::Key::Generate(pki::KeyType::kECP256).PKCS8PEM());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "expected public certificate PEM only");
}

TEST(Parse, InputSizeLimit) {
  const std::string pem = PEM(0);
  std::string exact = pem + std::string(kMaxPEMInputBytes - pem.size(), '\n');
  ASSERT_EQ(exact.size(), 1048576u);
  auto got = Parse(exact);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 1u);

  auto over = Parse(exact + "\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "certificate input too large");
  // The size is tested before anything is decoded.
  auto over_garbage = Parse(std::string(kMaxPEMInputBytes + 1, 'x'));
  ASSERT_FALSE(over_garbage.has_value());
  EXPECT_EQ(over_garbage.error().message(), "certificate input too large");
}

// Many unterminated BEGIN lines ahead of one distant END line must not make the search quadratic:
// a naive reader would rescan the megabyte once per BEGIN line (tens of gigabytes).
TEST(Parse, ManyMalformedBlocksStayLinear) {
  std::string input;
  while (input.size() < kMaxPEMInputBytes - 200) input += "-----BEGIN CERTIFICATE-----\n";
  input += "-----END CERTIFICATE-----\n";
  const auto start = std::chrono::steady_clock::now();
  auto got = Parse(input);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid PEM certificate");
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  std::string blocks;
  const std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CRL-----\n";
  while (blocks.size() + bad.size() + PEM(0).size() < kMaxPEMInputBytes) blocks += bad;
  auto last_good = Parse(blocks + PEM(0));
  ASSERT_TRUE(last_good.has_value()) << last_good.error().message();
  EXPECT_EQ(last_good->size(), 1u);
}

// A certificate whose standard extensions do not decode is refused: its facts would be wrong.
TEST(Parse, RefusesUndecodableStandardExtensions) {
  pki::CertOptions malformed;
  malformed.extensions = {{"2.5.29.17", false, {0x30, 0x03, 0x01}}};
  pki::CertOptions repeated;
  repeated.dns_names = {"a.test"};
  repeated.extensions = {
      {"2.5.29.17", false, {0x30, 0x08, 0x82, 0x06, 'b', '.', 't', 'e', 's', 't'}}};
  for (const auto& o : {malformed, repeated}) {
    auto got = Parse(pki::MakeCert(o).PEM());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "invalid X.509 certificate");
  }
  // Unknown extensions, critical or not, are not a parse failure.
  pki::CertOptions unknown;
  unknown.extensions = {{"1.2.3.4", true, {0x05, 0x00}}};
  EXPECT_TRUE(Parse(pki::MakeCert(unknown).PEM()).has_value());
}

}  // namespace
}  // namespace corvane::certificates
