// One request to the root hook runner over its Unix stream socket: connect, send the request as
// one JSON line, read one JSON line back.
//
// Runs on the caller's thread; the only work done elsewhere is closing the connection when the
// caller's context ends, which ends a blocked read. Nothing lasts between calls.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hooks/protocol.h"

namespace corvane::hooks {

// The longest answer line the agent reads, line feed included.
inline constexpr size_t kMaxResponseLine = 160 * 1024;

// Validates `request` (its error is returned unchanged), sends it to the runner listening at
// `socket_path` and answers the runner's response. The exit code and error text of the response
// are the caller's to judge. Connecting is bounded only by `ctx`; once connected, the end of
// `ctx` closes the connection.
base::Result<Response> Call(const base::Context& ctx, std::string_view socket_path,
                            const Request& request);

}  // namespace corvane::hooks
