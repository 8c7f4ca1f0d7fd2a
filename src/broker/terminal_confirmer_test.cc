#include "broker/terminal_confirmer.h"

#include <gtest/gtest.h>

namespace corvane::broker {
namespace {

TEST(TerminalConfirmerTest, OnlyYesApproves) {
  const struct {
    const char* typed;
    bool yes;
  } cases[] = {
      {"y", true}, {"yes", true}, {" YES \r", true}, {"Y", true},      {"n", false},
      {"", false}, {"no", false}, {"yess", false},   {"y e s", false}, {"ja", false},
  };
  for (const auto& c : cases) EXPECT_EQ(approvalAnswer(c.typed), c.yes) << c.typed;
}

}  // namespace
}  // namespace corvane::broker
