// The pooled connections of every HTTP client in this process (see http_client.h), for a
// long-running process that idles between passes of its work.
//
// Thread safety: may be called from any thread, also while requests run.
#pragma once

namespace corvane::platform {

// Closes the idle pooled connections of every client in this process, with the TLS state and
// trust store each holds; connections in use are left to finish and are pooled again. For a
// long-running process once a pass of its work is done, so that it holds no connection state
// while it idles; a later request opens a new connection.
void CloseIdleHttpConnections();

}  // namespace corvane::platform
