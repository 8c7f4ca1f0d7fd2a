// Read-only access to a Windows Installer database (an .msi package): its Property table and the
// package code in its summary information.
//
// Ownership: an MsiDatabase owns its open database and closes it when destroyed. Not for
// concurrent use; separate objects are independent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

// The installer engine's status code of a failed call, carried as a payload of the error
// (err.As<MsiStatus>()).
struct MsiStatus {
  int code = 0;
};

class MsiDatabase {
 public:
  // Opens the database at `path` read-only.
  static base::Result<MsiDatabase> OpenReadOnly(std::string_view path);

  MsiDatabase(MsiDatabase&&) noexcept;
  MsiDatabase& operator=(MsiDatabase&&) noexcept;
  ~MsiDatabase();

  // The value of `name` in the Property table; nothing when the table has no such row. `name` is
  // one of the agent's fixed property names, never outside text.
  base::Result<std::optional<std::string>> Property(std::string_view name);
  // The summary information's revision number: the package code.
  base::Result<std::string> PackageCode();

 private:
  struct Impl;
  explicit MsiDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
