// The client of the local command channel: one command, one fresh connection to a verified
// server (Dial), one answer. Used by the command-line client (one call per command) and by the
// approval broker when it forwards an approved request to the service.
//
// A refused or failed command is an answer (ok false) with no error. The error is set only when no
// valid answer arrived, as one of four texts that never carry the cause (what failed locally is
// no concern of the server's clients, and may not be shown to them): kErrRequestTooLarge,
// kErrLocalAgentUnavailable, kErrLocalRequestRejected, kErrInvalidLocalResponse.
//
// Safe to call from any thread; calls share nothing.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "ipc/endpoint.h"
#include "ipc/message.h"

namespace corvane::ipc {

// The request envelope would exceed MaxMessage.
inline const base::Error kErrRequestTooLarge = base::Error::Sentinel("request too large");
// No connection, a server that failed verification, a failure to send or to receive the answer's
// head, or the 35 s limit of the exchange.
inline const base::Error kErrLocalAgentUnavailable =
    base::Error::Sentinel("local agent unavailable or identity verification failed");
// The server answered with another HTTP status than 200.
inline const base::Error kErrLocalRequestRejected =
    base::Error::Sentinel("local agent rejected request");
// The answer's body could not be read, was over 4 MiB, or was not a Response.
inline const base::Error kErrInvalidLocalResponse = base::Error::Sentinel("invalid local response");

// Runs `command` at the agent serving `endpoint`, with `payload` as its parameters: JSON text,
// null when empty. The exchange is limited to 35 s within `ctx`. `check` says what the server
// must be (ServerCheck).
base::Result<Response> Call(const base::Context& ctx, std::string_view endpoint,
                            std::string_view command, const base::SecretBuffer& payload,
                            const ServerCheck& check = {});

// The same, with `payload` encoded as JSON (any type base::json encodes).
template <class T>
base::Result<Response> Call(const base::Context& ctx, std::string_view endpoint,
                            std::string_view command, const T& payload,
                            const ServerCheck& check = {}) {
  base::json::Writer writer;
  base::json::Encode(payload, writer);
  std::string text = writer.Take();
  return Call(ctx, endpoint, command, base::SecretBuffer::Take(text), check);
}

// A command without parameters: the payload is null.
inline base::Result<Response> Call(const base::Context& ctx, std::string_view endpoint,
                                   std::string_view command) {
  return Call(ctx, endpoint, command, base::SecretBuffer());
}

}  // namespace corvane::ipc
