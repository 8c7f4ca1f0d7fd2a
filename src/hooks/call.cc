#include "hooks/call.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "platform/file.h"
#include "platform/local_endpoint.h"
#include "platform/local_socket.h"
#include "platform/process_query.h"

namespace corvane::hooks {
namespace {

// The kind of a failed connection, told by the platform's identity of its cause.
std::string_view ConnectionErrorKind(const base::Error& err) {
  if (err.Is(platform::kErrNotExist)) return "socket missing";
  if (err.Is(platform::kErrAccessDenied)) return "permission denied";
  if (err.Is(platform::kErrNotListening)) return "not listening";
  return "connection failed";
}

// Reads up to and including the first line feed; nothing when the stream ends, fails or the
// buffer fills first.
std::optional<std::string> ReadLine(platform::Connection& conn) {
  std::vector<char> buffer(kMaxResponseLine);
  size_t used = 0;
  while (used < buffer.size()) {
    base::Result<size_t> n = conn.Read(std::span<char>(buffer.data() + used, buffer.size() - used));
    if (!n || *n == 0) return std::nullopt;
    const size_t start = used;
    used += *n;
    for (size_t i = start; i < used; ++i) {
      if (buffer[i] == '\n') return std::string(buffer.data(), i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<Response> Call(const base::Context& ctx, std::string_view socket_path,
                            const Request& request) {
  if (base::Status valid = request.Validate(); !valid) return base::Fail(valid.error());

  base::Result<std::unique_ptr<platform::LocalConnection>> dialed =
      platform::DialLocal(ctx, socket_path);
  if (!dialed) {
    return base::Fail(fmt::format(
        "the root hook runner is not available ({}); enable it with: sudo systemctl enable --now "
        "{}",
        ConnectionErrorKind(dialed.error()), kSocketUnit));
  }
  platform::LocalConnection& conn = **dialed;
  // Declared after the connection, so the watch is removed before the connection goes.
  base::CancelRegistration watch = ctx.OnCancel([&conn] { (void)conn.Close(); });

  std::string line = base::json::Marshal(request);
  line += '\n';
  if (base::Status sent = conn.Write(line); !sent) {
    (void)conn.Close();
    return base::Fail("the hook request could not be sent to the runner");
  }
  std::optional<std::string> answer = ReadLine(conn);
  watch.Reset();
  (void)conn.Close();
  if (!answer) {
    if (ctx.Done()) {
      return base::Fail(
          fmt::format("script {} did not finish before the step timeout", request.script));
    }
    return base::Fail(fmt::format(
        "the hook runner closed the connection without a result; see journalctl -t {}",
        kJournalTag));
  }
  return DecodeResponse(*answer);
}

}  // namespace corvane::hooks
