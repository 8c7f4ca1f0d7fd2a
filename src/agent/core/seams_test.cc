// The stand-ins of subsystems this build does not have yet: each seam the service still fills
// with one is listed here by name, so that a missing subsystem cannot pass for a built one.
#include "agent/core/seams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;

TEST(SeamsTest, StandInsStillInUse) {
  Neighbours neighbours;
  fillDefaults(neighbours);
  EXPECT_THAT(standInsInUse(neighbours),
              ElementsAre("deployment", "delivery", "reporting", "provisioning",
                          "assignments", "updates"));
}

}  // namespace
}  // namespace corvane::agent
