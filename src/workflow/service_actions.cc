/*
 * Turns an operation word into an action whose run takes the service name from the inputs, calls
 * manageService and returns the name with a state word. manageService works in a fixed order: a
 * first query, a stop with its wait, a start with its wait, then a last query for the answer.
 * Restart and reload take both halves, so a start is sent only after the stopped state has been
 * seen.
 */
#include "workflow/service_actions.h"

#include <utility>

#include "workflow/inputs.h"

namespace corvane::workflow {

namespace {

using State = platform::ServiceControlState;

// A state without a word of its own, such as paused, becomes "other", so an unusual state is still
// an answer and not an error.
std::string Word(State state) {
  switch (state) {
    case State::kStopped:
      return "stopped";
    case State::kStartPending:
      return "starting";
    case State::kStopPending:
      return "stopping";
    case State::kRunning:
      return "running";
    default:
      return "other";
  }
}

// Polls until the service is in `want`; fails when a query fails or the context ends first.
base::Status AwaitState(const base::Context& ctx, platform::ServiceControl& services,
                        base::Clock& clock, std::string_view name, State want) {
  // The query comes before the sleep, so a state already reached costs no wait. There is no limit
  // on the number of polls: a service stuck in another state is polled until the context ends.
  while (true) {
    auto state = services.Query(name);
    if (!state) return base::Fail(state.error());
    if (*state == want) return base::Ok();
    if (auto s = clock.Sleep(ctx, kServicePoll); !s) return s;
  }
}

}  // namespace

base::Result<std::string> manageService(const base::Context& ctx,
                                        platform::ServiceControl& services, base::Clock& clock,
                                        std::string_view name, std::string_view operation) {
  auto state = services.Query(name);
  if (!state) return base::Fail("selected Windows service is unavailable");
  if (operation == "status") return Word(*state);
  const bool stops = operation == "stop" || operation == "restart" || operation == "reload";
  const bool starts = operation == "start" || operation == "restart" || operation == "reload";
  if (stops) {
    // A service that is already stopping gets no second control and is only waited for; one
    // already stopped passes straight through the wait.
    if (*state != State::kStopped && *state != State::kStopPending && !services.Stop(name)) {
      return base::Fail("service could not stop");
    }
    if (!AwaitState(ctx, services, clock, name, State::kStopped)) {
      return base::Fail("service stop timed out");
    }
  }
  if (starts) {
    // The first reading dates from before the stop. For a restart of a running service it would
    // still say running, and the start would be skipped.
    auto now = services.Query(name);
    if (!now || *now != State::kRunning) {
      if (!services.Start(name)) return base::Fail("service could not start");
      if (!AwaitState(ctx, services, clock, name, State::kRunning)) {
        return base::Fail("service start timed out");
      }
    }
  }
  // Read again because the service may have moved on since the wait ended, and after a plain start
  // of a running service no wait took place.
  auto last = services.Query(name);
  if (!last) return base::Fail(last.error());
  return Word(*last);
}

std::shared_ptr<const Action> serviceAction(std::string_view operation,
                                            std::shared_ptr<platform::ServiceControl> services,
                                            base::Clock& clock) {
  if (services == nullptr) services = platform::SystemServiceControl();
  const bool status = operation == "status";
  auto a = std::make_shared<basicAction>();
  // For "stop" this gives the type "service.stop" and the name "Stop service"; only "status" is
  // marked as changing nothing and needing no elevation.
  a->definition = ActionDefinition{
      .type = "service." + std::string(operation),
      .version = 1,
      .name = capitalised(operation) + " service",
      .description = status
                         ? "Read the current state of the named Windows service or systemd unit."
                         : capitalised(operation) + " the named Windows service or systemd unit.",
      .platforms = {"windows", "linux"},
      .inputs = {field("service", "string", true)},
      .outputs = {field("service", "string", true), field("status", "string", true)},
      .changes_state = !status,
      .requires_elevated = !status,
      .supports_dry_run = true};
  a->validate = required({"service"});
  // The returned function outlives this call, so it holds its own string for the operation and a
  // share of the service control. The clock is held by reference only.
  auto run = [services, &clock](std::string op) {
    return [services, &clock, op](const base::Context& ctx, const ActionContext&,
                                  const Map& inputs) -> base::Result<Map> {
      auto name = text(inputs, "service");
      if (!name) return base::Fail(name.error());
      auto word = manageService(ctx, *services, clock, *name, op);
      if (!word) return base::Fail(word.error());
      return Map{{"service", Value::Text(*name)}, {"status", Value::Text(*word)}};
    };
  };
  // The dry run only reads the state, whatever the operation.
  a->preflight = run("status");
  a->execute = run(std::string(operation));
  return a;
}

}  // namespace corvane::workflow
