/*
 * Carries the service from opening the agent to joining its main loop. A start-up logger serves
 * until the agent's journal exists, and then the full service logger replaces it in the agent and
 * its components. The main loop runs on its own thread while the command server holds the calling
 * thread, and both share one cancellable context, so the end of either ends the other. Cleanup
 * relies on local closers destroyed in reverse order of declaration.
 */
#include "daemon/run.h"

#include <future>
#include <thread>

#include "daemon/event_writer.h"
#include "daemon/host.h"
#include "daemon/service_log.h"
#include "dns01/lookup.h"
#include "ipc/endpoint.h"
#include "ipc/server.h"
#include "platform/host_path.h"
#include "platform/local_socket.h"
#include "redact/handler.h"

namespace corvane::daemon {
namespace {

// Points the DNS-01 checks of the issuance engine at the preliminary lookups' resolvers.
void UseResolvers(agent::Agent& agent, const base::log::Logger& log,
                  std::string_view resolver_config) {
  agent.neighbours.issuance->UseDNSLookup([&] {
    return dns01::DNSLookup{
        .Servers = Resolvers(log, resolver_config), .Exchange = {}, .LocalServers = {}, .Log = log};
  });
}

}  // namespace

// Compares the socket's directory with the data directory, not the socket file itself. For
// "/srv/data/logs/agent.sock" and "/srv/data" the directory "/srv/data/logs" starts with
// "/srv/data/", so the answer is true.
bool endpointInsideData(std::string_view endpoint, std::string_view data) {
  auto socket = platform::LocalEndpointPath(endpoint);
  if (!socket) return false;
  const std::string dir = platform::PathKey(platform::PathDirName(*socket));
  const std::string root = platform::PathKey(platform::CleanPath(data));
  if (dir == root) return true;
  // The slash keeps siblings out: "/srv/data-run" does not start with "/srv/data/". The root
  // already ends in one, and "//" would match no cleaned path.
  const std::string prefix = root == "/" ? root : root + "/";
  return dir.starts_with(prefix);
}

// Until the loop thread starts, a plain return is enough to clean up. After that every path must
// cancel and join first, because destroying a joinable std::thread ends the process.
base::Status run(const base::Context& ctx, std::string_view path, std::string_view endpoint,
                 std::string_view version, const std::function<void()>& ready,
                 const RunOptions& options) {
  const base::log::Sink out = options.out ? options.out : StandardOutputSink();
  base::log::Logger startup(redact::New(base::log::NewJSONHandler(out, base::log::Level::kInfo)));
  agent::OpenOptions open_options =
      options.open_options ? options.open_options() : agent::OpenOptions{};
  auto opened = agent::Open(path, std::string(version), startup, std::move(open_options));
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<agent::Agent> agent = std::move(*opened);
  // Declared before the event source, so the agent closes after it.
  struct AgentCloser {
    agent::Agent* agent;
    ~AgentCloser() { agent->Close(); }
  } close_agent{agent.get()};
  if (agent->Journal == nullptr) return base::Fail("activity journal unavailable");

  std::unique_ptr<eventWriter> events;
  // A system log that cannot be opened does not stop the service: `events` stays null and the
  // service logger is built without that sink.
  if (auto opened_events = platformLog(options.event_socket)) events = std::move(*opened_events);
  struct EventsCloser {
    eventWriter* events;
    ~EventsCloser() {
      // The closer is declared after the pointer that owns the writer, so the writer still exists
      // here. A failed close does not change the result of run.
      if (events != nullptr) (void)events->Close();
    }
  } close_events{events.get()};

  const base::log::Logger log = ServiceLogger(*agent->Journal, events.get(), out, *agent->clock);
  agent->Log = log;
  // Every component logs through the service logger from here on.
  if (agent->neighbours.issuance) agent->neighbours.issuance->SetLogger(log);
  if (agent->neighbours.workflows) agent->neighbours.workflows->SetLogger(log);
  UseResolvers(*agent, log, options.resolver_config);

  const config::Config config = agent->Config();
  log.Info("Agent started", {{"version", version},
                             {"normal_log_days", config.normal_log_days},
                             {"debug_log_days", config.debug_log_days}});

  // Tested before listening, so a refused endpoint leaves no socket file in the data directory.
  if (endpointInsideData(endpoint, path))
    return base::Fail(std::string(kErrSeparateDirectoriesText));
  auto listener = ipc::Listen(endpoint);
  if (!listener) return base::Fail(listener.error());
  // Called only once the listener exists, so whoever learns that the service runs can already
  // connect.
  ready();

  auto [serve_ctx, cancel] = base::WithCancel(ctx);
  std::promise<base::Status> loop_result;
  std::future<base::Status> loop_done = loop_result.get_future();
  // A main loop that ends by itself (it fails) stops the server too: the service then stops and
  // the manager restarts it.
  std::thread loop([&agent, &loop_result, loop_ctx = serve_ctx, stop = cancel] {
    // The thread uses `agent` and `loop_result` by reference, which holds because run joins it
    // before either goes out of scope.
    loop_result.set_value(agent->Run(loop_ctx));
    stop();
  });
  agent::Agent& served_agent = *agent;
  base::Status served = ipc::ServeWithOptions(
      serve_ctx, **listener,
      [&served_agent](const base::Context& request_ctx, ipc::Request request) {
        return served_agent.Handle(request_ctx, std::move(request));
      },
      ipc::ServiceOptions([&served_agent](const ipc::Caller& caller, const ipc::Request& request,
                                          const ipc::Response& response) {
        served_agent.AuditCaller(caller, request, response);
      }));
  // The server may have returned by itself while the loop still runs, and without this call the
  // join would wait for it. If the loop ended first, it has already made the same call.
  cancel();
  loop.join();
  base::Status looped = loop_done.get();
  (*listener)->Close();
  if (!served) return served;
  return looped;
}

}  // namespace corvane::daemon
