// The service body as the service manager drives it: start-pending reports every 2 s while the
// start-up task opens the agent and the command channel, running once the channel listens,
// stop-pending on a stop request, and the exit code the manager records when the body returns.
//
// Threads: Execute runs on the caller's thread and only waits; the start-up task (which becomes
// the command server) and a 2 s ticker run beside it and are joined before Execute returns.
// Control requests may be sent from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/service_registry.h"

namespace corvane::daemon {

enum class ChangeRequest { kStop, kShutdown, kInterrogate, kOther };

// The mailbox Execute waits on: the manager's change requests and the signals of its own tasks.
class ServiceControls {
 public:
  void Send(ChangeRequest request);

 private:
  friend class handler;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> requests_;  // guarded by mu_
  std::optional<base::Status> done_;    // guarded by mu_
  bool ready_ = false;                  // guarded by mu_
  int ticks_ = 0;                       // guarded by mu_
};

// The start-up task's body after the migration: opens everything, calls `ready` once the command
// channel listens, then serves until the context ends. Its result is the service's.
using RunFunc =
    std::function<base::Status(const base::Context& ctx, const std::function<void()>& ready)>;

// Takes a service host text that the Event Log cannot.
using FallbackFunc = std::function<void(std::string_view text)>;

// What WriteStandardError writes for `text`: the text as base::Visible shows it, its line feeds
// and tabs kept (the host's texts show the outside parts they carry as visible text, so their
// line feeds are the host's own), and a line feed. Standard error may be a terminal or the
// service manager's journal.
std::string StandardErrorText(std::string_view text);

// Writes StandardErrorText(text) to standard error.
void WriteStandardError(std::string_view text);

// Writes one text to the Event Log through a source opened for it alone. When the Event Log
// cannot be opened the text goes to `fallback` (a host without a system logger would otherwise
// lose the reason of a failed start).
void reportEvent(std::string_view text, std::string_view socket_path,
                 const FallbackFunc& fallback = WriteStandardError);

class handler {
 public:
  struct Options {
    platform::ServiceManager* manager = nullptr;          // required
    const platform::ServiceRegistry* services = nullptr;  // required
    base::Clock* clock = &base::SystemClock();
    RunFunc run;               // required
    std::string program_data;  // the machine's application data folder
    std::string event_socket = std::string(platform::kSystemLogSocket);
    FallbackFunc event_fallback = WriteStandardError;
  };

  // `ctx` is the run command's context: its end is a stop request.
  handler(base::Context ctx, std::string path, Options options)
      : ctx_(std::move(ctx)), path_(std::move(path)), options_(std::move(options)) {}

  // Runs the service until it stopped; the exit code (0, or kFailureExitCode after a failure).
  int Execute(ServiceControls& controls);

 private:
  base::Status startup(const base::Context& ctx, ServiceControls& controls);
  void report(const platform::ServiceStatus& status);

  base::Context ctx_;
  std::string path_;
  Options options_;
};

}  // namespace corvane::daemon
