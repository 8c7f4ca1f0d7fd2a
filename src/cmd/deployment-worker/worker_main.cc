/*
 * Turns one JSON request into an exit code and, for the servers action, a JSON document as well.
 * Main collects standard input up to kMaxRequest and hands the text to Handle together with the
 * process's elevation and the current time. Handle parses it strictly and dispatches on the
 * action: the store actions need elevation and open the local machine store through OpenStore,
 * while the others touch no store. StoreCleanup runs StoreCheck first, so a certificate is removed
 * only when the one that replaces it passes.
 */
#include "cmd/deployment-worker/worker_main.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"
#include "base/json/bind.h"
#include "base/openssl.h"
#include "base/secret_buffer.h"
#include "certificates/certificate.h"
#include "config/config.h"
#include "config/identifiers.h"
#include "deploy/key_pem.h"
#include "base/clock.h"
#include "platform/identity.h"
#include "platform/process_token.h"
#include "platform/standard_streams.h"

namespace corvane::deployment_worker {
namespace {

namespace json = base::json;

// The request as the agent writes it; the secret fields are wiped with the record.
struct Request {
  std::string action;
  config::Output output;
  std::vector<config::Installation> installations;
  std::string pfx;
  std::string password;
  std::string thumbprint;
  std::string previous_thumbprint;

  ~Request() {
    base::CleanseString(pfx);
    base::CleanseString(password);
  }
  // The last four fields are optional because each action uses only some of them: store reads pfx
  // and password, store-check reads thumbprint, and store-cleanup reads both thumbprints. The
  // local static builds the table once, on first use.
  static const json::Table<Request>& JsonTable() {
    static const json::Table<Request> t{
        json::Field("action", &Request::action),
        json::Field("output", &Request::output),
        json::Field("installations", &Request::installations),
        json::Optional("pfx", &Request::pfx),
        json::Optional("password", &Request::password),
        json::Optional("thumbprint", &Request::thumbprint),
        json::Optional("previous_thumbprint", &Request::previous_thumbprint),
    };
    return t;
  }
};

using PKCS12Ptr = std::unique_ptr<PKCS12, base::OpenSSLDeleter<PKCS12_free>>;
using X509Ptr = std::unique_ptr<X509, base::OpenSSLDeleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
// The deleter calls a function of one argument, while sk_X509_pop_free also needs the function
// that frees each element. The certificates are released together with the stack.
void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), base::OpenSSLDeleter<FreeCerts>>;

base::Result<platform::CertStore> OpenStore(const Request& r, platform::CertStore::Access access,
                                            const platform::CertStoreOptions& stores) {
  if (!config::ValidWindowsDeploymentStore(r.output.store_name)) {
    return base::Fail("invalid store");
  }
  // The store's own name: "My" or "WebHosting" in the system's letter case.
  const std::string name = r.output.store_name.size() == 2 ? "My" : "WebHosting";
  // A request for "my" has a name of two characters and so opens "My"; a valid name of any other
  // length opens "WebHosting".
  return platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, name, access,
                                   stores);
}

// Adds the PKCS#12's leaf to the store, with its key in the certificate's key slot.
int Store(const Request& r, const platform::CertStoreOptions& stores) {
  auto der = base::DecodeBase64(r.pfx, base::Base64Alphabet::kStandard,
                                base::Base64Padding::kPadded);
  if (!der || der->empty()) return kRejected;
  // d2i_PKCS12 advances the pointer it is given, so it needs a variable of its own.
  const unsigned char* p = der->data();
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der->size())));
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  const bool parsed =
      p12 && PKCS12_parse(p12.get(), r.password.c_str(), &raw_key, &raw_cert, &raw_ca) == 1;
  // The smart pointers take ownership before any check, so each return below releases what the
  // parse produced.
  PKeyPtr key(raw_key);
  X509Ptr cert(raw_cert);
  CertsPtr ca(raw_ca);
  ERR_clear_error();
  // A PKCS#12 can parse and still lack a key or a certificate, so both are required, and the key
  // must belong to the certificate.
  if (!parsed || !cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return kRejected;
  }
  unsigned char* out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so the bytes are copied out
  // and the buffer is returned with OPENSSL_free.
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return kRejected;
  std::vector<uint8_t> cert_der(out, out + n);
  OPENSSL_free(out);
  auto key_der = deploy::privateKeyInfoDER(key.get());
  if (!key_der) return kRejected;
  // Readers are resolved before the store is opened, so a principal that cannot be resolved ends
  // with code 23 and an unchanged store.
  auto readers = platform::resolveReaders(r.output.read_principals);
  if (!readers) return kReaderGrantFailed;
  auto store = OpenStore(r, platform::CertStore::Access::kWrite, stores);
  if (!store) return kRejected;
  const platform::CertKey slot{.pkcs8 = key_der->span(), .readers = *readers};
  const std::vector<uint8_t> exportable{static_cast<uint8_t>(r.output.exportable ? 1 : 0)};
  auto added = store->Add(cert_der, {{platform::kKeyExportableProperty, exportable}}, slot);
  base::Status done = added ? base::Ok() : base::Status(base::Fail(added.error()));
  // Stored before (a retry, or the same certificate for another output): the key slot, its
  // readers and the export flag become this request's.
  if (!added && added.error().Is(platform::kErrCertificateExists)) {
    done = store->SetKey(platform::CertificateThumbprint(cert_der), slot);
    if (done) {
      done = store->SetProperty(platform::CertificateThumbprint(cert_der),
                                platform::kKeyExportableProperty, exportable);
    }
  }
  // A failed reader grant keeps its own code, 23, whether it came from Add or from SetKey; other
  // store failures become 24.
  if (!done) return done.error().Is(platform::kErrKeyReaderGrant) ? kReaderGrantFailed : kRejected;
  return kOK;
}

// The certificate is in the store, within its validity, and its key slot holds its key.
int StoreCheck(const Request& r, base::Time now, const platform::CertStoreOptions& stores) {
  auto store = OpenStore(r, platform::CertStore::Access::kRead, stores);
  if (!store) return kStoreCheckFailed;
  auto found = store->Find(r.thumbprint);
  // A lookup has two layers: the call can fail, or succeed with an empty value. Both count as a
  // failed check, here and for the key below.
  if (!found || !*found) return kStoreCheckFailed;
  auto cert = certificates::Certificate::FromDER((*found)->der);
  // The validity period includes NotBefore and excludes NotAfter, so at the exact instant of
  // NotAfter the check already fails.
  if (!cert || now < cert->NotBefore() || !(now < cert->NotAfter())) return kStoreCheckFailed;
  auto key = store->GetKey(r.thumbprint);
  if (!key || !*key) return kStoreCheckFailed;
  // A filled key slot is not enough: both encodings are parsed again so that the key can be
  // compared with the certificate's public key.
  const unsigned char* cp = (*found)->der.data();
  X509Ptr x509(d2i_X509(nullptr, &cp, static_cast<long>((*found)->der.size())));
  const unsigned char* kp = (*key)->data();
  PKeyPtr pkey(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>((*key)->size())));
  const bool matches = x509 && pkey && X509_check_private_key(x509.get(), pkey.get()) == 1;
  ERR_clear_error();
  return matches ? kOK : kStoreCheckFailed;
}

// Removes the previous certificate once the current one checks out.
int StoreCleanup(const Request& r, base::Time now, const platform::CertStoreOptions& stores) {
  // A failed check returns its own code, 27, and leaves the previous certificate in place.
  if (const int code = StoreCheck(r, now, stores); code != kOK) return code;
  auto store = OpenStore(r, platform::CertStore::Access::kWrite, stores);
  if (!store) return kRejected;
  auto removed = store->Delete(r.previous_thumbprint);
  // A previous certificate that is already gone counts as removed, so a repeated cleanup still
  // ends with kOK.
  if (!removed && !removed.error().Is(platform::kErrCertificateNotFound)) return kRejected;
  return kOK;
}

}  // namespace

Answer Handle(std::string_view text, bool elevated, base::Time now,
              const platform::CertStoreOptions& stores) {
  Request r;
  if (!json::Strict(text, r, kMaxRequest)) return {kRejected, ""};
  // These actions and servers are answered before the elevation test, so a worker without
  // administrator rights gets 21 here, not 20.
  if (r.action == "iis" || r.action == "iis-check" || r.action == "iis-sites") {
    return {kIISUnavailable, ""};
  }
  if (r.action == "servers") {
    return {kOK, R"({"schema":1,"detected_at":")" + now.Format() + R"(","candidates":[]})"};
  }
  // Unknown actions are also refused ahead of the elevation test and give 24 with or without
  // rights.
  if (r.action != "store" && r.action != "store-check" && r.action != "store-cleanup") {
    return {kRejected, ""};
  }
  if (!elevated) return {kNotAdministrator, ""};
  if (r.action == "store") return {Store(r, stores), ""};
  if (r.action == "store-check") return {StoreCheck(r, now, stores), ""};
  return {StoreCleanup(r, now, stores), ""};
}

int Main(int argc, char** argv, const platform::CertStoreOptions& stores) {
  if (argc != 2 || std::string_view(argv[1]) != "--deployment-worker") return kRejected;
  std::string request;
  uint8_t buffer[64 * 1024];
  while (true) {
    auto n = platform::ReadStandardInput(buffer);
    if (!n) {
      base::CleanseString(request);
      return kRejected;
    }
    // Zero bytes mean the end of input, so the sender has to close its end before the worker
    // answers.
    if (*n == 0) break;
    request.append(reinterpret_cast<const char*>(buffer), *n);
    // The size is tested after each append: a request of exactly 16 MiB passes, and one byte more
    // is refused.
    if (request.size() > kMaxRequest) {
      base::CleanseString(request);
      return kRejected;
    }
  }
  const Answer answer = Handle(request, platform::Elevated(), base::SystemClock().Now(), stores);
  base::CleanseString(request);
  OPENSSL_cleanse(buffer, sizeof buffer);
  // Only servers fills the output; the other actions answer through the exit code alone.
  if (!answer.output.empty()) {
    (void)platform::WriteStandardOutput(
        {reinterpret_cast<const uint8_t*>(answer.output.data()), answer.output.size()});
  }
  return answer.code;
}

}  // namespace corvane::deployment_worker
