// The envelopes as JSON text, both ways. Internal to the package: the server decodes requests and
// encodes answers, Call does the reverse. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "ipc/message.h"

namespace corvane::ipc {

// A request body read strictly: at most MaxMessage bytes, 4096 members per object or array, only
// the keys "version", "command" and "payload" (letter case ignored, but no two alike), no trailing
// data. The payload's text is kept exactly; every copy of it made on the way is wiped. The
// version is not checked here.
base::Result<Request> DecodeRequest(std::string_view body);

// {"version":1,"command":...,"payload":...}: `payload` is JSON text, null when empty. Fails with
// "request too large" past MaxMessage.
base::Result<base::SecretBuffer> EncodeRequest(std::string_view command,
                                               const base::SecretBuffer& payload);

// The answer as compact JSON.
std::string EncodeResponse(const Response& response);

// An answer read the ordinary way: keys matched without regard to case, unknown keys ignored.
base::Result<Response> DecodeResponse(std::string_view body);

}  // namespace corvane::ipc
