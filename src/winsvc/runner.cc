/*
 * Turns a service name and a certificate thumbprint into one finished PowerShell run and a checked
 * result. The free Run refuses bad input first, composes the script, puts a time limit on the
 * context and hands the bytes to a Runner. PowerShell::Run frames them for kBootstrap, which must
 * read them in the order Stdin writes them, and reports how the process ended. The free Run then
 * judges that ending: context or start error first, exit code next, and only then does ParseResult
 * read standard output. The one state shared between runs is the atomic test timeout.
 */
#include "winsvc/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/base64.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/system_directory.h"
#include "winsvc/embedded_scripts.h"
#include "winsvc/names.h"
#include "winsvc/services.h"

namespace corvane::winsvc {

// The two ReadLine calls match the two lines of Stdin, script first. The encoding is made without
// a byte-order mark, because ParseResult wants '{' as the first character of the line. Passing the
// result by -InputObject keeps an array as an array, so it is refused later instead of being
// unrolled. The catch block writes its line number and message to standard error and exits with 1,
// and the free Run quotes the last non-blank line of that.
const std::string_view kBootstrap =
    R"ps($ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';$u=New-Object System.Text.UTF8Encoding($false);try{$s=$u.GetString([Convert]::FromBase64String([Console]::In.ReadLine()));$p=$u.GetString([Convert]::FromBase64String([Console]::In.ReadLine()))|ConvertFrom-Json;$r=& ([ScriptBlock]::Create($s)) $p |Select-Object -Last 1;$j=ConvertTo-Json -InputObject $r -Compress -Depth 4;[Console]::Out.Flush();$w=New-Object IO.StreamWriter([Console]::OpenStandardOutput(),$u);$w.WriteLine($j);$w.Flush();exit 0}catch{[Console]::Error.WriteLine('line '+$_.InvocationInfo.ScriptLineNumber+': '+$_.Exception.Message);exit 1})ps";

namespace {

constexpr size_t kMaxResultLine = 16384;
constexpr size_t kMaxResultEntries = 32;
constexpr size_t kMaxResultEntry = 256;
constexpr auto kStreamGrace = std::chrono::seconds(5);

// Nanoseconds; zero or less leaves each service's own limit in force.
std::atomic<int64_t> timeout_for_testing{0};

// Names match exactly, case included. The returned view points at the embedded bytes, so nothing
// is copied until Script joins the parts.
base::Result<std::string_view> Embedded(std::string_view name) {
  for (const EmbeddedScript& s : embeddedScripts()) {
    if (s.name == name) return s.bytes;
  }
  return base::Fail(fmt::format("embedded script {} not found", name));
}

// The messages here and in ParseResult are sentence endings: the free Run puts "the adfs binding
// script " before them, so they start with a lower-case verb.
base::Status CheckEntries(const std::vector<std::string>& entries) {
  if (entries.size() > kMaxResultEntries) return base::Fail("reported too many changes");
  for (const std::string& e : entries) {
    // Sizes are bytes, not characters. The explicit length 3 keeps the NUL in the search set; a
    // plain literal would stop before it. Line breaks are refused so that each entry stays a
    // single line.
    if (e.empty() || e.size() > kMaxResultEntry || !base::ValidUTF8(e) ||
        e.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail("reported an invalid change");
    }
  }
  return base::Ok();
}

base::Error Failed(std::string message, Output output) {
  // The text is copied before the message is moved, because the same words serve as the error's
  // text and as the payload's Message.
  std::string text = message;
  return base::Error::WithPayload(std::move(text),
                                  Failure{.Message = std::move(message), .Output = std::move(output)});
}

// The last line of `text` that is not blank, trimmed; empty when there is none.
std::string_view LastNonBlankLine(std::string_view text) {
  // Walks backwards one line at a time. For "a\n\n  " it sees "  ", then "", then returns "a". The
  // result is a view into the caller's text, which must outlive it.
  while (!text.empty()) {
    const size_t newline = text.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
    if (std::string_view trimmed = base::TrimSpace(line); !trimmed.empty()) return trimmed;
    if (newline == std::string_view::npos) break;
    text = text.substr(0, newline);
  }
  return {};
}

}  // namespace

const base::json::Table<Result>& Result::JsonTable() {
  namespace json = base::json;
  // Built once, on first use, and shared by later calls. A key that is not listed here makes
  // ParseResult refuse the whole line, so a new script field needs an entry.
  static const json::Table<Result> table{
      json::Field("previous_thumbprint", &Result::PreviousThumbprint),
      json::Field("changed", &Result::Changed),
      json::Field("restarted", &Result::Restarted),
  };
  return table;
}

base::Result<std::string> PowerShellPath() { return platform::WindowsPowerShellPath(); }

// The name goes through Lookup, then the prelude and the service's own script are fetched.
// Different services may share one script, so the text alone does not tell which service it is
// for.
base::Result<std::string> Script(std::string_view service) {
  auto found = Lookup(service);
  if (!found) return base::Fail(fmt::format("unsupported Microsoft service {}", base::Quote(service)));
  auto prelude = Embedded("common.ps1");
  if (!prelude) return base::Fail(prelude.error());
  auto body = Embedded(found->Script);
  if (!body) return base::Fail(body.error());
  std::string out;
  out.reserve(prelude->size() + 2 + body->size());
  // The extra line break ends the prelude's last line whatever it holds. Line numbers in script
  // errors count from the top of this joined text, prelude included.
  out.append(*prelude).append("\r\n").append(*body);
  return out;
}

// Base64 holds no line breaks and only ASCII, so each part is exactly one ReadLine and the
// console's input encoding cannot change it. An empty part still gives its own empty line.
std::string Stdin(std::span<const uint8_t> script, std::span<const uint8_t> params) {
  std::string out =
      base::EncodeBase64(script, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  out += '\n';
  out += base::EncodeBase64(params, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  out += '\n';
  return out;
}

// Checks run from cheap to costly: presence, size, JSON shape, then the values. Earlier lines such
// as warnings are ignored, so the result has to be the last thing printed.
base::Result<Result> ParseResult(std::string_view stdout_text) {
  // CR LF pairs become line feeds; a lone carriage return stays part of its line.
  std::string text;
  text.reserve(stdout_text.size());
  for (size_t i = 0; i < stdout_text.size(); ++i) {
    if (stdout_text[i] == '\r' && i + 1 < stdout_text.size() && stdout_text[i + 1] == '\n') continue;
    text.push_back(stdout_text[i]);
  }
  const std::string_view line = LastNonBlankLine(text);
  if (line.empty()) return base::Fail("printed no result");
  if (line.size() > kMaxResultLine) return base::Fail("printed an oversized result");
  Result r;
  // One object, unknown keys refused; a bare null would otherwise read as an empty result.
  if (!line.starts_with('{') || !base::json::Strict(line, r, kMaxResultLine)) {
    return base::Fail("printed an invalid result");
  }
  // An empty value is allowed and means that no earlier thumbprint was reported. Others are
  // checked first and then upper-cased, so callers see one spelling.
  if (!r.PreviousThumbprint.empty()) {
    if (!ValidThumbprint(r.PreviousThumbprint)) {
      return base::Fail("reported an invalid previous thumbprint");
    }
    r.PreviousThumbprint = base::ToUpperASCII(r.PreviousThumbprint);
  }
  if (base::Status s = CheckEntries(r.Changed); !s) return base::Fail(s.error());
  if (base::Status s = CheckEntries(r.Restarted); !s) return base::Fail(s.error());
  return r;
}

// An error status means that the program could not be run or the context ended. A script that
// fails by itself comes back as Ok with a non-zero ExitCode, which the caller has to test.
std::pair<Output, base::Status> PowerShell::Run(const base::Context& ctx,
                                                std::span<const uint8_t> script,
                                                std::span<const uint8_t> params) const {
  auto path = PowerShellPath();
  if (!path) return {Output{}, base::Fail(path.error())};
  std::string framing_text = Stdin(script, params);
  // The run borrows this buffer through a span, so it must live until RunProgram returns. It is
  // cleared straight afterwards, before any of the later returns.
  base::SecretBuffer framing = base::SecretBuffer::Take(framing_text);
  platform::CappedSink out(kOutputTail, platform::CappedSink::Keep::kTail);
  platform::CappedSink err(kOutputTail, platform::CappedSink::Keep::kTail);
  auto run = platform::RunProgram(
      ctx, {.program = *path,
            .args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                     "-Command", std::string(kBootstrap)},
            .env = platform::OwnEnvironment(),
            .working_directory = platform::PathDirName(*path),
            .input = framing.span(),
            .stdout_sink = &out,
            .stderr_sink = &err,
            .grace = kStreamGrace,
            .job = true});
  framing.Clear();
  if (!run) return {Output{}, base::Fail(run.error())};
  // Keeping only the tail can cut a character in half at the front, so the bytes are repaired
  // before they are stored as text.
  Output output{.Stdout = base::ToValidUTF8(out.data()),
                .Stderr = base::ToValidUTF8(err.data()),
                .StdoutTruncated = out.dropped() > 0,
                .StderrTruncated = err.dropped() > 0};
  // Tested before the exit status, so a run whose context has ended counts as an error even if the
  // process managed to finish. The captured output still goes with it.
  if (base::Status done = ctx.Err(); !done) return {std::move(output), done};
  if (!run->reaped) {
    // No exit status is available here; -1 makes the caller's non-zero test treat the run as
    // failed.
    output.ExitCode = -1;
    return {std::move(output), base::Ok()};
  }
  const int64_t code = platform::HostExitCode(run->status);
  output.ExitCode = code;
  return {std::move(output), base::Ok()};
}

void SetTimeoutForTesting(base::Duration limit) { timeout_for_testing = limit.Nanoseconds(); }

std::tuple<Result, Output, base::Status> Run(const base::Context& ctx, const Runner* runner,
                                             const Params& params) {
  if (runner == nullptr) return {Result{}, Output{}, base::Fail(ErrUnsupported)};
  auto service = Lookup(params.Service);
  if (!service) {
    return {Result{}, Output{},
            base::Fail(fmt::format("unsupported Microsoft service {}", base::Quote(params.Service)))};
  }
  if (!ValidThumbprint(params.Thumbprint)) {
    return {Result{}, Output{}, base::Fail("invalid certificate thumbprint")};
  }
  auto script = Script(service->ID);
  if (!script) return {Result{}, Output{}, base::Fail(script.error())};
  const std::string json = base::json::Marshal(params);
  base::Duration limit = service->Timeout;
  if (const int64_t forced = timeout_for_testing.load(); forced > 0) limit = base::Duration(forced);
  // Derived from the caller's context, so whichever ends first, the caller or the limit, stops the
  // run. Release cancels it on every return path.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  auto [output, ran] = runner->Run(run_ctx, bytes(*script), bytes(json));
  const std::string& id = service->ID;
  if (!ran) {
    // An Err() that converts to false means the context has ended. The timeout wording is used
    // only if the limit passed while the caller's context was still live; a caller's own
    // cancellation or deadline is reported as "could not run".
    const bool timed_out =
        !run_ctx.Err() && run_ctx.Err().error().Is(base::kErrDeadlineExceeded) && ctx.Err();
    std::string message =
        timed_out ? fmt::format("the {} binding script did not finish within {}", id, limit.String())
                  : fmt::format("the {} binding script could not run: {}", id, ran.error().message());
    return {Result{}, output, base::Fail(Failed(std::move(message), output))};
  }
  if (output.ExitCode != 0) {
    std::string message = fmt::format("the {} binding script failed (exit code {})", id,
                                      output.ExitCode);
    std::string stderr_text = output.Stderr;
    std::erase(stderr_text, '\r');
    if (std::string_view last = LastNonBlankLine(stderr_text); !last.empty()) {
      message += ": ";
      message += last;
    }
    return {Result{}, output, base::Fail(Failed(std::move(message), output))};
  }
  auto result = ParseResult(output.Stdout);
  if (!result) {
    return {Result{}, output,
            base::Fail(Failed(fmt::format("the {} binding script {}", id, result.error().message()),
                              output))};
  }
  return {std::move(*result), std::move(output), base::Ok()};
}

}  // namespace corvane::winsvc
