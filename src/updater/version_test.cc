/*
 * Checks version comparison and the strict form a version text must have. Tables of texts run
 * through IsNewer and validSemver, and a failure prints the texts of the row that broke. IsNewer
 * words its refusal differently for each argument, and the second test pins both messages.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::updater {
namespace {

struct Case {
  const char* candidate;
  const char* current;
  bool newer;
};

TEST(IsNewerTest, ComparesByMajorMinorPatch) {
  // 1.10.0 against 1.9.9 fails if parts are compared as text, since "10" sorts before "9"; 2.0.0
  // against 1.99.99 fails if a lower part outweighs a higher one.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},    {"1.2.3", "1.2.3", false},
      {"1.2.4", "1.2.3", true},     {"1.2.3", "1.2.4", false},
      {"2.0.0", "1.99.99", true},   {"0.0.1", "0.0.0", true},
      {"65535.0.0", "1.0.0", true}, {"1.0.0", "65535.65535.65535", false},
  };
  for (const Case& c : cases) {
    base::Result<bool> got = IsNewer(c.candidate, c.current);
    // ASSERT stops the test before *got reads a result that holds no value.
    ASSERT_TRUE(got) << c.candidate << " " << c.current << ": " << got.error().message();
    EXPECT_EQ(*got, c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(IsNewerTest, RefusesVersionsThatAreNotStrict) {
  const char* bad[] = {"",        "1",         "1.2",    "1.2.3.4", "v1.2.3",         "1.2.3-rc1",
                       "1.2.3+b", "01.2.3",    "1.02.3", "1.2.03",  "1..3",           " 1.2.3",
                       "1.2.3 ",  "65536.0.0", "1.2.-3", "1.2.3.",  "99999999999.0.0"};
  for (const char* text : bad) {
    // The other argument is valid, so the message shows which side was refused.
    base::Result<bool> as_candidate = IsNewer(text, "1.0.0");
    ASSERT_FALSE(as_candidate) << text;
    EXPECT_EQ(as_candidate.error().message(), "release version is not strict semantic versioning");
    base::Result<bool> as_current = IsNewer("1.0.0", text);
    ASSERT_FALSE(as_current) << text;
    EXPECT_EQ(as_current.error().message(), "running version is not strict semantic versioning");
  }
}

TEST(ValidSemverTest, AcceptsOnlyStrictVersions) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.0.0", true},       {"1.8.0", true},        {"65535.65535.65535", true},
      {"1.8.0-rc.1", false}, {"1.8.0+build", false}, {"1.8", false},
      {"v1.8.0", false},     {"01.8.0", false},      {"", false},
      {"65536.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSemver(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace corvane::updater
