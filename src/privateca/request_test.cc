/*
 * Exercises the request rules from the bottom up: range matching, name constraints, address
 * parsing, and then CheckRequest as a whole. The lower layers are driven by tables of text, which
 * the helpers IP and Problems turn into the values the functions take. The CheckRequest cases
 * start from a CA record published by the fake platform and a certificate that passes every rule;
 * each case alters its own copies of the two and states the exact error text, with an empty text
 * standing for success.
 */
#include "privateca/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "privateca/test_fixtures.h"
#include "testing/fake_private_ca.h"

namespace corvane::privateca {
namespace {

using fixtures::ErrorText;
using fixtures::kNow;
using fixtures::RecordOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Text that does not parse is recorded as a failure naming it, and a default address is returned
// so that the test can run on without dereferencing an empty optional.
config::IPAddress IP(std::string_view text) {
  std::optional<config::IPAddress> ip = config::ParseIPLiteral(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(config::IPAddress());
}

// Runs Violations on addresses given as text, so the expected lists can be written next to plain
// literals.
std::vector<std::string> Problems(const NameConstraints& n, std::vector<std::string> dns,
                                  std::vector<std::string_view> ips = {}) {
  std::vector<config::IPAddress> addresses;
  for (auto text : ips) addresses.push_back(IP(text));
  return n.Violations(dns, addresses);
}

TEST(IPWithinTest, Table) {
  struct Case {
    std::string_view address;
    std::string_view constraint;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.4", "10.1.2.3/32", false},
      {"10.1.2.3", "10.255.255.255/8", true},  // host bits are masked off
      {"10.1.2.3", "0.0.0.0/0", true},
      {"192.168.1.130", "192.168.1.128/25", true},
      {"192.168.1.127", "192.168.1.128/25", false},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"10.1.2.3", "10.0.0.0/08", false},
      {"10.1.2.3", "10.0.0.0/", false},
      {"10.1.2.3", "10.0.0.0/8/8", false},
      {"10.1.2.3", " 10.0.0.0/8", false},
      {"10.1.2.3", "example.test", false},
      {"10.1.2.3", "", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "::ffff:10.1.2.3", true},  // an address and its IPv4-mapped form are one
      {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "::ffff:10.0.0.0/104", true},
      {"10.1.2.3", "::ffff:10.0.0.0/103", true},
      {"10.1.2.3", "::ffff:10.0.0.0/95", false},  // reaches beyond the IPv4-mapped space
      {"10.1.2.3", "::/0", false},                // IPv6 ranges do not cover IPv4 addresses
      {"2001:db8::1", "0.0.0.0/0", false},
      {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
      {"2001:db8::1", "2001:db8::/129", false},
      {"fe80::1", "fe80::1%eth0", false},
      {"2001:db8::1", "[2001:db8::1]", false},
  };
  for (const Case& c : cases) {
    // The trailing text identifies the row, as every row shares this one assertion.
    EXPECT_EQ(ipWithin(IP(c.address), c.constraint), c.want) << c.address << " in " << c.constraint;
  }
}

TEST(ViolationsTest, DNSNames) {
  // Entry and names differ in letter case on purpose: matching ignores case, while each message
  // repeats the name as it was given. The last two names must stay out of the result, one for
  // lacking a dot before the suffix, the other for being the parent of the excluded name.
  const NameConstraints excluded{.ExcludedDNS = {"Secret.Example.test"}};
  EXPECT_THAT(
      Problems(excluded, {"secret.example.test", "a.b.SECRET.example.test", "*.secret.example.test",
                          "topsecret.example.test", "example.test"}),
      ElementsAre("secret.example.test is an excluded DNS name.",
                  "a.b.SECRET.example.test is an excluded DNS name.",
                  "*.secret.example.test is an excluded DNS name."));

  const NameConstraints permitted{.PermittedDNS = {"example.test"}};
  // A permitted entry admits the name itself, names below it and the wildcard directly under it.
  EXPECT_THAT(Problems(permitted, {"www.example.test", "example.test", "*.example.test"}),
              IsEmpty());
  // The first name has the entry as a bare suffix without a dot, the second has it at the front,
  // and a lone asterisk is not a wildcard prefix, so it is compared as it stands.
  EXPECT_THAT(Problems(permitted, {"badexample.test", "example.test.evil", "*"}),
              ElementsAre("badexample.test is not within the permitted DNS names.",
                          "example.test.evil is not within the permitted DNS names.",
                          "* is not within the permitted DNS names."));

  // Excluded wins, and a name yields one problem.
  const NameConstraints both{.PermittedDNS = {"example.test"}, .ExcludedDNS = {"other.test"}};
  EXPECT_THAT(Problems(both, {"x.other.test"}),
              ElementsAre("x.other.test is an excluded DNS name."));
  // Without any constraints every name and address passes.
  EXPECT_THAT(Problems(NameConstraints{}, {"anything.test"}, {"10.0.0.1", "::1"}), IsEmpty());
}

TEST(ViolationsTest, IPAddressesAfterNamesInOrder) {
  const NameConstraints n{.PermittedDNS = {"example.test"},
                          .PermittedIP = {"10.0.0.0/8", "2001:db8::/32"},
                          .ExcludedIP = {"10.9.0.0/16"}};
  EXPECT_THAT(Problems(n, {"a.example.test"}, {"10.1.2.3", "2001:db8::5"}), IsEmpty());
  // The name's problem precedes those of the addresses, which keep their input order. The mapped
  // address is judged, and printed, as the IPv4 address 10.9.0.1.
  EXPECT_THAT(
      Problems(n, {"elsewhere.test"}, {"10.9.1.1", "192.168.0.1", "::ffff:10.9.0.1", "fe80::1"}),
      ElementsAre("elsewhere.test is not within the permitted DNS names.",
                  "10.9.1.1 is in an excluded IP range.",
                  "192.168.0.1 is not within the permitted IP ranges.",
                  "10.9.0.1 is in an excluded IP range.",
                  "fe80::1 is not within the permitted IP ranges."));
  // A constraint that is neither a range nor an address matches nothing.
  const NameConstraints junk{.PermittedIP = {"ten.0.0.0/8"}};
  // The list is not empty, so it still restricts, although its only entry can never match.
  EXPECT_THAT(Problems(junk, {}, {"10.0.0.1"}),
              ElementsAre("10.0.0.1 is not within the permitted IP ranges."));
}

TEST(ParseIPsTest, Table) {
  auto parsed = ParseIPs(std::vector<std::string>{"10.0.0.1", "2001:DB8::1", "::ffff:1.2.3.4"});
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  // Addresses print in canonical form whatever the input spelling: lower case for IPv6, dotted
  // decimal for a mapped one.
  EXPECT_EQ((*parsed)[1].String(), "2001:db8::1");
  EXPECT_EQ((*parsed)[2].String(), "1.2.3.4");
  // Each bad value follows a good one, so the call must fail as a whole and name the bad value,
  // not return the part it had parsed.
  for (std::string bad : {" 10.0.0.1", "10.0.0.01", "[::1]", "fe80::1%eth0", "10.0.0", "host"}) {
    EXPECT_EQ(ErrorText(ParseIPs(std::vector<std::string>{"10.0.0.2", bad})),
              "\"" + bad + "\" is not an IP address");
  }
  // The line break appears in the message as a backslash and an n.
  EXPECT_EQ(ErrorText(ParseIPs(std::vector<std::string>{"a\nb"})),
            "\"a\\nb\" is not an IP address");
}

// Holds a CA and a certificate that together pass every rule, so that a changed case fails only
// for what it changed. The CA has 30 days left, well clear of the 24-hour margin, and the
// certificate pins the CA's real id and fingerprint.
class CheckRequestTest : public ::testing::Test {
 protected:
  CheckRequestTest() {
    ca_.Label = "Edge CA";
    ca_.NotAfter = kNow.Add(base::kHour * 24 * 30);
    // CheckRequest expects a validated CA, so the record is validated after its label and end date
    // have been set.
    EXPECT_EQ(ErrorText(ca_.Validate()), "");
    certificate_.id = "web";
    certificate_.issuer = "private-ca";
    certificate_.domains = {"www.example.test"};
    config::PrivateCAIssuer settings;
    settings.api_base = "https://platform.test";
    settings.ca_id = ca_.ID;
    settings.ca_fingerprint_sha256 = ca_.FingerprintSHA256;
    settings.validity_days = 90;
    certificate_.private_ca = settings;
  }

  // Must stay declared before ca_, whose initializer reads it: members are initialized in
  // declaration order.
  testing::FakePrivateCA fake_{{.now = kNow}};
  CA ca_ = RecordOf(fake_);
  config::Certificate certificate_;
};

TEST_F(CheckRequestTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(CA&, config::Certificate&)> change;
    std::string want;
  };
  // Several cases sit on a limit: a CA with exactly 24 hours left is refused and one with 25
  // passes, and a validity of 398 days is one above the record's maximum of 397. Since kNow is
  // noon on 1 March 2026, 23 hours later is 11:00 on 2 March, the time in the expected text.
  const std::vector<Case> cases = {
      {"valid", [](CA&, config::Certificate&) {}, ""},
      {"disabled CA",
       [](CA& ca, config::Certificate& p) {
         // Two rules are broken at once; the expected text is that of the CA's state, which proves
         // that it is checked first.
         ca.Status = "disabled";
         p.private_ca.reset();
       },
       "the CA \"Edge CA\" is disabled and does not issue certificates"},
      {"retiring CA", [](CA& ca, config::Certificate&) { ca.Status = "retiring"; }, ""},
      {"no private CA setting", [](CA&, config::Certificate& p) { p.private_ca.reset(); },
       "the certificate does not reference this CA"},
      {"another CA",
       [](CA&, config::Certificate& p) {
         p.private_ca->ca_id = "0b2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d";
       },
       "the certificate does not reference this CA"},
      {"CA id in upper case",
       [](CA&, config::Certificate& p) {
         // Changing only the letter case of the id must leave the reference intact.
         for (char& ch : p.private_ca->ca_id) ch = static_cast<char>(std::toupper(ch));
       },
       ""},
      {"fingerprint changed",
       [](CA&, config::Certificate& p) {
         // Has the length of a SHA-256 digest in hex but another value, as if the CA had been
         // replaced under the same id.
         p.private_ca->ca_fingerprint_sha256 = std::string(64, 'a');
       },
       "the CA \"Edge CA\" was replaced since this certificate was configured (fingerprint "
       "changed); review the CA and update the certificate before issuing"},
      {"no fingerprint pinned",
       [](CA&, config::Certificate& p) { p.private_ca->ca_fingerprint_sha256.clear(); }, ""},
      {"CA ends in 23 hours",
       [](CA& ca, config::Certificate&) { ca.NotAfter = kNow.Add(base::kHour * 23); },
       "the CA \"Edge CA\" certificate expires at 2026-03-02T11:00:00Z and cannot issue"},
      {"CA ends in exactly 24 hours",
       [](CA& ca, config::Certificate&) { ca.NotAfter = kNow.Add(base::kHour * 24); },
       "the CA \"Edge CA\" certificate expires at 2026-03-02T12:00:00Z and cannot issue"},
      {"CA ends in 25 hours",
       [](CA& ca, config::Certificate&) { ca.NotAfter = kNow.Add(base::kHour * 25); }, ""},
      {"CA without an end", [](CA& ca, config::Certificate&) { ca.NotAfter = base::Time(); }, ""},
      {"validity above the maximum",
       [](CA&, config::Certificate& p) { p.private_ca->validity_days = 398; },
       "the CA \"Edge CA\" issues certificates valid for at most 397 days; "
       "private_ca.validity_days is 398"},
      {"validity 0 left to the CA",
       [](CA& ca, config::Certificate& p) {
         // Even with a maximum of one day, a validity of 0 is not above it.
         ca.MaxValidityDays = 1;
         p.private_ca->validity_days = 0;
       },
       ""},
      {"bad address",
       [](CA&, config::Certificate& p) {
         // The first address is valid, so the error must come from the second.
         p.private_ca->ip_addresses = {"10.0.0.1", "::1%lo"};
       },
       "\"::1%lo\" is not an IP address"},
      {"no names", [](CA&, config::Certificate& p) { p.domains.clear(); },
       "a Private CA certificate needs at least one DNS name or IP address"},
      {"address only",
       [](CA&, config::Certificate& p) {
         // With no domains left, a single address is enough to make the request valid.
         p.domains.clear();
         p.private_ca->ip_addresses = {"10.0.0.1"};
       },
       ""},
      {"names outside the constraints",
       [](CA& ca, config::Certificate& p) {
         // One name and one address break the constraints while the others pass. The expected text
         // carries both problems in a single message, the name's first.
         ca.NameConstraints = {.PermittedDNS = {"example.test"},
                               .PermittedIP = {"10.0.0.0/8"},
                               .ExcludedIP = {"10.66.0.0/16"}};
         p.domains = {"www.example.test", "www.other.test"};
         p.private_ca->ip_addresses = {"10.0.0.1", "::ffff:10.66.0.7"};
       },
       "refused by the CA's name constraints: www.other.test is not within the permitted DNS "
       "names. 10.66.0.7 is in an excluded IP range."},
      {"names within the constraints",
       [](CA& ca, config::Certificate& p) {
         ca.NameConstraints = {.PermittedDNS = {"example.test"}, .PermittedIP = {"10.0.0.0/8"}};
         // The mapped spelling falls within the permitted IPv4 range.
         p.private_ca->ip_addresses = {"::ffff:10.1.1.1"};
       },
       ""},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    CA ca = ca_;
    config::Certificate p = certificate_;
    c.change(ca, p);
    EXPECT_EQ(ErrorText(CheckRequest(ca, p, kNow)), c.want) << c.name;
  }
}

TEST_F(CheckRequestTest, NamesTheCAByItsSubjectWithoutLabel) {
  // A label of white space counts as none, so the CA is named by its subject. The status makes the
  // first rule fail, whose text contains that name.
  ca_.Label = " ";
  ca_.Status = "pending";
  EXPECT_EQ(ErrorText(CheckRequest(ca_, certificate_, kNow)),
            "the CA \"Test Issuing CA\" is pending and does not issue certificates");
}

}  // namespace
}  // namespace corvane::privateca
