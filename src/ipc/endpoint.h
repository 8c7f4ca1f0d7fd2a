// The two ends of the local command pipe. The service creates it with Listen; clients (the
// command-line client, the approval broker) open it with Dial, which talks only to the registered
// agent service running the expected executable, so that a process that created an endpoint of the
// same name first never receives a request.
//
// Each Dial works on its own connection and handles; Listen is called once, by the service host,
// while it holds the service's single-instance lock. All functions are safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/local_socket.h"
#include "platform/process_query.h"
#include "platform/service_registry.h"

namespace corvane::ipc {

// The endpoint the service and its clients use unless told otherwise.
inline constexpr std::string_view kDefaultEndpoint = "\\\\.\\pipe\\corvane-agent";
// The service whose process a client expects at the other end.
inline constexpr std::string_view kServiceName = "CorvaneAgent";

inline const base::Error kErrPipeIdentityUnavailable =
    base::Error::Sentinel("pipe identity unavailable");
inline const base::Error kErrNotServiceProcess =
    base::Error::Sentinel("pipe server is not registered service process");
inline const base::Error kErrUnexpectedServiceIdentity =
    base::Error::Sentinel("unexpected service identity");
inline const base::Error kErrUnexpectedServiceExecutable =
    base::Error::Sentinel("unexpected service executable");

// The security descriptor text of the pipe, given the SID string of the service's own account:
// no inherited entries; network logons and anonymous denied; LocalSystem, Administrators and the
// service's account given all access; interactive users read and write but may not create
// further instances of the pipe.
std::string PipeSecurity(std::string_view service_sid);

// Creates the listener of `endpoint`, protected by PipeSecurity of the running account. Errors
// of the account query or of the platform's endpoint facility are returned unchanged.
base::Result<std::unique_ptr<platform::LocalListener>> Listen(std::string_view endpoint);

// Where a client learns what the registered service should be. Tests replace both.
struct ServerCheck {
  // The service registry to ask; null for the registry the host keeps for the endpoint
  // (platform::EndpointServiceRegistry: the host's service manager, or a stand-in manager's
  // root-only registry beside the socket on a host without one).
  const platform::ServiceRegistry* services = nullptr;
  // The executable the service must run; empty for corvane.exe's host file name in the directory
  // of the client's own executable.
  std::string expected_executable;
};

// Opens `endpoint` (waiting for a free instance until `ctx` ends) and verifies its server. When
// verification fails the connection is closed before anything is written and the verification
// error is returned.
base::Result<std::unique_ptr<platform::LocalConnection>> Dial(const base::Context& ctx,
                                                              std::string_view endpoint,
                                                              const ServerCheck& check = {});

// Verification of the server at the other end of a client connection, in this order: the
// connection must be a host connection ("pipe identity unavailable"); the server's process ID
// must be the registered service's current one (kErrNotServiceProcess); then either the running
// process (its account and executable) or, when this account may not inspect it, the service's
// configuration (its account and command line) must be the agent's
// (kErrUnexpectedServiceIdentity, kErrUnexpectedServiceExecutable). Other failures are returned
// as the system reports them.
base::Status verify(const platform::Connection& connection, const ServerCheck& check);

// The executable named by a service command line: a leading quoted path (closed by a quote that
// ends the text or is followed by a blank), or the text before the first blank when it holds no
// quote. Nothing for an empty path or any other form.
std::optional<std::string> parseServiceBinary(std::string_view command_line);

// corvane.exe's host file name in the directory of this process's executable.
base::Result<std::string> expectedServiceExecutable();

// The decision from the service's configuration: account "LocalSystem" or "NT
// SERVICE\CorvaneAgent" (letter case ignored), and a command line whose executable is `expected`
// once both are cleaned.
base::Status verifyServiceConfig(const platform::ServiceFacts& facts, std::string_view expected);

// The decision from the running service process: it acts as LocalSystem or the agent's service
// account, and runs the very file `expected` names (the same file under another name too).
base::Status verifyServiceProcess(const platform::ProcessQuery& process, std::string_view expected);

}  // namespace corvane::ipc
