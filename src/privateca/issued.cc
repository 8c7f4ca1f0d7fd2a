/*
 * Decides whether a certificate returned by a private CA is the one that was asked for.
 * ValidateIssued compares it with the stored request, then with the CA's chain and root, and
 * builds the result only after the last check has passed. CheckIssuedProfile is a separate call
 * that parses the certificate again, so neither needs the other to have run. OpenSSL keeps its
 * errors in a queue per thread, which ValidateIssued empties after its OpenSSL steps so that old
 * entries do not confuse later calls on that thread.
 */
#include "privateca/issued.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "certificates/parse.h"
#include "privateca/x509.h"

namespace corvane::privateca {
namespace {

namespace json = base::json;

// Puts the free function into the pointer's type, so each alias below releases its object with the
// matching OpenSSL call on every return path.
template <auto Free>
using Deleter = base::OpenSSLDeleter<Free>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// A certificate may start this long after the moment it is checked.
constexpr base::Duration kStartTolerance = base::kHour;

// Returns null unless the bytes are exactly one request whose signature verifies with the key
// inside it, which shows that its maker held the private key.
RequestPtr ParseRequest(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  RequestPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509_REQ moves p past what it has read, so p short of the end means that bytes follow the
  // request.
  if (!request || p != der.data() + der.size()) return nullptr;
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  // The result is compared with 1 because X509_REQ_verify returns 0 for a bad signature and a
  // negative value for other errors. The key is borrowed from the request and must not be freed.
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) return nullptr;
  return request;
}

// Encodes the key with its algorithm and parameters, so two keys can be compared as bytes whatever
// their type.
std::optional<std::vector<uint8_t>> PublicKeyDER(EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return std::nullopt;
  std::vector<uint8_t> der(static_cast<size_t>(size));
  // i2d_PUBKEY advances the pointer it is given, so it gets a copy and not the vector's own. The
  // first call, with no buffer, only measured the size.
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key, &out) != size) return std::nullopt;
  return der;
}

struct LeafNames {
  std::vector<std::string> dns;
  std::vector<config::IPAddress> ips;
  bool email_or_uri = false;
  bool malformed_ip = false;
};

// Without the extension both lists stay empty, which matches only a request that had no names.
LeafNames AltNames(const certificates::Certificate& leaf) {
  LeafNames out;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    switch (name->type) {
      case GEN_DNS: {
        // The text is taken by its length and not up to the first NUL, so a name with a NUL inside
        // is compared whole and cannot pass for its shorter beginning.
        const ASN1_IA5STRING* text = name->d.dNSName;
        out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<size_t>(ASN1_STRING_length(text)));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* octets = name->d.iPAddress;
        const uint8_t* bytes = ASN1_STRING_get0_data(octets);
        config::IPAddress address;
        if (ASN1_STRING_length(octets) == 4) {
          address.bytes[10] = address.bytes[11] = 0xff;
          std::copy(bytes, bytes + 4, address.bytes.begin() + 12);
        } else if (ASN1_STRING_length(octets) == 16) {
          std::copy(bytes, bytes + 16, address.bytes.begin());
        } else {
          // An address that is neither 4 nor 16 bytes long is flagged and not just dropped, since
          // the remaining names could otherwise match the request. The break leaves the switch
          // before the address is stored.
          out.malformed_ip = true;
          break;
        }
        out.ips.push_back(address);
        break;
      }
      case GEN_EMAIL:
      case GEN_URI:
        out.email_or_uri = true;
        break;
    }
  }
  return out;
}

std::string Lowered(std::string_view s) { return base::ToLowerUnicode(s); }

}  // namespace

const json::Table<Issued>& Issued::JsonTable() {
  static const json::Table<Issued> table{
      json::Field("id", &Issued::ID),
      json::Field("ca_id", &Issued::CAID),
      json::Field("serial_hex", &Issued::SerialHex),
      json::Field("fingerprint_sha256", &Issued::FingerprintSHA256),
      json::Field("subject_cn", &Issued::SubjectCN),
      json::Field("sans", &Issued::SANs),
      json::Field("profile", &Issued::Profile),
      json::Field("not_before", &Issued::NotBefore),
      json::Field("not_after", &Issued::NotAfter),
      json::Field("certificate_pem", &Issued::CertificatePEM),
      json::Field("chain_pem", &Issued::ChainPEM),
      json::Field("crl_url", &Issued::CRLURL),
      json::Field("requester_label", &Issued::RequesterLabel),
  };
  return table;
}

// Takes copies because it lowers and sorts them. Sorting keeps duplicates, so {a, a, b} and {a, b,
// b} differ although they have the same size and the same distinct names.
bool sameNames(std::vector<std::string> actual, std::vector<std::string> expected) {
  if (actual.size() != expected.size()) return false;
  for (std::string& name : actual) name = Lowered(name);
  for (std::string& name : expected) name = Lowered(name);
  std::ranges::sort(actual);
  std::ranges::sort(expected);
  return actual == expected;
}

bool sameIPs(std::span<const config::IPAddress> actual,
             std::span<const config::IPAddress> expected) {
  if (actual.size() != expected.size()) return false;
  auto texts = [](std::span<const config::IPAddress> ips) {
    std::vector<std::string> out;
    for (const config::IPAddress& ip : ips) out.push_back(ip.String());
    std::ranges::sort(out);
    return out;
  };
  return texts(actual) == texts(expected);
}

base::Result<Result> ValidateIssued(const Issued& issued, const CA& ca,
                                    std::span<const uint8_t> csrDER,
                                    const std::vector<std::string>& dns,
                                    std::span<const config::IPAddress> ips, base::Time now) {
  RequestPtr request = ParseRequest(csrDER);
  ERR_clear_error();
  if (!request) return base::Fail("stored certificate request is invalid");

  base::Result<std::vector<certificates::Certificate>> leaves =
      certificates::Parse(issued.CertificatePEM);
  if (!leaves || leaves->size() != 1) {
    return base::Fail("the issued certificate is not a single PEM certificate");
  }
  // A reference into `leaves`, as `issuer` below is one into `chain`; both vectors must stay alive
  // and unchanged until the end.
  const certificates::Certificate& leaf = leaves->front();

  std::optional<std::vector<uint8_t>> leaf_key = PublicKeyDER(X509_get0_pubkey(leaf.get()));
  ERR_clear_error();
  // Has to come before the comparison: two empty optionals are equal, so two unreadable keys would
  // count as a match.
  if (!leaf_key) return base::Fail("the issued certificate's public key cannot be read");
  if (leaf_key != PublicKeyDER(X509_REQ_get0_pubkey(request.get()))) {
    return base::Fail("the issued certificate does not match the requested key");
  }

  const LeafNames names = AltNames(leaf);
  // Requests carry only DNS names and IP addresses, so an email address or URI in the certificate
  // was not asked for.
  if (internal::IsCA(leaf) || names.email_or_uri) {
    return base::Fail("the issued certificate is not a plain end-entity certificate");
  }
  if (names.malformed_ip || !sameNames(names.dns, dns) || !sameIPs(names.ips, ips)) {
    return base::Fail("the issued certificate names differ from the request");
  }
  // At 12:00 a certificate that starts at 13:00 is accepted and one that starts at 13:01 is
  // refused. The end is exclusive: one that ends exactly at 12:00 has expired.
  if (now.Before(leaf.NotBefore().Add(-kStartTolerance)) || !now.Before(leaf.NotAfter())) {
    return base::Fail("the issued certificate is outside its validity interval");
  }

  // A chain of white space counts as missing. The view points into `ca` or `issued`, which both
  // outlive it.
  const std::string_view chain_text =
      base::TrimSpace(issued.ChainPEM).empty() ? ca.ChainPEM : issued.ChainPEM;
  base::Result<std::vector<certificates::Certificate>> chain = certificates::Parse(chain_text);
  if (!chain) return base::Fail("the issued certificate chain is invalid");
  base::Result<certificates::Certificate> root = ca.Root();
  if (!root) return base::Fail(root.error());
  // The order of the chain matters: its first certificate is taken as the issuer and must carry
  // the CA's fingerprint.
  const certificates::Certificate& issuer = chain->front();
  if (!ca.FingerprintSHA256.empty() &&
      !base::EqualFoldASCII(Fingerprint(issuer), ca.FingerprintSHA256)) {
    return base::Fail("the issued certificate was not signed by the expected CA");
  }
  // The path check alone could also succeed through another certificate of the chain; this ties
  // the leaf to the issuer just identified.
  const bool signed_by_issuer = internal::SignedBy(leaf, issuer);
  ERR_clear_error();
  if (!signed_by_issuer) {
    return base::Fail("the issued certificate was not signed directly by the issuing CA");
  }
  // The path check needs the allowance for a later start too, or it would refuse a certificate
  // that the one-hour tolerance above has let through.
  const bool chains =
      internal::VerifyPath(leaf, *root, *chain, {.at = now, .leaf_may_start_later = true});
  ERR_clear_error();
  if (!chains) return base::Fail("the issued certificate does not chain to the CA root");

  const std::string fingerprint = Fingerprint(leaf);
  if (!issued.FingerprintSHA256.empty() &&
      base::ToLowerASCII(issued.FingerprintSHA256) != fingerprint) {
    return base::Fail("the issued certificate fingerprint differs from the platform's record");
  }

  Result result;
  // The PEM blocks are written anew from the DER bytes, so text around the blocks in the answer is
  // not carried over. The leaf comes first, the order in which TLS servers send a chain.
  result.FullChainPEM = internal::PEM("CERTIFICATE", leaf.DER());
  for (const certificates::Certificate& c : *chain) {
    result.FullChainPEM += internal::PEM("CERTIFICATE", c.DER());
  }
  result.Facts = certificates::From(leaf);
  result.Serial = base::ToLowerASCII(result.Facts.SerialNumber);
  result.Fingerprint = fingerprint;
  return result;
}

base::Status CheckIssuedProfile(const Issued& issued, std::string_view profile) {
  const std::string_view requested = profile.empty() ? std::string_view("server") : profile;
  // An issued profile left empty passes only when "server" was requested; for "client" it is a
  // mismatch and is reported as an empty name.
  if (issued.Profile != requested && !(issued.Profile.empty() && requested == "server")) {
    return base::Fail(base::Errorf("the CA issued profile {}, but {} was requested",
                                   base::Quote(issued.Profile), base::Quote(requested)));
  }
  base::Result<std::vector<certificates::Certificate>> certs =
      certificates::Parse(issued.CertificatePEM);
  if (!certs || certs->size() != 1) {
    return base::Fail("the issued certificate is not a single PEM certificate");
  }
  X509* leaf = certs->front().get();
  // UINT32_MAX without the extension; 0 when it lists only purposes this library does not know.
  const uint32_t usage = X509_get_extended_key_usage(leaf);
  // A certificate without the extension is not limited to particular purposes, so there is nothing
  // to hold against the profile.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || usage == 0 ||
      (usage & XKU_ANYEKU) != 0) {
    return base::Ok();
  }
  // "both" enters this check and the next, so a certificate that allows only server use passes
  // here and fails there.
  if ((requested == "server" || requested == "both") && (usage & XKU_SSL_SERVER) == 0) {
    return base::Fail(
        "the issued certificate is not valid for TLS server authentication, which its profile "
        "requires");
  }
  if ((requested == "client" || requested == "both") && (usage & XKU_SSL_CLIENT) == 0) {
    return base::Fail(
        "the issued certificate is not valid for TLS client authentication, which its profile "
        "requires");
  }
  return base::Ok();
}

}  // namespace corvane::privateca
