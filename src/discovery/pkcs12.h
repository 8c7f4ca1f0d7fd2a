// PKCS#12 archives are decoded in a short-lived child process, the agent's own executable in a
// hidden mode, so that the decrypted private key never exists in the service's memory and a
// stalled or crashing decode ends the child, not the service.
//
// Parent to child, on the child's standard input (integers unsigned big-endian): "CVPFX001",
// archive length N (4 bytes, 1 to 4 MiB), password length P (4 bytes, at most 8192), the archive,
// the password, then end of input. Child to parent, on its standard output: "CVPFXR01", the
// certificate count (4 bytes, 1 to 64), then per certificate its length (4 bytes, 1 to 4 MiB) and
// DER; the end-entity certificate first, then the archive's CA certificates in archive order;
// at most 4 MiB in all. Nothing else is written; every failure is an exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "certificates/certificate.h"

namespace corvane::discovery {

// The hidden argument that starts the decoder mode; the executable's entry checks for it before
// anything else.
inline constexpr std::string_view kPKCS12DecoderFlag = "--internal-pkcs12-decoder-v1";

inline constexpr std::string_view pkcs12RequestMagic = "CVPFX001";
inline constexpr std::string_view pkcs12ResponseMagic = "CVPFXR01";
inline constexpr size_t kMaxPKCS12ArchiveBytes = 4194304;
inline constexpr size_t kMaxPKCS12PasswordBytes = 8192;
inline constexpr size_t kMaxPKCS12ResponseBytes = 4194304;
inline constexpr uint32_t kMaxPKCS12Certificates = 64;

// The child's exit codes.
enum PKCS12DecoderExit : int {
  kDecoderOK = 0,
  kDecoderBadRequest = 40,
  kDecoderFailed = 41,
  kDecoderOutputRefused = 42,
  kDecoderWatchdog = 43,
};

// The executable's entry calls this first with its arguments. Nothing when no argument is the
// decoder flag; otherwise the exit code to end the process with: the decoder's, after running it
// on the standard streams when the flag is the only argument, else kDecoderBadRequest at once.
std::optional<int> RunPKCS12DecoderEntry(int argc, const char* const* argv);

// The decoder's streams. Read returns 0 at the end of the input; Write returns the number of bytes
// written, which may be fewer than given.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buffer) = 0;
};
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual base::Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
};

// The child side: reads one request from `in`, writes the response to `out`, returns the exit
// code. Arms a 6 s watchdog that exits the process with kDecoderWatchdog.
int RunPKCS12Decoder(ByteInput& in, ByteOutput& out);

struct DecoderOptions {
  std::string executable = "/proc/self/exe";
  // The child is killed when this has passed or the caller's context ends.
  base::Duration limit = base::kSecond * 5;
  // Time a killed child may take to be gone.
  base::Duration grace = base::kSecond;
};

// The parent side: the archive's certificates, end-entity first. Errors are the fixed operator
// texts, or the caller's context error when that context ended first.
base::Result<std::vector<certificates::Certificate>> decodePKCS12Certificates(
    const base::Context& ctx, std::span<const uint8_t> archive, std::span<const uint8_t> password,
    const DecoderOptions& options = {});

// Reads a response frame; any fault is an error.
base::Result<std::vector<certificates::Certificate>> parsePKCS12Response(
    std::span<const uint8_t> bytes);

}  // namespace corvane::discovery
