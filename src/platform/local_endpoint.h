// What a caller of a local endpoint (local_socket.h) can learn without serving one: why a dial
// failed, and whether a socket file is there at all.
//
// A failed DialLocal carries the identity of its cause where one applies: kErrNotExist (file.h:
// no endpoint at the path), kErrAccessDenied (process_query.h: this account may not open it) or
// kErrNotListening below. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::platform {

// A dial reached an endpoint that nobody serves (a socket file without a listener).
inline const base::Error kErrNotListening = base::Error::Sentinel("connection refused");

// True when a local endpoint (a socket file, through links) is at the path `endpoint` names;
// nothing is said about whether anybody serves it.
bool LocalEndpointPresent(std::string_view endpoint);

}  // namespace corvane::platform
