/*
 * Checks the rules in two ways: tables of inputs with the expected answer, and a randomised
 * comparison of the hand-written checks with equivalent RE2 patterns. The yes-or-no functions
 * share ExpectPredicate, while HTTPS, Domain, IISSiteLabel and Covers have their own tables
 * because they return errors or texts or take more arguments. Error texts are compared in full, so
 * a change of wording, or of the order in which Domain applies its checks, shows up here. The
 * tests share no state and can run in any order.
 */
#include "config/identifiers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>

#include "base/strings.h"
#include "config/config.h"

namespace corvane::config {
namespace {

// The input is an owned std::string so that rows can hold built texts such as std::string(64, 'a')
// while the predicate sees only a view.
struct PredicateCase {
  std::string in;
  bool want;
};

// Takes a plain function pointer, so it suits checks with a single string_view argument. EXPECT_EQ
// does not stop at a failure: every row runs, and the message names the predicate and its input.
void ExpectPredicate(bool (*predicate)(std::string_view), const std::vector<PredicateCase>& cases,
                     const char* name) {
  for (const auto& c : cases) EXPECT_EQ(predicate(c.in), c.want) << name << "(" << c.in << ")";
}

// The name checks are written out by hand for speed; each must decide exactly as the pattern
// that states its rule. Compared on every length around the bounds, with characters from each
// class, its edges and outside it.
TEST(IdentifiersTest, NameShapesDecideAsTheirPatterns) {
  // One rule in two forms. The pattern has no anchors because RE2::FullMatch already demands that
  // the whole text matches. The default for also accepts everything, so a row that leaves it out
  // is judged by the pattern alone.
  struct Case {
    const char* pattern;
    std::function<bool(std::string_view)> check;
    // The longest text the rule admits; the loop below goes two characters past it.
    size_t max;
    // The characters the rule admits somewhere in a name.
    std::string_view chars;
    // What the check refuses beyond the pattern.
    std::function<bool(std::string_view)> also = [](std::string_view) { return true; };
  };
  // The repeat counts leave room for the first and last character: {0,62} between two single
  // characters gives at most 64, {0,126} gives 128, and one character followed by {0,127} also
  // gives 128. Keep them in step with max and with the limits passed to base::NameShaped.
  const std::vector<Case> cases = {
      {"[a-z0-9][a-z0-9_-]{0,63}", ValidID, 64, "az09_-"},
      {"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", ValidUUID, 36,
       "09afAF-", [](std::string_view t) { return t != "00000000-0000-0000-0000-000000000000"; }},
      {"[0-9a-f]{64}", ValidSHA256Hex, 64, "09af"},
      {"[A-Za-z0-9](?:[A-Za-z0-9._-]{0,62}[A-Za-z0-9_-])?", ValidFileName, 64, "aZ09._-",
       [](std::string_view t) {
         // The pattern can express neither the extension list nor the device names, so this lambda
         // adds both; a new refusal in ValidFileName needs its counterpart here.
         const std::string lower = base::ToLowerASCII(t);
         for (std::string_view ext : OutputExtensions) {
           if (std::string_view(lower).ends_with(ext)) return false;
         }
         return !ReservedDeviceName(t);
       }},
      {"[A-Za-z0-9](?:[A-Za-z0-9_. -]{0,126}[A-Za-z0-9_-])?", ValidJKSName, 128, "aZ09_. -"},
      {"[A-Za-z0-9][A-Za-z0-9_. -]{0,127}", ValidServiceName, 128, "aZ09_. -"},
  };
  // Characters of every class, their neighbours and bytes outside ASCII.
  const std::string others = "gG@[`{/\\:\x01\x7f\xc3\xa9";
  // The seed is fixed and std::mt19937 has a standard output sequence, so each run tests the same
  // names and a failure can be repeated. Adding or moving a case shifts the names drawn for the
  // cases after it.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    // Adds the pattern to each failure message below, which otherwise shows only the tested text.
    SCOPED_TRACE(c.pattern);
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(c.pattern, options);
    // A pattern that did not compile would match nothing, and every accepted name would then be
    // reported as a mismatch; stopping here points to the real cause.
    ASSERT_TRUE(re.ok());
    // For a limit of 64 this covers 0 to 66, so the empty text, the longest admitted length and
    // two lengths beyond it are all tried.
    for (size_t length = 0; length <= c.max + 2; ++length) {
      for (int round = 0; round < 40; ++round) {
        // Names of admitted characters, some with one character replaced by another.
        std::string text;
        for (size_t i = 0; i < length; ++i) text += c.chars[random() % c.chars.size()];
        // Odd rounds, 20 of the 40 at each length, get one replaced character. The length test
        // keeps the empty text out of the modulo, which would divide by zero.
        if (round % 2 == 1 && length > 0) {
          // The replacement is not always a refused character: "g" is fine in an id but not in a
          // UUID. That is why the result is compared with the pattern instead of being expected to
          // fail. It can also be half of a two-byte UTF-8 character, leaving text that is not
          // valid UTF-8.
          text[random() % length] = others[random() % others.size()];
        }
        // Both sides must agree in both directions: a check that accepts too much fails here just
        // like one that accepts too little.
        EXPECT_EQ(c.check(text), RE2::FullMatch(text, re) && c.also(text)) << '"' << text << '"';
      }
    }
  }
}

// The literal with the accented letter is split in two because a "b" directly after \xa9 would be
// read as a further digit of the hex escape.
TEST(IdentifiersTest, ValidID) {
  ExpectPredicate(ValidID,
                  {
                      {"web", true},
                      {"a", true},
                      {"0", true},
                      {"org-acme_1", true},
                      {std::string(64, 'a'), true},
                      {std::string(65, 'a'), false},
                      {"", false},
                      {"Web", false},
                      {"_web", false},
                      {"-web", false},
                      {"web.site", false},
                      {"web site", false},
                      {"web\n", false},  // a trailing newline is not accepted
                      {"w\xc3\xa9"
                       "b",
                       false},
                  },
                  "ValidID");
}

// The row ending in "g" has the right length of 36, so it is refused by the digit test; the rows
// with a digit missing or added, without dashes or with braces are refused by their length.
TEST(IdentifiersTest, ValidUUID) {
  ExpectPredicate(ValidUUID,
                  {
                      {"123e4567-e89b-12d3-a456-426614174000", true},
                      {"123E4567-E89B-12D3-A456-426614174000", true},
                      {"00000000-0000-0000-0000-000000000000", false},  // the nil UUID
                      {"00000000-0000-0000-0000-000000000001", true},
                      {"123e4567e89b12d3a456426614174000", false},
                      {"123e4567-e89b-12d3-a456-42661417400", false},
                      {"123e4567-e89b-12d3-a456-4266141740000", false},
                      {"123e4567-e89b-12d3-a456-42661417400g", false},
                      {"{123e4567-e89b-12d3-a456-426614174000}", false},
                      {"123e4567-e89b-12d3-a456-426614174000\n", false},
                      {"", false},
                  },
                  "ValidUUID");
}

// Upper-case digits are refused even at the right length, unlike in a UUID. The row of 63 letters
// and a "g" also has 64 characters, so it tests the digit check and not the length.
TEST(IdentifiersTest, ValidSHA256Hex) {
  ExpectPredicate(ValidSHA256Hex,
                  {
                      {std::string(64, 'a'), true},
                      {std::string(32, '0') + std::string(32, 'f'), true},
                      {std::string(64, 'A'), false},
                      {std::string(63, 'a'), false},
                      {std::string(65, 'a'), false},
                      {std::string(63, 'a') + "g", false},
                      {std::string(64, 'a') + "\n", false},
                  },
                  "ValidSHA256Hex");
}

// Each word must start with a letter, which refuses "files.1write", and at least one dot is
// needed, which refuses "files". An empty word before, between or after the dots fails as well.
TEST(IdentifiersTest, ValidActionName) {
  ExpectPredicate(ValidActionName,
                  {
                      {"files.write", true},
                      {"iis.bind_site", true},
                      {"a.b.c", true},
                      {"files", false},
                      {"Files.write", false},
                      {"files.", false},
                      {".files", false},
                      {"files.1write", false},
                      {"files..write", false},
                      {"files.write\n", false},
                  },
                  "ValidActionName");
}

TEST(IdentifiersTest, HTTPS) {
  struct Case {
    std::string_view in;
    bool ok;
  } cases[] = {
      {"https://api.example.org", true},
      {"https://api.example.org/", true},
      {"HTTPS://api.example.org/v1", true},
      {"https://api.example.org:8443", true},  // an explicit port is allowed
      {"https://[2001:db8::1]/", true},
      {"https://192.0.2.1/", true},
      {"http://api.example.org", false},
      {"https://user@api.example.org", false},
      {"https://user:pw@api.example.org", false},
      {"https://@api.example.org", false},
      {"https://api.example.org/?q=1", false},
      {"https://api.example.org/?", false},  // an empty query is still a query
      {"https://api.example.org/#top", false},
      {"https://api.example.org/#", false},
      {"api.example.org", false},        // a bare host name
      {"https:api.example.org", false},  // opaque
      {"https:///path", false},
      {"https://:443/", false},
      {"https://", false},
      {"", false},
      {" https://api.example.org", false},
      {"https://api.example.org\n", false},
      {"https://exa mple.org", false},
      {"ftp://api.example.org", false},
  };
  for (const auto& c : cases) {
    auto st = HTTPS(c.in);
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    // Only a refused URL holds an error to read; an unexpected success has already been reported
    // by the line above.
    if (!st) {
      EXPECT_EQ(st.error().message(), kHTTPSRequired) << c.in;
    }
  }
}

// Joins count labels of length letters with dots. Labels(3, 63) gives 3 * 63 + 2 = 191 characters,
// so a dot and 61 more make 253, the longest name Domain accepts.
std::string Labels(int count, int length) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '.';
    out += std::string(static_cast<size_t>(length), 'a');
  }
  return out;
}

// The expected error shows which step of Domain refused the name. An underscore, a space or a
// misplaced "*" fails in the IDNA conversion as an invalid name; a missing dot, an IP address or
// excess length comes next; hyphens at a label's edge, empty labels and labels of 64 characters
// are left to the label loop.
TEST(IdentifiersTest, Domain) {
  // 3 labels of 63 and one of 61: 253 characters; one more character: 254.
  const std::string name253 = Labels(3, 63) + "." + std::string(61, 'b');
  const std::string name254 = Labels(3, 63) + "." + std::string(62, 'b');
  // Guards the test data itself: with a wrong length here, the rows for the 253 limit would no
  // longer test that limit.
  ASSERT_EQ(name253.size(), 253u);
  ASSERT_EQ(name254.size(), 254u);

  struct Case {
    std::string in;
    bool wildcard;
    std::string want;  // the normalised name, or the error text
    bool ok;
  } cases[] = {
      {"Example.ORG.", false, "example.org", true},
      {"  www.example.org \t", false, "www.example.org", true},
      {"*.Example.org", true, "*.example.org", true},
      {"*.Example.org", false, "invalid DNS name", false},
      {"*.example.org.", true, "*.example.org", true},
      // Wildcard placement: only a whole first label.
      {"*.*.example.org", true, "invalid DNS name", false},
      {"a.*.example.org", true, "invalid DNS name", false},
      {"*example.org", true, "invalid DNS name", false},
      {"w*.example.org", true, "invalid DNS name", false},
      {"*.org", true, "a fully qualified DNS name is required", false},
      {"*.", true, "invalid DNS name", false},  // the trailing dot goes first, leaving "*"
      {"*..", true, "a fully qualified DNS name is required", false},
      {"*", true, "invalid DNS name", false},
      // Not fully qualified.
      {"localhost", false, "a fully qualified DNS name is required", false},
      {"192.0.2.1", false, "a fully qualified DNS name is required", false},
      {"", false, "a fully qualified DNS name is required", false},
      {"::1", false, "invalid DNS name", false},
      // Labels.
      {"-a.example.org", false, "invalid DNS label", false},
      {"a-.example.org", false, "invalid DNS label", false},
      {"a..example.org", false, "invalid DNS label", false},
      {".example.org", false, "invalid DNS label", false},
      {"example.org..", false, "invalid DNS label", false},
      {std::string(64, 'a') + ".example.org", false, "invalid DNS label", false},
      {std::string(63, 'a') + ".example.org", false, std::string(63, 'a') + ".example.org", true},
      {"ab--cd.example.org", false, "ab--cd.example.org", true},
      {"a_b.example.org", false, "invalid DNS name", false},
      {"_acme-challenge.example.org", false, "invalid DNS name", false},
      {"a b.example.org", false, "invalid DNS name", false},
      {"example.org\n", false, "example.org", true},  // white space is trimmed first
      // Length: 253 passes, 254 fails, also when the trailing dot makes it 254.
      {name253, false, name253, true},
      {name253 + ".", false, name253, true},
      {name254, false, "a fully qualified DNS name is required", false},
      {std::string(100'000, 'a') + ".org", false, "a fully qualified DNS name is required", false},
      // Internationalised names: lookup form, nontransitional, existing xn-- labels checked.
      {"B\xc3\xbc"
       "cher.example",
       false, "xn--bcher-kva.example", true},
      {"xn--bcher-kva.example", false, "xn--bcher-kva.example", true},
      {"XN--BCHER-KVA.example", false, "xn--bcher-kva.example", true},
      {"fa\xc3\x9f.de", false, "xn--fa-hia.de", true},  // sharp s kept, not mapped to "ss"
      {"*.b\xc3\xbc"
       "cher.example",
       true, "*.xn--bcher-kva.example", true},
      {"example\xe3\x80\x82org", false, "example.org", true},  // ideographic full stop
      {"xn--a.example", false, "invalid DNS name", false},     // malformed Punycode
      {"xn--bcher-kva-.example", false, "invalid DNS name", false},
      {"xn--ls8h.example", false, "xn--ls8h.example", true},
      {"a\xe2\x80\x8d"
       "b.example.org",
       false, "invalid DNS name", false},                           // ZWJ: CONTEXTJ
      {"1\xd7\x90.example.org", false, "invalid DNS name", false},  // bidi rule
      {"\xd7\x90\xd7\x91.example.org", false, "xn--4dbc.example.org", true},
      {"bad\xff.example.org", false, "invalid DNS name", false},
  };
  for (const auto& c : cases) {
    // The result is kept in a variable because each branch reads a different side of it, the name
    // or the error.
    auto got = Domain(c.in, c.wildcard);
    if (c.ok) {
      // The fatal form is needed because the next line reads the value, which a failed result does
      // not have; the first wrong row therefore ends the test.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // Fatal for the opposite reason: a successful result has no error to read on the next line.
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    }
  }
}

// Only a whole first part counts as a device name, so "com10" and "console" pass while
// "CON.backup" fails. An extension matters only at the end, so "site.pem.old" passes.
TEST(IdentifiersTest, ValidFileName) {
  ExpectPredicate(ValidFileName,
                  {
                      {"web", true},
                      {"site.pem.old", true},
                      {"site-2024_a", true},
                      {"a_", true},
                      {std::string(64, 'a'), true},
                      {std::string(65, 'a'), false},
                      {"con", false},
                      {"CON", false},
                      {"CON.backup", false},
                      {"lpt9", false},
                      {"com1.x", false},
                      {"com10", true},
                      {"console", true},
                      {"site.pem", false},
                      {"site.PEM", false},
                      {"site.jks", false},
                      {"site.p12", false},
                      {"a.", false},
                      {".a", false},
                      {"my site", false},
                      {"", false},
                      {"web\n", false},
                  },
                  "ValidFileName");
}

// The comparison uses the text before the first dot: "aux.a.b" gives "aux" and matches, while
// ".con" gives an empty text and does not. The digits run from 1 to 9, which leaves out "COM0" and
// "LPT10".
TEST(IdentifiersTest, ReservedDeviceName) {
  ExpectPredicate(ReservedDeviceName,
                  {
                      {"con", true},
                      {"Nul.txt", true},
                      {"aux.a.b", true},
                      {"COM9", true},
                      {"COM0", false},
                      {"LPT10", false},
                      {"contoso", false},
                      {"", false},
                      {".con", false},
                  },
                  "ReservedDeviceName");
}

// The texts are spelled out instead of being built from the rule constants, so an edit to those
// constants fails here. The tab in the second name must appear as a backslash and "t", which shows
// that the name is quoted before it enters the message.
TEST(IdentifiersTest, NameErrors) {
  EXPECT_EQ(FileNameError("site.pem").message(),
            "file name \"site.pem\" is not allowed: use letters, digits, '.', '-' and '_', "
            "starting with a letter or digit (no spaces, no Windows device name such as CON, and "
            "no extension such as .pem: the agent adds it)");
  EXPECT_EQ(KeystoreNameError("a\tb").message(),
            "keystore name \"a\\tb\" is not allowed: use letters, digits, spaces, '.', '_' and "
            "'-', starting and ending with a letter or digit, without the .jks extension");
}

// The last character is stricter than the inner ones: "a.b-c d_e" may contain dots and spaces, but
// "store." and "store " end in one and fail. An underscore is accepted at the end, though not at
// the start.
TEST(IdentifiersTest, ValidJKSName) {
  ExpectPredicate(ValidJKSName,
                  {
                      {"my store", true},
                      {"keystore", true},
                      {"a", true},
                      {"store_", true},
                      {"a.b-c d_e", true},
                      {std::string(128, 'k'), true},
                      {std::string(129, 'k'), false},
                      {"store.", false},
                      {" store", false},
                      {"store ", false},
                      {"", false},
                      {"st/ore", false},
                  },
                  "ValidJKSName");
}

// Unlike a keystore name, a service name may end in a space or a dot, hence "svc " passes. The
// long rows have 1 + 127 = 128 and 1 + 128 = 129 characters, on either side of the limit.
TEST(IdentifiersTest, ValidServiceName) {
  ExpectPredicate(ValidServiceName,
                  {
                      {"Apache2.4", true},
                      {"My Service", true},
                      {"svc ", true},
                      {"a", true},
                      {"a" + std::string(127, 'b'), true},
                      {"a" + std::string(128, 'b'), false},
                      {" svc", false},
                      {"_svc", false},
                      {"svc$", false},
                      {"", false},
                      {"svc\n", false},
                  },
                  "ValidServiceName");
}

// The name is compared as given, without trimming, so "My " with a trailing space is refused.
TEST(IdentifiersTest, ValidWindowsDeploymentStore) {
  ExpectPredicate(ValidWindowsDeploymentStore,
                  {
                      {"My", true},
                      {"my", true},
                      {"WEBHOSTING", true},
                      {"WebHosting", true},
                      {"Root", false},
                      {"CA", false},
                      {"My ", false},
                      {"", false},
                  },
                  "ValidWindowsDeploymentStore");
}

// Trimming touches only the ends, so the tab in the middle of a name remains and is refused as a
// control character. The accented name must pass although its last two bytes are above 127.
TEST(IdentifiersTest, ValidIISSiteName) {
  ExpectPredicate(ValidIISSiteName,
                  {
                      {"Default Web Site", true},
                      {"  padded  ", true},
                      {std::string(256, 's'), true},
                      {" " + std::string(256, 's') + " ", true},  // length counted after trimming
                      {std::string(257, 's'), false},
                      {"", false},
                      {"   ", false},
                      {"tab\tinside", false},
                      {"del\x7f", false},
                      {"caf\xc3\xa9", true},
                  },
                  "ValidIISSiteName");
}

// Zero and negative ids both count as not set and fall back to the trimmed name. With neither an
// id nor a name the label is empty, not an error.
TEST(IdentifiersTest, IISSiteLabel) {
  struct Case {
    int64_t site_id;
    std::string site;
    std::string want;
  } cases[] = {
      {3, "Default Web Site", "3"},
      {0, "  Default Web Site ", "Default Web Site"},
      {-1, "Intranet", "Intranet"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh object for each row; only the two fields that IISSiteLabel reads are set.
    Installation installation;
    installation.site_id = c.site_id;
    installation.site = c.site;
    EXPECT_EQ(IISSiteLabel(installation), c.want) << c.site_id << " " << c.site;
  }
}

TEST(IdentifiersTest, Covers) {
  const std::vector<std::string> names = {"example.org", "*.example.org", "www.example.net"};
  struct Case {
    std::string_view host;
    bool want;
  } cases[] = {
      {"example.org", true},
      {"host.example.org", true},
      {"a.b.example.org", false},  // a wildcard covers one label only
      {"www.example.net", true},
      {"example.net", false},
      {"other.example.net", false},
      {"Host.example.org", true},  // only the suffix after the first dot is compared
      {"HOST.EXAMPLE.ORG", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Covers(names, c.host), c.want) << c.host;
  // A wildcard does not cover its own parent: after its first dot "example.org" leaves "org",
  // which differs from "example.org". The exact name is left out of this list because it would
  // match first and hide the result.
  EXPECT_FALSE(Covers({"*.example.org"}, "example.org"));
  // With no names the loop never runs and the answer is false.
  EXPECT_FALSE(Covers({}, "example.org"));
}

}  // namespace
}  // namespace corvane::config
