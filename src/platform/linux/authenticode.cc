#include "platform/authenticode.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/openssl.h"
#include "platform/linux/host.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

// Debian's Authenticode tool. Found at its fixed path, never through PATH.
constexpr char kOsslsigncode[] = "/usr/bin/osslsigncode";
constexpr size_t kMaxSignatureBytes = 1 << 20;
constexpr size_t kMaxToolOutput = 1 << 16;

using PKCS7Ptr = std::unique_ptr<PKCS7, base::OpenSSLDeleter<PKCS7_free>>;
using BIOPtr = std::unique_ptr<BIO, base::OpenSSLDeleter<BIO_free>>;

// A private scratch directory, removed with its files at the end of the check.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    std::string pattern = "/tmp/corvane-authenticode-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(host::SysError("create", "/tmp", errno));
    }
    return ScratchDir(std::move(pattern));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    for (const char* name : {"signature.der", "root.pem"}) ::unlink(File(name).c_str());
    ::rmdir(path_.c_str());
  }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Error Failed(std::string reason) {
  return base::Error::Wrapping(std::move(reason), kErrAuthenticodeFailed);
}

// Runs the tool; its exit status and the last line it printed as the reason of a failure.
base::Status RunTool(const base::Context& ctx, std::vector<std::string> args) {
  CappedSink out(kMaxToolOutput);
  CappedSink err(kMaxToolOutput);
  auto run = RunProgram(ctx, {.program = kOsslsigncode,
                              .args = std::move(args),
                              .env = {"LC_ALL=C"},
                              .stdout_sink = &out,
                              .stderr_sink = &err});
  if (!run) return base::Fail(Failed(run.error().message()));
  if (run->killed) return base::Fail(Failed("osslsigncode was stopped"));
  if (run->status.exited && run->status.code == 0) return base::Ok();
  std::string text = err.data().empty() ? out.data() : err.data();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t nl = text.rfind('\n');
  std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
  return base::Fail(Failed(fmt::format("osslsigncode exit status {}: {}", run->status.code, last)));
}

// The certificate in `certs` that issued `cert`, or null.
X509* IssuerOf(X509* cert, STACK_OF(X509)* certs) {
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* candidate = sk_X509_value(certs, i);
    if (candidate != cert && X509_check_issued(candidate, cert) == X509_V_OK) return candidate;
  }
  return nullptr;
}

}  // namespace

base::Result<AuthenticodeSigner> VerifyAuthenticode(const base::Context& ctx,
                                                    std::string_view path) {
  auto scratch = ScratchDir::Make();
  if (!scratch) return base::Fail(Failed(scratch.error().message()));
  const std::string signature_file = scratch->File("signature.der");
  const std::string root_file = scratch->File("root.pem");
  if (auto s = RunTool(ctx, {"extract-signature", "-in", std::string(path), "-out", signature_file});
      !s) {
    return base::Fail(s.error());
  }
  BIOPtr in(BIO_new_file(signature_file.c_str(), "rb"));
  PKCS7Ptr p7(in ? d2i_PKCS7_bio(in.get(), nullptr) : nullptr);
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
    return base::Fail(Failed("the package carries no readable signature"));
  }
  STACK_OF(X509)* certs = p7->d.sign->cert;
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  X509* signer = signers != nullptr && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  std::vector<uint8_t> signer_der;
  if (signer != nullptr) {
    const int n = i2d_X509(signer, nullptr);
    if (n > 0) {
      signer_der.resize(static_cast<size_t>(n));
      uint8_t* p = signer_der.data();
      i2d_X509(signer, &p);
    }
  }
  // The top of the embedded chain stands in as the trusted root, so an untrusted root passes
  // while integrity, signature and validity are still checked; the caller pins the signer.
  X509* top = signer;
  for (int steps = 0; top != nullptr && steps < sk_X509_num(certs) + 1; ++steps) {
    if (X509_check_issued(top, top) == X509_V_OK) break;
    top = IssuerOf(top, certs);
  }
  const bool self_signed_top = top != nullptr && X509_check_issued(top, top) == X509_V_OK;
  if (signers != nullptr) sk_X509_free(signers);
  std::vector<std::string> verify_args = {"verify", "-in", std::string(path)};
  if (self_signed_top) {
    BIOPtr out(BIO_new_file(root_file.c_str(), "wb"));
    if (!out || PEM_write_bio_X509(out.get(), top) != 1) {
      return base::Fail(Failed("the chain's root could not be staged"));
    }
    verify_args.insert(verify_args.end(), {"-CAfile", root_file});
  }
  // Without an embedded root the chain must end at a root of the system's trust store (the
  // tool's default), as a chain that reaches no root fails on Windows too.
  if (auto s = RunTool(ctx, std::move(verify_args)); !s) return base::Fail(s.error());
  if (signer_der.empty()) {
    return base::Fail(base::Error::Wrapping("no signer certificate", kErrAuthenticodeSigner));
  }
  if (signer_der.size() > kMaxSignatureBytes) {
    return base::Fail(base::Error::Wrapping("signer certificate too large", kErrAuthenticodeSigner));
  }
  return AuthenticodeSigner{std::move(signer_der)};
}

}  // namespace corvane::platform
