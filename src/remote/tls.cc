/*
 * Turns the user's TLS settings into options for the platform's HTTP client. TLSConfig first runs
 * CheckTLS and then fills in one of four modes: system roots, a CA bundle, a pinned leaf
 * fingerprint, or no verification. The later steps lean on that check, above all CheckPin, which
 * indexes the pin without testing its length. The one piece of shared state is the optional
 * provider of extra system roots.
 */
#include "remote/tls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "certificates/pem.h"
#include "platform/host_path.h"
#include "platform/regular_file.h"
#include "remote/certificate.h"

namespace corvane::remote {
namespace {

// 1 << 20 is 1,048,576 bytes, the 1 MiB named in the error below; change them together.
constexpr int64_t kMaxCABundle = 1 << 20;

// The SHA-256 of the leaf the server sent against the pin (32 bytes), in constant time.
base::Status CheckPin(const std::string& pin_hex, const platform::TlsPeer& peer) {
  // Must come first, because front() on an empty list is undefined.
  if (peer.peer_certificates.empty()) return base::Fail("the management host sent no certificate");
  const auto& leaf = peer.peer_certificates.front();
  uint8_t sum[32];
  unsigned int n = 0;
  EVP_Digest(leaf.data(), leaf.size(), sum, &n, EVP_sha256(), nullptr);
  uint8_t want[32];
  // Two digits make one byte: "a3" becomes 0xa << 4 | 0x3 = 0xa3. CheckTLS has already made sure
  // there are 64 hexadecimal digits.
  for (size_t i = 0; i < 32; i++) {
    want[i] = static_cast<uint8_t>(base::HexValue(pin_hex[2 * i]) << 4 |
                                   base::HexValue(pin_hex[2 * i + 1]));
  }
  if (CRYPTO_memcmp(sum, want, sizeof(sum)) != 0) {
    // Reports the fingerprint that was seen, so it can be compared with the configured one.
    return base::Fail(base::Errorf(
        "the management certificate (SHA-256 {}) does not match the pinned fingerprint",
        base::Hex(std::span<const uint8_t>(sum, 32))));
  }
  return base::Ok();
}

}  // namespace

// Checks form only: the CA file is not opened here, so a missing bundle shows up later in
// TLSConfig. The mode words are matched exactly, in lower case.
base::Status CheckTLS(const TLS& tls) {
  if (tls.Verify == "system" || tls.Verify == "insecure") return base::Ok();
  if (tls.Verify == "pin") {
    if (tls.PinSHA256.size() != 64) {
      return base::Fail(
          "pin verification needs the SHA-256 fingerprint of the management certificate (64 "
          "hexadecimal digits)");
    }
    if (!std::all_of(tls.PinSHA256.begin(), tls.PinSHA256.end(), base::IsHexDigit)) {
      return base::Fail(
          "the pinned SHA-256 fingerprint must be 64 hexadecimal digits without colons");
    }
    return base::Ok();
  }
  if (tls.Verify == "ca") {
    if (!platform::IsAbsolutePath(tls.CAFile)) {
      return base::Fail(
          "CA verification needs the absolute path of a PEM CA bundle file on this computer");
    }
    return base::Ok();
  }
  return base::Fail("TLS verification must be system, pin, ca or insecure");
}

// Returns a reference, so assigning to the result installs a provider. It starts out empty, which
// means no extra roots.
std::function<std::string()>& systemRoots() {
  static std::function<std::string()> provider;
  return provider;
}

// Keeps just the certificates, encoded afresh, so keys or notes in the bundle never reach the
// client. A file without a certificate is an error and not an empty root set.
base::Result<std::string> readCAFile(std::string_view path) {
  auto data = platform::ReadRegularFile(path, kMaxCABundle);
  if (!data) {
    const base::Error& e = data.error();
    if (e.Is(platform::kErrNotRegular) || e.Is(platform::kErrFileChanged)) {
      return base::Fail(base::Errorf("the CA bundle {} is not a regular file", path));
    }
    if (e.Is(platform::kErrFileTooLarge) || e.Is(platform::kErrReadFailed)) {
      return base::Fail(
          base::Errorf("the CA bundle {} is unreadable or larger than 1 MiB", path));
    }
    return base::Fail(base::Errorf("the CA bundle {} cannot be read", path));
  }
  std::string roots;
  size_t from = 0;
  while (auto block = certificates::NextPEMBlock(*data, from, "CERTIFICATE")) {
    if (block->type == "CERTIFICATE") roots += EncodePEM("CERTIFICATE", block->der);
    // Moves past the block just read; without this the loop would find the same one forever.
    from = block->end;
  }
  if (roots.empty()) {
    return base::Fail(base::Errorf("the CA bundle {} holds no PEM certificate", path));
  }
  return roots;
}

base::Result<platform::HttpClientOptions> TLSConfig(const TLS& tls, std::string_view host) {
  if (auto ok = CheckTLS(tls); !ok) return base::Fail(ok.error());
  // TLS 1.2 as the lowest version and the URL's host as the server name are the client's own.
  (void)host;
  using PeerVerification = platform::HttpClientOptions::PeerVerification;
  platform::HttpClientOptions o;
  if (tls.Verify == "system") {
    // Tested before the call because calling an empty std::function throws.
    if (systemRoots()) o.extra_roots_pem = systemRoots()();
  } else if (tls.Verify == "ca") {
    auto roots = readCAFile(tls.CAFile);
    if (!roots) return base::Fail(roots.error());
    o.extra_roots_pem = std::move(*roots);
    // Restricts trust to the bundle; in system mode the extra roots come on top of the usual ones.
    o.only_extra_roots = true;
  } else if (tls.Verify == "pin") {
    // The pin replaces the usual chain check, so a self-signed management certificate works if its
    // fingerprint matches.
    o.peer_verification = PeerVerification::kHookOnly;
    // The lambda owns a lower-case copy of the pin, so it does not depend on tls staying alive.
    o.verify_connection = [pin = base::ToLowerASCII(tls.PinSHA256)](
                              const platform::TlsPeer& peer) { return CheckPin(pin, peer); };
  } else {
    // Reached for "insecure" alone, since CheckTLS has refused unknown words.
    o.peer_verification = PeerVerification::kNone;
  }
  return o;
}

}  // namespace corvane::remote
