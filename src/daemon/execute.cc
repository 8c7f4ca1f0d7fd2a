#include "daemon/execute.h"

#include <cstdio>
#include <thread>

#include "base/format.h"
#include "daemon/event_writer.h"
#include "daemon/host.h"

namespace corvane::daemon {

void ServiceControls::Send(ChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();
}

std::string StandardErrorText(std::string_view text) {
  std::string out = base::Visible(text, {.line_breaks = true});
  out.push_back('\n');
  return out;
}

void WriteStandardError(std::string_view text) {
  const std::string out = StandardErrorText(text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void reportEvent(std::string_view text, std::string_view socket_path,
                 const FallbackFunc& fallback) {
  auto events = platformLog(socket_path);
  if (!events) {
    if (fallback) fallback(text);
    return;
  }
  (void)(*events)->Write(text);
  (void)(*events)->Close();
}

namespace {

// An error as the host's texts carry it. Its message may hold a file name or a peer's text: shown
// as visible text, a line break inside it stays on the host's line, so the texts written to the
// Event Log and to standard error have the host's lines only.
std::string hostText(const base::Error& error) { return base::Visible(error.message()); }

}  // namespace

void handler::report(const platform::ServiceStatus& status) {
  // A report the manager did not take changes nothing here: the manager acts on its own time-out.
  (void)options_.manager->Report(status);
}

base::Status handler::startup(const base::Context& ctx, ServiceControls& controls) {
  if (auto migrated = migrateLegacyState(path_, *options_.services, options_.program_data);
      !migrated) {
    reportEvent("CorvaneAgent data migration failed: " + hostText(migrated.error()),
                options_.event_socket, options_.event_fallback);
    return migrated;
  }
  auto ready = [&controls] {
    {
      std::lock_guard lock(controls.mu_);
      controls.ready_ = true;
    }
    controls.cv_.notify_all();
  };
  auto result = options_.run(ctx, ready);
  if (!result) {
    reportEvent("CorvaneAgent service failed: " + hostText(result.error()), options_.event_socket,
                options_.event_fallback);
  }
  return result;
}

int handler::Execute(ServiceControls& controls) {
  using platform::ServicePhase;
  uint32_t check_point = 0;
  report({.phase = ServicePhase::kStartPending,
          .check_point = check_point,
          .wait_hint = kStartWaitHint,
          .exit_code = 0});
  check_point = 2;

  if (auto recovery = configureRecovery(*options_.services); !recovery) {
    reportEvent("CorvaneAgent could not set its Service Control Manager recovery actions: " +
                    hostText(recovery.error()),
                options_.event_socket, options_.event_fallback);
  }

  {
    std::lock_guard lock(controls.mu_);
    controls.done_.reset();
    controls.ready_ = false;
    controls.ticks_ = 0;
  }
  // The run command's context ends on the process's stop signals, which on this host are the
  // manager's stop. The start-up task's context derives from it, so that a stop ends a start that
  // hangs; once running, its end is also a stop request, so that stop-pending is reported.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::CancelRegistration stop_on_end =
      ctx_.OnCancel([&controls] { controls.Send(ChangeRequest::kStop); });

  std::thread task([this, ctx = ctx, &controls] {
    base::Status result = startup(ctx, controls);
    {
      std::lock_guard lock(controls.mu_);
      controls.done_ = std::move(result);
    }
    controls.cv_.notify_all();
  });
  auto [tick_ctx, stop_ticks] = base::WithCancel(base::Context::Background());
  std::thread ticker([&, tick_ctx = tick_ctx] {
    while (options_.clock->Sleep(tick_ctx, kStartReportInterval)) {
      {
        std::lock_guard lock(controls.mu_);
        ++controls.ticks_;
      }
      controls.cv_.notify_all();
    }
  });

  std::unique_lock lock(controls.mu_);
  bool failed = false;
  // Start: re-report start-pending on every tick until the task is ready or done.
  while (!controls.ready_ && !controls.done_) {
    controls.cv_.wait(lock,
                      [&] { return controls.ready_ || controls.done_ || controls.ticks_ > 0; });
    for (; controls.ticks_ > 0 && !controls.ready_ && !controls.done_; --controls.ticks_) {
      report({.phase = ServicePhase::kStartPending,
              .check_point = check_point++,
              .wait_hint = kStartWaitHint,
              .exit_code = 0});
    }
  }
  lock.unlock();
  stop_ticks();
  ticker.join();
  lock.lock();

  if (!controls.ready_) {
    failed = true;
  } else {
    platform::ServiceStatus current{
        .phase = ServicePhase::kRunning, .check_point = 0, .wait_hint = {}, .exit_code = 0};
    report(current);
    bool stopping = false;
    while (true) {
      controls.cv_.wait(lock, [&] { return controls.done_ || !controls.requests_.empty(); });
      while (!controls.requests_.empty()) {
        const ChangeRequest request = controls.requests_.front();
        controls.requests_.pop_front();
        if (stopping) continue;  // a stop is under way: nothing else is accepted
        if (request == ChangeRequest::kStop || request == ChangeRequest::kShutdown) {
          stopping = true;
          current = {.phase = ServicePhase::kStopPending,
                     .check_point = 0,
                     .wait_hint = {},
                     .exit_code = 0};
          report(current);
          cancel();
        } else if (request == ChangeRequest::kInterrogate) {
          report(current);
        }
      }
      if (controls.done_) {
        // The run context's end may reach the task before its stop request reaches this loop.
        if (!stopping && ctx_.Done()) {
          report({.phase = ServicePhase::kStopPending,
                  .check_point = 0,
                  .wait_hint = {},
                  .exit_code = 0});
        }
        break;
      }
    }
    failed = !*controls.done_;
  }
  controls.requests_.clear();
  lock.unlock();
  cancel();
  task.join();

  const int exit_code = failed ? kFailureExitCode : 0;
  report({.phase = ServicePhase::kStopped,
          .check_point = 0,
          .wait_hint = {},
          .exit_code = static_cast<uint32_t>(exit_code)});
  return exit_code;
}

}  // namespace corvane::daemon
