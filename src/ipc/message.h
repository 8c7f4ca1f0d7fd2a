// The two envelopes of the local command channel: one request and one answer per exchange.
// Plain values; not thread-aware. A Request is move-only, since its payload may hold secrets
// (secret.set, register, enroll, dns.resolve) and lives in a wiping buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.h"
#include "base/secret_buffer.h"

namespace corvane::base::json {
template <class R>
class Table;
}

namespace corvane::ipc {

// The largest request body the server reads, and the largest request envelope the client sends.
inline constexpr size_t MaxMessage = 1 << 20;
// The largest answer either side writes or reads.
inline constexpr size_t kMaxAnswer = 4 << 20;

struct Request {
  int64_t version = 0;
  std::string command;
  // The command's parameters as raw JSON text exactly as sent, kept undecoded: each command
  // decodes its own. Empty when the request had no payload; "null" when it sent null.
  base::SecretBuffer payload;
};

// A refused or failed command is an ordinary answer with ok false, a short code and a message.
struct Response {
  bool ok = false;
  std::string code;
  std::string message;
  std::optional<base::json::Value> data;
  // The data already written as JSON text, for answers too large to build as a value first: when
  // not empty it is sent as "data" in place of `data` (which is then left empty). Not read back:
  // a decoded answer has `data`.
  std::string data_text{};

  // JSON "ok" (always), "code" and "message" (left out when empty), "data" (left out when absent).
  static const base::json::Table<Response>& JsonTable();
};

}  // namespace corvane::ipc
