#include "safeio/buckets.h"

#include <gtest/gtest.h>

#include <string>

#include "safeio/patterns.h"

namespace corvane::safeio {
namespace {

const std::string kHex64 = std::string(32, 'a') + std::string(32, '0');

TEST(StateBucketTest, PlacementTable) {
  struct Case {
    std::string name;
    std::string_view bucket;
  } cases[] = {
      // secrets
      {"secret-" + kHex64 + ".bin", "secrets"},
      {"secret-" + std::string(63, 'a') + "A.bin", ""},
      {"secret-" + std::string(63, 'a') + ".bin", ""},
      // logs
      {"update-install.log", "logs"},
      {"update-install-previous.log", "logs"},
      {"activity-normal-2024-02-29.jsonl", "logs"},
      {"activity-debug-2024-02-29.jsonl", "logs"},
      {"activity-trace-2024-02-29.jsonl", ""},
      {"activity-normal-2024-2-29.jsonl", ""},
      {"agent.0.jsonl", "logs"},
      {"agent.3.jsonl", "logs"},
      {"agent.4.jsonl", ""},
      // updates
      {"agent-update-1.7.0.msi", "updates"},
      {"agent-update-0.0.0.msi", "updates"},
      {"agent-update-1.07.0.msi", ""},
      {"agent-update-1.7.msi", ""},
      // backups
      {"config-before-store-cleanup-1700000000.json", "backups"},
      {"config-before-v2-migration-3.json", "backups"},
      {"config-before-upgrade-3.json", ""},
      // state
      {"agent-state.json", "state"},
      {"update-accepted-version.json", "state"},
      {"update-requests.json", "state"},
      {"ignored-policy-a.bin", "state"},
      {"ignored-policy-b.bin", "state"},
      {"ignored-policy-c.bin", ""},
      {"assignments.json", "state"},
      {"assignments-dismissed.json", "state"},
      {"deployment-deferrals.json", "state"},
      {"assignments-removed.json", ""},
      // acme
      {"dns-pending.json", "acme"},
      {"order-web_1.example-com.json", "acme"},
      {"ari-web.json", "acme"},
      {"account-01H8X.json", "acme"},
      {"cert-web-3.pem", "acme"},
      {"cert-web.json", ""},
      {"order-.json", ""},
      // root
      {"config.json", ""},
      {"config.lock", ""},
      {"service.lock", ""},
      {"txn-0123456789abcdef0123456789abcdef", ""},
      // invalid names
      {"", ""},
      {".order-a.json", ""},
      {"acme/order-a.json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stateBucket(c.name), c.bucket) << c.name;
}

TEST(ValidNameTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"0", true},
      {"config.json", true},
      {"a_b-c.d", true},
      {std::string(160, 'x'), true},
      {std::string(161, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"-dash", false},
      {"_under", false},
      {"with space", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:x", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

TEST(PatternsTest, JournalFileGroups) {
  std::string kind, date;
  EXPECT_TRUE(RE2::FullMatch("activity-debug-2024-01-31.jsonl", logFile(), &kind, &date));
  EXPECT_EQ(kind, "debug");
  EXPECT_EQ(date, "2024-01-31");
  EXPECT_FALSE(RE2::FullMatch("activity-debug-2024-01-31.jsonl.bak", logFile()));
}

}  // namespace
}  // namespace corvane::safeio
