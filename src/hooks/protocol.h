// The post-renewal hook protocol, version 1: the request the agent sends the root hook runner,
// the description of the saved outputs handed to a script, the runner's answer, and the checks a
// request passes before it is sent. The runner (a root service of the Linux host, outside this
// program) runs administrator-approved scripts from /etc/corvane/hooks.d; the agent never runs
// them itself.
//
// Plain records and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"

namespace corvane::hooks {

// The only protocol version.
inline constexpr int64_t kProtocolVersion = 1;
// The longest time limit a request may give a script, in seconds.
inline constexpr int64_t kMaxTimeoutSeconds = 3600;
// The runner's socket unit and journal tag, named in messages.
inline constexpr std::string_view kSocketUnit = "corvane-agent-hooks.socket";
inline constexpr std::string_view kJournalTag = "corvane-agent-hooks";

// An installed-script check found no script of that name.
inline const base::Error kErrNotInstalled = base::Error::Sentinel("the script is not installed");
// The installed-script checks of a platform on which scripts cannot run.
inline const base::Error kErrUnsupported =
    base::Error::Sentinel("post-renewal scripts run only on Linux");

// The error every installed-script check answers on this platform, or none where the runner
// exists. The agent is the Windows product on every host, so this is set.
std::optional<base::Error> ErrUnsupported();

// The saved output files handed to a script.
struct Output {
  std::string directory{};        // absolute folder holding the files
  std::string name{};             // base name of the files
  std::string format{};           // "pem", "crtkey", "der", "pfx", "p12", "p7b" or "jks"
  bool unencrypted_key = false;  // written only when true

  static const base::json::Table<Output>& JsonTable();
};

// One request: one JSON object, keys in this order; all but version and script are left out
// when empty.
struct Request {
  int64_t version = 0;
  std::string script{};
  int64_t timeout_seconds = 0;  // 0 leaves the limit to the runner
  std::string certificate_id{};
  std::string workflow_id{};
  std::vector<std::string> domains{};
  std::string thumbprint{};
  std::string previous_thumbprint{};
  std::string serial{};
  std::string subject{};
  std::string issuer{};
  base::Time not_before{};
  base::Time not_after{};
  std::optional<Output> output{};

  // The checks below, first failure wins.
  base::Status Validate() const;

  static const base::json::Table<Request>& JsonTable();
};

// The runner's answer. Keys the agent does not know are ignored.
struct Response {
  int64_t exit_code = 0;
  std::string output{};  // the end of the script's output
  bool output_truncated = false;
  std::string error{};  // the runner's own error text
  int64_t duration_ms = 0;

  static const base::json::Table<Response>& JsonTable();
};

// A script file name: 1 to 100 characters of letters, digits, "_", "." and "-", starting with a
// letter or digit, and no "..".
bool ValidName(std::string_view name);

// The file names, relative to the output's directory, under which a script finds each role of
// the output set ("cert", "fullchain", "chain", "key" or "bundle").
base::Result<std::map<std::string, std::string>> OutputFiles(const Output& output);

// Reads one response line (a JSON object); "the hook runner returned an invalid result" for
// anything else.
base::Result<Response> DecodeResponse(std::string_view line);

}  // namespace corvane::hooks
