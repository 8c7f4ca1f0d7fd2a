/*
 * Covers the handling of legacy challenge blocks: recognizing DNS-01, normalizing a single block,
 * and comparing the blocks of two configurations. Block and WithCertificates build the inputs, so
 * each case states only the fields that matter to it. Errors are checked by identity as well as by
 * message where the sentinel must be told apart from an ordinary failure.
 */
#include "config/challenge.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace corvane::config {
namespace {

// The defaults leave all HTTP-01 settings empty, so Block(type) is a plain block and each further
// argument adds one setting.
Challenge Block(std::string type, int64_t port = 0, std::string mode = "", std::string webroot = "",
                std::string bind = "") {
  Challenge c;
  c.type = std::move(type);
  c.port = port;
  c.mode = std::move(mode);
  c.webroot_path = std::move(webroot);
  c.bind_address = std::move(bind);
  return c;
}

// Blanks and letter case are ignored, and a type of only blanks counts as empty, which means
// DNS-01. The hyphen is required, so "dns01" is not recognized.
TEST(ChallengeTest, Dns01) {
  struct Case {
    std::string type;
    bool want;
  } cases[] = {
      {"", true},    {"dns-01", true},   {"DNS-01 ", true},      {" \tDns-01", true},
      {"   ", true}, {"http-01", false}, {"tls-alpn-01", false}, {"dns01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns01(Block(c.type)), c.want) << c.type;
}

// Having no block is as acceptable as a DNS-01 block. Any other type counts as unsupported, not
// just HTTP-01.
TEST(ChallengeTest, ChallengeUnsupported) {
  Certificate certificate;
  EXPECT_FALSE(ChallengeUnsupported(certificate));
  certificate.challenge = Block("dns-01");
  EXPECT_FALSE(ChallengeUnsupported(certificate));
  certificate.challenge = Block("HTTP-01", 80);
  EXPECT_TRUE(ChallengeUnsupported(certificate));
  certificate.challenge = Block("tls-alpn-01");
  EXPECT_TRUE(ChallengeUnsupported(certificate));
}

TEST(ChallengeTest, NormalizeChallenge) {
  // The four failing DNS-01 rows each set a single field (port, mode, web root, bind address), so
  // dropping any one of those checks makes a row fail. The " http-01 " row expects its blanks
  // back, because the kept block is not rewritten.
  struct Case {
    std::optional<Challenge> in;
    bool ok;
    bool keeps_block;       // when ok: the block comes back unchanged
    std::string error;      // when not ok
    bool sentinel = false;  // the error is kErrChallengeUnsupported
  } cases[] = {
      {std::nullopt, true, false, ""},
      {Block("DNS-01 "), true, false, ""},
      {Block(""), true, false, ""},
      {Block("dns-01", 80), false, false, std::string(kDNS01TakesNoSettings)},
      {Block("dns-01", 0, "standalone"), false, false, std::string(kDNS01TakesNoSettings)},
      {Block("dns-01", 0, "", "/var/www"), false, false, std::string(kDNS01TakesNoSettings)},
      {Block("", 0, "", "", "127.0.0.1"), false, false, std::string(kDNS01TakesNoSettings)},
      {Block("HTTP-01", 8080, "standalone", "", "127.0.0.1"), true, true, ""},
      {Block(" http-01 ", 0, "webroot", "/var/www"), true, true, ""},
      {Block("tls-alpn-01"), false, false, kErrChallengeUnsupported.message(), true},
      {Block("http-02"), false, false, kErrChallengeUnsupported.message(), true},
  };
  for (const auto& c : cases) {
    const std::string label = c.in ? c.in->type : "(none)";
    auto got = NormalizeChallenge(c.in);
    // There are two layers: got tells success from error, and *got tells whether a block is kept.
    // Success with an empty optional is the normal DNS-01 result.
    ASSERT_EQ(got.has_value(), c.ok) << label;
    if (c.ok) {
      ASSERT_EQ(got->has_value(), c.keeps_block) << label;
      if (c.keeps_block) {
        EXPECT_EQ((*got)->type, c.in->type);
        EXPECT_EQ((*got)->mode, c.in->mode);
        EXPECT_EQ((*got)->webroot_path, c.in->webroot_path);
        EXPECT_EQ((*got)->bind_address, c.in->bind_address);
        EXPECT_EQ((*got)->port, c.in->port);
      }
    } else {
      EXPECT_EQ(got.error().message(), c.error) << label;
      // Is() tests for the sentinel itself, so the settings error must also prove not to be
      // kErrChallengeUnsupported.
      EXPECT_EQ(got.error().Is(kErrChallengeUnsupported), c.sentinel) << label;
    }
  }
}

// Fills in only the ID and the block, the two certificate fields that CheckChallengeChanges reads.
Config WithCertificates(std::vector<std::pair<std::string, std::optional<Challenge>>> certs) {
  Config config;
  for (auto& [id, challenge] : certs) {
    Certificate certificate;
    certificate.id = id;
    certificate.challenge = challenge;
    config.certificates.push_back(std::move(certificate));
  }
  return config;
}

TEST(ChallengeTest, CheckChallengeChanges) {
  // Each variant below changes one field of this block, so a field missing from the comparison
  // shows up as one named row.
  const Challenge legacy = Block("http-01", 80, "standalone", "", "0.0.0.0");
  Challenge other_port = legacy;
  other_port.port = 8080;
  Challenge other_mode = legacy;
  other_mode.mode = "webroot";
  Challenge other_webroot = legacy;
  other_webroot.webroot_path = "/srv";
  Challenge other_bind = legacy;
  other_bind.bind_address = "127.0.0.1";
  Challenge other_type_case = legacy;
  other_type_case.type = "HTTP-01";

  // "api" exists here without a block, which lets the table tell adding a block to a known
  // certificate from bringing one in on a new certificate.
  const Config previous = WithCertificates({{"web", legacy}, {"api", std::nullopt}});
  // The "block added" row uses a plain DNS-01 block and is still refused: the check looks at
  // whether a block was there before, not at its type. Removing a block or a whole certificate
  // passes.
  struct Case {
    std::string name;
    Config next;
    bool ok;
  } cases[] = {
      {"identical legacy block", WithCertificates({{"web", legacy}, {"api", std::nullopt}}), true},
      {"block removed", WithCertificates({{"web", std::nullopt}}), true},
      {"certificate removed", WithCertificates({{"api", std::nullopt}}), true},
      {"new certificate without block", WithCertificates({{"new", std::nullopt}}), true},
      {"block added", WithCertificates({{"web", legacy}, {"api", Block("dns-01")}}), false},
      {"port changed", WithCertificates({{"web", other_port}}), false},
      {"mode changed", WithCertificates({{"web", other_mode}}), false},
      {"web root changed", WithCertificates({{"web", other_webroot}}), false},
      {"bind address changed", WithCertificates({{"web", other_bind}}), false},
      {"type spelling changed", WithCertificates({{"web", other_type_case}}), false},
      {"block on a new certificate", WithCertificates({{"new", legacy}}), false},
  };
  for (const auto& c : cases) {
    auto st = CheckChallengeChanges(previous, c.next);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The error is read only on failure; rows that should pass have none to inspect.
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrChallengeUnsupported)) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::config
