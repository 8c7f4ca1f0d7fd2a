// The deployment worker protocol: everything that needs the machine certificate store or IIS is
// done by a separate program beside the agent's executable, started once per request with the
// request as JSON on its standard input. Its exit code decides the outcome; for two failure codes
// its standard output carries a detail document from which the operator text is built.
//
// No state is shared between calls; concurrent requests each start their own worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::deploy {

// The worker's file name as the system names it; messages keep it as written.
inline constexpr std::string_view kWorkerName = "Corvane.Agent.DeploymentWorker.exe";
inline constexpr std::string_view kWorkerArgument = "--deployment-worker";
inline constexpr size_t kMaxWorkerOutput = 65536;
// How long one start of the worker may run before it is stopped.
inline const base::Duration kWorkerLimit = base::kSecond * 45;

// The previous certificate stays because a consumer still uses it (exit code 26).
inline const base::Error ErrCertificateInUse = base::Error::Sentinel(
    "previous certificate retained because a Windows consumer (IIS, HTTP.sys or Remote Desktop) "
    "still references it or could not be inspected");

// One request. Secret fields (the PKCS#12 and its password) are wiped with the record.
struct NativeRequest {
  std::string Action;
  config::Output Output;
  std::vector<config::Installation> Installations;
  base::SecretBuffer PFX;
  base::SecretBuffer Password;
  std::string Thumbprint;
  std::string PreviousThumbprint;
};

// The request as JSON (keys in protocol order, "installations" null when empty, "pfx" Base64),
// in wiping memory.
base::SecretBuffer encodeNativeRequest(const NativeRequest& request);

struct workerSite {
  int64_t id = 0;
  std::string name;
  static const base::json::Table<workerSite>& JsonTable();
};

struct SharedBinding {
  std::string site;
  std::string binding;
  std::string thumbprint;
  std::string owner;
  std::string ip_port;
  static const base::json::Table<SharedBinding>& JsonTable();
};

struct workerDetail {
  std::string site;
  std::vector<workerSite> available;
  std::vector<SharedBinding> conflicts;
  static const base::json::Table<workerDetail>& JsonTable();
};

// Payloads of the code 28 and 29 errors (base::Error::As).
struct SharedBindingError {
  config::Installation Installation;
  std::vector<SharedBinding> Conflicts;
};
struct SiteNotFoundError {
  std::string Site;
  std::vector<workerSite> Available;
};

// The text of one conflict.
std::string describe(const SharedBinding& binding);
base::Error sharedBindingError(SharedBindingError payload);
base::Error siteNotFoundError(SiteNotFoundError payload);

// At most `limit` bytes of valid UTF-8 without control characters (U+0000-U+001F, U+007F).
bool printableLine(std::string_view text, size_t limit);

// The detail document of codes 28 and 29, validated: "no worker detail", "invalid worker detail".
base::Result<workerDetail> decodeWorkerDetail(std::string_view data);

// The error of codes 28 and 29 for the request's first installation.
base::Error detailedWorkerError(int code, std::string_view output,
                                const config::Installation& installation);

// How one worker run ended: an exit code, or none when it did not start or ended without one.
struct WorkerOutcome {
  std::optional<int> code;
  std::string output;     // what standard output held, up to the bound
  bool overflow = false;  // standard output passed the bound
};

// The error of a worker outcome other than exit code 0 (the exit code table).
base::Error workerErrorWithDetail(const WorkerOutcome& outcome,
                                  const config::Installation& installation);

// The worker beside the agent's own executable; the error of finding the agent's path unchanged.
base::Result<std::string> workerPath();

// Where the worker is taken from: workerPath by default; tests point it at a fake.
using WorkerLocator = std::function<base::Result<std::string>()>;
void SetWorkerLocatorForTesting(WorkerLocator locator);
base::Result<std::string> locateWorker();

// Starts the worker with `input` on standard input and a capture of `limit` bytes, under `ctx`
// (killed when it ends, exit code 1) with 2 seconds of stream grace. An error only when the
// worker cannot be found.
base::Result<WorkerOutcome> runWorker(const base::Context& ctx, std::span<const uint8_t> input,
                                      size_t limit);

// Runs one request within 45 seconds; success on exit code 0.
base::Status native(const base::Context& ctx, const NativeRequest& request);

// The shape of `native`, for callers that take the worker call as a parameter.
using NativeCall = std::function<base::Status(const base::Context&, const NativeRequest&)>;

}  // namespace corvane::deploy
