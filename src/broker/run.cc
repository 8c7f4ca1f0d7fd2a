#include "broker/run.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/bind.h"
#include "broker/parent.h"
#include "broker/terminal_confirmer.h"
#include "configlock/writer.h"
#include "ipc/call.h"
#include "ipc/caller.h"
#include "ipc/endpoint.h"
#include "ipc/server.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/process_token.h"
#include "safeio/permissions.h"

namespace corvane::broker {
namespace {

constexpr base::Duration kWatchdogPeriod = std::chrono::seconds(15);
constexpr base::Duration kHandlerTimeout = std::chrono::seconds(1200);
constexpr base::Duration kWriteTimeout = std::chrono::seconds(1260);
// How long the watchdog leaves the request that stopped the handler to deliver its answer before
// it ends the broker itself.
constexpr base::Duration kStopAnswerGrace = std::chrono::seconds(5);

// How long Run waits for the server's threads once the serving has ended.
constexpr base::Duration kServerGrace = std::chrono::milliseconds(500);

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The pipe's security descriptor where pipes carry one; on Linux the socket file is narrowed
// after it is created (listenChannel) and every connection is checked against the app.
std::string channelSecurity(std::string_view userSID) {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;" + std::string(userSID) +
         ")S:(ML;;NW;;;ME)";
}

// The serving context ends right after the answer of the request that stopped the handler has
// been written, so the app learns why the channel closes.
class stopAfterAnswer {
 public:
  explicit stopAfterAnswer(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // On the connection's thread, after the handler returned.
  void handled(Handler& h) {
    if (!h.Done().Done()) return;
    std::lock_guard lock(mu_);
    stopping_.insert(std::this_thread::get_id());
  }
  // On the connection's thread, after its answer was written or given up.
  void answered() {
    {
      std::lock_guard lock(mu_);
      if (stopping_.erase(std::this_thread::get_id()) == 0) return;
    }
    cancel_();
  }

 private:
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::set<std::thread::id> stopping_;  // guarded by mu_
};

// What the server's threads share with Run.
struct servingState {
  explicit servingState(base::CancelFunc cancel) : stop(std::move(cancel)) {}
  Handler handler;
  stopAfterAnswer stop;
  std::unique_ptr<platform::LocalListener> listener;
  // Written by the server thread before it signals its end: the server's result, and whether it
  // returned on its own while the serving context was still live (a failure of the channel).
  base::Status served;
  std::atomic<bool> failed{false};
};

}  // namespace

const re2::RE2& channelPattern() {
  static const re2::RE2* const pattern = new re2::RE2("^corvane-broker-[0-9a-f]{32}$");
  return *pattern;
}

base::Result<ipc::Response> serviceForwarder::Call(const base::Context& ctx,
                                                   std::string_view command,
                                                   const base::SecretBuffer& payload) {
  return ipc::Call(ctx, endpoint_, command, payload);
}

base::Result<std::unique_ptr<platform::LocalListener>> listenChannel(std::string_view channel,
                                                                     std::string_view userSID) {
  const std::string endpoint = std::string(kPipePrefix) + std::string(channel);
  auto path = platform::LocalEndpointPath(endpoint);
  if (!path) return base::Fail(path.error());
  // A name that is there already may be another broker's channel, or a trap laid for this one:
  // it is never replaced. (Only trusted accounts can create names in the folder, so nothing
  // slips in between this look and the creation below.)
  if (auto present = platform::LookupPath(*path); present ||
                                                  !present.error().Is(platform::kErrNotExist)) {
    return base::Fail(base::Errorf("listen {}: name already in use", *path));
  }
  auto listener = platform::ListenLocal(endpoint, channelSecurity(userSID));
  if (!listener) return base::Fail(listener.error());
  // Until the list below is set, the socket file is open to every account; a connection made in
  // that moment still meets the caller check of Run.
  auto narrow = [&]() -> base::Status {
    auto dir = platform::pinDirectories(platform::PathDirName(*path));
    if (!dir) return base::Fail(dir.error());
    auto self = platform::currentSID();
    if (!self) return base::Fail(self.error());
    constexpr uint32_t kReadWrite = platform::kFileGenericRead | platform::kFileGenericWrite;
    platform::AccessList list;
    list.entries.push_back({.principal = *self, .type = platform::AceType::kAllow,
                            .mask = kReadWrite});
    if (userSID != *self) {
      list.entries.push_back({.principal = std::string(userSID),
                              .type = platform::AceType::kAllow,
                              .mask = kReadWrite});
    }
    return platform::SetAccessList(*dir, platform::PathBaseName(*path), list);
  };
  if (base::Status s = narrow(); !s) {
    (*listener)->Close();
    return base::Fail(s.error());
  }
  return std::move(*listener);
}

base::Result<configlock::State> changeConfigLock(std::string_view path, bool set,
                                                 std::string_view reason) {
  if (set) {
    if (auto locked = configlock::writer::Lock(path, reason, base::SystemClock().Now()); !locked) {
      return base::Fail(locked.error());
    }
  } else if (auto unlocked = configlock::writer::Unlock(path); !unlocked) {
    return base::Fail(unlocked.error());
  }
  return configlock::Read(path);
}

base::Status Run(const base::Context& ctx, const Options& options) {
  return runWith(ctx, options, RunSeams{});
}

base::Status runWith(const base::Context& ctx, const Options& options, RunSeams seams) {
  // 1, 2. Arguments, then elevation; the parent is not looked at before both hold.
  if (!re2::RE2::FullMatch(options.Channel, channelPattern()) || options.ParentPID == 0) {
    return base::Fail("invalid broker arguments");
  }
  if (!platform::Elevated()) return base::Fail("the administrator broker must run elevated");

  // 3, 4. The app, held open until this function returns.
  auto parent = verifyParent(options.ParentPID, seams.processes);
  if (!parent) return base::Fail(parent.error());

  // 5. The handler; its limits and clock keep their defaults. What the server's threads use lives
  // in `state`, which a server still finishing a request after Run returned keeps alive.
  base::Clock* clock = seams.clock != nullptr ? seams.clock : &base::SystemClock();
  auto [serving, cancel] = base::WithCancel(ctx);
  auto state = std::make_shared<servingState>(cancel);
  Handler& h = state->handler;
  h.Forward = std::make_shared<serviceForwarder>(
      options.Endpoint.empty() ? std::string(ipc::kDefaultEndpoint) : options.Endpoint);
  h.Confirm = seams.confirmer ? seams.confirmer : std::make_shared<TerminalConfirmer>();
  const std::string data_dir = options.DataDir;
  h.Permissions = [data_dir](bool restore) -> base::Result<base::json::Value> {
    auto report = safeio::SettingsPermissions(data_dir, restore);
    if (!report) return base::Fail(report.error());
    return base::json::ToValue(*report);
  };
  h.ConfigLock = [data_dir](bool set, std::string_view reason) {
    return changeConfigLock(configlock::Path(data_dir), set, reason);
  };
  h.ParentPID = parent->pid;
  h.Now = seams.clock;
  h.init();

  // 6. The private channel, closed (its file removed) when this function returns.
  auto listener = listenChannel(options.Channel, parent->userSID);
  if (!listener) {
    cancel();
    return base::Fail(listener.error());
  }
  state->listener = std::move(*listener);

  // 7, 8. The app's end ends the broker at once, whatever is still being handled.
  std::thread watcher([&parent, serving = serving, cancel = cancel] {
    if (parent->handle.WaitEnded(serving)) cancel();
  });

  // 9. The watchdog: the handler's stop signal, or its expiry at a tick.
  std::thread watchdog([&h, clock, serving = serving, cancel = cancel] {
    auto [watch, wake] = base::WithCancel(serving);
    const base::CancelRegistration on_stop = h.Done().OnCancel(wake);
    for (;;) {
      (void)clock->Sleep(watch, kWatchdogPeriod);
      if (h.Done().Done()) {
        // The request that stopped the handler ends the serving once its answer is out.
        (void)serving.WaitFor(kStopAnswerGrace);
        cancel();
        break;
      }
      if (serving.Done()) break;
      if (h.Expired()) {
        cancel();
        break;
      }
    }
    wake();
  });

  // 10. Serve only the verified app, on a thread of its own: Run returns when the serving ends
  // and does not wait for requests still being handled (a dialog, a forward), which end with the
  // process.
  const uint32_t app_pid = parent->pid;
  const std::string app_user = parent->userSID;
  const uint64_t app_logon = parent->logon;
  ipc::ServeOptions serve;
  serve.Identify = [=](platform::Connection& connection) -> base::Result<ipc::Caller> {
    auto caller = ipc::IdentifyCaller(connection);
    if (!caller) return base::Fail(caller.error());
    if (caller->pid != app_pid || caller->user_sid != app_user ||
        caller->logon_session != app_logon) {
      return base::Fail("broker requests are accepted only from the app that started it");
    }
    return caller;
  };
  serve.HandlerTimeout = kHandlerTimeout;
  serve.WriteTimeout = kWriteTimeout;
  serve.Answered = [s = state.get()] { s->stop.answered(); };
  auto [server_done, server_finished] = base::WithCancel(base::Context::Background());
  std::thread server([state, serving = serving, serve = std::move(serve),
                      server_finished = server_finished]() mutable {
    Handler& handler = state->handler;
    state->served = ipc::ServeWithOptions(
        serving, *state->listener,
        [&handler, s = state.get()](const base::Context& request_ctx, ipc::Request request) {
          ipc::Response response = handler.Handle(request_ctx, std::move(request));
          s->stop.handled(handler);
          return response;
        },
        std::move(serve));
    state->failed = !serving.Done();
    server_finished();
  });
  {
    const base::CancelRegistration on_end = server_done.OnCancel(cancel);
    serving.Wait();
  }

  // 11. Ended on purpose (the server's error then does not count), or the server's own failure.
  const bool failed = server_done.Done() && state->failed;
  state->listener->Close();
  watcher.join();
  watchdog.join();
  if (server_done.WaitFor(kServerGrace)) {
    server.join();
  } else {
    server.detach();
  }
  if (!failed) return base::Ok();
  return state->served;
}

}  // namespace corvane::broker
