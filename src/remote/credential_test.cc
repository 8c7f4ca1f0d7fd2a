/*
 * Checks parsing, validation, wiping and kind names of appliance credentials. One table sends
 * stored values through ParseLocal and compares either the exact error text or the kind and the
 * three buffers. Validate is also called directly, for states built by hand. The texts are
 * compared whole, so rewording a message in the implementation means changing the rows here too.
 */
#include "remote/credential.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::remote {
namespace {

using namespace std::string_literals;

// One ParseLocal call and its outcome. Rows that expect an error leave the three part fields
// empty, and the loop does not compare them.
struct ParseCase {
  std::string name;
  std::string kind;
  std::string value;
  std::string error{};  // empty: parsed
  std::string username{}, password{}, token{};
};

TEST(ParseLocalTest, Table) {
  // Rows with a NUL need the `s` literal: from a plain char pointer, "ab\0cd" would reach
  // std::string as just "ab" and parse as a good token.
  const ParseCase cases[] = {
      {"token", "api-token", "abc", "", "", "", "abc"},
      {"token trimmed of spaces and a final line feed", "api-token", "  abc \n", "", "", "", "abc"},
      {"token with an inner line break", "api-token", "ab\ncd",
       "the credential contains a line break or NUL"},
      {"token with an inner NUL", "api-token", "ab\0cd"s,
       "the credential contains a line break or NUL"},
      {"blank token", "api-token", " \t\n", "the credential token is empty"},
      {"user and password", "username-password", "admin:secret", "", "admin", "secret"},
      {"split at the first colon", "username-password", "admin:se:cret", "", "admin", "se:cret"},
      {"parts not trimmed", "username-password", " admin : pw ", "", " admin ", " pw "},
      {"no colon", "username-password", "admin",
       "a stored username-password credential is username:password"},
      {"empty user", "username-password", ":pw", "the credential needs a username and a password"},
      {"empty password", "username-password",
       "admin:", "the credential needs a username and a password"},
      {"control character in the user", "username-password", "ad\rmin:pw",
       "the credential username contains a colon or a control character"},
      {"NUL in the user", "username-password", "ad\0min:pw"s,
       "the credential username contains a colon or a control character"},
      {"line feed in the password", "username-password", "admin:p\nw",
       "the credential contains a line break or NUL"},
      {"unknown kind", "ssh-key", "x", R"(unknown credential kind "ssh-key")"},
      {"kind in capitals", "API-TOKEN", "x", R"(unknown credential kind "API-TOKEN")"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Credential> parsed = ParseLocal(c.kind, c.value);
    // A refused value has no credential to read, so the row ends before the comparisons below
    // dereference `parsed`.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->Kind, c.kind);
    EXPECT_EQ(parsed->Username.view(), c.username);
    EXPECT_EQ(parsed->Password.view(), c.password);
    EXPECT_EQ(parsed->Token.view(), c.token);
  }
}

TEST(ValidateTest, Table) {
  EXPECT_EQ(Validate(nullptr).error().message(), "the credential is missing");
  Credential other;
  other.Kind = "bearer";
  other.Token.Append("x");
  EXPECT_EQ(Validate(&other).error().message(), R"(unknown credential kind "bearer")");
  Credential token;
  token.Kind = "api-token";
  token.Token.Append("t");
  // A filled user name beside an api-token must not fail the check.
  token.Username.Append("ignored");
  EXPECT_TRUE(Validate(&token));
}

TEST(CredentialTest, ClearEmptiesEveryBuffer) {
  base::Result<Credential> c = ParseLocal("username-password", "admin:pw");
  ASSERT_TRUE(c.has_value());
  // Parsing a user and password leaves the token empty, so it is filled by hand; without this the
  // last expectation would hold even if Clear skipped that buffer.
  c->Token.Append("t");
  c->Clear();
  EXPECT_TRUE(c->Username.empty());
  EXPECT_TRUE(c->Password.empty());
  EXPECT_TRUE(c->Token.empty());
}

TEST(CredentialTest, Kinds) {
  EXPECT_TRUE(ValidCredentialKind("username-password"));
  EXPECT_TRUE(ValidCredentialKind("api-token"));
  // Kinds are compared byte for byte, so a change of case is refused.
  EXPECT_FALSE(ValidCredentialKind("Api-Token"));
  EXPECT_FALSE(ValidCredentialKind(""));
}

}  // namespace
}  // namespace corvane::remote
