// The answer helpers of every local command handler, and the strict decoding of command
// payloads. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "ipc/message.h"

namespace corvane::agent {

// The largest command payload decoded.
inline constexpr size_t kMaxPayloadBytes = 1 << 20;

// A successful answer with `data`.
ipc::Response good(base::json::Value data);
template <class T>
ipc::Response good(const T& data) {
  return good(base::json::ToValue(data));
}

// A failed answer without data.
ipc::Response bad(std::string code, std::string message);

// Decodes a command payload strictly into `dest`: at most kMaxPayloadBytes, 4096 elements per
// object or array, undeclared keys refused, keys unique regardless of case, nothing after the
// value, a leading byte-order mark skipped. The error is the decoder's message, which names the
// line and column where there is one; `dest` must then be discarded.
template <class T>
base::Status payload(std::string_view raw, T& dest) {
  return base::json::Strict(raw, dest, kMaxPayloadBytes);
}

}  // namespace corvane::agent
