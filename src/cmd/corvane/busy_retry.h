// Client runs of the tests of the executable, asked again while the agent service answers
// "busy". The service's own work passes (after its start, on every tick, after a registration,
// an issuance or a `schedule.run`) hold its work at times no test controls, slowly on a loaded
// machine or under a sanitizer, and commands that need the work (applying a configuration,
// registering, approving, storing a secret) refuse with "busy" rather than wait, having changed
// nothing. A test that sends such a command goes through here rather than hoping for an idle
// service.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace corvane::cli::testing {

// Whether the service refused `run` (a client run: code, out, err) as "busy": in text on
// standard error (or on a terminal's output, a line of its own), or with --json as the document.
template <typename Run>
bool RefusedAsBusy(const Run& run) {
  return run.code == 1 &&
         (run.err.starts_with("busy: ") || run.out.starts_with(R"({"ok":false,"code":"busy")") ||
          run.out.starts_with("busy: ") || run.out.find("\nbusy: ") != std::string::npos);
}

// `run()` (one client run), again while the service answers "busy", for two minutes at most.
template <typename Runner>
auto WhenNotBusy(const Runner& run) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    auto got = run();
    if (!RefusedAsBusy(got) || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace corvane::cli::testing
