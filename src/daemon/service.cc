/*
 * Connects the service handler to the real host: its service manager, service registry, system
 * clock and system log, with run as the start-up task. The check that the process is a service
 * comes first, so a refused call builds none of them.
 */
#include "daemon/service.h"

#include "daemon/execute.h"
#include "daemon/run.h"
#include "platform/known_folders.h"

namespace corvane::daemon {

base::Result<int> Service(const base::Context& ctx, std::string_view path,
                          std::string_view endpoint, std::string_view version) {
  auto as_service = platform::RunningAsService();
  if (!as_service) return base::Fail(as_service.error());
  if (!*as_service) return base::Fail(std::string(kErrNotUnderManagerText));

  auto manager = platform::SystemServiceManager();
  auto services = platform::SystemServiceRegistry();
  // The handler borrows the manager and the registry as raw pointers. Both owners are declared
  // before it and so are destroyed after it.
  handler h(ctx, std::string(path),
            {.manager = manager.get(),
             .services = services.get(),
             .clock = &base::SystemClock(),
             .run =
                 [path = std::string(path), endpoint = std::string(endpoint),
                  version = std::string(version)](const base::Context& run_ctx,
                                                  const std::function<void()>& ready) {
                   // The lambda holds its own copies of the strings, which back the views run
                   // takes. No options are given, so the host's defaults apply.
                   return run(run_ctx, path, endpoint, version, ready);
                 },
             .program_data = platform::ProgramDataRoot(),
             .event_socket = std::string(platform::kSystemLogSocket),
             .event_fallback = WriteStandardError});
  ServiceControls controls;
  return h.Execute(controls);
}

}  // namespace corvane::daemon
