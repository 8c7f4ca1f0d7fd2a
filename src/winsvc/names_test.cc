// The name checks as tables of one-line cases.
#include "winsvc/names.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::winsvc {
namespace {

TEST(NamesTest, AccountNames) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"CONTOSO\\svc-sql", true},
      {"NT SERVICE\\MSSQLSERVER", true},
      {"svc@contoso.com", true},
      {"Network Service", true},  // plain name with an inner space
      {"svc", true},
      {"\\svc", false},          // backslash at the start
      {"CONTOSO\\", false},      // backslash at the end
      {"a@b@c", false},          // two at signs
      {"CONTOSO\\svc@x", false},  // at sign after a backslash
      {"CONTOSO\\a\\b", false},
      {"CONTOSO \\svc", false},  // white space at the end of the domain
      {"CONTOSO\\ svc", false},
      {" svc", false},
      {"svc ", false},
      {"@contoso", false},
      {"svc@", false},
      {"", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"a\tb", false},
      {"a\x7f" "b", false},
      {"a/b", false},
      {"a[b", false},
      {"a]b", false},
      {"a:b", false},
      {"a;b", false},
      {"a|b", false},
      {"a=b", false},
      {"a,b", false},
      {"a+b", false},
      {"a*b", false},
      {"a?b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAccountName(c.text), c.ok) << c.text;
}

TEST(NamesTest, DNSNames) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"broker.contoso.com", true},
      {"broker.contoso.com.", true},  // one trailing dot
      {"broker", true},
      {"broker..com", false},  // empty label
      {"-broker.com", false},
      {"broker-.com", false},
      {"broker.com..", false},
      {".", false},
      {"", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},  // label of 64
      {name253, true},
      {name253 + "b", false},  // 254 bytes
      {"bro_ker.com", false},
      {"broker.com\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDNSName(c.text), c.ok) << c.text;
}

TEST(NamesTest, ThumbprintsAndDisplayNames) {
  const std::string tp(40, 'a');
  EXPECT_TRUE(ValidThumbprint(tp));
  EXPECT_TRUE(ValidThumbprint(std::string(40, 'F')));
  EXPECT_FALSE(ValidThumbprint(tp + "\n"));
  EXPECT_FALSE(ValidThumbprint(std::string(39, 'a')));
  EXPECT_FALSE(ValidThumbprint(std::string(39, 'a') + "g"));

  const struct {
    std::string text;
    size_t limit;
    bool ok;
  } names[] = {
      {"Outbound to Office 365", 64, true},
      {"", 64, false},
      {" x", 64, false},
      {"x\n", 64, false},
      {"a\x01" "b", 64, false},
      {std::string(64, 'x'), 64, true},
      {std::string(65, 'x'), 64, false},
      {"\xc3\xa9\xc3\xa9", 2, true},  // two code points in four bytes
      {"\xff\xff\xff", 3, true},      // each invalid byte counts as one
      {"\xff\xff\xff", 2, false},
  };
  for (const auto& c : names) EXPECT_EQ(validName(c.text, c.limit), c.ok) << c.text;
}

}  // namespace
}  // namespace corvane::winsvc
