#include "daemon/service.h"

#include "daemon/execute.h"
#include "daemon/run.h"
#include "platform/known_folders.h"
#include "platform/resource_usage.h"

namespace corvane::daemon {
namespace {

// Malloc arenas of the service. Each arena it made under load keeps its own partly used pages
// while it idles, and a second arena already keeps nearly as much as the default count; with one,
// the threads fill each other's holes. The price is paid only when several callers ask at once:
// the command server's threads then queue on the one heap's lock.
constexpr int kAllocatorArenas = 1;

}  // namespace

base::Result<int> Service(const base::Context& ctx, std::string_view path,
                          std::string_view endpoint, std::string_view version) {
  auto as_service = platform::RunningAsService();
  if (!as_service) return base::Fail(as_service.error());
  if (!*as_service) return base::Fail(std::string(kErrNotUnderManagerText));

  // Before the service's threads first allocate.
  platform::LimitAllocatorArenas(kAllocatorArenas);

  auto manager = platform::SystemServiceManager();
  auto services = platform::SystemServiceRegistry();
  handler h(ctx, std::string(path),
            {.manager = manager.get(),
             .services = services.get(),
             .clock = &base::SystemClock(),
             .run =
                 [path = std::string(path), endpoint = std::string(endpoint),
                  version = std::string(version)](const base::Context& run_ctx,
                                                  const std::function<void()>& ready) {
                   return run(run_ctx, path, endpoint, version, ready);
                 },
             .program_data = platform::ProgramDataRoot(),
             .event_socket = std::string(platform::kSystemLogSocket),
             .event_fallback = WriteStandardError});
  ServiceControls controls;
  return h.Execute(controls);
}

}  // namespace corvane::daemon
