// Who may do what on the local command channel: a caller's role, decided from its token, and the
// least role each of the 51 commands requires.
//
// The role table is built once, on first use, and only read afterwards; every function here is
// safe to call from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/message.h"
#include "platform/peer_identity.h"

namespace corvane::ipc {

// A classification refused the caller.
inline const base::Error errUntrustedCaller =
    base::Error::Sentinel("local caller is not permitted to manage the agent");
// Connection admission found no place for the caller.
inline const base::Error errIPCCapacity = base::Error::Sentinel("local IPC capacity exhausted");

// A caller's role, ordered by privilege. Any other value than the constants below is no role.
class Role {
 public:
  constexpr Role() = default;
  constexpr explicit Role(int32_t value) : value_(value) {}

  constexpr int32_t value() const { return value_; }
  // "user", "limited-admin", "admin" or "system"; "none" for every other value. These words
  // appear in session information and audit records.
  std::string_view String() const;

  constexpr auto operator<=>(const Role&) const = default;

 private:
  int32_t value_ = 0;
};

inline constexpr Role RoleNone{0};
inline constexpr Role RoleUser{1};
inline constexpr Role RoleLimitedAdmin{2};
inline constexpr Role RoleAdmin{3};
inline constexpr Role RoleSystem{4};

// One group of a caller's token; the attribute bits read are platform::kGroupEnabled and
// platform::kGroupUseForDenyOnly.
using TokenGroup = platform::TokenGroup;

// The identity of the process at the other end of a connection, computed once per connection.
struct Caller {
  Role role;
  std::string user_sid;
  uint32_t pid = 0;        // 0 when the connection does not tell
  std::string image;       // the caller's executable; empty when unknown
  uint32_t integrity = 0;  // platform::kIntegrityMedium, platform::kIntegrityHigh, ...
  bool elevated = false;
  uint64_t logon_session = 0;
};

// The role of a token, by the first rule that matches: an app container or a restricted token is
// refused; LocalSystem is system; no user, anonymous, a service account (platform's
// ServiceAccountSID) or an integrity below medium is refused; the first Administrators group
// makes an administrator when enabled, not deny-only and at high integrity, else a limited
// administrator; anyone else is a user. A refusal is errUntrustedCaller with RoleNone.
base::Result<Role> classify(std::string_view user_sid, std::span<const TokenGroup> groups,
                            uint32_t integrity, bool app_container, bool restricted);

// The least role that may run `command`; RoleNone for a name the channel does not know.
Role RequiredRole(std::string_view command);

// Nothing when `caller` may run the request's command; otherwise the refusal to answer with:
// "unsupported" for an unknown command (whoever asks), "forbidden" for a limited administrator
// who needs approval, "forbidden-account" for a user.
std::optional<Response> Authorize(const Caller& caller, const Request& request);

// Every command whose least role is admin or above, sorted in ascending byte order.
std::vector<std::string> AdminCommands();

// Every command of the table, sorted in ascending byte order.
std::vector<std::string> CommandNames();

}  // namespace corvane::ipc
