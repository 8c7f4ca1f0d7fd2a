/*
 * Runs ParseIPLiteral and String together over a table of spellings, so each accepted row checks
 * both the parse and the canonical text, and each refused row checks that nothing comes back. A
 * second test compares the stored addresses directly.
 */
#include "config/ip_literal.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

TEST(ParseIPLiteralTest, CanonicalForms) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero: no "::"
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped is an IPv4 address
      {"::ffff:c000:201", "192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1:2:3:4:5:6", "fe80:0:1:2:3:4:5:6"},
      // Not addresses.
      {"", ""},
      {"192.0.2", ""},
      {"192.0.2.1.5", ""},
      {"192.0.2.01", ""},  // leading zero
      {"192.0.2.256", ""},
      {"192.0.2.", ""},
      {"1.2.3.4x", ""},
      {"example.org", ""},
      {":1", ""},
      {"1:", ""},
      {"1:::2", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7::8", ""},  // "::" standing for no field
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"fe80::1%eth0", ""},
      {"::1.2.3", ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIPLiteral(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      // ASSERT rather than EXPECT, because the next line reads through the optional.
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.want) << c.in;
    }
  }
}

TEST(ParseIPLiteralTest, IPv4AndMappedAreTheSameAddress) {
  EXPECT_EQ(ParseIPLiteral("192.0.2.1"), ParseIPLiteral("::ffff:192.0.2.1"));
  EXPECT_TRUE(ParseIPLiteral("192.0.2.1")->Is4());
  // Without "ffff" the bytes 10 and 11 stay zero, so Is4 does not find the mapped prefix although
  // the last four bytes are the same.
  EXPECT_FALSE(ParseIPLiteral("::192.0.2.1")->Is4());
}

}  // namespace
}  // namespace corvane::config
