/*
 * Checks the fixed table behind the Linux starter hooks: kinds and script names convert both ways,
 * names outside the table are refused, and sample rows hold the expected paths, commands and
 * units.
 */
#include "hooks/starters.h"

#include <gtest/gtest.h>

namespace corvane::hooks {
namespace {

TEST(StarterTest, KindsAndHookNames) {
  const std::vector<std::string> kinds = ServiceStarterKinds();
  EXPECT_EQ(kinds, (std::vector<std::string>{"haproxy", "caddy", "traefik", "litespeed", "postfix",
                                             "dovecot", "postgresql", "mysql"}));
  for (const std::string& kind : kinds) {
    // Round trip: a kind turned into its script name must come back unchanged.
    EXPECT_EQ(StarterKindForHook(StarterHookName(kind)), kind);
    EXPECT_TRUE(ServiceDefaultsFor(kind).has_value()) << kind;
  }
  EXPECT_EQ(StarterHookName("mysql"), "corvane-mysql.sh");
  // Near misses: an unknown kind, no kind at all, a wrong or missing suffix, a missing prefix.
  // "corvane-.s" has 10 characters, fewer than the 11 of prefix plus suffix, so stripping both
  // without a length check would go wrong.
  for (const char* refused : {"corvane-nginx.sh", "corvane-.sh", "corvane-mysql.bash",
                              "mysql.sh", "corvane-mysql", "corvane-.s", ""}) {
    EXPECT_FALSE(StarterKindForHook(refused).has_value()) << refused;
  }
  EXPECT_FALSE(ServiceDefaultsFor("nginx").has_value());
}

TEST(StarterTest, Defaults) {
  auto mysql = ServiceDefaultsFor("mysql");
  // ASSERT ends the test when the row is absent, because the lines below dereference it.
  ASSERT_TRUE(mysql.has_value());
  EXPECT_EQ(mysql->Label, "MySQL");
  EXPECT_TRUE(mysql->Chain);
  EXPECT_EQ(mysql->ChainPath, "/etc/mysql/corvane-ca.pem");
  EXPECT_EQ(mysql->TestCommand, "");
  EXPECT_EQ(mysql->ReloadCommand, "mysql --protocol=socket -e \"ALTER INSTANCE RELOAD TLS\"");
  EXPECT_EQ(mysql->Units, (std::vector<std::string>{"mysql", "mysqld", "mariadb"}));

  auto haproxy = ServiceDefaultsFor("haproxy");
  ASSERT_TRUE(haproxy.has_value());
  EXPECT_TRUE(haproxy->Combined);
  EXPECT_EQ(haproxy->CertificatePath, "/etc/haproxy/certs/$CORVANE_CERTIFICATE_ID.pem");
  EXPECT_EQ(haproxy->KeyPath, "");

  auto traefik = ServiceDefaultsFor("traefik");
  ASSERT_TRUE(traefik.has_value());
  EXPECT_TRUE(traefik->TestCommand.empty() && traefik->ReloadCommand.empty());
  EXPECT_TRUE(traefik->Units.empty());

  // Each caller gets its own copy: changing it leaves the table as it was.
  mysql->Units.push_back("changed");
  EXPECT_EQ(ServiceDefaultsFor("mysql")->Units.size(), 3u);
}

}  // namespace
}  // namespace corvane::hooks
