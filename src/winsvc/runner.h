// One Microsoft service binding run: the service's script (the common prelude, a line break and
// the service script) is started in Windows PowerShell with the parameter record, both handed over
// on standard input; the process and everything it starts are confined and ended with the run; a
// bounded tail of each output stream is kept; and the script's one-line JSON result is read.
// Every failure of the script comes back as a Failure carrying the captured output.
//
// Nothing lasts between runs; several bindings may run at once, each blocking its caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "winsvc/params.h"

namespace corvane::winsvc {

inline const base::Error ErrUnsupported =
    base::Error::Sentinel("Microsoft service bindings are available only on Windows");

inline constexpr size_t kOutputTail = 16384;

// What one script run left behind.
struct Output {
  int64_t ExitCode = 0;  // 0 when the process did not start or ended normally
  std::string Stdout{};    // the last 16,384 bytes, invalid UTF-8 replaced
  std::string Stderr{};
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  friend bool operator==(const Output&, const Output&) = default;
};

// The script's answer.
struct Result {
  std::string PreviousThumbprint{};  // 40 upper-case hexadecimal digits, or empty
  std::vector<std::string> Changed{};
  std::vector<std::string> Restarted{};
  static const base::json::Table<Result>& JsonTable();
  friend bool operator==(const Result&, const Result&) = default;
};

// The payload of every failure of a started script (base::Error::As<Failure>); the error's text
// is Message.
struct Failure {
  std::string Message{};
  winsvc::Output Output{};
};

// Runs one composed binding script with its JSON parameters until it ends or `ctx` ends. An error
// comes with whatever output was captured.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::pair<Output, base::Status> Run(const base::Context& ctx,
                                              std::span<const uint8_t> script,
                                              std::span<const uint8_t> params) const = 0;
};

// Windows PowerShell 5.1 from the system directory, confined to a job that ends with the run.
class PowerShell final : public Runner {
 public:
  std::pair<Output, base::Status> Run(const base::Context& ctx, std::span<const uint8_t> script,
                                      std::span<const uint8_t> params) const override;
};

// The one-line command that PowerShell runs: reads the script and the parameters from standard
// input, runs the script, and prints its last output object as compressed JSON.
extern const std::string_view kBootstrap;

// The system directory's Windows PowerShell program.
base::Result<std::string> PowerShellPath();

// The composed script of `service`: prelude, CR LF, service script.
base::Result<std::string> Script(std::string_view service);

// Standard-input framing: the script and the parameters, each in padded standard base64 and
// ended by a line feed.
std::string Stdin(std::span<const uint8_t> script, std::span<const uint8_t> params);

// Reads the script's result from its standard output (the last non-blank line).
base::Result<Result> ParseResult(std::string_view stdout_text);

// One binding run; a null runner answers ErrUnsupported. The output is empty for failures found
// before anything started.
std::tuple<Result, Output, base::Status> Run(const base::Context& ctx, const Runner* runner,
                                             const Params& params);

// Replaces every service's time limit (zero restores them). Tests only, while no run goes on.
void SetTimeoutForTesting(base::Duration limit);

}  // namespace corvane::winsvc
