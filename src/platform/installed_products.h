// The installed products the Windows Installer knows: which products belong to an upgrade code
// and which version each has.
//
// On hosts without an installer engine, the installer stand-in records each product it installs
// as one file under a root-only directory outside the agent's data directory, so that the
// service's own files cannot vouch for what is installed.
//
// Thread safety: any thread; each call reads the registry afresh.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

class InstalledProducts {
 public:
  virtual ~InstalledProducts() = default;
  // The product codes of the products installed under `upgrade_code` (a GUID in braces, upper
  // case). Errors carry an MsiStatus payload (msi_database.h).
  virtual base::Result<std::vector<std::string>> RelatedProducts(std::string_view upgrade_code) = 0;
  // The installed version text of `product_code`. Errors carry an MsiStatus payload.
  virtual base::Result<std::string> VersionString(std::string_view product_code) = 0;
};

// The host's registry of installed products. `root` replaces the default location (tests).
std::unique_ptr<InstalledProducts> HostInstalledProducts(std::string root = {});

}  // namespace corvane::platform
