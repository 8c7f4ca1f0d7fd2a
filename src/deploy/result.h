// The record of how far one deployment got, and the reader through which a deployment gets the
// passwords of its outputs. Shared by every way a certificate generation reaches local targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"

namespace corvane::deploy {

// Phases of a Result.
inline constexpr std::string_view kPhaseStoring = "storing";
inline constexpr std::string_view kPhaseStored = "stored";
inline constexpr std::string_view kPhaseInstalled = "installed";
inline constexpr std::string_view kPhaseStaging = "staging";
inline constexpr std::string_view kPhaseStaged = "staged";

// Returned with the error on every failure after a deployment started, in the phase reached;
// callers rely on it only on success. A plain value.
struct Result {
  std::string TargetID;
  std::string Generation;
  std::string Directory;
  std::string Phase;
  base::Time UpdatedAt;            // UTC
  std::vector<std::string> Files;  // base names of the files written; omitted from JSON when empty

  static const base::json::Table<Result>& JsonTable();
};

// Where a deployment reads the secret behind a reference ("output:<plan>:<output>"). Called on
// the deployment's thread; implementations need no locking of their own unless shared.
class SecretReader {
 public:
  virtual ~SecretReader() = default;
  virtual base::Result<base::SecretBuffer> Get(std::string_view name) = 0;
};

// The secret behind `name`, or an empty buffer when it is not configured: an error and an empty
// value read alike.
base::SecretBuffer readSecret(SecretReader& secrets, std::string_view name);

}  // namespace corvane::deploy
