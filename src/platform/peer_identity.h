// Who is at the other end of a local connection, in the shape of a Windows access token: the
// token's user, groups, integrity level, sandbox flags, elevation and logon session. Callers
// decide roles from this view alone, so the same rules serve every host.
//
// On Linux the view is derived from the peer credentials the kernel recorded at connect time and
// from the peer's /proc entry, opened once and checked to belong to those credentials:
//   - user: the effective uid's SID; but an effective uid 0 whose login uid is an ordinary account
//     (1000 or above, not 65534) is that account acting through sudo, and gets its SID;
//   - the Administrators group is present for uid 0, group 0 or the administrators group of this
//     build (build::kAdministratorsGroup); enabled for uid 0, deny-only otherwise;
//   - integrity high for uid 0, medium otherwise; elevated for uid 0; logon session from the audit
//     session ID;
//   - an app container: a process in another user namespace, or in a process namespace this
//     process cannot see; restricted: no-new-privileges together with a seccomp filter.
// Facts read from /proc only ever lower what the credentials alone would allow. The
// administrators group is looked up by name at most once a minute, so that a slow account
// directory delays identification rarely.
//
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/local_socket.h"

namespace corvane::platform {

// Group attribute bits of a token.
inline constexpr uint32_t kGroupMandatory = 0x1;
inline constexpr uint32_t kGroupEnabledByDefault = 0x2;
inline constexpr uint32_t kGroupEnabled = 0x4;
inline constexpr uint32_t kGroupUseForDenyOnly = 0x10;

// Mandatory integrity levels (the last sub-authority of the label's SID).
inline constexpr uint32_t kIntegrityMedium = 0x2000;
inline constexpr uint32_t kIntegrityHigh = 0x3000;

struct TokenGroup {
  std::string sid;
  uint32_t attributes = 0;

  bool operator==(const TokenGroup&) const = default;
};

struct CallerToken {
  std::string user_sid;
  std::vector<TokenGroup> groups;
  uint32_t integrity = 0;
  bool app_container = false;
  bool restricted = false;
  bool elevated = false;
  uint64_t logon_session = 0;
};

struct PeerIdentity {
  uint32_t pid = 0;  // 0 when the peer's process ID is not visible here
  CallerToken token;
  std::string image;  // the peer's executable; empty when it cannot be read
};

// The identity of the client at the other end of `connection` (a server-side connection). Fails
// with "pipe caller identity unavailable" when the peer's credentials cannot be read or its
// process no longer matches them (it ended, or its ID was reused).
base::Result<PeerIdentity> IdentifyPeer(const LocalConnection& connection);

// The account the peer acted as when it connected (its effective user), from the credentials the
// host recorded then. No account database or process entry is read, so a server may ask it on
// the thread that accepts. Fails with "pipe caller identity unavailable".
base::Result<std::string> PeerAccountSID(const LocalConnection& connection);

}  // namespace corvane::platform
