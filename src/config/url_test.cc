#include "config/url.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

TEST(ParseURLTest, Components) {
  struct Case {
    std::string_view in;
    std::string_view scheme, opaque, host, path, query, fragment;
    std::string_view string;  // String() of the parsed URL
  } cases[] = {
      {"https://example.org", "https", "", "example.org", "", "", "", "https://example.org"},
      {"HTTPS://Example.ORG:8443/a/b", "https", "", "Example.ORG:8443", "/a/b", "", "",
       "https://Example.ORG:8443/a/b"},
      {"https://[2001:db8::1]:443/dir", "https", "", "[2001:db8::1]:443", "/dir", "", "",
       "https://[2001:db8::1]:443/dir"},
      {"https://x/a%2Fb?q=1#frag", "https", "", "x", "/a/b", "q=1", "frag",
       "https://x/a%2Fb?q=1#frag"},
      {"https://x/a b", "https", "", "x", "/a b", "", "", "https://x/a%20b"},
      {"https://x/%7Euser", "https", "", "x", "/~user", "", "", "https://x/%7Euser"},
      {"https:host", "https", "host", "", "", "", "", "https:host"},
      {"mailto:a@example.org", "mailto", "a@example.org", "", "", "", "", "mailto:a@example.org"},
      {"https:/path", "https", "", "", "/path", "", "", "https:/path"},
      {"/relative/path", "", "", "", "/relative/path", "", "", "/relative/path"},
      {"//host/p", "", "", "host", "/p", "", "", "//host/p"},
      // A path that starts with "//" once decoded, written back without an authority.
      {"%2F/|", "", "", "", "//|", "", "", "/.//%7C"},
      {"https:/%2Fevil.example/|", "https", "", "", "//evil.example/|", "", "",
       "https:/.//evil.example/%7C"},
      {"", "", "", "", "", "", "", ""},
      {"https://b\xc3\xbc"
       "cher.example/",
       "https", "",
       "b\xc3\xbc"
       "cher.example",
       "/", "", "", "https://b%C3%BCcher.example/"},
      {"https://[fe80::1%25eth0]/", "https", "", "[fe80::1%eth0]", "/", "", "",
       "https://[fe80::1%25eth0]/"},
      // A zone holds non-ASCII bytes as they are or escaped; both are written escaped.
      {"https://[fe80::1%25\xc3\xa9]/", "https", "", "[fe80::1%\xc3\xa9]", "/", "", "",
       "https://[fe80::1%25%C3%A9]/"},
      {"https://[fe80::1%25%C3%A9]/", "https", "", "[fe80::1%\xc3\xa9]", "/", "", "",
       "https://[fe80::1%25%C3%A9]/"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.in);
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->opaque, c.opaque) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->raw_query, c.query) << c.in;
    EXPECT_EQ(url->fragment, c.fragment) << c.in;
    EXPECT_EQ(url->String(), c.string) << c.in;
  }
}

TEST(ParseURLTest, UserInformation) {
  auto url = ParseURL("https://user:p%40ss@example.org/");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "user");
  EXPECT_EQ(url->user->password, "p@ss");
  EXPECT_TRUE(url->user->password_set);
  EXPECT_EQ(url->host, "example.org");
  EXPECT_EQ(url->String(), "https://user:p%40ss@example.org/");

  url = ParseURL("https://@example.org/");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->user.has_value());  // present even though empty
  EXPECT_EQ(url->user->username, "");

  // A password never appears in the error text.
  auto bad = ParseURL("https://user:se cret@example.org/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("cret"), std::string::npos);
}

TEST(ParseURLTest, EmptyQueryAndFragmentMarkers) {
  auto url = ParseURL("https://x/?");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->force_query);
  EXPECT_EQ(url->raw_query, "");
  EXPECT_EQ(url->String(), "https://x/?");

  url = ParseURL("https://x/#");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->force_fragment);
  EXPECT_EQ(url->String(), "https://x/#");

  url = ParseURL("https://x/a?b?c");
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->force_query);
  EXPECT_EQ(url->raw_query, "b?c");
}

TEST(ParseURLTest, HostnameAndPort) {
  struct Case {
    std::string_view in, hostname, port;
  } cases[] = {
      {"https://example.org/", "example.org", ""},
      {"https://example.org:8443/", "example.org", "8443"},
      {"https://example.org:/", "example.org", ""},
      {"https://[::1]:8443/", "::1", "8443"},
      {"https://[::1]/", "::1", ""},
      {"https://:443/", "", "443"},
      {"https://192.0.2.1:0/", "192.0.2.1", "0"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.in);
    ASSERT_TRUE(url.has_value()) << c.in;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(url->Port(), c.port) << c.in;
  }
}

TEST(ParseURLTest, EscapedPathKeepsAValidSpelling) {
  struct Case {
    std::string_view in, escaped;
  } cases[] = {
      {"https://x/a%2Fb", "/a%2Fb"},  // an escaped "/" stays escaped
      {"https://x/a%41", "/a%41"},    // redundant escapes are kept as written
      {"https://x/a!b", "/a!b"},      // sub-delimiters are valid unescaped
      {"https://x/a%20b", "/a%20b"},
      {"https://x/a b", "/a%20b"},  // a bare space is not: standard escaping
      {"https://x/caf\xc3\xa9", "/caf%C3%A9"},
      {"https://x", ""},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.in);
    ASSERT_TRUE(url.has_value()) << c.in;
    EXPECT_EQ(url->EscapedPath(), c.escaped) << c.in;
  }
}

TEST(ParseURLTest, Refused) {
  std::string_view cases[] = {
      "https://example.org/\n",  // control character (a trailing newline too)
      "https://exa\tmple.org/",
      "https://example.org/%zz",  // malformed escape
      "https://example.org/%4",
      "https://exa mple.org/",    // space in host
      "https://exa%41mple.org/",  // escaped ASCII in host
      "https://exa{mple.org/",
      "https://[::1/",           // missing "]"
      "https://[::1]x/",         // junk after "]"
      "https://[example.org]/",  // brackets hold only IPv6
      "https://[192.0.2.1]/",
      "https://example.org:44a/",        // port not decimal
      "https://a:b:443/",                // colon outside brackets
      "https://[fe80::1%25%00]/",        // bad zone escape
      "://example.org",                  // missing scheme
      "1a:b/c",                          // relative path whose first segment has a colon
      "https://u\xc3\xa9@example.org/",  // non-ASCII user information
  };
  for (std::string_view c : cases) {
    auto url = ParseURL(c);
    EXPECT_FALSE(url.has_value()) << c;
    if (!url) {
      EXPECT_TRUE(url.error().message().starts_with("invalid URL: ")) << c;
    }
  }
}

}  // namespace
}  // namespace corvane::config
