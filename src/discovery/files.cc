// CertificateFiles and CertificateFile: the order of the checks is part of the contract (what an
// operator sees for a file that is both a link and too large, say), so each step below maps one
// failure of the platform's regular-file read to its own text.
#include "discovery/files.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "discovery/internal.h"
#include "discovery/pkcs12.h"
#include "platform/glob.h"
#include "platform/guarded_path.h"
#include "platform/regular_file.h"

namespace corvane::discovery {
namespace {

using certificates::Certificate;
using CertificateList = std::vector<Certificate>;

constexpr std::string_view kUnavailable = "certificate file unavailable or not regular";
constexpr std::string_view kTooLarge = "certificate input too large";

// The text for a failed examination or read of the file: fixed, except that a refusal of the
// path rule names the account and the folder or link it controls when the refusal says, and a
// file that could not be opened or read keeps the system's reason ("open /x.pem: permission
// denied"), which is the whole text of the platform's error at these two stages.
std::string ReadFailureText(const base::Error& err) {
  if (err.Is(platform::kErrUnsafePath)) {
    const std::string controls = platform::DescribeUnsafePath(err);
    if (controls.empty()) {
      return "certificate file not read: another account controls a folder or link on its path";
    }
    return fmt::format(
        "certificate file not read: {} on its path, and could not read the file itself", controls);
  }
  if (err.Is(platform::kErrFileTooLarge)) return std::string(kTooLarge);
  if (err.Is(platform::kErrOpenFailed)) {
    return fmt::format("certificate file unreadable: {}", err.message());
  }
  if (err.Is(platform::kErrFileChanged)) return "certificate file changed while being opened";
  if (err.Is(platform::kErrReadFailed)) {
    return fmt::format("certificate read failed: {}", err.message());
  }
  return std::string(kUnavailable);
}

// The row of a folder the pattern's expansion did not enter or list because another account
// controls the way to it: like a match's row, its error begins with its own path.
Observation RefusedFolderRow(const platform::GlobRefusal& refusal, const Observation& pattern_row) {
  Observation row = pattern_row;
  row.location = refusal.folder;
  const std::string controls = platform::DescribeUnsafePath(refusal.error);
  row.error = controls.empty()
                  ? fmt::format(
                        "{}: folder not searched: another account controls a folder or link on "
                        "its path",
                        row.location)
                  : fmt::format("{}: folder not searched: {}, and could not list the folder itself",
                                row.location, controls);
  return row;
}

// The row of a pattern whose walk the context ended, saying how far it got: `read` of `matched`
// matching files read to their end, or, with `matched` zero, cut while the matches were still
// being searched for.
Observation CutPatternRow(const base::Context& ctx, Observation row, size_t read, size_t matched) {
  const base::Status ended = ctx.Err();
  const std::string_view why = !ended && ended.error().Is(base::kErrDeadlineExceeded)
                                   ? "the monitor's time limit ended the walk"
                                   : "the walk was cancelled";
  row.error = matched == 0
                  ? fmt::format(
                        "pattern not read to its end: {} while it searched for matching "
                        "files, before any file was read",
                        why)
                  : fmt::format("pattern not read to its end: {} after {} of {} matching files",
                                why, read, matched);
  return row;
}

base::Result<CertificateList> OneDER(std::span<const uint8_t> data) {
  auto cert = Certificate::FromDER(data);
  if (!cert) return certificateFailure("invalid DER X.509 certificate");
  return CertificateList{std::move(*cert)};
}

std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

bool IsPattern(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

base::Result<CertificateList> certificateFailure(std::string_view text) {
  return base::Fail(std::string(text));
}

std::string parentDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string fileExtension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(last.substr(dot));
}

base::Result<CertificateList> parseCertificateFile(const base::Context& ctx,
                                                   std::string_view extension,
                                                   std::span<const uint8_t> data,
                                                   const base::SecretBuffer& password,
                                                   const ProbeOptions& options) {
  if (extension == ".pem") return certificates::Parse(AsText(data));
  if (extension == ".crt" || extension == ".cer") {
    if (base::TrimSpace(AsText(data)).starts_with("-----BEGIN")) {
      return certificates::Parse(AsText(data));
    }
    return OneDER(data);
  }
  if (extension == ".der") return OneDER(data);
  if (extension == ".p7b" || extension == ".p7c") return parsePKCS7Certificates(data);
  if (extension == ".pfx" || extension == ".p12") {
    return decodePKCS12Certificates(ctx, data, password.span(),
                                    {.executable = options.decoder_executable,
                                     .limit = options.decoder_limit,
                                     .grace = options.kill_grace});
  }
  return certificateFailure("unsupported certificate file extension");
}

base::Result<CertificateList> ownCertificateDER(CertificateList certificates) {
  // A Certificate keeps a private copy of the bytes it was parsed from, so nothing refers to the
  // caller's read buffer once parsing returns; what is left to check is that every certificate
  // has an encoding at all.
  for (const Certificate& cert : certificates) {
    if (cert.DER().empty()) return certificateFailure("invalid X.509 certificate");
  }
  return certificates;
}

Observation fileObservation(const base::Result<CertificateList>& parsed, Observation base) {
  if (!parsed) {
    base.error = parsed.error().message();
    return base;
  }
  if (parsed->empty()) {
    base.error = "certificate file contains no certificates";
    return base;
  }
  certificates::Facts facts = certificates::From(parsed->front());
  facts.Source = "local_store";
  facts.DiscoveryKind = "certificate_file";
  facts.Location = base.location;
  base.certificate = std::move(facts);
  base.chain_der.reserve(parsed->size());
  for (const Certificate& cert : *parsed) {
    base.chain_der.emplace_back(cert.DER().begin(), cert.DER().end());
  }
  return base;
}

namespace {

// A file's row, and whether the context's end stopped the file's read short (the decoder or
// keytool it ended), which leaves the row with the context's error rather than the file's.
struct FileRead {
  Observation row;
  bool cut = false;
};

FileRead ReadOneFile(const base::Context& ctx, const base::SecretBuffer& password,
                     const config::FileMonitor& monitor, const ProbeOptions& options) {
  const auto finish = [&](const base::Result<CertificateList>& parsed, Observation row) {
    const bool cut = !parsed && ctx.Done() &&
                     (parsed.error().Is(base::kErrCanceled) ||
                      parsed.error().Is(base::kErrDeadlineExceeded));
    return FileRead{.row = fileObservation(parsed, std::move(row)), .cut = cut};
  };
  Observation row;
  row.location = monitor.path;
  row.observed_at = options.clock->Now();
  const std::string extension = fileExtension(monitor.path);

  if (extension == ".jks") {
    // The keystore is handed to keytool as the file opened here; the service never parses it.
    auto keystore = platform::OpenRegularFile(monitor.path, kMaxCertificateFileBytes);
    if (!keystore) {
      row.error = ReadFailureText(keystore.error());
      return {.row = std::move(row), .cut = false};
    }
    return finish(jksCertificates(ctx, password, monitor, *keystore, options), std::move(row));
  }

  auto data = platform::ReadRegularFile(monitor.path, kMaxCertificateFileBytes);
  if (!data) {
    row.error = ReadFailureText(data.error());
    return {.row = std::move(row), .cut = false};
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()),
                                       data->size());
  auto parsed = parseCertificateFile(ctx, extension, bytes, password, options);
  if (parsed) parsed = ownCertificateDER(std::move(*parsed));
  base::CleanseString(*data);
  return finish(parsed, std::move(row));
}

}  // namespace

Observation CertificateFile(const base::Context& ctx, const base::SecretBuffer& password,
                            const config::FileMonitor& monitor, const ProbeOptions& options) {
  return ReadOneFile(ctx, password, monitor, options).row;
}

namespace {

// The rows of a pattern's matches: one error row for none or too many, else one row per match
// read or begun, and a last row when the context ended before every match was read to its end.
std::vector<Observation> MatchRows(const base::Context& ctx, const base::SecretBuffer& password,
                                   const config::FileMonitor& monitor,
                                   const std::vector<std::string>& matches,
                                   const Observation& pattern_row, const ProbeOptions& options) {
  std::vector<Observation> rows = {pattern_row};
  if (matches.empty()) {
    rows[0].error = "no files match the pattern";
    return rows;
  }
  if (matches.size() > kMaxPatternMatches) {
    rows[0].error =
        fmt::format("pattern matches more than {} files; narrow it", kMaxPatternMatches);
    return rows;
  }
  rows.clear();
  rows.reserve(matches.size());
  config::FileMonitor one = monitor;
  size_t whole = 0;  // matches read to their end
  for (const std::string& match : matches) {
    if (ctx.Done()) break;
    one.path = match;
    FileRead file = ReadOneFile(ctx, password, one, options);
    if (!file.cut) ++whole;
    Observation& row = file.row;
    if (!row.error.empty()) row.error = fmt::format("{}: {}", one.path, row.error);
    rows.push_back(std::move(row));
  }
  // A context that ends while a file is parsed leaves that row whole, and the file read; one that
  // stops its decoder or keytool leaves it unread, even as the last match.
  if (whole < matches.size()) {
    rows.push_back(CutPatternRow(ctx, pattern_row, whole, matches.size()));
  }
  return rows;
}

}  // namespace

std::vector<Observation> CertificateFiles(const base::Context& ctx,
                                          const base::SecretBuffer& password,
                                          const config::FileMonitor& monitor,
                                          const ProbeOptions& options) {
  if (!IsPattern(monitor.path)) return {CertificateFile(ctx, password, monitor, options)};

  Observation base;
  base.location = monitor.path;
  base.observed_at = options.clock->Now();
  std::vector<platform::GlobRefusal> refused;
  auto matches = platform::Glob(ctx, monitor.path, kMaxPatternMatches + 1, &refused);
  std::vector<Observation> rows;
  if (matches) {
    rows = MatchRows(ctx, password, monitor, *matches, base, options);
  } else if (ctx.Done() && !matches.error().Is(platform::kErrBadPattern)) {
    rows.push_back(CutPatternRow(ctx, base, 0, 0));
  } else {
    base.error = "invalid certificate file pattern";
    return {std::move(base)};
  }
  // After the pattern's own rows, one for each folder another account kept the walk out of.
  for (const platform::GlobRefusal& refusal : refused) {
    rows.push_back(RefusedFolderRow(refusal, base));
  }
  return rows;
}

}  // namespace corvane::discovery
