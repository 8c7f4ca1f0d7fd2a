// Certificates, chains and keys made at test time with OpenSSL, so that no test depends on a
// checked-in blob that would expire or hide how it was made.
//
// Everything here is for tests only: a failure inside OpenSSL or a malformed option (an IP address
// that does not parse, an unknown subject field) aborts the test program with a message, because a
// fixture that cannot be built is a bug in the test, not a condition to handle.
//
// Typical use:
//   auto chain = testing::MakeChain({.dns_names = {"www.example.test"}});
//   std::string pem = testing::ChainPEM({chain.leaf, chain.intermediate});
//   std::string key = chain.leaf.key().PKCS8PEM();
#pragma once

#include <openssl/asn1.h>
#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace corvane::testing {

enum class KeyType { kRSA2048, kECP256, kECP384 };

// A private key pair. Copies share the same key; the object is immutable once made.
class Key {
 public:
  static Key Generate(KeyType type);
  // An RSA key of another size (for example 1024 bits for quick fixtures, 4096 for size limits).
  static Key RSA(int bits);
  // The public key of a certificate request (DER): a key that certificates can be made for but
  // that signs nothing, as a CA sees the key of a request it is asked to sign.
  static Key FromRequest(std::span<const uint8_t> csr_der);

  EVP_PKEY* get() const { return pkey_.get(); }

  // "PRIVATE KEY": unencrypted PKCS#8.
  std::string PKCS8PEM() const;
  std::vector<uint8_t> PKCS8DER() const;
  // "RSA PRIVATE KEY" (PKCS#1) for RSA keys, "EC PRIVATE KEY" (SEC 1) for EC keys.
  std::string TraditionalPEM() const;
  // The DER SubjectPublicKeyInfo, and its "PUBLIC KEY" PEM form.
  std::vector<uint8_t> PublicKeyDER() const;
  std::string PublicKeyPEM() const;

 private:
  explicit Key(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  std::shared_ptr<EVP_PKEY> pkey_;
};

// One extension given as raw bytes, for anything CertOptions has no field for (template
// extensions, malformed values, padding).
struct RawExtension {
  std::string oid{};  // dotted decimal
  bool critical = false;
  std::vector<uint8_t> value{};  // the DER content of the extension's OCTET STRING
};

struct CertOptions {
  // Subject attributes in certificate order (least specific first). Field names are OpenSSL's
  // short names ("C", "O", "OU", "CN", "emailAddress") or dotted identifiers; values are UTF-8.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "leaf.test"}};
  // Subject alternative names; the extension is added only when one of these is non-empty.
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};  // "127.0.0.1", "::1"
  std::vector<std::string> emails{};
  std::vector<std::string> uris{};
  // Validity; a zero not_before means one hour before the wall clock, a zero not_after means
  // ninety days after not_before. Either may lie in the past or the future.
  base::Time not_before{};
  base::Time not_after{};
  // Serial number in hexadecimal ("01", "00FF", "-05"); empty means 16 random bytes (positive).
  std::string serial_hex{};
  // Basic constraints (critical) with the CA flag; path_len < 0 leaves the length out.
  bool basic_constraints = true;
  bool is_ca = false;
  int path_len = -1;
  // Key usage and extended key usage in OpenSSL's configuration syntax ("critical,keyCertSign",
  // "serverAuth,clientAuth"). An empty key_usage gives CA certificates
  // "critical,keyCertSign,cRLSign" and leaves have none; "none" leaves it out for CAs too.
  std::string key_usage{};
  std::string ext_key_usage{};
  // Added after the standard extensions, in this order.
  std::vector<RawExtension> extensions{};
  // The certificate's key: `key` when given, else a new key of `key_type`.
  KeyType key_type = KeyType::kECP256;
  std::optional<Key> key{};
};

// A certificate and its private key. Copies share both.
class Cert {
 public:
  X509* get() const { return x509_.get(); }
  const Key& key() const { return key_; }

  std::vector<uint8_t> DER() const;
  std::string PEM() const;

 private:
  friend Cert MakeCert(const CertOptions& options, const Cert* issuer);
  Cert(std::shared_ptr<X509> x509, Key key) : x509_(std::move(x509)), key_(std::move(key)) {}
  std::shared_ptr<X509> x509_;
  Key key_;
};

// A certificate signed with SHA-256 by `issuer` (its key, with its subject as the issuer name), or
// self-signed when `issuer` is null.
Cert MakeCert(const CertOptions& options, const Cert* issuer = nullptr);

// A CA certificate "CN=<common_name>" (root when `issuer` is null, else an intermediate).
Cert MakeCA(std::string_view common_name, const Cert* issuer = nullptr,
            KeyType key_type = KeyType::kECP256);

// A self-signed certificate of exactly `size` DER bytes (between 1,024 and 60,000), padded with an
// opaque extension. Nothing in it varies from one call to the next but the padding: the signer is
// one RSA key (its signatures are as long as its modulus, where ECDSA's vary by a few bytes), and
// the serial number and validity are fixed. So the size is reached on every run or, for a size the
// encoding cannot produce, on none (the test program then aborts).
Cert CertOfSize(size_t size);

// A three-level chain: a root "CN=Test Root CA", an intermediate "CN=Test Intermediate CA" and a
// leaf made from `leaf_options`.
struct Chain {
  Cert root;
  Cert intermediate;
  Cert leaf;
};
Chain MakeChain(const CertOptions& leaf_options);

// A certificate request (DER) signed with SHA-256 by `key`, naming `dns_names` as subject
// alternative names, with the subject "CN=<common_name>" or an empty subject.
std::vector<uint8_t> MakeCSR(const Key& key, const std::vector<std::string>& dns_names,
                             std::string_view common_name = "");

// The PEM blocks of the certificates, concatenated in the given order.
std::string ChainPEM(std::initializer_list<Cert> certs);

// A PEM block of `type` with the base64 of `der` in 64-character lines.
std::string PEMBlock(std::string_view type, std::span<const uint8_t> der);

// DER building blocks for hand-made extension values.
std::vector<uint8_t> DERElement(uint8_t tag, std::span<const uint8_t> content);
// `text` (UTF-8) as an ASN.1 string of `asn1_type` (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING,
// V_ASN1_PRINTABLESTRING, ...). BMPString text is converted to UTF-16BE; other types keep the
// bytes.
std::vector<uint8_t> DERString(int asn1_type, std::string_view text);
std::vector<uint8_t> DEROID(std::string_view dotted);
std::vector<uint8_t> DERInteger(long value);
std::vector<uint8_t> Concat(std::initializer_list<std::span<const uint8_t>> parts);

// Microsoft certificate template extensions.
inline constexpr std::string_view kTemplateNameOID = "1.3.6.1.4.1.311.20.2";
inline constexpr std::string_view kTemplateInformationOID = "1.3.6.1.4.1.311.21.7";
// Template name: a SEQUENCE holding the name as one string of `asn1_type`.
RawExtension TemplateNameExtension(std::string_view name, int asn1_type = V_ASN1_UTF8STRING);
// Template information: SEQUENCE { OBJECT IDENTIFIER, INTEGER major, INTEGER minor }.
RawExtension TemplateInformationExtension(std::string_view oid, long major_version = 100,
                                          long minor_version = 4);

// One revoked certificate of a CRL made by MakeCRL.
struct CRLEntryOptions {
  std::string serial_hex = "01";  // hexadecimal, "-" first for a negative serial number
  base::Time revoked_at = base::Time::Date(2026, 1, 2, 3, 4, 5);
  std::optional<int> reason{};  // a CRLReason code, written as ENUMERATED
  std::optional<base::Time> invalidity_date{};
  // Added after the reason and the invalidity date (malformed values, unknown extensions).
  std::vector<RawExtension> extensions{};
};

enum class CRLSignature { kECDSASHA256, kRSASHA256, kRSAPSSSHA256, kEd25519 };

struct CRLOptions {
  // Issuer attributes in order, as CertOptions::subject; a field name beginning with "+" adds the
  // attribute to the previous relative distinguished name (a multi-valued RDN).
  std::vector<std::pair<std::string, std::string>> issuer = {{"CN", "Test CRL CA"}};
  base::Time this_update = base::Time::Date(2026, 1, 1);
  std::optional<base::Time> next_update = base::Time::Date(2026, 1, 8);
  std::vector<CRLEntryOptions> entries{};
  // Extensions of the CRL, each left out when empty. Numbers in hexadecimal.
  std::string crl_number_hex = "01";
  std::optional<std::string> delta_base_hex{};
  std::vector<uint8_t> authority_key_id{};
  std::vector<RawExtension> extensions{};
  CRLSignature signature = CRLSignature::kECDSASHA256;
};

// A signed v2 CRL (DER) as OpenSSL writes it, entries in the given order. Signing keys are made
// once per signature kind and reused.
std::vector<uint8_t> MakeCRL(const CRLOptions& options);

}  // namespace corvane::testing
