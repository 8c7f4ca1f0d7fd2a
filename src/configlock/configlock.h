// The configuration lock: the file "config.lock" in the root of the agent data directory. While
// it is present the service refuses configuration changes proposed by the platform; renewals,
// deployments and local changes go on. Only an elevated administrator sets or clears it
// (writer.h); its access list lets only LocalSystem and Administrators read it.
//
// Reading is fail-closed: a lock file that is present but cannot be inspected, read, trusted or
// understood counts as locked, with an error text saying why, so a damaged or planted file keeps
// platform-proposed changes out until an administrator clears it.
//
// Everything here is stateless and safe to call from any thread. Read may run while another
// process sets or clears the lock; the writer replaces the file with one rename, so a reader sees
// the old document, the new one, or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"

namespace corvane::configlock {

inline constexpr std::string_view kFileName = "config.lock";
inline constexpr int64_t kSchema = 1;
// Larger lock files are refused unread.
inline constexpr size_t kMaxFileBytes = 4096;
// Limits in characters (Unicode code points).
inline constexpr size_t kMaxReasonChars = 200;
inline constexpr size_t kMaxAccountChars = 256;

// The lock document. Written as JSON with two-space indentation and a final line feed, members
// in this order; "reason" is left out when empty.
struct File {
  int64_t schema = 0;
  base::Time locked_at;   // UTC, whole seconds when written by the agent
  std::string locked_by;  // the account that set the lock
  std::string reason;     // the administrator's reason, one line

  // Schema 1, a locked_at time, then ValidAccount(locked_by) and ValidReason(reason).
  base::Status Validate() const;

  static const base::json::Table<File>& JsonTable();
};

// The lock state as the service shows and reports it. "locked" is always written; the other
// members only when set. since, by and reason come from a valid lock only; error says why a lock
// file that is present could not be used (it then counts as locked).
struct State {
  bool locked = false;
  base::Time since;
  std::string by;
  std::string reason;
  std::string error;

  // Same lock state: locked, since (the same instant), by, reason and error all equal.
  bool Equal(const State& other) const;

  static const base::json::Table<State>& JsonTable();
};

// The path of "config.lock" in the data directory `data_dir`.
std::string Path(std::string_view data_dir);

// The lock state of the lock file at `path`; never fails (see the file comment).
State Read(std::string_view path);

// Strictly decodes a lock document (at most kMaxFileBytes bytes, at most 4096 elements per
// collection, unknown keys refused), then validates it. A document that does not decode gives
// "the configuration lock file is not a valid lock document"; a decoded one the error of
// Validate.
base::Result<File> Parse(std::string_view data);

// At most kMaxReasonChars characters and no control character (U+0000-U+001F, U+007F-U+009F);
// else "the configuration lock reason must be one line of at most 200 characters".
base::Status ValidReason(std::string_view reason);

// Not blank after trimming white space, at most kMaxAccountChars characters, no control
// character; else "the configuration lock must name the account that set it".
base::Status ValidAccount(std::string_view account);

}  // namespace corvane::configlock
