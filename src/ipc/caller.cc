/*
 * Turns a server-side connection into a Caller. IdentifyCaller gets the peer's token and process
 * from the platform, and callerFromToken has classify settle the role before it copies the
 * account's facts. A failure at any step returns an error, not a half-filled Caller.
 */
#include "ipc/caller.h"

#include <utility>

namespace corvane::ipc {

base::Result<Caller> callerFromToken(const platform::CallerToken& token) {
  auto role = classify(token.user_sid, token.groups, token.integrity, token.app_container,
                       token.restricted);
  if (!role) return base::Fail(role.error());
  Caller caller;
  caller.role = *role;
  caller.user_sid = token.user_sid;
  caller.integrity = token.integrity;
  caller.elevated = token.elevated;
  caller.logon_session = token.logon_session;
  return caller;
}

base::Result<Caller> IdentifyCaller(platform::Connection& connection) {
  // Only a host connection knows its peer; a wrapper must hand over the connection it wraps.
  auto* local = dynamic_cast<platform::LocalConnection*>(&connection);
  if (local == nullptr) return base::Fail(base::Error("pipe caller identity unavailable"));
  auto peer = platform::IdentifyPeer(*local);
  if (!peer) return base::Fail(peer.error());
  auto caller = callerFromToken(peer->token);
  if (!caller) return base::Fail(caller.error());
  // The token holds neither value, so callerFromToken cannot set them; they come from the peer.
  caller->pid = peer->pid;
  caller->image = std::move(peer->image);
  return caller;
}

}  // namespace corvane::ipc
