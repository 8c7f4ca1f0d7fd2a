/*
 * Sends one request to the separate worker program and turns the way that program ended into
 * success or an operator-facing error. The path starts in native, which encodes the request as
 * JSON; runWorker then locates and starts the program with that JSON as input, and
 * workerErrorWithDetail maps a non-zero exit code to a message. Codes 28 and 29 continue to
 * detailedWorkerError, which decodes the captured output and falls back to the request's own
 * installation when the output is unusable. Apart from constants built once, the state kept
 * between calls is the worker locator, held behind a mutex.
 */
#include "deploy/worker.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "config/identifiers.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/process_query.h"

namespace corvane::deploy {
namespace {

namespace json = base::json;

// Keeps RE2 from writing its own error lines to the log.
RE2::Options Quiet() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}
// The lower bound of 0 lets an absent thumbprint match, so the caller needs no separate test for
// empty. The pattern is compiled on first use and then shared; matching against a const RE2 is
// thread-safe.
const RE2& HexThumbprint() {
  static const RE2 re("[0-9A-Fa-f]{0,64}", Quiet());
  return re;
}
// Hex digits and hyphens with an optional brace at either end. At least one character is required,
// so callers test for an empty owner first.
const RE2& OwnerPattern() {
  static const RE2 re("\\{?[0-9A-Fa-f-]{1,40}\\}?", Quiet());
  return re;
}
const RE2& IPPortPattern() {
  static const RE2 re("[0-9A-Fa-f.:\\[\\]]{1,64}", Quiet());
  return re;
}

std::mutex locatorMu;
// Empty until a test sets it, which locateWorker takes as the request for the default path.
WorkerLocator& Locator() {  // guarded by locatorMu
  static WorkerLocator locator;
  return locator;
}

// The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
// which a plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const json::Table<workerSite>& workerSite::JsonTable() {
  static const json::Table<workerSite> t{json::Field("id", &workerSite::id),
                                         json::Field("name", &workerSite::name)};
  return t;
}

const json::Table<SharedBinding>& SharedBinding::JsonTable() {
  static const json::Table<SharedBinding> t{
      json::Optional("site", &SharedBinding::site),
      json::Optional("binding", &SharedBinding::binding),
      json::Optional("thumbprint", &SharedBinding::thumbprint),
      json::Optional("owner", &SharedBinding::owner),
      json::Optional("ip_port", &SharedBinding::ip_port)};
  return t;
}

const json::Table<workerDetail>& workerDetail::JsonTable() {
  static const json::Table<workerDetail> t{
      json::Optional("site", &workerDetail::site),
      json::Optional("available", &workerDetail::available),
      json::Optional("conflicts", &workerDetail::conflicts)};
  return t;
}

// Action, output and installations are written on every call; the remaining keys appear only when
// their field has content. A store check, for example, has no "pfx" or "password" key at all
// rather than empty strings.
base::SecretBuffer encodeNativeRequest(const NativeRequest& request) {
  json::Writer w;
  w.BeginObject();
  w.Key("action");
  w.String(request.Action);
  w.Key("output");
  json::Encode(request.Output, w);
  w.Key("installations");
  if (request.Installations.empty()) {
    w.Null();
  } else {
    json::Encode(request.Installations, w);
  }
  if (!request.PFX.empty()) {
    // The Base64 text is as secret as the PKCS#12 itself, so it too lives in a SecretBuffer.
    base::SecretBuffer pfx = base::EncodeBase64Secret(request.PFX.span(),
                                                      base::Base64Alphabet::kStandard,
                                                      base::Base64Padding::kPadded);
    w.Key("pfx");
    w.String(pfx.view());
  }
  if (!request.Password.empty()) {
    w.Key("password");
    w.String(request.Password.view());
  }
  if (!request.Thumbprint.empty()) {
    w.Key("thumbprint");
    w.String(request.Thumbprint);
  }
  if (!request.PreviousThumbprint.empty()) {
    w.Key("previous_thumbprint");
    w.String(request.PreviousThumbprint);
  }
  w.EndObject();
  std::string text = w.Take();
  return base::SecretBuffer::Take(text);
}

std::string describe(const SharedBinding& b) {
  const std::string cert =
      b.thumbprint.empty() ? "a different certificate" : "certificate " + b.thumbprint;
  if (!b.site.empty()) {
    return fmt::format("IIS site {} binding {} serves {}", base::Quote(b.site), b.binding, cert);
  }
  if (!b.owner.empty()) {
    return fmt::format("HTTP.sys application {} serves {} on {}", b.owner, cert, b.ip_port);
  }
  return fmt::format("an HTTP.sys registration serves {} on {}", cert, b.ip_port);
}

// Joins the conflicts with "; " and shows an empty ip as "*", so port 443 without an address reads
// "*:443". The payload travels with the error so that callers can get at the conflicts as data.
base::Error sharedBindingError(SharedBindingError payload) {
  std::string conflicts;
  for (const SharedBinding& c : payload.Conflicts) {
    if (!conflicts.empty()) conflicts += "; ";
    conflicts += describe(c);
  }
  // A reference into payload, so the text must be complete before payload is moved into the error.
  const config::Installation& i = payload.Installation;
  std::string text = fmt::format(
      "the non-SNI binding {}:{} is shared: {}. Turn on sni to bind the certificate to the "
      "hostname {} only, or set replace_shared_binding to true to replace the certificate for "
      "every site and application on that address and port",
      i.ip.empty() ? "*" : i.ip, i.port, conflicts, i.host);
  return base::Error::WithPayload(std::move(text), std::move(payload));
}

// Lists what does exist as name and id, separated by commas, so that the operator can correct the
// configured site. An empty list gets its own sentence. The text is built before the payload is
// moved.
base::Error siteNotFoundError(SiteNotFoundError payload) {
  std::string text;
  if (payload.Available.empty()) {
    text = fmt::format("IIS site {} was not found; no IIS sites exist on this computer",
                       base::Quote(payload.Site));
  } else {
    std::string sites;
    for (const workerSite& s : payload.Available) {
      if (!sites.empty()) sites += ", ";
      sites += fmt::format("{} ({})", base::Quote(s.name), s.id);
    }
    text = fmt::format("IIS site {} was not found; available sites: {}", base::Quote(payload.Site),
                       sites);
  }
  return base::Error::WithPayload(std::move(text), std::move(payload));
}

// The limit counts bytes, not characters, and an empty text passes. Testing single bytes is
// enough: in valid UTF-8 each byte of a multi-byte character is 0x80 or higher, so none can be
// mistaken for a control character.
bool printableLine(std::string_view text, size_t limit) {
  if (text.size() > limit || !base::ValidUTF8(text)) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Accepts the document as a whole or not at all: one bad site or conflict rejects everything.
// These strings end up in messages shown to an operator, hence the limits on length, count and
// characters.
base::Result<workerDetail> decodeWorkerDetail(std::string_view data) {
  if (data.empty()) return base::Fail("no worker detail");
  const auto invalid = [] { return base::Fail("invalid worker detail"); };
  workerDetail d;
  if (!json::strictDecode(data, d, kMaxWorkerOutput, json::kCollectionLimit, true)) {
    return invalid();
  }
  if (!printableLine(d.site, 256)) return invalid();
  if (d.available.size() > 4096 || d.conflicts.size() > 64) return invalid();
  for (const workerSite& s : d.available) {
    if (s.id <= 0 || s.name.empty() || !printableLine(s.name, 256)) return invalid();
  }
  for (const SharedBinding& c : d.conflicts) {
    // The last condition demands at least one of site, owner and ip_port, since describe would
    // otherwise have nothing to identify the conflict by.
    if (!printableLine(c.site, 256) || !printableLine(c.binding, 522) ||
        !RE2::FullMatch(c.thumbprint, HexThumbprint()) ||
        (!c.owner.empty() && !RE2::FullMatch(c.owner, OwnerPattern())) ||
        (!c.ip_port.empty() && !RE2::FullMatch(c.ip_port, IPPortPattern())) ||
        (c.site.empty() && c.owner.empty() && c.ip_port.empty())) {
      return invalid();
    }
  }
  return d;
}

// A decoding failure is not reported, because the exit code alone already settles which error it
// is. Any code other than 28 is handled as a missing site, so callers pass 28 or 29 only.
base::Error detailedWorkerError(int code, std::string_view output,
                                const config::Installation& installation) {
  auto detail = decodeWorkerDetail(output);
  if (code == 28) {
    SharedBindingError e{.Installation = installation, .Conflicts = {}};
    if (detail && !detail->conflicts.empty()) {
      e.Conflicts = detail->conflicts;
      // The pattern accepts both cases; upper case gives the messages one form, for example "ab12"
      // becomes "AB12".
      for (SharedBinding& c : e.Conflicts) c.thumbprint = Upper(c.thumbprint);
    } else {
      // Without usable detail the conflict is built from the request's own address and port, so
      // the message still names the place.
      SharedBinding only;
      only.ip_port = fmt::format("{}:{}", installation.ip, installation.port);
      e.Conflicts.push_back(std::move(only));
    }
    return sharedBindingError(std::move(e));
  }
  SiteNotFoundError e;
  // The name the worker reported wins over the configured one, and the label derived from the
  // installation is the last resort.
  e.Site = installation.site;
  if (detail && !detail->site.empty()) e.Site = detail->site;
  if (e.Site.empty()) e.Site = config::IISSiteLabel(installation);
  if (detail) e.Available = detail->available;
  return siteNotFoundError(std::move(e));
}

// Expects an outcome other than success; code 0 would land in the default branch and read as a
// failure. A missing code covers both a worker that never started and one that ended without an
// exit code.
base::Error workerErrorWithDetail(const WorkerOutcome& outcome,
                                  const config::Installation& installation) {
  if (!outcome.code) {
    return base::Error(fmt::format(
        "Windows installation worker could not start ({}); verify the installed components",
        kWorkerName));
  }
  switch (*outcome.code) {
    case 20:
      return base::Error("Windows store installation requires an administrator service identity");
    case 21:
      return base::Error("IIS management components are unavailable");
    case 22:
      return base::Error("IIS site or binding is missing or conflicts with another site");
    case 23:
      return base::Error("private key reader could not be granted access");
    case 24:
      return base::Error(
          "Windows installation worker rejected the request or hit an unexpected error (code "
          "24); verify the installed components and the .NET Desktop Runtime");
    case 25:
      return base::Error(
          "IIS did not retain the certificate on the selected binding; verify the certificate "
          "store and IIS configuration");
    case 26:
      // Returns the shared sentinel instead of a new error, so callers can recognise this case
      // without comparing text.
      return ErrCertificateInUse;
    case 27:
      return base::Error(
          "replacement certificate is not valid or its private key is unavailable in the "
          "selected Windows store");
    case 28:
    case 29:
      return detailedWorkerError(*outcome.code, outcome.output, installation);
    default:
      return base::Error(fmt::format(
          "Windows installation worker failed (code {}); verify service identity and installed "
          "components",
          *outcome.code));
  }
}

base::Result<std::string> workerPath() {
  auto self = platform::OwnExecutablePath();
  if (!self) return base::Fail(self.error());
  return platform::JoinPath(platform::PathDirName(*self), platform::ExecutableFileName(kWorkerName));
}

void SetWorkerLocatorForTesting(WorkerLocator locator) {
  std::lock_guard lock(locatorMu);
  Locator() = std::move(locator);
}

// Copies the locator under the lock and calls it after release, so a slow locator does not block
// others and one that sets a new locator does not deadlock.
base::Result<std::string> locateWorker() {
  WorkerLocator locator;
  {
    std::lock_guard lock(locatorMu);
    locator = Locator();
  }
  return locator ? locator() : workerPath();
}

base::Result<WorkerOutcome> runWorker(const base::Context& ctx, std::span<const uint8_t> input,
                                      size_t limit) {
  auto path = locateWorker();
  if (!path) return base::Fail(path.error());
  platform::CappedSink out(limit);
  auto run = platform::RunProgram(ctx, {.program = *path,
                                        .args = {std::string(kWorkerArgument)},
                                        .env = platform::OwnEnvironment(),
                                        .input = input,
                                        .stdout_sink = &out,
                                        .grace = base::kSecond * 2});
  WorkerOutcome outcome;
  if (run) {
    // Tested before the exit status so that a stopped worker gets code 1 whatever status it left.
    // When the time limit of native expires, the operator therefore reads "failed (code 1)".
    if (run->killed) {
      outcome.code = 1;
    } else if (run->status.exited) {
      outcome.code = run->status.code;
    }
  }
  // Copied even when the run failed; overflow tells the caller that the text was cut at the limit.
  outcome.output = out.data();
  outcome.overflow = out.dropped() > 0;
  return outcome;
}

// The encoded request holds the key material and password, so it is cleared as soon as the worker
// is done, before any of the returns below.
base::Status native(const base::Context& ctx, const NativeRequest& request) {
  auto [limited, cancel] = base::WithTimeout(ctx, kWorkerLimit);
  base::SecretBuffer encoded = encodeNativeRequest(request);
  auto outcome = runWorker(limited, encoded.span(), kMaxWorkerOutput);
  cancel();
  encoded.Clear();
  if (!outcome) return base::Fail(outcome.error());
  // An empty optional does not equal 0, so a worker without an exit code goes on to the error
  // path.
  if (outcome->code == 0) return base::Ok();
  // Only the first installation is used to word the error. Store requests carry none and get a
  // default-constructed one.
  const config::Installation first =
      request.Installations.empty() ? config::Installation{} : request.Installations.front();
  return base::Fail(workerErrorWithDetail(*outcome, first));
}

}  // namespace corvane::deploy
