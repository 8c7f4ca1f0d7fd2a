#include "assignments/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::assignments {
namespace {

Assignment Proposal() {
  Assignment a;
  a.template_ = {.id = "generic-pem", .version = "1.0.0"};
  a.certificate.id = "web";
  a.certificate.domains = {"a.example", "b.example"};
  a.issuer = {.kind = "acme", .ca_id = "", .account_id = "le"};
  return a;
}

TEST(AssignmentTest, Summary) {
  const struct {
    const char* what;
    std::function<void(Assignment&)> change;
    const char* want;
  } cases[] = {
      {"plain", [](Assignment&) {},
       "template generic-pem 1.0.0, certificate web (a.example, b.example), ACME account le"},
      {"no domains", [](Assignment& a) { a.certificate.domains.clear(); },
       "template generic-pem 1.0.0, certificate web (), ACME account le"},
      {"private CA", [](Assignment& a) { a.issuer = {.kind = "private-ca", .ca_id = "ca1", .account_id = ""}; },
       "template generic-pem 1.0.0, certificate web (a.example, b.example), Corvane Private CA ca1"},
      {"delegations then issue now",
       [](Assignment& a) {
         a.dns_delegations = {{.domain = "a.example", .id = "d1", .cname_target = "x"},
                              {.domain = "B.example", .id = "d2", .cname_target = "y"}};
         a.issue_now = true;
       },
       "template generic-pem 1.0.0, certificate web (a.example, b.example), ACME account le, "
       "DNS-01 delegations from the platform for a.example, B.example, issue now"},
  };
  for (const auto& c : cases) {
    Assignment a = Proposal();
    c.change(a);
    EXPECT_EQ(a.Summary(), c.want) << c.what;
  }
}

TEST(AssignmentTest, KeptDNSDelegations) {
  Assignment a = Proposal();
  a.dns_delegations = {{.domain = "A.Example", .id = "d1", .cname_target = "x"},
                       {.domain = "new.example", .id = "d2", .cname_target = "y"},
                       {.domain = "b.example", .id = "d3", .cname_target = "z"}};
  config::Config cfg;
  cfg.delegations = {{.id = "one", .domain = "b.example", .api_base = "", .cname_target = ""},
                     {.id = "two", .domain = "a.example", .api_base = "", .cname_target = ""}};
  EXPECT_EQ(a.KeptDNSDelegations(cfg), (std::vector<std::string>{"A.Example", "b.example"}));
  EXPECT_TRUE(a.KeptDNSDelegations(config::Config{}).empty());
}

}  // namespace
}  // namespace corvane::assignments
