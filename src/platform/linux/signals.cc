/*
 * Takes termination signals without installing handlers, in one of two ways: a blocking sigwait,
 * or a thread that polls a signalfd and calls back. Both need the signals blocked first, or their
 * default action would end the process. The mask belongs to a thread and is inherited by threads
 * it starts later, so blocking has to come before other threads are started.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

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

// The client's watch adds the hang-up of its terminal.
sigset_t ClientSignals() {
  sigset_t set = TerminationSignals();
  sigaddset(&set, SIGHUP);
  return set;
}

class SignalWatch final : public TerminationWatch {
 public:
  SignalWatch(sigset_t saved, host::UniqueFd signals, host::UniqueFd stop,
              std::function<void()> on_request)
      : saved_(saved), signals_(std::move(signals)), stop_(std::move(stop)) {
    // Started last, once the descriptors it polls are in place; it inherits the blocked mask from
    // the creating thread.
    thread_ = std::thread([this, on_request = std::move(on_request)] { Watch(on_request); });
  }

  ~SignalWatch() override {
    // An eventfd takes writes of exactly eight bytes; a nonzero count makes it readable and wakes
    // the poll.
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The descriptors close only after the thread has ended. The watch must not be destroyed from
    // inside on_request, since the thread would then join itself.
    thread_.join();
    // Requests taken by the watch were read from the signal descriptor; any still pending get
    // their usual effect from here on.
    (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  void Watch(const std::function<void()>& on_request) {
    bool called = false;
    for (;;) {
      pollfd waits[2] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                         {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked first, so a signal that arrives together with it is left unread and stays
      // pending for the restored mask.
      if (waits[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) != sizeof info) continue;
      // Later signals are still read, and so used up, but the callback runs once: two interrupts
      // give one call.
      if (!called) {
        called = true;
        on_request();
      }
    }
  }

  sigset_t saved_;
  host::UniqueFd signals_;
  host::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace

base::Status HoldTerminationRequests() {
  const sigset_t set = TerminationSignals();
  // pthread_sigmask returns the error instead of setting errno.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Fail(host::SysError("pthread_sigmask", "", err));
  }
  return base::Ok();
}

// Expects HoldTerminationRequests to have run before, as sigwait needs its signals blocked.
base::Result<std::string> WaitForTerminationRequest() {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  if (const int err = ::sigwait(&set, &signal); err != 0) {
    return base::Fail(host::SysError("sigwait", "", err));
  }
  // The set holds two signals, so whatever is not SIGINT is SIGTERM.
  return std::string(signal == SIGINT ? "interrupt" : "terminate");
}

base::Result<std::unique_ptr<TerminationWatch>> WatchTerminationRequests(
    std::function<void()> on_request) {
  const sigset_t set = ClientSignals();
  sigset_t saved;
  // Blocking before the signalfd exists leaves a signal arriving in between pending, to be read
  // later. The saved mask is this thread's, so the watch should be destroyed on the same thread.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, &saved); err != 0) {
    return base::Fail(host::SysError("pthread_sigmask", "", err));
  }
  host::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  host::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !stop.valid()) {
    // Kept before the following calls can change errno.
    const int err = errno;
    (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return base::Fail(host::SysError(signals.valid() ? "eventfd" : "signalfd", "", err));
  }
  return std::make_unique<SignalWatch>(saved, std::move(signals), std::move(stop),
                                       std::move(on_request));
}

}  // namespace corvane::platform
