/*
 * Checks which names a certificate counts as covering, without an agent or a network. One test
 * matches single hosts against a fixed list of names, including a wildcard; the other builds that
 * list from the configured domains and the certificate's own names, and checks its normalising,
 * duplicates, order and size limit.
 */
#include "agent/delivery/post_install_recheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::agent {
namespace {

TEST(CoversHostTest, Table) {
  const std::vector<std::string> names = {"*.apps.example.test", "localhost", "www.example.test"};
  struct Case {
    std::string host;
    bool covered;
  } cases[] = {
      {" LOCALHOST. ", true},
      {"www.example.test", true},
      {"WWW.Example.Test.", true},
      {"shop.apps.example.test", true},       // one label under the wildcard
      {"a.shop.apps.example.test", false},    // two labels under it
      {"apps.example.test", false},           // the wildcard's own base
      {"example.test", false},
      {"localhost..", false},                 // only one trailing dot goes
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(coversHost(names, c.host), c.covered) << c.host;
}

TEST(CoversHostTest, CertificateNames) {
  config::Certificate certificate;
  // The first and last entries normalise to the same name and count once, the empty one is
  // dropped, and "api.example.test" is also among the certificate's names below.
  certificate.domains = {" WWW.example.test. ", "api.example.test", "", "www.example.test"};
  acmeengine::State state;
  certificates::Facts facts;
  facts.SANs = {"api.example.test", "Mail.example.test.", "a.example.test"};
  state.Facts = facts;
  EXPECT_EQ(certificateNames(certificate, state),
            (std::vector<std::string>{"a.example.test", "api.example.test", "mail.example.test",
                                      "www.example.test"}));
  // Without facts only the configured domains count.
  EXPECT_EQ(certificateNames(certificate, acmeengine::State{}),
            (std::vector<std::string>{"api.example.test", "www.example.test"}));

  // 250 distinct names: the first 200 in configuration-then-certificate order, then sorted.
  config::Certificate many;
  certificates::Facts more;
  for (int i = 0; i < 150; ++i) many.domains.push_back("d" + std::to_string(i) + ".test");
  for (int i = 0; i < 100; ++i) more.SANs.push_back("s" + std::to_string(i) + ".test");
  acmeengine::State with_more;
  with_more.Facts = more;
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) want.push_back("d" + std::to_string(i) + ".test");
  // 150 configured names leave room for 50 of the certificate's 100, so s50 to s99 drop out.
  // Sorting is by text, which puts "d10.test" before "d2.test".
  for (int i = 0; i < 50; ++i) want.push_back("s" + std::to_string(i) + ".test");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(certificateNames(many, with_more), want);
}

}  // namespace
}  // namespace corvane::agent
