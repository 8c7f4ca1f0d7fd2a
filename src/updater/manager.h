// The update manager: learns of a newer agent release only when two independent sources (the
// maker's asset host and the platform's release record) serve the same signed release
// information that this agent may accept, and installs such a release: download while hashing,
// Authenticode signer and MSI identity checks, a second authorisation, the accepted-version
// record, then the installer started silently and never waited for.
//
// Ownership: the service builds one Manager at start-up (New) with its running version and its
// data-directory store, and keeps it for its lifetime; the store outlives the manager. The public
// fields are set before the manager is shared (tests replace the endpoints, trust store, clock,
// identity and operations) and only read afterwards.
//
// Threading: Check and Cleanup take the manager's lock for their whole run, so they never
// overlap. Install does not hold the lock itself (its two checks take it in turn); the caller
// runs Install under the agent's work lock, so two installations never overlap. Inside Check the
// two fetches run as two short-lived tasks sharing the HTTP client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "platform/http_client.h"
#include "platform/installed_products.h"
#include "release/verify.h"
#include "safeio/store.h"
#include "updater/release_info.h"

namespace corvane::updater {

// The outcome of one check.
struct Result {
  std::string current_version;
  std::string latest_version;  // omitted when empty
  bool update_available = false;
  base::Time released;
  ReleaseInfo release;  // the verified release information (not serialised)

  static const base::json::Table<Result>& JsonTable();
};

// The outcome of Install: the installer's process id (0 when nothing was started), the first
// check's result (empty when that check failed) and the error.
struct InstallOutcome {
  int64_t pid = 0;
  updater::Result result;
  base::Status status = base::Ok();
};

// The package hold as the manager uses it: confirm checks that the held file is still the one at
// the package path; release closes the hold (at most once).
struct Hold {
  std::function<base::Status()> confirm;
  std::function<void()> release;
};

inline constexpr std::string_view kAcceptedVersionFile = "update-accepted-version.json";
inline constexpr std::string_view kInstallLogFile = "update-install.log";
// Paths of the two release endpoints on their hosts.
inline constexpr std::string_view kAssetPath = "/downloads/agent/latest/info.json";
inline constexpr std::string_view kRecordPath = "/api/v1/releases/agent/latest.json";
// Bounds of a release information answer and of an installer package, in bytes.
inline constexpr int64_t kMaxReleaseInfoBytes = 65'536;
inline constexpr int64_t kMaxPackageBytes = 268'435'456;

class Manager {
 public:
  using VerifyFunc = std::function<base::Status(const base::Context& ctx, std::string_view path,
                                                std::string_view running, const ReleaseInfo&)>;
  using LaunchFunc = std::function<base::Result<int64_t>(std::string_view package_path,
                                                         std::string_view log_path)>;
  using HoldFunc = std::function<base::Result<Hold>(std::string_view path)>;

  // The manager of the running agent: the release HTTP client (system trust, proxy from the
  // environment, no redirects, 300 s per request), the compiled endpoints, trust store and
  // identity, the system clock, and the host's verification, hold and installer launch.
  // `files` is borrowed and must outlive the manager.
  static std::unique_ptr<Manager> New(std::string running_version, safeio::Store* files);

  // Is there a newer release both sources publish identically? Errors are the fixed messages of
  // the check; on error the result is empty.
  base::Result<Result> Check(const base::Context& ctx);

  // Installs the newer release, if any (see InstallOutcome).
  InstallOutcome Install(const base::Context& ctx);

  // Removes installer packages of versions older than the running one; every removal failure is
  // reported, joined, while the others go on.
  base::Status Cleanup();

  // --- Fields -------------------------------------------------------------------------------
  std::string CurrentVersion;
  safeio::Store* Files = nullptr;
  std::shared_ptr<platform::HttpClient> HTTP;
  base::Clock* Now = nullptr;
  bool AllowRollback = false;
  std::string AcceptedVersionFile;  // empty: kAcceptedVersionFile
  std::string assetURL;
  std::string recordURL;
  VerifyFunc verify;
  LaunchFunc launch;
  HoldFunc hold;
  std::optional<release::TrustStore> trustedKeys;  // absent: the compiled trust store
  PackageIdentity identity = CompiledIdentity();
  // Where verifyInstalledProduct looks up the installed product.
  std::shared_ptr<platform::InstalledProducts> products;
  // The folder of the installer program.
  std::string systemDirectory;

  // --- Steps (for the manager's own files and tests) ----------------------------------------
  base::Result<ReleaseInfo> fetchManifest(const base::Context& ctx, std::string_view source,
                                          std::string_view minimum);
  base::Result<std::string> minimumAcceptedVersion();
  base::Status recordAcceptedVersion(const ReleaseInfo& info);
  base::Status verifyPackage(const base::Context& ctx, std::string_view path,
                             std::string_view running, const ReleaseInfo& info);
  base::Status verifyAuthenticode(const base::Context& ctx, std::string_view read_path);
  base::Status verifyMSIIdentity(std::string_view read_path, std::string_view running,
                                 const ReleaseInfo& info);
  base::Status inspectMSIPackage(std::string_view read_path, const ReleaseInfo& info);
  base::Status verifyInstalledProduct(std::string_view running, const ReleaseInfo& info);
  base::Result<int64_t> launchInstaller(std::string_view package_path, std::string_view log_path);

 private:
  base::Result<Result> checkLocked(const base::Context& ctx);
  base::Time now() const;

  // Held for a whole check and for the clean-up; a leaf lock (nothing else is taken under it
  // but the store's own locks).
  std::mutex mu_;
};

// Opens the package as the hold: a read-only handle that Confirm checks against the path.
base::Result<Hold> holdPackage(std::string_view path);

}  // namespace corvane::updater
