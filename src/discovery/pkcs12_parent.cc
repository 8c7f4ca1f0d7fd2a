// decodePKCS12Certificates: frames the request, runs the decoder child under its limit and reads
// its answer. The child's exit code says which side failed, and the operator text follows it:
// only a failed decode (41) blames the password; a child that could not start says the decoder is
// unavailable; a watchdog exit (43) is the safety limit; a refused request, a refused output or a
// death by signal is an invalid response.
#include <fmt/format.h>

#include <array>

#include "base/secret_buffer.h"
#include "discovery/internal.h"
#include "discovery/pkcs12.h"
#include "platform/process.h"
#include "platform/process_query.h"

namespace corvane::discovery {
namespace {

using certificates::Certificate;

constexpr std::string_view kInvalidInput = "invalid PKCS#12 archive or password";
constexpr std::string_view kUnavailable = "PKCS#12 decoder is unavailable";
constexpr std::string_view kSafetyLimit = "PKCS#12 archive exceeded the decoding safety limit";
constexpr std::string_view kPassword = "PKCS#12 password is not configured or is incorrect";
constexpr std::string_view kTooMuch = "PKCS#12 decoder returned too much certificate data";
constexpr std::string_view kInvalidResponse = "PKCS#12 decoder returned an invalid response";

}  // namespace

base::Result<std::vector<Certificate>> parsePKCS12Response(std::span<const uint8_t> bytes) {
  auto invalid = [] { return certificateFailure(kInvalidResponse); };
  if (bytes.size() < 12 || bytes.size() > kMaxPKCS12ResponseBytes) return invalid();
  if (!std::ranges::equal(bytes.first(8), pkcs12ResponseMagic,
                          [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return invalid();
  }
  const uint32_t count = readFrameU32(bytes.subspan(8, 4));
  if (count < 1 || count > kMaxPKCS12Certificates) return invalid();
  std::span<const uint8_t> rest = bytes.subspan(12);
  std::vector<Certificate> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (rest.size() < 4) return invalid();
    const uint32_t length = readFrameU32(rest.first(4));
    rest = rest.subspan(4);
    if (length < 1 || length > kMaxPKCS12ResponseBytes || length > rest.size()) return invalid();
    auto cert = Certificate::FromDER(rest.first(length));
    if (!cert) return invalid();
    out.push_back(std::move(*cert));
    rest = rest.subspan(length);
  }
  if (!rest.empty()) return invalid();
  return out;
}

base::Result<std::vector<Certificate>> decodePKCS12Certificates(const base::Context& ctx,
                                                                std::span<const uint8_t> archive,
                                                                std::span<const uint8_t> password,
                                                                const DecoderOptions& options) {
  if (archive.empty() || archive.size() > kMaxPKCS12ArchiveBytes ||
      password.size() > kMaxPKCS12PasswordBytes) {
    return certificateFailure(kInvalidInput);
  }
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  // The running image by default, reached through its /proc link so that an update that replaced
  // the file on disk does not change what runs; argv[0] and the working directory come from the
  // path it was started from.
  std::string image = options.executable;
  if (image.empty() || image.front() != '/' || !platform::NamesRegularFile(image)) {
    return certificateFailure(kUnavailable);
  }
  std::string named = image;
  if (image == "/proc/self/exe") {
    auto own = platform::OwnExecutablePath();
    if (!own) return certificateFailure(kUnavailable);
    named = std::move(*own);
    constexpr std::string_view kDeleted = " (deleted)";
    if (named.ends_with(kDeleted)) named.resize(named.size() - kDeleted.size());
  }

  base::SecretBuffer request;
  request.Append(pkcs12RequestMagic);
  request.Append(frameU32(static_cast<uint32_t>(archive.size())));
  request.Append(frameU32(static_cast<uint32_t>(password.size())));
  request.Append(archive);
  request.Append(password);

  auto [limited, release] = base::WithTimeout(ctx, options.limit);
  limitedBuffer output(kMaxPKCS12ResponseBytes + 1);
  auto run = platform::RunProgram(limited, {.program = image,
                                            .argv0 = named,
                                            .args = {std::string(kPKCS12DecoderFlag)},
                                            .env = {},
                                            .working_directory = parentDirectory(named),
                                            .input = request.span(),
                                            .stdout_sink = &output,
                                            .stderr_sink = nullptr,
                                            .grace = options.grace});
  const bool limit_ended = limited.Done();
  release();
  request.Clear();
  if (!run) return certificateFailure(kUnavailable);
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  if (run->killed || limit_ended) return certificateFailure(kSafetyLimit);
  const platform::ExitStatus& status = run->status;
  if (!status.exited) return certificateFailure(kInvalidResponse);
  switch (status.code) {
    case kDecoderOK:
      break;
    case kDecoderFailed:
      return certificateFailure(kPassword);
    case kDecoderWatchdog:
      return certificateFailure(kSafetyLimit);
    default:
      return certificateFailure(kInvalidResponse);
  }
  if (output.data().size() > kMaxPKCS12ResponseBytes) return certificateFailure(kTooMuch);
  const auto& data = output.data();
  return parsePKCS12Response(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace corvane::discovery
