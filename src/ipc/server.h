// The server of the local command channel: one JSON request and one JSON answer per HTTP/1.1
// exchange, POST /v1/command only. The service serves its pipe with ServiceOptions; the approval
// broker serves its own pipe with its own identification hook and longer time-outs.
//
// Every input is bounded before it is decoded (8192 header bytes, 1 MiB of body, 4096 members per
// object or array) and every answer at 4 MiB; slow clients are cut by deadlines. Connections that
// have not sent anything yet wait in one poller (at most 256 of them; with identification at most
// 16 per account, beside which the system account and the service's own account always find a
// place and accounts the channel refuses anyway none); a connection gets a thread of a bounded pool
// to itself once its first bytes have arrived, on which it is identified and admitted (at most 16
// admitted at once), and at most 16 handlers run at once. Pool threads are reused from one
// connection to the next and end after a short idle time.
//
// Threads: handlers run concurrently on the connections' threads and must be safe for concurrent
// use. The hooks, Identify included, are called on the connection's thread; the serving thread
// (the caller of ServeWithOptions) accepts and waits on every connection.
#pragma once

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "ipc/message.h"
#include "ipc/roles.h"
#include "platform/local_socket.h"

namespace corvane::ipc {

// The served operation. The context ends at the handler's deadline, when the client hangs up and
// when the server stops; the server still waits for the answer.
using Handler = std::function<Response(const base::Context& ctx, Request request)>;

struct ServeOptions {
  // Who is calling, asked once per connection when its first bytes arrive, on the connection's
  // thread. Unset: no identification, no admission control, no per-account waiting limit, no
  // authorisation and no audit.
  std::function<base::Result<Caller>(platform::Connection& connection)> Identify;
  // An answer that refuses the request instead of running the handler; nothing allows it. Unset:
  // every identified caller may run every command.
  std::function<std::optional<Response>(const Caller& caller, const Request& request)> Authorize;
  // Sees every answer to an identified caller, refusals included.
  std::function<void(const Caller& caller, const Request& request, const Response& response)> Audit;
  // Called on the connection's thread once the answer to a request has been written or given up
  // (its deadline passed, or the server is stopping), so that a handler's owner can end the
  // server right after an answer it wants delivered.
  std::function<void()> Answered;
  // The handler's deadline; 30 s when zero.
  base::Duration HandlerTimeout;
  // How long an exchange may take to be answered, from the end of its request head; 35 s when
  // zero. An answer that comes later fails and the connection is closed.
  base::Duration WriteTimeout;

  // Package-internal; every user outside the package leaves them zero.
  // Connections in total (16 when below 2), of them kept for administrators and the system (4
  // when zero or below), and per ordinary caller (8 when zero or below).
  int connectionLimit = 0;
  int privilegedReserve = 0;
  int perCallerLimit = 0;
  // The first request's head must arrive within headerTimeout (2 s) and the whole request within
  // readTimeout (10 s), both from the accept; later requests on a connection must begin within
  // idleTimeout (5 s) of the previous answer, and their clocks start at their first byte.
  base::Duration headerTimeout;
  base::Duration readTimeout;
  base::Duration idleTimeout;
};

// The service's options: its callers identified by IdentifyCaller and authorised by Authorize,
// and every answer given to `audit`.
ServeOptions ServiceOptions(
    std::function<void(const Caller&, const Request&, const Response&)> audit);

// Serves HTTP/1.1 on `listener` until `ctx` ends or the listener fails. When `ctx` ends, the
// listener and every open connection are closed at once and handlers see their contexts end;
// ServeWithOptions returns success once every connection's thread has finished (a handler that
// ignores its context keeps it waiting). A failure of the listener is returned, after the same
// stop.
base::Status ServeWithOptions(const base::Context& ctx, platform::LocalListener& listener,
                              Handler handler, ServeOptions options);

// The identified caller rides on the handler's context.
base::Context WithCaller(const base::Context& ctx, Caller caller);
// The caller the context carries; the zero Caller (role none) when there is none.
Caller CallerFrom(const base::Context& ctx);
// The same, telling a context without a caller apart: nothing then.
std::optional<Caller> FindCaller(const base::Context& ctx);

}  // namespace corvane::ipc
