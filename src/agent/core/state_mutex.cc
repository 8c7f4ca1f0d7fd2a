/*
 * One build-time constant decides both whether a broken rule aborts and what checked() reports.
 */
#include "agent/core/state_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::agent {

namespace {

// Set by the build (src/agent/core/CMakeLists.txt).
constexpr bool kLockChecks = CORVANE_LOCK_CHECKS;

}  // namespace

void StateMutex::requireNotHeld(std::string_view rule) const {
  if (!kLockChecks || !heldByThisThread()) return;
  // The view may lack a terminating null, so its length bounds the print.
  std::fprintf(stderr, "lock rule broken: %.*s\n", static_cast<int>(rule.size()), rule.data());
  std::fflush(stderr);
  std::abort();
}

bool StateMutex::checked() { return kLockChecks; }

}  // namespace corvane::agent
