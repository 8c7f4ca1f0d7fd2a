/*
 * Creates the service's end of the command channel and opens the client's end. Dial connects first
 * and verifies second, because the server's process ID can only be asked of an open connection; it
 * hands the connection out only after verify has succeeded. That check ties the process ID to the
 * registered service, then judges the running process or, if access to it is denied, the service's
 * configuration.
 */
#include "ipc/endpoint.h"

#include <utility>

#include "base/build_settings.h"
#include "base/strings.h"
#include "platform/host_path.h"
#include "platform/identity.h"

namespace corvane::ipc {
namespace {

constexpr std::string_view kLocalSystemAccount = "LocalSystem";
constexpr std::string_view kServiceExecutable = "corvane.exe";

}  // namespace

std::string PipeSecurity(std::string_view service_sid) {
  // A Windows access check takes the entries in order, so the two denials must stay ahead of the
  // grants: an administrator logged on over the network is refused before the entry for
  // administrators is reached.
  return "D:P(D;;GA;;;NU)(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)(A;;GA;;;" +
         std::string(service_sid) + ")";
}

base::Result<std::unique_ptr<platform::LocalListener>> Listen(std::string_view endpoint) {
  auto sid = platform::currentSID();
  if (!sid) return base::Fail(sid.error());
  return platform::ListenLocal(endpoint, PipeSecurity(*sid));
}

base::Result<std::unique_ptr<platform::LocalConnection>> Dial(const base::Context& ctx,
                                                              std::string_view endpoint,
                                                              const ServerCheck& check) {
  auto connection = platform::DialLocal(ctx, endpoint);
  if (!connection) return base::Fail(connection.error());
  // Without a registry of the caller's choice, the one the host keeps for this endpoint decides.
  std::unique_ptr<platform::ServiceRegistry> host_registry;
  // A copy, because the caller's check is const and its registry may have to be filled in. The
  // pointer then refers to host_registry, which must live until verify returns.
  ServerCheck effective = check;
  if (effective.services == nullptr) {
    auto registry = platform::EndpointServiceRegistry(endpoint);
    if (!registry) {
      (void)(*connection)->Close();
      return base::Fail(registry.error());
    }
    host_registry = std::move(*registry);
    effective.services = host_registry.get();
  }
  if (auto ok = verify(**connection, effective); !ok) {
    // Nothing has been written yet; the server sees the stream end without a request.
    (void)(*connection)->Close();
    return base::Fail(ok.error());
  }
  return connection;
}

base::Status verify(const platform::Connection& connection, const ServerCheck& check) {
  const auto* local = dynamic_cast<const platform::LocalConnection*>(&connection);
  if (local == nullptr) return base::Fail(kErrPipeIdentityUnavailable);
  auto pid = local->PeerProcessID();
  if (!pid) return base::Fail(pid.error());

  std::unique_ptr<platform::ServiceRegistry> system;
  const platform::ServiceRegistry* services = check.services;
  // Dial passes a registry of its own choosing, so this fallback is for direct callers of verify.
  if (services == nullptr) {
    system = platform::SystemServiceRegistry();
    services = system.get();
  }
  auto facts = services->QueryService(kServiceName);
  if (!facts) return base::Fail(facts.error());
  // Without the test for 0, a peer whose ID reads as 0 would match a service registered with
  // process ID 0.
  if (*pid == 0 || *pid != facts->pid) return base::Fail(kErrNotServiceProcess);

  std::string expected = check.expected_executable;
  if (expected.empty()) {
    auto own = expectedServiceExecutable();
    if (!own) return base::Fail(own.error());
    expected = std::move(*own);
  }

  auto process = platform::ProcessQuery::Open(*pid);
  if (!process) {
    // An unprivileged client may not look into the service's process; the configuration the
    // service manager holds decides instead.
    if (process.error().Is(platform::kErrAccessDenied)) {
      return verifyServiceConfig(*facts, expected);
    }
    return base::Fail(process.error());
  }
  return verifyServiceProcess(*process, expected);
}

std::optional<std::string> parseServiceBinary(std::string_view command_line) {
  const std::string_view text = base::TrimSpace(command_line);
  // For "C:\My Apps\corvane.exe" run, with the quotes as shown, the result is C:\My
  // Apps\corvane.exe. An unclosed quote, an empty pair, or text directly after the closing quote
  // gives nothing.
  if (text.starts_with('"')) {
    const size_t close = text.find('"', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (close + 1 != text.size() && text[close + 1] != ' ') return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  // Unquoted, the path ends at the first blank, so C:\My Apps\corvane.exe yields C:\My, which then
  // fails the comparison with the expected path. With no blank, find returns npos and the whole
  // text is taken.
  const std::string_view path = text.substr(0, text.find(' '));
  if (path.empty() || path.find('"') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

base::Result<std::string> expectedServiceExecutable() {
  auto own = platform::OwnExecutablePath();
  if (!own) return base::Fail(own.error());
  // The client and the service executable must therefore be installed in the same directory,
  // unless the caller names the executable in its ServerCheck.
  return platform::JoinPath(platform::PathDirName(*own),
                            platform::ExecutableFileName(kServiceExecutable));
}

base::Status verifyServiceConfig(const platform::ServiceFacts& facts, std::string_view expected) {
  if (!base::EqualFoldASCII(facts.start_name, kLocalSystemAccount) &&
      !base::EqualFoldASCII(facts.start_name, build::kAgentServiceStartName)) {
    return base::Fail(kErrUnexpectedServiceIdentity);
  }
  const std::optional<std::string> path = parseServiceBinary(facts.binary_path);
  // Both sides go through CleanPath and PathKey, so that two spellings of one path compare equal.
  // Only names are compared here, whereas verifyServiceProcess compares the file itself.
  if (!path || platform::PathKey(platform::CleanPath(*path)) !=
                   platform::PathKey(platform::CleanPath(expected))) {
    return base::Fail(kErrUnexpectedServiceExecutable);
  }
  return base::Ok();
}

base::Status verifyServiceProcess(const platform::ProcessQuery& process,
                                  std::string_view expected) {
  auto user = process.UserSID();
  if (!user) return base::Fail(user.error());
  // A host without the agent's service account runs the service as LocalSystem only.
  const std::string service = platform::agentServiceSID();
  if (*user != platform::kSystemSID && (service.empty() || *user != service)) {
    return base::Fail(kErrUnexpectedServiceIdentity);
  }
  // The file, not its name: a service in a mount namespace of its own, or one seen from a
  // chroot, has its image named by paths that need not mean the same here.
  auto same = process.RunsExecutable(expected);
  if (!same) return base::Fail(same.error());
  if (!*same) return base::Fail(kErrUnexpectedServiceExecutable);
  return base::Ok();
}

}  // namespace corvane::ipc
