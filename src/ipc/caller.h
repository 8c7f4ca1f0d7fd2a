// Caller identification: which account and process is at the other end of a server-side
// connection, and the role that gives it. The service's pipe server and the approval broker use
// IdentifyCaller as their identification hook, once per connection, on the task that serves it.
#pragma once

#include "base/error.h"
#include "ipc/roles.h"
#include "platform/local_socket.h"
#include "platform/peer_identity.h"

namespace corvane::ipc {

// The identified caller of `connection`. Fails with "pipe caller identity unavailable" when the
// connection is not a host connection or its peer cannot be identified, and with
// errUntrustedCaller when the caller's token is refused; never a partial identity. A process ID or
// image that cannot be learnt is left 0 or empty without failing.
base::Result<Caller> IdentifyCaller(platform::Connection& connection);

// The caller a token describes (role, user, integrity, elevation, logon session), with process ID
// 0 and no image; errUntrustedCaller when classify refuses the token.
base::Result<Caller> callerFromToken(const platform::CallerToken& token);

}  // namespace corvane::ipc
