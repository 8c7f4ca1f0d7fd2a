// The administrator's check and restore of the access lists of the agent's configuration file
// and secret files ("config.json" and "secret-<64 hex>.bin", in the data directory and in its
// "secrets" bucket). Works directly on the directory, without the store and without the service,
// so it can run while the service runs (the service's own repair writes the same kind of list).
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"

namespace corvane::safeio {

// Issue texts.
inline constexpr std::string_view kIssueNotRegularFile =
    "Expected a regular, unlinked file; permissions were not changed";
inline constexpr std::string_view kIssueNeedsAttention =
    "Permissions need attention, or the file is inaccessible/linked";
inline constexpr std::string_view kIssueSecretDirectory =
    "Secret directory is inaccessible or linked; permissions were not changed";

struct PermissionIssue {
  // The file relative to the data directory: "config.json", a secret file name, "secrets/<name>"
  // for a file of the bucket, or "secrets" for the bucket itself.
  std::string File;
  std::string Message;  // one of the issue texts above

  bool operator==(const PermissionIssue&) const = default;
  static const base::json::Table<PermissionIssue>& JsonTable();
};

struct PermissionReport {
  int64_t Checked = 0;   // protected settings files examined, whether they passed or not
  int64_t Restored = 0;  // files whose list was rewritten (restore only)
  std::vector<PermissionIssue> Issues;  // written as [] when empty

  static const base::json::Table<PermissionReport>& JsonTable();
};

// Checks (restore false) or restores (restore true) the lists of the settings files of the data
// directory `path`. The error is set, with an empty report, only when the directory itself cannot
// be examined: "agent data directory must be absolute", "agent data path contains an unsupported
// link", "agent data directory is unavailable; verify administrator access", an untrusted owner
// (platform::kErrUntrustedOwner), "agent data directory cannot be inspected", "agent data entry
// limit exceeded". Problems of single files are issues; the walk always goes on. A restore gives
// each file full control for LocalSystem and Administrators only, when its owner is trusted and
// it has a single name, even when its list was already right.
base::Result<PermissionReport> SettingsPermissions(std::string_view path, bool restore);

}  // namespace corvane::safeio
