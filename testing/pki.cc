/*
 * Builds the keys, certificates, certificate requests and CRLs that tests need, along with raw DER
 * and PEM pieces, all through OpenSSL. Options flow into MakeCert, which fills in an X509 object,
 * adds its extensions and signs it last; MakeCA, MakeChain and CertOfSize prepare options and go
 * through it. MakeCRL follows the same pattern for revocation lists, but signs with keys private
 * to this code. A failed Check prints the OpenSSL errors and aborts the process, so callers get no
 * error value to handle. The only state kept between calls is the static signing keys in
 * CertOfSize and SigningKey, made on first use.
 */
#include "testing/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/openssl.h"
#include "base/utf8.h"

namespace corvane::testing {
namespace {

// These pointers own OpenSSL objects and free them at scope end. Pass .get() to the add1, set1 and
// X509_add_ext style calls, which copy their argument, but not to set0 or add0 calls, which take
// ownership and would lead to a double free.
template <auto Free>
using Deleter = base::OpenSSLDeleter<Free>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

[[noreturn]] void Die(std::string_view what) {
  // A string_view need not end in NUL, so the length is passed with the text.
  std::fprintf(stderr, "testing/pki: %.*s\n", static_cast<int>(what.size()), what.data());
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The checked expressions do the real work (setting fields, signing), so this cannot be swapped
// for assert, which drops its argument under NDEBUG.
void Check(bool ok, std::string_view what) {
  if (!ok) Die(what);
}

BIOPtr MemBIO() {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr, "BIO_new");
  return bio;
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied into the string
// before the BIO is freed. The BIO keeps its content.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Runs an i2d_* function twice (size, then bytes) into a vector.
template <class T, class F>
std::vector<uint8_t> ToDER(T* object, F i2d) {
  int n = i2d(object, nullptr);
  Check(n > 0, "DER encoding");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  // i2d functions move the pointer past what they write, so a separate variable is passed and the
  // vector still starts at the first byte.
  unsigned char* p = out.data();
  Check(i2d(object, &p) == n, "DER encoding");
  return out;
}

// Returns a new key owned by the caller, or null when generation fails or the type is not in the
// switch; Key::Generate turns null into an abort.
EVP_PKEY* NewKey(KeyType type) {
  switch (type) {
    case KeyType::kRSA2048:
      // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int here
      // would be undefined behaviour.
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    case KeyType::kECP256:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyType::kECP384:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  }
  return nullptr;
}

// Sets the serial from hexadecimal digits, or to 16 random bytes when hex is empty.
void SetSerial(X509* x, const std::string& hex) {
  BIGNUM* raw = nullptr;
  if (hex.empty()) {
    unsigned char bytes[16];
    Check(RAND_bytes(bytes, sizeof bytes) == 1, "RAND_bytes");
    // Clearing the top bit avoids a leading zero byte in the DER INTEGER, and setting the low bit
    // keeps the first byte non-zero, so a random serial takes exactly 16 bytes. For example 0x80
    // becomes 0x01 and 0xFE becomes 0x7F.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
    raw = BN_bin2bn(bytes, sizeof bytes, nullptr);
  } else {
    // BN_hex2bn stops at the first character that is not a hex digit and returns how many it read.
    // Comparing that with the full length rejects input such as "12xy", which would otherwise
    // become serial 0x12.
    Check(BN_hex2bn(&raw, hex.c_str()) == static_cast<int>(hex.size()), "serial " + hex);
  }
  BNPtr bn(raw);
  Check(bn != nullptr, "serial");
  // Writes into the certificate's own serial field, so there is no new ASN1_INTEGER to free.
  Check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr, "serial");
}

void SetTime(ASN1_TIME* field, base::Time t) {
  // ASN1_TIME_set chooses the encoding by year: UTCTime through 2049, GeneralizedTime from 2050.
  // Fractions of a second are lost.
  Check(ASN1_TIME_set(field, static_cast<time_t>(t.UnixSeconds())) != nullptr, "validity");
}

// The value uses the syntax of OpenSSL configuration files, where a leading "critical," marks the
// extension critical. X509_add_ext stores a copy, so the local extension is still freed here.
void AddConfExtension(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  Check(ext != nullptr, "extension " + value);
  Check(X509_add_ext(x, ext.get(), -1) == 1, "X509_add_ext");
}

// Appends one name to the stack, which then owns it. The set0 call likewise hands the string or
// address to the name, so nothing is freed on the success path.
void PushName(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  Check(name != nullptr, "GENERAL_NAME_new");
  if (type == GEN_IPADD) {
    // Parses a textual IPv4 or IPv6 address into its 4 or 16 raw bytes, the form the certificate
    // stores.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.c_str());
    if (ip == nullptr) {
      GENERAL_NAME_free(name);
      Die("IP address " + value);
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // The text is stored byte for byte, without a check that it is a well-formed DNS name, e-mail
    // address or URI, so tests can put odd names into a certificate.
    Check(text != nullptr && ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())),
          "IA5String");
    GENERAL_NAME_set0_value(name, type, text);
  }
  Check(sk_GENERAL_NAME_push(names, name) > 0, "sk_GENERAL_NAME_push");
}

void AddSubjectAltNames(X509* x, const CertOptions& o) {
  // An empty list of names would still encode as an extension, so without names it is left out
  // altogether.
  if (o.dns_names.empty() && o.ip_addresses.empty() && o.emails.empty() && o.uris.empty()) return;
  GeneralNamesPtr names(GENERAL_NAMES_new());
  Check(names != nullptr, "GENERAL_NAMES_new");
  for (const auto& n : o.dns_names) PushName(names.get(), GEN_DNS, n);
  for (const auto& n : o.ip_addresses) PushName(names.get(), GEN_IPADD, n);
  for (const auto& n : o.emails) PushName(names.get(), GEN_EMAIL, n);
  for (const auto& n : o.uris) PushName(names.get(), GEN_URI, n);
  Check(X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) == 1,
        "subject alternative names");
}

// Adds an extension whose value is taken verbatim and not parsed, so it can hold malformed DER. It
// is appended without a look at what is already there, so repeating an OID gives a duplicate
// extension.
void AddRawExtension(X509* x, const RawExtension& raw) {
  // The 1 accepts only dotted numbers, not OpenSSL's names for known OIDs.
  ObjectPtr oid(OBJ_txt2obj(raw.oid.c_str(), 1));
  Check(oid != nullptr, "extension OID " + raw.oid);
  OctetStringPtr value(ASN1_OCTET_STRING_new());
  Check(value != nullptr && ASN1_OCTET_STRING_set(value.get(), raw.value.data(),
                                                  static_cast<int>(raw.value.size())),
        "extension value");
  ExtensionPtr ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), raw.critical ? 1 : 0, value.get()));
  Check(ext != nullptr && X509_add_ext(x, ext.get(), -1) == 1, "extension " + raw.oid);
}

}  // namespace

Key Key::Generate(KeyType type) {
  EVP_PKEY* pkey = NewKey(type);
  Check(pkey != nullptr, "key generation");
  // The shared_ptr frees the key with its last holder, so copies of a Key refer to the same
  // EVP_PKEY.
  return Key(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free));
}

Key Key::RSA(int bits) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  Check(pkey != nullptr, "RSA key generation");
  return Key(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free));
}

// The resulting Key has only the public half. It can go into a certificate signed by an issuer,
// but MakeCert without an issuer would have to sign with it and aborts.
Key Key::FromRequest(std::span<const uint8_t> csr_der) {
  const unsigned char* p = csr_der.data();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())), X509_REQ_free);
  Check(req != nullptr, "certificate request");
  // X509_REQ_get_pubkey returns a reference of its own, so the key outlives the request freed at
  // the end of this function.
  EVP_PKEY* pkey = X509_REQ_get_pubkey(req.get());
  Check(pkey != nullptr, "certificate request key");
  return Key(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free));
}

std::string Key::PKCS8PEM() const {
  BIOPtr bio = MemBIO();
  Check(PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PKCS#8 PEM");
  return Drain(bio.get());
}

std::vector<uint8_t> Key::PKCS8DER() const {
  PKCS8Ptr info(EVP_PKEY2PKCS8(pkey_.get()));
  Check(info != nullptr, "EVP_PKEY2PKCS8");
  return ToDER(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
}

// Writes the older per-algorithm form, such as "BEGIN RSA PRIVATE KEY" or "BEGIN EC PRIVATE KEY",
// where PKCS8PEM writes "BEGIN PRIVATE KEY". Neither is encrypted.
std::string Key::TraditionalPEM() const {
  BIOPtr bio = MemBIO();
  Check(PEM_write_bio_PrivateKey_traditional(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr),
        "traditional PEM");
  return Drain(bio.get());
}

std::vector<uint8_t> Key::PublicKeyDER() const { return ToDER(pkey_.get(), i2d_PUBKEY); }

std::string Key::PublicKeyPEM() const {
  BIOPtr bio = MemBIO();
  Check(PEM_write_bio_PUBKEY(bio.get(), pkey_.get()), "public key PEM");
  return Drain(bio.get());
}

std::vector<uint8_t> Cert::DER() const { return ToDER(x509_.get(), i2d_X509); }

std::string Cert::PEM() const {
  BIOPtr bio = MemBIO();
  Check(PEM_write_bio_X509(bio.get(), x509_.get()), "certificate PEM");
  return Drain(bio.get());
}

// Without an issuer the certificate is self-signed: its issuer name is its own subject and its own
// key signs it. With one, the issuer must hold a private key. The options are not checked for
// consistency, so a test can ask for an expired certificate or an issuer that is no CA.
Cert MakeCert(const CertOptions& o, const Cert* issuer) {
  Key key = o.key ? *o.key : Key::Generate(o.key_type);
  std::shared_ptr<X509> x509(X509_new(), X509_free);
  X509* x = x509.get();
  Check(x != nullptr && X509_set_version(x, X509_VERSION_3), "X509_new");
  SetSerial(x, o.serial_hex);

  NamePtr subject(X509_NAME_new());
  Check(subject != nullptr, "X509_NAME_new");
  for (const auto& [field, value] : o.subject) {
    // Position -1 with set 0 appends each field as a separate RDN, so the order of the options is
    // kept and a field may occur more than once.
    Check(X509_NAME_add_entry_by_txt(subject.get(), field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0),
          "subject field " + field);
  }
  Check(X509_set_subject_name(x, subject.get()), "subject");
  Check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->get()) : subject.get()),
        "issuer");

  base::Time not_before = o.not_before;
  // The default start lies an hour back, so that a small clock difference does not make a new
  // certificate not yet valid. The default end is 90 days after the start, whether that start was
  // given or defaulted.
  if (not_before.IsZero()) {
    not_before = base::Time::FromChrono(std::chrono::system_clock::now()).Add(-base::kHour);
  }
  base::Time not_after = o.not_after.IsZero() ? not_before.Add(base::kHour * 24 * 90) : o.not_after;
  SetTime(X509_getm_notBefore(x), not_before);
  SetTime(X509_getm_notAfter(x), not_after);
  Check(X509_set_pubkey(x, key.get()), "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->get() : x, x, nullptr, nullptr, 0);
  // Marks the context as having no configuration database, so extension values must be complete in
  // themselves and cannot refer to a section of a file.
  X509V3_set_ctx_nodb(&ctx);
  if (o.basic_constraints) {
    std::string bc = o.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A negative path_len means no limit; 0 gives "critical,CA:TRUE,pathlen:0". The value is
    // ignored for a certificate that is not a CA.
    if (o.is_ca && o.path_len >= 0) bc += ",pathlen:" + std::to_string(o.path_len);
    AddConfExtension(x, &ctx, NID_basic_constraints, bc);
  }
  std::string key_usage = o.key_usage;
  // An empty key_usage gives a CA the usual signing bits and a leaf no extension. The word "none"
  // leaves the extension out for a CA too.
  if (key_usage.empty() && o.is_ca) key_usage = "critical,keyCertSign,cRLSign";
  if (!key_usage.empty() && key_usage != "none") {
    AddConfExtension(x, &ctx, NID_key_usage, key_usage);
  }
  if (!o.ext_key_usage.empty()) AddConfExtension(x, &ctx, NID_ext_key_usage, o.ext_key_usage);
  AddSubjectAltNames(x, o);
  for (const auto& raw : o.extensions) AddRawExtension(x, raw);

  EVP_PKEY* signer = issuer ? issuer->key().get() : key.get();
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  Check(X509_sign(x, signer, EVP_sha256()) > 0, "X509_sign");
  return Cert(std::move(x509), std::move(key));
}

Cert MakeCA(std::string_view common_name, const Cert* issuer, KeyType key_type) {
  CertOptions o;
  o.subject = {{"CN", std::string(common_name)}};
  o.is_ca = true;
  o.key_type = key_type;
  return MakeCert(o, issuer);
}

// Each certificate signs the next, so they are made from the root down. The options shape only the
// leaf; both CAs use the defaults of MakeCA.
Chain MakeChain(const CertOptions& leaf_options) {
  Cert root = MakeCA("Test Root CA");
  Cert intermediate = MakeCA("Test Intermediate CA", &root);
  Cert leaf = MakeCert(leaf_options, &intermediate);
  return Chain{std::move(root), std::move(intermediate), std::move(leaf)};
}

// Returns a self-signed certificate whose DER is exactly size bytes long, by building one,
// measuring it and correcting the padding.
Cert CertOfSize(size_t size) {
  Check(size >= 1024 && size <= 60'000, "certificate size out of range");
  // RSA because its signature always has the same length for a given key size; an ECDSA signature
  // varies by a few bytes between runs and would upset the measurement. Serial and dates are fixed
  // for the same reason.
  static const Key* const signer = new Key(Key::Generate(KeyType::kRSA2048));
  CertOptions o;
  o.subject = {{"CN", "sized.test"}};
  o.serial_hex = "01";
  o.not_before = base::Time::Date(2026, 1, 1);
  o.not_after = base::Time::Date(2027, 1, 1);
  o.key = *signer;
  // The size grows with the padding one for one, except where a DER length needs one more byte;
  // a few corrections reach any size between those steps.
  size_t padding = size - 600;
  for (int attempt = 0; attempt < 4; attempt++) {
    o.extensions = {{.oid = "1.3.6.1.4.1.55555.2",
                     .critical = false,
                     .value = DERElement(0x04, std::vector<uint8_t>(padding, 'p'))}};
    Cert cert = MakeCert(o);
    const size_t got = cert.DER().size();
    if (got == size) return cert;
    // Corrects by the error just measured. If 2000 bytes were asked for and 1400 of padding gave
    // 2010, the next try uses 1390.
    padding = padding + size - got;
  }
  Die("no certificate of " + std::to_string(size) + " bytes");
}

std::string ChainPEM(std::initializer_list<Cert> certs) {
  std::string out;
  for (const Cert& c : certs) out += c.PEM();
  return out;
}

std::string PEMBlock(std::string_view type, std::span<const uint8_t> der) {
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // NUL, hence the extra byte; the resize below drops it. 100 bytes give 136 characters, printed
  // as lines of 64, 64 and 8.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// Puts a tag and a DER length before the content, which is not checked against the tag. Lengths
// below 128 take one byte. Longer ones take a byte 0x80 plus the count of length bytes, then the
// length in big-endian order: 300 is 0x012C and is written 82 01 2C.
std::vector<uint8_t> DERElement(uint8_t tag, std::span<const uint8_t> content) {
  std::vector<uint8_t> out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    std::vector<uint8_t> len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Encodes UTF-8 text as a string element of the given type. BMPString content becomes big-endian
// 16-bit units; for other types the bytes are copied unchanged, even if the type does not allow
// them.
std::vector<uint8_t> DERString(int asn1_type, std::string_view text) {
  std::vector<uint8_t> content;
  if (asn1_type == V_ASN1_BMPSTRING) {
    while (!text.empty()) {
      size_t size = 0;
      char32_t r = base::DecodeRune(text, size);
      text.remove_prefix(size);
      auto put = [&](char32_t unit) {
        content.push_back(static_cast<uint8_t>(unit >> 8));
        content.push_back(static_cast<uint8_t>(unit & 0xFF));
      };
      // Characters above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose
      // upper bits give 0xD83D and lower ten bits 0xDE00.
      if (r >= 0x10000) {
        put(0xD800 + ((r - 0x10000) >> 10));
        put(0xDC00 + ((r - 0x10000) & 0x3FF));
      } else {
        put(r);
      }
    }
  } else {
    content.assign(text.begin(), text.end());
  }
  return DERElement(static_cast<uint8_t>(asn1_type), content);
}

std::vector<uint8_t> DEROID(std::string_view dotted) {
  ObjectPtr oid(OBJ_txt2obj(std::string(dotted).c_str(), 1));
  Check(oid != nullptr, "OID " + std::string(dotted));
  return ToDER(oid.get(), i2d_ASN1_OBJECT);
}

// Returns the whole element with the shortest content that keeps the sign: 100 is 02 01 64, while
// 200 needs a zero byte and is 02 02 00 C8.
std::vector<uint8_t> DERInteger(long value) {
  IntegerPtr n(ASN1_INTEGER_new());
  Check(n != nullptr && ASN1_INTEGER_set(n.get(), value), "INTEGER");
  return ToDER(n.get(), i2d_ASN1_INTEGER);
}

// The spans only borrow their bytes. Temporaries may be passed, as TemplateInformationExtension
// does, because they live until the full expression ends and the result is a copy.
std::vector<uint8_t> Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

RawExtension TemplateNameExtension(std::string_view name, int asn1_type) {
  return {std::string(kTemplateNameOID), false,
          DERElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, DERString(asn1_type, name))};
}

RawExtension TemplateInformationExtension(std::string_view oid, long major_version,
                                          long minor_version) {
  return {std::string(kTemplateInformationOID), false,
          DERElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
                     Concat({DEROID(oid), DERInteger(major_version), DERInteger(minor_version)}))};
}

// Makes a signed request in DER. An empty common_name leaves the subject empty, and an empty
// dns_names leaves out the extension request.
std::vector<uint8_t> MakeCSR(const Key& key, const std::vector<std::string>& dns_names,
                             std::string_view common_name) {
  std::unique_ptr<X509_REQ, base::OpenSSLDeleter<X509_REQ_free>> req(X509_REQ_new());
  Check(req != nullptr, "X509_REQ_new");
  if (!common_name.empty()) {
    Check(X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.data()),
                                     static_cast<int>(common_name.size()), -1, 0) == 1,
          "CSR subject");
  }
  Check(X509_REQ_set_pubkey(req.get(), key.get()) == 1, "CSR key");
  if (!dns_names.empty()) {
    std::string san;
    // Builds a list such as "DNS:a.test,DNS:b.test" for OpenSSL's parser. A comma inside a name
    // would therefore start a new entry, unlike in PushName, which takes each name whole.
    for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
    std::unique_ptr<X509_EXTENSION, base::OpenSSLDeleter<X509_EXTENSION_free>> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
    Check(ext != nullptr, "CSR subject alternative names");
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, ext.get());
    Check(X509_REQ_add_extensions(req.get(), exts) == 1, "CSR extensions");
    // Frees the stack but not its element, which ext still owns; sk_X509_EXTENSION_pop_free here
    // would free the extension twice.
    sk_X509_EXTENSION_free(exts);
  }
  Check(X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0, "CSR signature");
  int len = i2d_X509_REQ(req.get(), nullptr);
  Check(len > 0, "CSR encoding");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
}

}  // namespace corvane::testing

namespace corvane::testing {
namespace {

using CRLPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using GeneralizedTimePtr =
    std::unique_ptr<ASN1_GENERALIZEDTIME, Deleter<ASN1_GENERALIZEDTIME_free>>;
using EnumeratedPtr = std::unique_ptr<ASN1_ENUMERATED, Deleter<ASN1_ENUMERATED_free>>;
using AuthorityKeyIDPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID_free>>;
using MDContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

IntegerPtr HexInteger(const std::string& hex) {
  BIGNUM* raw = nullptr;
  Check(BN_hex2bn(&raw, hex.c_str()) == static_cast<int>(hex.size()), "number " + hex);
  BNPtr bn(raw);
  IntegerPtr n(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  Check(n != nullptr, "number " + hex);
  return n;
}

TimePtr Time(base::Time t) {
  TimePtr out(ASN1_TIME_set(nullptr, static_cast<time_t>(t.UnixSeconds())));
  Check(out != nullptr, "time");
  return out;
}

// The caller owns the result. Both callers hold it in an ExtensionPtr, since the add_ext functions
// store a copy.
X509_EXTENSION* RawCRLExtension(const RawExtension& raw) {
  ObjectPtr oid(OBJ_txt2obj(raw.oid.c_str(), 1));
  Check(oid != nullptr, "extension OID " + raw.oid);
  OctetStringPtr value(ASN1_OCTET_STRING_new());
  Check(value != nullptr && ASN1_OCTET_STRING_set(value.get(), raw.value.data(),
                                                  static_cast<int>(raw.value.size())),
        "extension value");
  X509_EXTENSION* ext =
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), raw.critical ? 1 : 0, value.get());
  Check(ext != nullptr, "extension " + raw.oid);
  return ext;
}

// Builds one CRL entry, owned by the caller until X509_CRL_add0_revoked takes it over. Raw
// extensions are appended after the reason and invalidity date without a check for duplicates, so
// a test can repeat either one.
X509_REVOKED* Revoked(const CRLEntryOptions& e) {
  X509_REVOKED* r = X509_REVOKED_new();
  Check(r != nullptr, "X509_REVOKED_new");
  IntegerPtr serial = HexInteger(e.serial_hex);
  Check(X509_REVOKED_set_serialNumber(r, serial.get()) == 1, "serial");
  TimePtr at = Time(e.revoked_at);
  Check(X509_REVOKED_set_revocationDate(r, at.get()) == 1, "revocation date");
  if (e.reason) {
    EnumeratedPtr code(ASN1_ENUMERATED_new());
    Check(code != nullptr && ASN1_ENUMERATED_set(code.get(), *e.reason) == 1, "reason");
    Check(X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, code.get(), 0, 0) == 1, "reason");
  }
  if (e.invalidity_date) {
    // The invalidity date must be a GeneralizedTime for any year, so ASN1_TIME_set, which picks
    // UTCTime before 2050, would not do.
    GeneralizedTimePtr gt(
        ASN1_GENERALIZEDTIME_set(nullptr, static_cast<time_t>(e.invalidity_date->UnixSeconds())));
    Check(gt != nullptr, "invalidity date");
    Check(X509_REVOKED_add1_ext_i2d(r, NID_invalidity_date, gt.get(), 0, 0) == 1,
          "invalidity date");
  }
  for (const auto& raw : e.extensions) {
    ExtensionPtr ext(RawCRLExtension(raw));
    Check(X509_REVOKED_add_ext(r, ext.get(), -1) == 1, "entry extension");
  }
  return r;
}

// One signing key per kind, made on first use.
EVP_PKEY* SigningKey(CRLSignature kind) {
  // The first call makes all three keys, whatever kind it asks for. The statics own them, so
  // callers must not free the result. Both RSA kinds share one key, and MakeCRL selects the
  // padding.
  static const Key ec = Key::Generate(KeyType::kECP256);
  static const Key rsa = Key::RSA(2048);
  static const std::shared_ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                            EVP_PKEY_free);
  switch (kind) {
    case CRLSignature::kECDSASHA256:
      return ec.get();
    case CRLSignature::kRSASHA256:
    case CRLSignature::kRSAPSSSHA256:
      return rsa.get();
    case CRLSignature::kEd25519:
      Check(ed != nullptr, "Ed25519 key");
      return ed.get();
  }
  return nullptr;
}

}  // namespace

// Returns a signed CRL in DER. Its key comes from SigningKey and has no link to the issuer name,
// so the signature does not verify with the key of a certificate made by MakeCert. Entries keep
// the order given.
std::vector<uint8_t> MakeCRL(const CRLOptions& o) {
  CRLPtr crl(X509_CRL_new());
  Check(crl != nullptr && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2), "X509_CRL_new");
  NamePtr issuer(X509_NAME_new());
  Check(issuer != nullptr, "X509_NAME_new");
  for (const auto& [field, value] : o.issuer) {
    // A leading "+" puts the field in the same RDN as the one before: "O" followed by "+CN" gives
    // one RDN with two attributes, while "O" followed by "CN" gives two RDNs.
    const bool join = field.starts_with("+");
    const std::string name = join ? field.substr(1) : field;
    Check(X509_NAME_add_entry_by_txt(issuer.get(), name.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, join ? -1 : 0),
          "issuer field " + name);
  }
  Check(X509_CRL_set_issuer_name(crl.get(), issuer.get()), "issuer");
  Check(X509_CRL_set1_lastUpdate(crl.get(), Time(o.this_update).get()), "this update");
  if (o.next_update) {
    Check(X509_CRL_set1_nextUpdate(crl.get(), Time(*o.next_update).get()), "next update");
  }
  for (const auto& e : o.entries) Check(X509_CRL_add0_revoked(crl.get(), Revoked(e)), "entry");
  if (!o.authority_key_id.empty()) {
    AuthorityKeyIDPtr aki(AUTHORITY_KEYID_new());
    Check(aki != nullptr, "AUTHORITY_KEYID_new");
    // The key identifier is optional in this structure and starts out null, so it is allocated
    // here; aki then owns and frees it.
    aki->keyid = ASN1_OCTET_STRING_new();
    Check(
        aki->keyid != nullptr && ASN1_OCTET_STRING_set(aki->keyid, o.authority_key_id.data(),
                                                       static_cast<int>(o.authority_key_id.size())),
        "key identifier");
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, aki.get(), 0, 0) == 1,
          "authority key identifier");
  }
  if (!o.crl_number_hex.empty()) {
    IntegerPtr n = HexInteger(o.crl_number_hex);
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n.get(), 0, 0) == 1, "CRL number");
  }
  if (o.delta_base_hex) {
    IntegerPtr n = HexInteger(*o.delta_base_hex);
    // The 1 makes this extension critical, so that software which does not know delta CRLs rejects
    // the list instead of taking it for a complete one.
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, n.get(), 1, 0) == 1, "delta indicator");
  }
  for (const auto& raw : o.extensions) {
    ExtensionPtr ext(RawCRLExtension(raw));
    Check(X509_CRL_add_ext(crl.get(), ext.get(), -1) == 1, "CRL extension " + raw.oid);
  }

  EVP_PKEY* key = SigningKey(o.signature);
  MDContextPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing and OpenSSL refuses a digest for it, so null is passed.
  const EVP_MD* digest = o.signature == CRLSignature::kEd25519 ? nullptr : EVP_sha256();
  Check(md != nullptr && EVP_DigestSignInit(md.get(), &pctx, digest, nullptr, key) == 1,
        "EVP_DigestSignInit");
  if (o.signature == CRLSignature::kRSAPSSSHA256) {
    // These settings must come after EVP_DigestSignInit, which creates pctx, and before signing,
    // which also records them in the CRL's algorithm field. The salt is as long as the digest, 32
    // bytes. pctx belongs to md and is not freed separately.
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1,
          "RSA-PSS");
  }
  Check(X509_CRL_sign_ctx(crl.get(), md.get()) > 0, "X509_CRL_sign_ctx");
  return ToDER(crl.get(), i2d_X509_CRL);
}

}  // namespace corvane::testing
