// Internal to the Linux platform layer: the socket behind a LocalConnection, for the peer queries
// (peer_identity.cc) that read its credentials, and the sockets a poller waits on.
#pragma once

#include <memory>

#include "platform/linux/host.h"
#include "platform/local_socket.h"

namespace corvane::platform::host {

int SocketFd(const LocalConnection& connection);
int SocketFd(const LocalListener& listener);
std::unique_ptr<LocalConnection> MakeLocalConnection(UniqueFd fd);

}  // namespace corvane::platform::host
