/*
 * Builds a two-level certificate hierarchy in memory and signs real certificate requests with it
 * through OpenSSL. The constructor makes a self-signed root and an issuing CA under it; RecordJSON
 * describes the pair, and Issue decodes a JSON body, checks the request inside, then builds and
 * signs a leaf and returns it as JSON. Install binds both to the routes of a FakePlatform. The
 * methods only read what the constructor stored, so requests can run side by side without a lock.
 * Unusable input is answered with 422, whereas Die ends the test program when the certificate
 * cannot be built or signed.
 */
#include "testing/fake_private_ca.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/json/bind.h"
#include "base/openssl.h"
#include "base/strings.h"

namespace corvane::testing {
namespace {

namespace json = base::json;

// The free function is a template argument, so each pointer type below releases its OpenSSL object
// on every return path, the early refusals in Issue included.
template <auto Free>
using Deleter = base::OpenSSLDeleter<Free>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
// A deleter takes one argument but the stack's free function needs two; this wrapper supplies the
// second, so the extensions are freed along with the stack that holds them.
void FreeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<FreeExtensions>>;

// Used when a request gives zero or negative validity_days. It is held to max_validity_days like a
// requested value, so a CA limited to 30 days refuses a request that names no validity.
constexpr int64_t kDefaultValidityDays = 90;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "fake private CA: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

struct RecordWire {
  std::string id, label, mode, status, subject_cn, fingerprint_sha256;
  base::Time not_after;
  int64_t max_validity_days = 0;
  json::Object name_constraints;
  std::string crl_url, certificate_pem, chain_pem, root_pem;
  int64_t generation = 0;

  static const json::Table<RecordWire>& JsonTable() {
    // A function-local static is built once, on first use, and C++ makes that step thread-safe,
    // which matters because server threads decode and marshal through these tables.
    static const json::Table<RecordWire> table{
        json::Field("id", &RecordWire::id),
        json::Field("label", &RecordWire::label),
        json::Field("mode", &RecordWire::mode),
        json::Field("status", &RecordWire::status),
        json::Field("subject_cn", &RecordWire::subject_cn),
        json::Field("fingerprint_sha256", &RecordWire::fingerprint_sha256),
        json::Field("not_after", &RecordWire::not_after),
        json::Field("max_validity_days", &RecordWire::max_validity_days),
        json::Field("name_constraints", &RecordWire::name_constraints),
        json::Field("crl_url", &RecordWire::crl_url),
        json::Field("certificate_pem", &RecordWire::certificate_pem),
        json::Field("chain_pem", &RecordWire::chain_pem),
        json::Field("root_pem", &RecordWire::root_pem),
        json::Optional("generation", &RecordWire::generation),
    };
    return table;
  }
};

// The body of an issuance POST. The certificate's names come from the request in csr_pem; sans and
// hostname are only repeated in the answer and do not shape the certificate.
struct IssueRequestWire {
  std::string csr_pem, profile;
  std::vector<std::string> sans;
  int64_t validity_days = 0;
  std::string hostname;

  static const json::Table<IssueRequestWire>& JsonTable() {
    static const json::Table<IssueRequestWire> table{
        json::Field("csr_pem", &IssueRequestWire::csr_pem),
        json::Field("profile", &IssueRequestWire::profile),
        json::Field("sans", &IssueRequestWire::sans),
        json::Field("validity_days", &IssueRequestWire::validity_days),
        json::Field("hostname", &IssueRequestWire::hostname),
    };
    return table;
  }
};

// The answer to a successful issuance. Its profile is the one applied, which may differ from the
// one asked for, and its times come from the same variables as the certificate's validity.
struct IssuedWire {
  std::string id, ca_id, serial_hex, fingerprint_sha256, subject_cn;
  std::vector<std::string> sans;
  std::string profile;
  base::Time not_before, not_after;
  std::string certificate_pem, chain_pem, crl_url, requester_label;

  static const json::Table<IssuedWire>& JsonTable() {
    static const json::Table<IssuedWire> table{
        json::Field("id", &IssuedWire::id),
        json::Field("ca_id", &IssuedWire::ca_id),
        json::Field("serial_hex", &IssuedWire::serial_hex),
        json::Field("fingerprint_sha256", &IssuedWire::fingerprint_sha256),
        json::Field("subject_cn", &IssuedWire::subject_cn),
        json::Field("sans", &IssuedWire::sans),
        json::Field("profile", &IssuedWire::profile),
        json::Field("not_before", &IssuedWire::not_before),
        json::Field("not_after", &IssuedWire::not_after),
        json::Field("certificate_pem", &IssuedWire::certificate_pem),
        json::Field("chain_pem", &IssuedWire::chain_pem),
        json::Field("crl_url", &IssuedWire::crl_url),
        json::Field("requester_label", &IssuedWire::requester_label),
    };
    return table;
  }
};

// Both callers pass DER, not PEM, so the fingerprint is that of the certificate itself. EVP_Digest
// sets n to 32 here, which gives 64 hex digits.
std::string SHA256Hex(std::span<const uint8_t> data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) Die("digest");
  return base::Hex(std::span<const uint8_t>(digest, n));
}

// `bytes` must be at least 1, because the first byte is always rewritten.
std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) Die("RAND_bytes");
  // The first byte ends up in 0x40 to 0x7f: 0x9c becomes 0x5c and 0x03 becomes 0x43. So the hex
  // text of a serial has the same digits as the number encoded in the certificate.
  raw[0] = static_cast<uint8_t>((raw[0] & 0x7f) | 0x40);  // positive, no leading zero digit
  return base::Hex(raw);
}

// Cuts 32 digits into groups of 8, 4, 4, 4 and 12. Digits 12 and 16 are skipped and replaced by
// "4" (the version) and "a" (the variant), which keeps the length right.
std::string RandomUUID() {
  std::string hex = RandomHex(16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-a" +
         hex.substr(17, 3) + "-" + hex.substr(20, 12);
}

// A null issuer gives a self-signed certificate. The end is 5 * 365 = 1825 days after `now`,
// without leap days; RecordJSON repeats this sum for not_after, so the two must change together.
Cert MakeCACert(std::string_view common_name, const Cert* issuer, base::Time now) {
  return MakeCert({.subject = {{"CN", std::string(common_name)}},
                   .not_before = now.Add(-base::kHour * 24 * 30),
                   .not_after = now.Add(base::kHour * 24 * 365 * 5),
                   .is_ca = true},
                  issuer);
}

// Returns the value in the syntax AddExtension takes. A profile other than "client" and "both" is
// not refused: it gets serverAuth, and Issue still reports it under the name given.
std::string ExtendedKeyUsage(std::string_view profile) {
  if (profile == "client") return "clientAuth";
  if (profile == "both") return "serverAuth,clientAuth";
  return "serverAuth";
}

// `detail` is put into the JSON unescaped, so it must contain no quotes, backslashes or control
// characters; the callers pass fixed texts. The doubled braces are fmt's way to write a single
// one.
FakeAnswer Refuse(std::string_view detail) {
  return {.status = 422, .body = fmt::format(R"({{"detail":"{}"}})", detail)};
}

// Adds an extension in OpenSSL's configuration syntax.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // There is no configuration database behind this context, so `value` must be complete in itself
  // and cannot refer to a named section.
  X509V3_set_ctx_nodb(&ctx);
  ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends after the
  // extensions already there.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

// Members are initialized in the order the class declares them, and each step needs the one
// before: both certificates read options_.now, and issuing_ is signed by root_.
FakePrivateCA::FakePrivateCA(FakePrivateCAOptions options)
    : options_(std::move(options)),
      root_(MakeCACert("Test Private Root", nullptr, options_.now)),
      issuing_(MakeCACert("Test Issuing CA", &root_, options_.now)) {}

// The subject name is written out here, not read from the certificate, so it must match the name
// the constructor passes.
std::string FakePrivateCA::RecordJSON() const {
  RecordWire r{
      .id = options_.id,
      .label = options_.label,
      .mode = "subordinate",
      .status = options_.status,
      .subject_cn = "Test Issuing CA",
      .fingerprint_sha256 = SHA256Hex(issuing_.DER()),
      .not_after = options_.now.Add(base::kHour * 24 * 365 * 5),
      .max_validity_days = options_.max_validity_days,
      .name_constraints = {},
      .crl_url = "http://crl.test/private.crl",
      .certificate_pem = issuing_.PEM(),
      .chain_pem = issuing_.PEM(),
      .root_pem = root_.PEM(),
  };
  return json::Marshal(r);
}

FakeAnswer FakePrivateCA::Issue(const FakeRequest& request) const {
  IssueRequestWire body;
  if (!json::DecodeLenient(request.body, body)) return Refuse("invalid JSON");
  // The BIO reads csr_pem in place, so `body` must outlive it. Empty or malformed text leaves csr
  // null, which the check below turns into a refusal.
  BIOPtr bio(BIO_new_mem_buf(body.csr_pem.data(), static_cast<int>(body.csr_pem.size())));
  RequestPtr csr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  // The key is borrowed from csr: it must not be freed here, and csr must live until the key has
  // been copied into the certificate.
  EVP_PKEY* key = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
  // The request is signed with its own key, so verifying it shows that the requester holds the
  // private key.
  if (key == nullptr || X509_REQ_verify(csr.get(), key) != 1) {
    return Refuse("invalid certificate request");
  }
  const int64_t days = body.validity_days > 0 ? body.validity_days : kDefaultValidityDays;
  if (days > options_.max_validity_days) return Refuse("validity exceeds the CA maximum");
  // With forced_profile "client", a request for "both" gets a clientAuth certificate and an answer
  // that says "client".
  const std::string profile = !options_.forced_profile.empty() ? options_.forced_profile
                              : body.profile.empty()           ? "server"
                                                               : body.profile;

  X509Ptr cert(X509_new());
  const std::string serial = RandomHex(16);
  BIGNUM* serial_bn = nullptr;
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_hex2bn(&serial_bn, serial.c_str()) == 0) {
    Die("certificate");
  }
  // The serial number object belongs to the certificate and is filled in place; only the BIGNUM
  // that BN_hex2bn allocated has to be freed.
  BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert.get()));
  BN_free(serial_bn);
  const base::Time not_before = options_.now;
  const base::Time not_after = not_before.Add(base::kHour * 24 * days);
  if (X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(csr.get())) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuing_.get())) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before.UnixSeconds()) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after.UnixSeconds()) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    Die("certificate fields");
  }
  // A request without extensions leaves `san` at -1, and the certificate then has no alternative
  // names. Other extensions in the request are not copied.
  ExtensionsPtr requested(X509_REQ_get_extensions(csr.get()));
  const int san = X509v3_get_ext_by_NID(requested.get(), NID_subject_alt_name, -1);
  if (san >= 0 &&
      X509_add_ext(cert.get(), sk_X509_EXTENSION_value(requested.get(), san), -1) != 1) {
    Die("alternative names");
  }
  // The signature covers the fields and extensions, so X509_sign has to come last.
  if (!AddExtension(cert.get(), issuing_.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), issuing_.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), issuing_.get(), NID_ext_key_usage, ExtendedKeyUsage(profile)) ||
      X509_sign(cert.get(), issuing_.key().get(), EVP_sha256()) <= 0) {
    Die("signing");
  }

  // The first call only measures. The second writes through `out` and moves it past the end, which
  // is why a separate pointer is passed.
  const int size = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  BIOPtr pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(pem.get(), cert.get());
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it is valid only while `pem` lives and must be
  // read with `length`.
  const long length = BIO_get_mem_data(pem.get(), &data);

  // Stays empty when the subject has no common name; a longer one is cut to 255 bytes.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  IssuedWire answer{
      .id = RandomUUID(),
      .ca_id = options_.id,
      .serial_hex = serial,
      .fingerprint_sha256 = SHA256Hex(der),
      .subject_cn = cn,
      .sans = body.sans,
      .profile = profile,
      .not_before = not_before,
      .not_after = not_after,
      .certificate_pem = std::string(data, static_cast<size_t>(length)),
      .chain_pem = issuing_.PEM(),
      .crl_url = "http://crl.test/private.crl",
      .requester_label = body.hostname,
  };
  return {.body = json::Marshal(answer)};
}

// The issuance handler keeps `this`, so this object must outlive its use by the platform. The list
// body is made once, here. An id with capitals is served under its lowercase path, while the
// record keeps it as given.
void FakePrivateCA::Install(FakePlatform& platform) const {
  platform.Answer("GET", "/api/v1/private-cas/agent/all", {.body = "[" + RecordJSON() + "]"});
  platform.Handle("POST", "/api/v1/private-cas/" + base::ToLowerASCII(options_.id) + "/issue",
                  [this](const FakeRequest& request) { return Issue(request); });
}

}  // namespace corvane::testing
