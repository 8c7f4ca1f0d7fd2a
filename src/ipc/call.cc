#include "ipc/call.h"

#include <memory>
#include <utility>

#include "base/json/reader.h"
#include "ipc/envelope.h"
#include "ipc/http_wire.h"

namespace corvane::ipc {
namespace {

constexpr base::Duration kExchangeLimit = std::chrono::seconds(35);
// The server is reached by the endpoint alone; the host name only fills the header.
constexpr std::string_view kPlaceholderHost = "local";
constexpr std::string_view kCommandPath = "/v1/command";

}  // namespace

base::Result<Response> Call(const base::Context& ctx, std::string_view endpoint,
                            std::string_view command, const base::SecretBuffer& payload,
                            const ServerCheck& check) {
  auto envelope = EncodeRequest(command, payload);
  if (!envelope) return base::Fail(kErrRequestTooLarge);
  if (!payload.empty()) {
    // Text that is not one JSON value would reach the server as a broken envelope. The strict
    // reader builds nothing, so no copy of a secret is left behind.
    if (auto valid = base::json::CheckStrict(payload.view(), MaxMessage); !valid) {
      return base::Fail(valid.error());
    }
  }

  auto [exchange_ctx, cancel] = base::WithTimeout(ctx, kExchangeLimit);
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  auto dialed = Dial(exchange_ctx, endpoint, check);
  if (!dialed) return base::Fail(kErrLocalAgentUnavailable);
  // Shared with the callback below, which may still be running on another thread when this
  // returns.
  std::shared_ptr<platform::LocalConnection> connection = std::move(*dialed);
  platform::LocalConnection& conn = *connection;
  conn.SetReadDeadline(exchange_ctx.Deadline());
  conn.SetWriteDeadline(exchange_ctx.Deadline());
  // The end of the caller's context wakes a blocked read or write.
  base::CancelRegistration close_on_end =
      exchange_ctx.OnCancel([connection] { (void)connection->Close(); });

  if (!wire::WriteRequest(conn, kPlaceholderHost, kCommandPath, *envelope)) {
    return base::Fail(kErrLocalAgentUnavailable);
  }
  envelope->Clear();
  wire::ResponseReader reader(conn);
  auto status = reader.ReadHead();
  if (!status) return base::Fail(kErrLocalAgentUnavailable);
  if (*status != 200) return base::Fail(kErrLocalRequestRejected);
  auto body = reader.ReadBody(kMaxAnswer);
  if (!body) return base::Fail(kErrInvalidLocalResponse);
  auto response = DecodeResponse(*body);
  if (!response) return base::Fail(kErrInvalidLocalResponse);
  return response;
}

}  // namespace corvane::ipc
