/*
 * Checks private CA name normalisation, the certificate rules and the small accessors. The rule
 * tests start from Valid(), a certificate that passes, and change only what the case is about, so
 * the message can be traced to that edit. Cases with two faults pin the order of the rules,
 * because only the first broken one is reported. Further tests look at the certificate afterwards:
 * what a successful check writes back, and how far normalisation got when a later rule failed.
 */
#include "config/private_ca.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::config {
namespace {

TEST(PrivateCANameTest, Names) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes, the
  // longest name accepted. One more "b" leaves each label within 63, so only the total length can
  // fail.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string input;
    // The normalised name when ok is true, otherwise the error message.
    std::string want;
    bool ok;
  };
  // The two messages show which step refused a name. "invalid DNS name" comes from the conversion,
  // the total length, the address check or an empty rest; "invalid DNS label" comes from the loop
  // over the labels afterwards. So "a..b" and a label of 64 letters get through the conversion,
  // while a label with a hyphen at its end does not.
  const std::vector<Case> cases = {
      {"  WWW.Example.ORG.  ", "www.example.org", true},
      {"*.Example.org", "*.example.org", true},
      {"intranet", "intranet", true},
      {"*.intranet", "*.intranet", true},
      {"bücher.example", "xn--bcher-kva.example", true},
      {"BÜCHER.Example", "xn--bcher-kva.example", true},
      // Lower-cased before the lookup mapping: capital sharp s becomes ß, not "ss".
      {"\u1E9E.example", "xn--zca.example", true},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {name253, name253, true},
      {name253 + "b", "invalid DNS name", false},
      {"192.0.2.1", "invalid DNS name", false},
      {"192.0.2.1.", "invalid DNS name", false},
      {"*.", "invalid DNS name", false},
      {"*", "invalid DNS name", false},
      {"", "invalid DNS name", false},
      {" . ", "invalid DNS name", false},
      {"*.*.example", "invalid DNS name", false},
      {"under_score.example", "invalid DNS name", false},
      {"a..b", "invalid DNS label", false},
      {label63 + ".example", label63 + ".example", true},
      {label63 + "a.example", "invalid DNS label", false},
      // Hyphen rules belong to the lookup conversion.
      {"-a.example", "invalid DNS name", false},
      {"a-.example", "invalid DNS name", false},
      {"ab--cd.example", "invalid DNS name", false},
      {"www.ab--cd", "invalid DNS name", false},
      {"xn--zz.example", "invalid DNS name", false},
      {"a-b--c.example", "a-b--c.example", true},
      {"xn--bcher-kva.ab-cd.example", "xn--bcher-kva.ab-cd.example", true},
      // Joiners only where the contextual rules allow them.
      {"a\u200Db.example", "invalid DNS name", false},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = PrivateCAName(c.input);
    if (c.ok) {
      // ASSERT ends the whole test at the first wrong outcome, because the next line reads the
      // value, or in the other branch the error, which would not be there.
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.input;
    }
  }
}

// The smallest certificate that passes each rule. It leaves the fingerprint, the day counts and
// the CA profile at their defaults, so the cases also rely on those defaults being valid.
Certificate Valid() {
  Certificate p;
  p.id = "intranet";
  p.issuer = "private-ca";
  p.private_ca = PrivateCAIssuer{};
  p.private_ca->api_base = "https://api.corvane.example";
  // Written in upper case on purpose: ValidUUID accepts it, and a later test checks that
  // validation leaves it as it is.
  p.private_ca->ca_id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  p.domains = {"intranet.example"};
  p.key_type = "ec256";
  return p;
}

// Numbers from 0: Numbered("host", 2, ".example") gives "host0.example" and "host1.example". The
// entries are distinct, so long lists do not trip the duplicate rules.
std::vector<std::string> Numbered(std::string_view prefix, int n, std::string_view suffix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::string(prefix) + std::to_string(i) + std::string(suffix));
  return out;
}

TEST(PrivateCACertificateTest, RulesInOrder) {
  // "intranet" is the id set by Valid(); the two must change together.
  const std::string lead = "certificate intranet: ";
  const std::string validity =
      lead + "private_ca.validity_days must be 1–825 days (0 uses the CA default)";
  const std::string renew =
      lead +
      "private_ca.renew_before_days must be 1–825 days (0 renews when a third of the validity "
      "remains)";
  const std::string sans =
      lead +
      "domains and private_ca.ip_addresses must together name 1–100 subject alternative names";
  struct Case {
    std::string name;
    // Applied to a fresh Valid(), so no case sees the changes of another.
    std::function<void(Certificate&)> edit;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Certificate&) {}, ""},
      {"account", [](Certificate& p) { p.account_id = "le"; },
       lead + "account_id must be empty for issuer \"private-ca\""},
      {"account before profile",
       [](Certificate& p) {
         // Breaks both the account rule and the ACME rule; the account rule comes first and gives
         // the message.
         p.account_id = "le";
         p.profile = "classic";
       },
       lead + "account_id must be empty for issuer \"private-ca\""},
      {"ACME profile", [](Certificate& p) { p.profile = "classic"; },
       lead + "profile and preferred_chain apply only to ACME certificates"},
      {"preferred chain", [](Certificate& p) { p.preferred_chain = "ISRG Root X1"; },
       lead + "profile and preferred_chain apply only to ACME certificates"},
      {"ACME profile without block",
       [](Certificate& p) {
         // The ACME fields are checked before the block is required, so the missing private_ca is
         // not what gets reported.
         p.profile = "classic";
         p.private_ca.reset();
       },
       lead + "profile and preferred_chain apply only to ACME certificates"},
      {"no block", [](Certificate& p) { p.private_ca.reset(); },
       lead + "private_ca is required for issuer \"private-ca\""},
      {"plain http origin", [](Certificate& p) { p.private_ca->api_base = "http://api.example"; },
       lead + "private_ca.api_base must be the HTTPS Corvane API origin"},
      {"origin with query",
       [](Certificate& p) { p.private_ca->api_base = "https://api.example/?x=1"; },
       lead + "private_ca.api_base must be the HTTPS Corvane API origin"},
      {"nil CA id",
       [](Certificate& p) { p.private_ca->ca_id = "00000000-0000-0000-0000-000000000000"; },
       lead + "private_ca.ca_id must be the UUID of a Corvane Private CA"},
      {"CA id not a UUID", [](Certificate& p) { p.private_ca->ca_id = "ca-1"; },
       lead + "private_ca.ca_id must be the UUID of a Corvane Private CA"},
      {"fingerprint 63 digits",
       [](Certificate& p) { p.private_ca->ca_fingerprint_sha256 = std::string(63, 'a'); },
       lead + "private_ca.ca_fingerprint_sha256 must be 64 hexadecimal characters"},
      {"fingerprint not hex",
       [](Certificate& p) { p.private_ca->ca_fingerprint_sha256 = std::string(64, 'g'); },
       lead + "private_ca.ca_fingerprint_sha256 must be 64 hexadecimal characters"},
      {"fingerprint upper case with spaces",
       [](Certificate& p) {
         // 64 digits once the space and the line break are trimmed. Trimming has to come before
         // the length check, which would otherwise see 66 characters.
         p.private_ca->ca_fingerprint_sha256 = " " + std::string(64, 'A') + "\n";
       },
       ""},
      {"fingerprint blank", [](Certificate& p) { p.private_ca->ca_fingerprint_sha256 = "  "; }, ""},
      {"validity 825", [](Certificate& p) { p.private_ca->validity_days = 825; }, ""},
      {"validity 826", [](Certificate& p) { p.private_ca->validity_days = 826; }, validity},
      {"validity -1", [](Certificate& p) { p.private_ca->validity_days = -1; }, validity},
      {"renew 826", [](Certificate& p) { p.private_ca->renew_before_days = 826; }, renew},
      {"renew -1", [](Certificate& p) { p.private_ca->renew_before_days = -1; }, renew},
      {"validity before renew",
       [](Certificate& p) {
         // 900 breaks the range of both members and also makes them equal. The validity range is
         // checked first, so its message wins.
         p.private_ca->validity_days = 900;
         p.private_ca->renew_before_days = 900;
       },
       validity},
      {"renew equals validity",
       [](Certificate& p) {
         // Both values are within range, so only the comparison can fail, and it refuses equality.
         p.private_ca->validity_days = 30;
         p.private_ca->renew_before_days = 30;
       },
       lead + "private_ca.renew_before_days must be shorter than private_ca.validity_days"},
      {"renew shorter than validity",
       [](Certificate& p) {
         // The longest renewal period allowed with a validity of 30 days.
         p.private_ca->validity_days = 30;
         p.private_ca->renew_before_days = 29;
       },
       ""},
      {"CA default validity with any renewal",
       [](Certificate& p) { p.private_ca->renew_before_days = 825; }, ""},
      {"profile capitalised", [](Certificate& p) { p.private_ca->profile = "Server"; },
       lead + "private_ca.profile must be server, client or both"},
      {"profile both", [](Certificate& p) { p.private_ca->profile = "both"; }, ""},
      {"no names", [](Certificate& p) { p.domains.clear(); }, sans},
      {"only addresses",
       [](Certificate& p) {
         // Names and addresses are counted together, so one address is enough without any domain.
         p.domains.clear();
         p.private_ca->ip_addresses = {"10.0.0.1"};
       },
       ""},
      {"100 names",
       [](Certificate& p) {
         p.domains = Numbered("host", 60, ".example");
         p.private_ca->ip_addresses = Numbered("10.0.0.", 40, "");
       },
       ""},
      {"101 names",
       [](Certificate& p) {
         // One name more than above gives 61 + 40 = 101. Neither list is over 100 by itself, so
         // this fails only because the sum is checked.
         p.domains = Numbered("host", 61, ".example");
         p.private_ca->ip_addresses = Numbered("10.0.0.", 40, "");
       },
       sans},
      {"count before names",
       [](Certificate& p) { p.domains = std::vector<std::string>(101, "bad name"); }, sans},
      {"bad DNS name quoted as written",
       [](Certificate& p) {
         // The first name is fine and the second is refused for its inner quote. The message shows
         // the entry with its outer spaces and letter case, because it is quoted before anything
         // is written back.
         p.domains = {"ok.example", " Bad\"Name "};
       },
       lead + "domains: \" Bad\\\"Name \" is not a valid DNS name"},
      {"IP address as DNS name", [](Certificate& p) { p.domains = {"192.0.2.1"}; },
       lead + "domains: \"192.0.2.1\" is not a valid DNS name"},
      {"duplicate DNS name",
       [](Certificate& p) {
         // Lower-casing and dropping the trailing dot turn both into "a.example".
         p.domains = {"A.example", "a.example."};
       },
       lead + "domains contains a duplicate name"},
      {"duplicate Unicode name",
       [](Certificate& p) {
         // The first name converts to the Punycode form that the second already has, so the
         // comparison must be made on the ASCII text.
         p.domains = {"bücher.example", "xn--bcher-kva.example"};
       },
       lead + "domains contains a duplicate name"},
      {"names before addresses",
       [](Certificate& p) {
         // Both lists are wrong, and the domains are checked first. The message is the validator's
         // own sentence; the "invalid DNS label" from PrivateCAName is not passed on.
         p.domains = {"a..b"};
         p.private_ca->ip_addresses = {"nope"};
       },
       lead + "domains: \"a..b\" is not a valid DNS name"},
      {"bad address",
       [](Certificate& p) {
         // The first address passes, and 300 is above the field limit of 255, so the message must
         // name the second entry.
         p.private_ca->ip_addresses = {"10.0.0.1", "300.1.1.1"};
       },
       lead + "private_ca.ip_addresses: \"300.1.1.1\" is not a valid IP address"},
      {"address with zone", [](Certificate& p) { p.private_ca->ip_addresses = {"fe80::1%eth0"}; },
       lead + "private_ca.ip_addresses: \"fe80::1%eth0\" is not a valid IP address"},
      {"address with leading zero",
       [](Certificate& p) { p.private_ca->ip_addresses = {"010.0.0.1"}; },
       lead + "private_ca.ip_addresses: \"010.0.0.1\" is not a valid IP address"},
      {"IPv4-mapped duplicate",
       [](Certificate& p) {
         p.private_ca->ip_addresses = {"192.0.2.7", "::ffff:192.0.2.7"};
       },
       lead + "private_ca.ip_addresses contains a duplicate address"},
      {"IPv4-mapped in hex duplicate",
       [](Certificate& p) {
         // c000:0207 is the bytes c0 00 02 07, that is 192.0.2.7. The row also covers the trimmed
         // spaces and upper-case hex digits.
         p.private_ca->ip_addresses = {" ::FFFF:C000:0207 ", "192.0.2.7"};
       },
       lead + "private_ca.ip_addresses contains a duplicate address"},
      {"IPv6 spellings duplicate",
       [](Certificate& p) {
         // Case, leading zeros and written-out zero fields all disappear in the canonical text
         // "2001:db8::1".
         p.private_ca->ip_addresses = {"2001:DB8::1", "2001:0db8:0:0:0:0:0:1"};
       },
       lead + "private_ca.ip_addresses contains a duplicate address"},
      {"IPv4-compatible is not IPv4",
       [](Certificate& p) {
         // The last four bytes agree, but the second address lacks the ffff prefix and prints as
         // "::c000:207", so the set sees two different texts.
         p.private_ca->ip_addresses = {"192.0.2.7", "::192.0.2.7"};
       },
       ""},
  };
  for (const Case& c : cases) {
    Certificate p = Valid();
    c.edit(p);
    base::Status status = validatePrivateCACertificate(Config{}, p);
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    } else if (status) {
      // Handled apart from the branch below because a status that passed has no error to read.
      // ADD_FAILURE does not end the test, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": passed, want " << c.want;
    } else {
      EXPECT_EQ(status.error().message(), c.want) << c.name;
    }
  }
}

// A passing certificate must come back holding the normalised values, since later code reads the
// names and addresses from the certificate itself.
TEST(PrivateCACertificateTest, WritesBackNormalisedSettings) {
  Certificate p = Valid();
  p.domains = {" Intranet.Example. ", "*.Apps.Example", "bücher.example"};
  p.private_ca->ca_fingerprint_sha256 = "  " + std::string(64, 'F') + " ";
  // The last address has zero runs of two and three fields. Only the longer one is shortened,
  // which gives "fe80:0:0:1::1" and leaves the first run written out.
  p.private_ca->ip_addresses = {" 10.0.0.1 ", "::FFFF:10.0.0.2", "2001:0DB8:0000::0001",
                                "fe80:0:0:1:0:0:0:1"};
  ASSERT_TRUE(validatePrivateCACertificate(Config{}, p).has_value());
  EXPECT_EQ(p.domains, (std::vector<std::string>{"intranet.example", "*.apps.example",
                                                 "xn--bcher-kva.example"}));
  EXPECT_EQ(p.private_ca->ca_fingerprint_sha256, std::string(64, 'f'));
  EXPECT_EQ(p.private_ca->ip_addresses,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "2001:db8::1", "fe80:0:0:1::1"}));
  // The CA id keeps the letter case it was given.
  EXPECT_EQ(p.private_ca->ca_id, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
}

// Pins how far the write-back gets when a rule fails, in two steps: first at the fingerprint, then
// in the middle of the address list.
TEST(PrivateCACertificateTest, PartialNormalisationOnLaterFailure) {
  Certificate p = Valid();
  // Three digits are too few, but the trimmed and lower-cased text is stored before the length is
  // checked.
  p.private_ca->ca_fingerprint_sha256 = " ABC ";
  ASSERT_FALSE(validatePrivateCACertificate(Config{}, p).has_value());
  EXPECT_EQ(p.private_ca->ca_fingerprint_sha256, "abc");

  p = Valid();
  p.domains = {"One.Example", "Two.Example"};
  // The first address is rewritten, the second stops the loop, and the third keeps its spaces
  // because it is never reached. The domains loop had already finished, so both names are
  // normalised.
  p.private_ca->ip_addresses = {" 10.0.0.1 ", "not-an-ip", " 10.0.0.3 "};
  ASSERT_FALSE(validatePrivateCACertificate(Config{}, p).has_value());
  EXPECT_EQ(p.domains, (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(p.private_ca->ip_addresses,
            (std::vector<std::string>{"10.0.0.1", "not-an-ip", " 10.0.0.3 "}));
}

TEST(PrivateCAAccessorsTest, Profiles) {
  for (std::string_view v : {"", "server", "client", "both"})
    EXPECT_TRUE(ValidPrivateCAProfile(v)) << v;
  // The value is neither trimmed nor lower-cased before the comparison, and a list of profiles is
  // not split.
  for (std::string_view v : {"Server", "BOTH", " server", "tls", "server,client"}) {
    EXPECT_FALSE(ValidPrivateCAProfile(v)) << v;
  }
  // A default issuer has an empty profile, which takes the fallback to "server".
  PrivateCAIssuer issuer;
  EXPECT_EQ(EffectiveProfile(issuer), "server");
  issuer.profile = "client";
  EXPECT_EQ(EffectiveProfile(issuer), "client");
  issuer.profile = "both";
  EXPECT_EQ(EffectiveProfile(issuer), "both");
}

TEST(PrivateCAAccessorsTest, NamesAreCopies) {
  Certificate p = Valid();
  p.domains = {"a.example", "b.example"};
  p.private_ca->ip_addresses = {"10.0.0.1"};
  PrivateCANameLists names = PrivateCANames(p);
  EXPECT_EQ(names.dns, p.domains);
  EXPECT_EQ(names.ips, p.private_ca->ip_addresses);
  // Changes both copies, one by adding and one by clearing, and then checks that the certificate's
  // own lists still have their old sizes.
  names.dns.push_back("c.example");
  names.ips.clear();
  EXPECT_EQ(p.domains.size(), 2u);
  EXPECT_EQ(p.private_ca->ip_addresses.size(), 1u);

  // Without the block there is no address list to copy from. The domains are still returned, and
  // the name added to the earlier copy is gone because `names` is replaced as a whole.
  p.private_ca.reset();
  names = PrivateCANames(p);
  EXPECT_EQ(names.dns, p.domains);
  EXPECT_TRUE(names.ips.empty());
}

}  // namespace
}  // namespace corvane::config
