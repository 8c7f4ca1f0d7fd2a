#include "platform/signals.h"

#include <signal.h>

#include <cerrno>

#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Status HoldTerminationRequests() {
  const sigset_t set = TerminationSignals();
  // pthread_sigmask returns the error instead of setting errno.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Fail(host::SysError("pthread_sigmask", "", err));
  }
  return base::Ok();
}

base::Result<std::string> WaitForTerminationRequest() {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  if (const int err = ::sigwait(&set, &signal); err != 0) {
    return base::Fail(host::SysError("sigwait", "", err));
  }
  return std::string(signal == SIGINT ? "interrupt" : "terminate");
}

}  // namespace corvane::platform
