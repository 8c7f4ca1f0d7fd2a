// Internal to the Linux platform layer: the socket behind a LocalConnection, for the peer queries
// (peer_identity.cc) that read its credentials.
#pragma once

#include <memory>

#include "platform/linux/host.h"
#include "platform/local_socket.h"

namespace corvane::platform::host {

int SocketFd(const LocalConnection& connection);
std::unique_ptr<LocalConnection> MakeLocalConnection(UniqueFd fd);

}  // namespace corvane::platform::host
