/*
 * Pins the exact text of the three references and checks that entries with equal ids still get
 * different ones.
 */
#include "config/secret_refs.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

// The references name stored secrets; these spellings must never change.
TEST(SecretRefsTest, Spellings) {
  EXPECT_EQ(OutputSecretRef("web-plan", "pfx"), "output:web-plan:pfx");
  EXPECT_EQ(WorkflowSecretRef("f5-deploy", "admin_password"), "workflow:f5-deploy:admin_password");
  EXPECT_EQ(FileMonitorSecretRef("file-19ff1383efec55703903713672f88629"),
            "file-monitor:file-19ff1383efec55703903713672f88629");
}

TEST(SecretRefsTest, EntriesOfOneIdDoNotShareSecrets) {
  // The ids are equal here, so only the prefix separates the two: "output:a:b" against
  // "workflow:a:b".
  EXPECT_NE(OutputSecretRef("a", "b"), WorkflowSecretRef("a", "b"));
  EXPECT_NE(OutputSecretRef("web", "pfx"), OutputSecretRef("web", "p12"));
  EXPECT_NE(FileMonitorSecretRef("web"), OutputSecretRef("web", ""));
}

}  // namespace
}  // namespace corvane::config
