/*
 * Runs AutoApplies over a table of policies, organizations and API bases, in which only the first
 * two rows, an exact match and one differing in the letter case of the organization ID, may give
 * true.
 */
#include "config/assignment_policy.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace corvane::config {
namespace {

TEST(AutoAppliesTest, Cases) {
  DashboardAssignmentPolicy on;
  on.auto_apply = true;
  on.organization_id = "123e4567-e89b-12d3-a456-426614174000";
  on.api_base = "https://api.example.org";
  // Copied once the fields are filled, so only the switch differs from the matching policy.
  DashboardAssignmentPolicy off = on;
  off.auto_apply = false;
  // auto_apply stays on here, and empty inputs equal these empty fields, so only the explicit
  // empty checks can make that row false.
  DashboardAssignmentPolicy blank = on;
  blank.organization_id.clear();
  blank.api_base.clear();

  struct Case {
    std::string name;
    std::optional<DashboardAssignmentPolicy> policy;
    std::string org, api_base;
    bool want;
  } cases[] = {
      {"match", on, "123e4567-e89b-12d3-a456-426614174000", "https://api.example.org", true},
      {"org in upper case", on, "123E4567-E89B-12D3-A456-426614174000", "https://api.example.org",
       true},
      {"api base with trailing slash", on, "123e4567-e89b-12d3-a456-426614174000",
       "https://api.example.org/", false},
      {"api base in other case", on, "123e4567-e89b-12d3-a456-426614174000",
       "https://API.example.org", false},
      {"other org", on, "223e4567-e89b-12d3-a456-426614174000", "https://api.example.org", false},
      {"auto apply off", off, "123e4567-e89b-12d3-a456-426614174000", "https://api.example.org",
       false},
      {"no policy", std::nullopt, "123e4567-e89b-12d3-a456-426614174000", "https://api.example.org",
       false},
      {"empty inputs against empty policy", blank, "", "", false},
      {"empty org", on, "", "https://api.example.org", false},
      {"empty api base", on, "123e4567-e89b-12d3-a456-426614174000", "", false},
  };
  // The row name is printed on failure, since the values alone do not tell the rows apart easily.
  for (const auto& c : cases) EXPECT_EQ(AutoApplies(c.policy, c.org, c.api_base), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::config
