// The approval broker process: it checks its arguments and its own elevation, verifies the app
// that started it, opens a private channel that only that app may use, and serves the request
// handler there until the app exits, the handler stops or expires, or the caller's context ends.
//
// Threads: Run's own thread serves the channel (the server's connection threads run the handler);
// beside it a watcher waits for the app's end and a watchdog looks at the handler every 15 s.
// Both only cancel the serving context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "broker/handler.h"
#include "configlock/configlock.h"
#include "ipc/message.h"
#include "platform/local_socket.h"
#include "platform/process_handle.h"

namespace re2 {
class RE2;
}

namespace corvane::broker {

struct Options {
  // The launching app; 0 is invalid.
  uint32_t ParentPID = 0;
  // The private channel's name without the pipe prefix; must match channelPattern.
  std::string Channel;
  // The service pipe to forward to; empty: the service's default pipe.
  std::string Endpoint;
  // The service's data directory (configuration lock, protected settings files).
  std::string DataDir;
};

// "corvane-broker-" followed by exactly 32 lower-case hexadecimal digits.
const re2::RE2& channelPattern();

// The whole broker. Success when it ended because it was told to (the app exited, the handler
// stopped or expired, `ctx` ended); otherwise the first failure: "invalid broker arguments",
// "the administrator broker must run elevated", a verification message, or the channel's error.
base::Status Run(const base::Context& ctx, const Options& options);

// What tests put in place of the host's: where processes are read, the clock of the handler and
// of the watchdog, and the approval dialog. Run uses the host's process table, the system clock
// and the terminal confirmer.
struct RunSeams {
  platform::ProcessTable processes = platform::ProcessTable::Host();
  base::Clock* clock = nullptr;
  std::shared_ptr<Confirmer> confirmer;
};
base::Status runWith(const base::Context& ctx, const Options& options, RunSeams seams);

// Creates the private channel: the endpoint "\\.\pipe\" + `channel`, refused when anything is
// already at its name ("name already in use"; never replaced), open to this account and to
// `userSID` for reading and writing only.
base::Result<std::unique_ptr<platform::LocalListener>> listenChannel(std::string_view channel,
                                                                     std::string_view userSID);

// Sets (with `reason`) or clears the configuration lock at `path` and reports the state read
// back from disk.
base::Result<configlock::State> changeConfigLock(std::string_view path, bool set,
                                                 std::string_view reason);

// The service as the broker reaches it: one pipe call per forwarded operation.
class serviceForwarder final : public Forwarder {
 public:
  explicit serviceForwarder(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  base::Result<ipc::Response> Call(const base::Context& ctx, std::string_view command,
                                   const base::SecretBuffer& payload) override;

 private:
  std::string endpoint_;
};

}  // namespace corvane::broker
