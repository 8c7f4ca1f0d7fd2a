// CertificateFiles and CertificateFile: the order of the checks is part of the contract (what an
// operator sees for a file that is both a link and too large, say), so each step below maps one
// failure of the platform's regular-file read to its fixed text.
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
constexpr std::string_view kUnsafe =
    "certificate file not read: another account controls a folder or link on its path";
constexpr std::string_view kTooLarge = "certificate input too large";

// The fixed text for a failed examination or read of the file.
std::string_view ReadFailureText(const base::Error& err) {
  if (err.Is(platform::kErrUnsafePath)) return kUnsafe;
  if (err.Is(platform::kErrFileTooLarge)) return kTooLarge;
  if (err.Is(platform::kErrOpenFailed)) return "certificate file unreadable";
  if (err.Is(platform::kErrFileChanged)) return "certificate file changed while being opened";
  if (err.Is(platform::kErrReadFailed)) return "certificate read failed";
  return kUnavailable;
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

Observation CertificateFile(const base::Context& ctx, const base::SecretBuffer& password,
                            const config::FileMonitor& monitor, const ProbeOptions& options) {
  Observation row;
  row.location = monitor.path;
  row.observed_at = options.clock->Now();
  const std::string extension = fileExtension(monitor.path);

  if (extension == ".jks") {
    // The keystore is handed to keytool as the file opened here; the service never parses it.
    auto keystore = platform::OpenRegularFile(monitor.path, kMaxCertificateFileBytes);
    if (!keystore) {
      row.error = ReadFailureText(keystore.error());
      return row;
    }
    return fileObservation(jksCertificates(ctx, password, monitor, *keystore, options),
                           std::move(row));
  }

  auto data = platform::ReadRegularFile(monitor.path, kMaxCertificateFileBytes);
  if (!data) {
    row.error = ReadFailureText(data.error());
    return row;
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()),
                                       data->size());
  auto parsed = parseCertificateFile(ctx, extension, bytes, password, options);
  if (parsed) parsed = ownCertificateDER(std::move(*parsed));
  base::CleanseString(*data);
  return fileObservation(parsed, std::move(row));
}

std::vector<Observation> CertificateFiles(const base::Context& ctx,
                                          const base::SecretBuffer& password,
                                          const config::FileMonitor& monitor,
                                          const ProbeOptions& options) {
  if (!IsPattern(monitor.path)) return {CertificateFile(ctx, password, monitor, options)};

  Observation base;
  base.location = monitor.path;
  base.observed_at = options.clock->Now();
  auto matches = platform::Glob(ctx, monitor.path, kMaxPatternMatches + 1);
  if (!matches && ctx.Done()) return {};
  if (!matches) {
    base.error = "invalid certificate file pattern";
    return {std::move(base)};
  }
  if (matches->empty()) {
    base.error = "no files match the pattern";
    return {std::move(base)};
  }
  if (matches->size() > kMaxPatternMatches) {
    base.error = fmt::format("pattern matches more than {} files; narrow it", kMaxPatternMatches);
    return {std::move(base)};
  }
  std::vector<Observation> rows;
  rows.reserve(matches->size());
  config::FileMonitor one = monitor;
  for (std::string& match : *matches) {
    if (ctx.Done()) break;
    one.path = std::move(match);
    Observation row = CertificateFile(ctx, password, one, options);
    if (!row.error.empty()) row.error = fmt::format("{}: {}", one.path, row.error);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane::discovery
