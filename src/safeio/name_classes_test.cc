/*
 * Checks the name classes with tables of names and expected answers, one loop per table. The first
 * table asks both state checks about each name, which also shows that settings files count as
 * recoverable; the second covers key files alone.
 */
#include "safeio/name_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::safeio {
namespace {

// Exactly the 64 digits that the secret pattern requires.
const std::string kHex64(64, 'a');

TEST(NameClassesTest, ProtectedSettingsAndRecoverableState) {
  // Near misses sit beside the matches: 63 digits plus "B" has the right length but an upper-case
  // letter, agent.4 lies just outside the range 0 to 3, and 1.07.0 fails for its leading zero.
  struct Case {
    std::string name;
    bool settings;
    bool recoverable;
  } cases[] = {
      {"config.json", true, true},
      {"secret-" + kHex64 + ".bin", true, true},
      {"secret-" + std::string(63, 'a') + "B.bin", false, false},
      {"secret-" + std::string(63, 'a') + ".bin", false, false},
      {"agent-state.json", false, true},
      {"service.lock", false, true},
      {"dns-pending.json", false, true},
      {"order-abc_1.2-x.json", false, true},
      {"ari-x.json", false, true},
      {"account-acct.json", false, true},
      {"cert-web-3.pem", false, true},
      {"cert-web.json", false, false},
      {"activity-normal-2024-01-31.jsonl", false, true},
      {"activity-debug-2024-01-31.jsonl", false, true},
      {"activity-trace-2024-01-31.jsonl", false, false},
      {"agent.3.jsonl", false, true},
      {"agent.4.jsonl", false, false},
      {"update-install.log", false, true},
      {"update-install-previous.log", false, true},
      {"update-accepted-version.json", false, true},
      {"agent-update-1.7.0.msi", false, true},
      {"agent-update-1.07.0.msi", false, false},
      {"config-before-store-cleanup-17.json", false, true},
      {"config-before-v2-migration-1.json", false, true},
      {"config-before-upgrade-1.json", false, false},
      {"config.lock", false, false},
      {"order-.json", false, false},
      {"xorder-a.json", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protectedSettingsFile(c.name), c.settings) << c.name;
    EXPECT_EQ(recoverableStateFile(c.name), c.recoverable) << c.name;
  }
}

TEST(NameClassesTest, KeyBearing) {
  // Only the end of the last path element counts, so a folder called x.key does not make cert.pem
  // a key file, and "key.pem" lacks the hyphen of "-key.pem".
  struct Case {
    std::string_view name;
    bool key;
  } cases[] = {
      {"site.key", true},
      {"SITE.KEY", true},
      {"bundle.pfx", true},
      {"bundle.P12", true},
      {"store.jks", true},
      {"tls-key.pem", true},
      {"tls-Key.PEM", true},
      {".corvane-pfx-1234", true},
      {"/etc/ssl/a/site.key", true},
      {"/etc/x.key/cert.pem", false},
      {"cert.pem", false},
      {"key.pem", false},
      {"chain.pem", false},
      {"x.corvane-pfx-1", false},
      {"site.key.bak", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyBearing(c.name), c.key) << c.name;
}

}  // namespace
}  // namespace corvane::safeio
