// Questions about the Windows side of the machine answered by the deployment worker: the IIS site
// list, server detection, and the verification and clean-up of a machine store. Each call starts
// one worker; nothing is cached here (the agent's caches decide when to ask again).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "deploy/worker.h"
#include "serverdetect/result.h"

namespace corvane::deploy {

inline constexpr size_t kMaxWorkerListing = 1048576;

inline const base::Error ErrIISUnavailable =
    base::Error::Sentinel("IIS is not available on this computer");
inline const base::Error ErrServerDetectionUnavailable = base::Error::Sentinel(
    "server detection through the desktop app is available only on Windows; on Linux run it "
    "from the terminal interface as root");

struct IISSite {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> hosts;  // never null in JSON
  static const base::json::Table<IISSite>& JsonTable();
  friend bool operator==(const IISSite&, const IISSite&) = default;
};

// The site list the worker printed, validated: "IIS site list is invalid".
base::Result<std::vector<IISSite>> decodeIISSites(std::string_view data);
// The IIS sites, in the worker's order. ErrIISUnavailable when IIS is not installed.
base::Result<std::vector<IISSite>> IISSites(const base::Context& ctx);

using ServersRunner = std::function<base::Result<std::string>(const base::Context&)>;
// Runs the worker's "servers" action and returns what it printed.
base::Result<std::string> runServersWorker(const base::Context& ctx);
base::Result<serverdetect::Result> detectServers(const base::Context& ctx, const ServersRunner& run);
base::Result<serverdetect::Result> DetectServers(const base::Context& ctx);

// Checks that `thumbprint` is usable in the machine store `storeName` ("My" or "WebHosting").
base::Status VerifyWindowsStore(const base::Context& ctx, std::string_view storeName,
                                std::string_view thumbprint);
// Removes `previousThumbprint` from the store while `thumbprint` stays; ErrCertificateInUse when a
// consumer still uses it. Without a distinct previous certificate only the check runs.
base::Status cleanupWindowsStore(const base::Context& ctx, std::string_view storeName,
                                 std::string_view thumbprint, std::string_view previousThumbprint,
                                 const NativeCall& call);
base::Status CleanupWindowsStore(const base::Context& ctx, std::string_view storeName,
                                 std::string_view thumbprint, std::string_view previousThumbprint);

}  // namespace corvane::deploy
