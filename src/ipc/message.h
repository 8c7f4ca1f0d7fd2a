// The two envelopes of the local command channel: one request and one answer per exchange.
// Plain values, copied freely; not thread-aware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.h"

namespace corvane::ipc {

struct Request {
  int64_t version = 0;
  std::string command;
  // The command's parameters as raw JSON bytes, kept undecoded: each command decodes its own.
  std::string payload;
};

// A refused or failed command is an ordinary answer with ok false, a short code and a message.
struct Response {
  bool ok = false;
  std::string code;
  std::string message;
  std::optional<base::json::Value> data;
};

}  // namespace corvane::ipc
