/*
 * Pins the exact refusal texts, the suggested names and the error identity for file and keystore
 * names. The tests are tables in which an empty `want` means acceptance for the two checks but "no
 * suggestion" for SuggestFileName. The rule sentences are spelled out here, so a change of the
 * wording in config shows up as a failure.
 */
#include "workflow/name_checks.h"

#include <gtest/gtest.h>

#include "config/identifiers.h"
#include "config/name_errors.h"

namespace corvane::workflow {
namespace {

constexpr std::string_view kFileRule =
    "use letters, digits, '.', '-' and '_', starting with a letter or digit (no spaces, no "
    "Windows device name such as CON, and no extension such as .pem: the agent adds it)";
constexpr std::string_view kKeystoreRule =
    "use letters, digits, spaces, '.', '_' and '-', starting and ending with a letter or digit, "
    "without the .jks extension";

TEST(NameChecksTest, FileNames) {
  // Six letters over the limit of 64, so the name is refused and the example is its first 64
  // letters.
  const std::string letters70(70, 'a');
  const struct {
    std::string name;
    std::string want;  // empty: accepted
  } cases[] = {
      {"cert", ""},
      {"cert.pem", "file name \"cert.pem\" is not allowed: " + std::string(kFileRule) +
                       ". For example: cert"},
      {"COM1.txt", "file name \"COM1.txt\" is not allowed: " + std::string(kFileRule) +
                       ". For example: COM1-cert.txt"},
      {"nul.backup", "file name \"nul.backup\" is not allowed: " + std::string(kFileRule) +
                         ". For example: nul-cert.backup"},
      {letters70, "file name \"" + letters70 + "\" is not allowed: " + std::string(kFileRule) +
                      ". For example: " + std::string(64, 'a')},
      {"%%%", "file name \"%%%\" is not allowed: " + std::string(kFileRule)},
  };
  for (const auto& c : cases) {
    base::Status s = CheckFileName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name;
      continue;
    }
    // Fatal, because the error is read next and an accepted name has none.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want);
    // The added example wraps the refusal, and its identity must survive that.
    EXPECT_TRUE(s.error().Is(config::kErrFileName)) << c.name;
  }
}

TEST(NameChecksTest, Suggestions) {
  // " web server.CRT " shows the order: spaces trimmed, extension dropped in any letter case, the
  // inner space turned into "-". ".pem" has nothing left once its extension is gone.
  const struct {
    const char* name;
    const char* want;
  } cases[] = {{"My Cert.pem", "My-Cert"}, {" web server.CRT ", "web-server"},
               {"CON", "CON-cert"},        {"nul.backup", "nul-cert.backup"},
               {"__a__", "a"},             {".pem", ""},
               {"a.pem.pem", ""},          {"!!!", ""}};
  for (const auto& c : cases) EXPECT_EQ(SuggestFileName(c.name), c.want) << c.name;
}

TEST(NameChecksTest, KeystoreNames) {
  // "store.JKS" gets the message with an example; ".jks" and the trailing space get the general
  // rule without one.
  const struct {
    const char* name;
    std::string want;  // empty: accepted
  } cases[] = {
      {"my store", ""},
      {"store.JKS",
       "keystore name \"store.JKS\" ends with .jks; leave the extension out (the agent adds it). "
       "For example: store"},
      {".jks", "keystore name \".jks\" is not allowed: " + std::string(kKeystoreRule)},
      {"my store ", "keystore name \"my store \" is not allowed: " + std::string(kKeystoreRule)},
  };
  for (const auto& c : cases) {
    base::Status s = CheckKeystoreName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::workflow
