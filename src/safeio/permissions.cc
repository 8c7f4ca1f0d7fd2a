#include "safeio/permissions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "safeio/directories.h"
#include "safeio/name_classes.h"
#include "safeio/patterns.h"

namespace corvane::safeio {
namespace {

namespace json = base::json;

constexpr size_t kMaxDataEntries = 10000;
constexpr std::string_view kSecretsBucket = "secrets";

// The directory's owner must be trusted and its entries few enough to walk; the sorted names.
base::Result<std::vector<std::string>> ListSettingsDirectory(const platform::PinnedDirectory& dir) {
  auto current = platform::currentSID();
  if (!current) return base::Fail(current.error());
  auto facts = dir.Stat();
  if (!facts) return base::Fail(facts.error());
  if (auto ok = platform::trustedOwner(*facts, *current); !ok) return base::Fail(ok.error());
  auto entries = platform::ListDirectory(dir, kMaxDataEntries + 1);
  if (!entries) return base::Fail("agent data directory cannot be inspected");
  if (entries->size() > kMaxDataEntries) return base::Fail("agent data entry limit exceeded");
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  // Listing order depends on the file system; a sorted report reads the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Checks or restores one settings file of `dir`; problems become issues named `shown`.
void CheckFile(const platform::PinnedDirectory& dir, const std::string& name,
               const std::string& shown, bool restore, PermissionReport& report) {
  report.Checked++;
  auto facts = platform::LookupAt(dir, name);
  if (!facts || facts->kind != platform::FileKind::kRegular) {
    report.Issues.push_back({shown, std::string(kIssueNotRegularFile)});
    return;
  }
  if (restore) {
    if (platform::repairFilePermissions(dir, name, false)) {
      report.Restored++;
    } else {
      report.Issues.push_back({shown, std::string(kIssueNeedsAttention)});
    }
    return;
  }
  if (!platform::privateFile(dir, name, {}) || !platform::settingsFileACL(dir, name)) {
    report.Issues.push_back({shown, std::string(kIssueNeedsAttention)});
  }
}

// The walk of one directory: the data directory itself, or (secrets_only) its secrets bucket,
// where only secret files count.
base::Result<PermissionReport> WalkSettings(const platform::PinnedDirectory& dir, bool restore,
                                            bool secrets_only) {
  auto names = ListSettingsDirectory(dir);
  if (!names) return base::Fail(names.error());
  PermissionReport report;
  for (const std::string& name : *names) {
    if (name == kSecretsBucket && !secrets_only) {
      // Pinned below the data directory's own pin: a link in place of the bucket is refused
      // here, and the bucket cannot be swapped while it is walked.
      auto bucket = platform::PinChild(dir, name);
      base::Result<PermissionReport> sub =
          bucket ? WalkSettings(*bucket, restore, true) : base::Fail(bucket.error());
      if (!sub) {
        report.Issues.push_back({name, std::string(kIssueSecretDirectory)});
        continue;
      }
      report.Checked += sub->Checked;
      report.Restored += sub->Restored;
      for (PermissionIssue& issue : sub->Issues) {
        report.Issues.push_back({platform::JoinPath(name, issue.File), std::move(issue.Message)});
      }
      continue;
    }
    if (!protectedSettingsFile(name)) continue;
    if (secrets_only && !FullMatch(secretFilePattern(), name)) continue;
    CheckFile(dir, name, name, restore, report);
  }
  return report;
}

}  // namespace

const json::Table<PermissionIssue>& PermissionIssue::JsonTable() {
  static const json::Table<PermissionIssue> table{
      json::Field("file", &PermissionIssue::File),
      json::Field("message", &PermissionIssue::Message),
  };
  return table;
}

const json::Table<PermissionReport>& PermissionReport::JsonTable() {
  static const json::Table<PermissionReport> table{
      json::Field("checked", &PermissionReport::Checked),
      json::Field("restored", &PermissionReport::Restored),
      json::Field("issues", &PermissionReport::Issues),
  };
  return table;
}

base::Result<PermissionReport> SettingsPermissions(std::string_view path, bool restore) {
  if (!platform::IsAbsolutePath(path)) return base::Fail("agent data directory must be absolute");
  const std::string clean = platform::CleanPath(path);
  if (!rejectLinks(clean)) return base::Fail("agent data path contains an unsupported link");
  auto dir = platform::pinDirectories(clean);
  if (!dir) {
    // Pinning already judges owners; an untrusted one is reported as such, not as unavailable.
    if (dir.error().Is(platform::kErrUntrustedOwner)) return base::Fail(dir.error());
    return base::Fail("agent data directory is unavailable; verify administrator access");
  }
  return WalkSettings(*dir, restore, false);
}

}  // namespace corvane::safeio
