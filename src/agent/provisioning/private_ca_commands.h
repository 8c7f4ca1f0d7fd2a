// The local commands of the private CA offer: list, get and refresh it, and put a CA's root into,
// or take it out of, the machine's trusted root store (LocalMachine\Root). The dispatcher has
// checked the caller's role; each handler decodes its own payload strictly.
//
// Only private-ca.refresh takes `work`, by try-lock; the others take `mu` only for short
// sections and never across the store.
#pragma once

#include <string_view>

#include "ipc/message.h"

namespace corvane::agent {

class Agent;

ipc::Response privateCAList(Agent& agent, const ipc::Request& request);
ipc::Response privateCAGet(Agent& agent, const ipc::Request& request);
ipc::Response privateCARefresh(Agent& agent, const ipc::Request& request);
ipc::Response privateCATrust(Agent& agent, const ipc::Request& request);
ipc::Response privateCAUntrust(Agent& agent, const ipc::Request& request);

}  // namespace corvane::agent
