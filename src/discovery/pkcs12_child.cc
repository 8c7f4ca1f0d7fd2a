// The decoder child. It runs in a process of its own with an empty environment; the only state it
// touches is the request it reads and the answer it writes. Every failure is an exit code, since
// the parent trusts nothing but the frame on standard output and how the child ended.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <array>
#include <exception>
#include <memory>

#include "base/openssl.h"
#include "discovery/internal.h"
#include "discovery/pkcs12.h"
#include "platform/standard_streams.h"

namespace corvane::discovery {
namespace {

constexpr unsigned kWatchdogSeconds = 6;

using PKCS12Ptr = std::unique_ptr<PKCS12, base::OpenSSLDeleter<PKCS12_free>>;
using X509Ptr = std::unique_ptr<X509, base::OpenSSLDeleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

class StandardInput final : public ByteInput {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    return platform::ReadStandardInput(buffer);
  }
};

class StandardOutput final : public ByteOutput {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> bytes) override {
    return platform::WriteStandardOutput(bytes);
  }
};

// Reads exactly buffer.size() bytes.
bool ReadFull(ByteInput& in, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = in.Read(buffer.subspan(done));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

// The DER encodings of the end-entity certificate and the CA certificates, in archive order; the
// exit code when decoding fails.
int Decode(const PKCS12Request& request, std::vector<std::vector<uint8_t>>& ders) {
  // PKCS12_parse takes the password as C text: one with a NUL byte inside cannot be what the
  // archive was made with by any tool that takes text.
  if (request.password.view().find('\0') != std::string_view::npos) return kDecoderFailed;
  base::SecretBuffer password(request.password.size() + 1);
  std::copy(request.password.span().begin(), request.password.span().end(), password.data());

  const unsigned char* p = request.archive.data();
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(request.archive.size())));
  if (p12 == nullptr) return kDecoderFailed;
  EVP_PKEY* key_raw = nullptr;
  X509* cert_raw = nullptr;
  STACK_OF(X509)* ca_raw = nullptr;
  const int ok = PKCS12_parse(p12.get(), reinterpret_cast<const char*>(password.data()), &key_raw,
                              &cert_raw, &ca_raw);
  // The key is never used: freeing it at once keeps the time it exists short.
  PKeyPtr key(key_raw);
  X509Ptr cert(cert_raw);
  X509StackPtr ca(ca_raw);
  key.reset();
  ERR_clear_error();
  if (ok != 1 || cert == nullptr) return kDecoderFailed;
  const int ca_count = ca == nullptr ? 0 : sk_X509_num(ca.get());
  if (1 + ca_count > static_cast<int>(kMaxPKCS12Certificates)) return kDecoderFailed;

  auto encode = [&](X509* x) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    std::vector<uint8_t> out;
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
    ders.push_back(std::move(out));
  };
  encode(cert.get());
  for (int i = 0; i < ca_count; ++i) encode(sk_X509_value(ca.get(), i));
  return kDecoderOK;
}

int DecodeAndAnswer(ByteInput& in, ByteOutput& out) {
  auto request = readPKCS12Request(in);
  if (!request) return kDecoderBadRequest;
  // From here the request's buffers are wiped on every way out, when `request` goes.
  std::vector<std::vector<uint8_t>> ders;
  int code = kDecoderFailed;
  try {
    code = Decode(*request, ders);
  } catch (...) {
    code = kDecoderFailed;
  }
  request.reset();
  if (code != kDecoderOK) return code;

  size_t frame = 12;
  for (const auto& der : ders) {
    if (der.empty() || der.size() > kMaxPKCS12ResponseBytes) return kDecoderOutputRefused;
    frame += 4 + der.size();
    if (frame > kMaxPKCS12ResponseBytes) return kDecoderOutputRefused;
  }
  std::vector<uint8_t> header(pkcs12ResponseMagic.begin(), pkcs12ResponseMagic.end());
  const std::array<uint8_t, 4> count = frameU32(static_cast<uint32_t>(ders.size()));
  header.insert(header.end(), count.begin(), count.end());
  if (!writePKCS12Bytes(out, header)) return kDecoderOutputRefused;
  for (const auto& der : ders) {
    const std::array<uint8_t, 4> length = frameU32(static_cast<uint32_t>(der.size()));
    if (!writePKCS12Bytes(out, length) || !writePKCS12Bytes(out, der)) {
      return kDecoderOutputRefused;
    }
  }
  return kDecoderOK;
}

}  // namespace

std::array<uint8_t, 4> frameU32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

uint32_t readFrameU32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

std::optional<PKCS12Request> readPKCS12Request(ByteInput& in) {
  uint8_t header[16];
  if (!ReadFull(in, header)) return std::nullopt;
  if (!std::equal(pkcs12RequestMagic.begin(), pkcs12RequestMagic.end(), header)) {
    return std::nullopt;
  }
  const uint32_t archive_len = readFrameU32(std::span<const uint8_t>(header).subspan(8));
  const uint32_t password_len = readFrameU32(std::span<const uint8_t>(header).subspan(12));
  if (archive_len < 1 || archive_len > kMaxPKCS12ArchiveBytes ||
      password_len > kMaxPKCS12PasswordBytes) {
    return std::nullopt;
  }
  PKCS12Request request{base::SecretBuffer(archive_len), base::SecretBuffer(password_len)};
  if (!ReadFull(in, request.archive.span()) || !ReadFull(in, request.password.span())) {
    return std::nullopt;  // the buffers wipe themselves
  }
  uint8_t extra;
  auto n = in.Read(std::span<uint8_t>(&extra, 1));
  if (!n || *n != 0) return std::nullopt;
  return request;
}

bool writePKCS12Bytes(ByteOutput& out, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = out.Write(bytes);
    if (!n || *n == 0 || *n > bytes.size()) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

int RunPKCS12Decoder(ByteInput& in, ByteOutput& out) {
  platform::ArmExitWatchdog(kWatchdogSeconds, kDecoderWatchdog);
  int code = kDecoderFailed;
  try {
    // The legacy provider decrypts archives of the older profile (RC2, triple DES); loading it
    // turns off the implicit default provider, which the modern profile needs, so both are loaded,
    // and only in this process.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
    code = DecodeAndAnswer(in, out);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
  } catch (...) {
    code = kDecoderFailed;
  }
  platform::DisarmExitWatchdog();
  return code;
}

std::optional<int> RunPKCS12DecoderEntry(int argc, const char* const* argv) {
  bool flagged = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == kPKCS12DecoderFlag) flagged = true;
  }
  if (!flagged) return std::nullopt;
  if (argc != 2) return kDecoderBadRequest;
  StandardInput in;
  StandardOutput out;
  return RunPKCS12Decoder(in, out);
}

}  // namespace corvane::discovery
