// A hold on a downloaded installer package: an open read-only handle through which the package is
// verified and which proves, right before the installer starts, that the file at the package's
// path is still the one that was verified.
//
// Windows keeps the file from being changed while the handle admits readers only. Hosts without
// sharing modes cannot forbid the change; there the package lives in a root-only directory and
// Confirm detects any replacement or change of the file since it was held.
//
// Ownership: a PackageHold owns its handle; Release (or destruction) closes it, at most once. Not
// for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

class PackageHold {
 public:
  // Opens the regular file at `path` for reading (never through a link).
  static base::Result<PackageHold> Open(std::string_view path);

  PackageHold(PackageHold&&) noexcept;
  PackageHold& operator=(PackageHold&&) noexcept;
  ~PackageHold();

  // A path through which this process, or a program it starts while the hold lasts, reads the
  // held file itself, whatever has happened to the name since.
  std::string ReadPath() const;
  // Succeeds when the path still names the held file, unchanged in size and modification time.
  base::Status Confirm() const;
  // Closes the handle; later calls do nothing.
  void Release();

 private:
  struct Impl;
  explicit PackageHold(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
