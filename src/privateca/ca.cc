/*
 * Checks and normalises private CA records, gives them their JSON form and identifies root
 * certificates by DER bytes or SHA-256 fingerprint. CA::Validate judges the plain fields first;
 * for a CA that still issues, it goes on to parse the certificates and verify the path up to the
 * root. It also writes to the record, lower-casing links and filling in a missing fingerprint or
 * expiry, so it belongs before CA::Summary, which copies the fields as they stand. CA::Root reads
 * the root leniently for display and comparison, while ParseRoot insists on a single self-signed
 * CA certificate.
 */
#include "privateca/ca.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "config/identifiers.h"
#include "privateca/x509.h"

namespace corvane::privateca {
namespace {

namespace json = base::json;

constexpr size_t kMaxLabelBytes = 200;
constexpr size_t kMaxStatusBytes = 32;
constexpr size_t kMaxSubjectCNBytes = 64;
constexpr size_t kMaxCRLURLBytes = 2048;
constexpr int64_t kMaxValidityDays = 825;
constexpr size_t kMaxNameConstraints = 200;
constexpr int64_t kMaxGeneration = 32767;
// Path validation of the issuing CA runs this long after its start of validity.
constexpr base::Duration kCAPathCheckOffset = base::kMinute;

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// An empty result means the digest failed; empty input still has a digest of its own.
std::string SHA256Hex(std::span<const uint8_t> data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  return base::Hex(std::span<const uint8_t>(digest, n));
}

std::string RootCommonName(const certificates::Certificate& root) {
  return certificates::From(root).Subject;
}

// A label of blanks alone counts as missing, but any other label is returned untrimmed.
std::string DisplayNameOf(const std::string& label, const std::string& subject_cn) {
  return base::TrimSpace(label).empty() ? subject_cn : label;
}

// Rule 9: the rotation link lower-cased in place, then checked.
bool ValidRotationLink(std::string& link, std::string_view id) {
  link = base::ToLowerASCII(link);
  // Empty means no link and passes. The id is compared without regard to case because only the
  // link has been lower-cased, and a CA must not be its own successor or predecessor.
  return link.empty() || (config::ValidUUID(link) && !base::EqualFoldASCII(link, id));
}

}  // namespace

const json::Table<NameConstraints>& NameConstraints::JsonTable() {
  // Built once, on the first call; C++ makes that initialisation thread-safe, and the returned
  // reference stays valid afterwards.
  static const json::Table<NameConstraints> table{
      json::Optional("permitted_dns", &NameConstraints::PermittedDNS),
      json::Optional("excluded_dns", &NameConstraints::ExcludedDNS),
      json::Optional("permitted_ip", &NameConstraints::PermittedIP),
      json::Optional("excluded_ip", &NameConstraints::ExcludedIP),
  };
  return table;
}

const json::Table<Summary>& Summary::JsonTable() {
  // Carries the root's subject and fingerprint in place of the three PEM texts in the table of CA.
  static const json::Table<Summary> table{
      json::Field("id", &Summary::ID),
      json::Field("label", &Summary::Label),
      json::Field("mode", &Summary::Mode),
      json::Field("status", &Summary::Status),
      json::Field("subject_cn", &Summary::SubjectCN),
      json::Field("fingerprint_sha256", &Summary::FingerprintSHA256),
      json::Field("not_after", &Summary::NotAfter),
      json::Field("max_validity_days", &Summary::MaxValidityDays),
      json::Field("name_constraints", &Summary::NameConstraints),
      json::Field("crl_url", &Summary::CRLURL),
      json::Optional("root_subject", &Summary::RootSubject),
      json::Optional("root_fingerprint_sha256", &Summary::RootFingerprint),
      json::Optional("generation", &Summary::Generation),
      json::Optional("successor_ca_id", &Summary::SuccessorCAID),
      json::Optional("predecessor_ca_id", &Summary::PredecessorCAID),
  };
  return table;
}

const json::Table<CA>& CA::JsonTable() {
  static const json::Table<CA> table{
      json::Field("id", &CA::ID),
      json::Field("label", &CA::Label),
      json::Field("mode", &CA::Mode),
      json::Field("status", &CA::Status),
      json::Field("subject_cn", &CA::SubjectCN),
      json::Field("fingerprint_sha256", &CA::FingerprintSHA256),
      json::Field("not_after", &CA::NotAfter),
      json::Field("max_validity_days", &CA::MaxValidityDays),
      json::Field("name_constraints", &CA::NameConstraints),
      json::Field("crl_url", &CA::CRLURL),
      json::Field("certificate_pem", &CA::CertificatePEM),
      json::Field("chain_pem", &CA::ChainPEM),
      json::Field("root_pem", &CA::RootPEM),
      json::Optional("generation", &CA::Generation),
      json::Optional("successor_ca_id", &CA::SuccessorCAID),
      json::Optional("predecessor_ca_id", &CA::PredecessorCAID),
  };
  return table;
}

std::string Summary::DisplayName() const { return DisplayNameOf(Label, SubjectCN); }

base::Status CA::Validate() {
  if (!config::ValidUUID(ID)) return base::Fail("CA id is not a UUID");
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. The size
  // limit counts bytes, so 100 two-byte characters just fit.
  if (Label.size() > kMaxLabelBytes || HasAny(Label, std::string_view("\r\n\0", 3))) {
    return base::Fail("CA label is invalid");
  }
  if (Mode != "standalone" && Mode != "subordinate") return base::Fail("CA mode is unknown");
  // The status is not matched against a list here: an unknown one passes, and then counts as not
  // issuing below.
  if (Status.empty() || Status.size() > kMaxStatusBytes) return base::Fail("CA status is invalid");
  if (SubjectCN.size() > kMaxSubjectCNBytes || CRLURL.size() > kMaxCRLURLBytes ||
      HasAny(CRLURL, std::string_view("\r\n\0 ", 4))) {
    return base::Fail("CA subject or CRL URL is invalid");
  }
  if (MaxValidityDays < 1 || MaxValidityDays > kMaxValidityDays) {
    return base::Fail("CA maximum validity is out of range");
  }
  // The limit covers the four lists together: 100 + 60 + 30 + 10 = 200 passes, one more entry
  // fails.
  const size_t constraints = NameConstraints.PermittedDNS.size() +
                             NameConstraints.ExcludedDNS.size() +
                             NameConstraints.PermittedIP.size() + NameConstraints.ExcludedIP.size();
  if (constraints > kMaxNameConstraints) return base::Fail("CA name constraints exceed the limit");
  if (Generation < 0 || Generation > kMaxGeneration) {
    return base::Fail("CA generation is out of range");
  }
  // Both links are normalised before either is judged.
  const bool successor_ok = ValidRotationLink(SuccessorCAID, ID);
  const bool predecessor_ok = ValidRotationLink(PredecessorCAID, ID);
  if (!successor_ok || !predecessor_ok) return base::Fail("CA rotation link is invalid");
  // A CA that no longer issues is accepted without reading its PEM texts, and its fingerprint and
  // expiry stay as given.
  if (!Issues()) return base::Ok();

  base::Result<std::vector<certificates::Certificate>> own = certificates::Parse(CertificatePEM);
  if (!own || own->size() != 1 || !internal::IsCA(own->front())) {
    return base::Fail("CA certificate is invalid");
  }
  // Refers into `own`, which must stay alive and unchanged until the path check.
  const certificates::Certificate& issuing = own->front();
  FingerprintSHA256 = base::ToLowerASCII(FingerprintSHA256);
  const std::string actual = Fingerprint(issuing);
  // An absent fingerprint is filled in from the certificate; a given one must match it, in either
  // letter case.
  if (FingerprintSHA256.empty()) {
    FingerprintSHA256 = actual;
  } else if (FingerprintSHA256 != actual) {
    return base::Fail("CA fingerprint does not match its certificate");
  }
  if (NotAfter.IsZero()) NotAfter = issuing.NotAfter();

  base::Result<std::vector<certificates::Certificate>> chain = certificates::Parse(ChainPEM);
  if (!chain) return base::Fail("CA chain is invalid");
  base::Result<certificates::Certificate> root = Root();
  if (!root) return base::Fail(root.error());
  // Root() takes the first certificate of the text; this stricter parse establishes that it is
  // also the only one and signs itself.
  if (!ParseRoot(RootPEM)) return base::Fail("CA root is not a self-signed CA certificate");
  // The path is judged at a fixed moment, not now: a certificate valid from 12:00:00 is checked as
  // of 12:01:00. The result therefore does not change as time passes, and an issuing CA that has
  // since expired can still validate.
  if (!internal::VerifyPath(issuing, *root, *chain,
                            {.at = issuing.NotBefore().Add(kCAPathCheckOffset)})) {
    return base::Fail("CA root does not sign the issuing CA chain");
  }
  return base::Ok();
}

privateca::Summary CA::Summary() const {
  // The type needs its namespace here, since inside CA the bare name means this method.
  privateca::Summary s{
      .ID = ID,
      .Label = Label,
      .Mode = Mode,
      .Status = Status,
      .SubjectCN = SubjectCN,
      .FingerprintSHA256 = FingerprintSHA256,
      .NotAfter = NotAfter,
      .MaxValidityDays = MaxValidityDays,
      .NameConstraints = NameConstraints,
      .CRLURL = CRLURL,
      .Generation = Generation,
      .SuccessorCAID = SuccessorCAID,
      .PredecessorCAID = PredecessorCAID,
  };
  // An unreadable root is no error here: the two root fields are just left unset.
  if (base::Result<certificates::Certificate> root = Root()) {
    s.RootSubject = RootCommonName(*root);
    s.RootFingerprint = Fingerprint(*root);
  }
  return s;
}

base::Result<certificates::Certificate> CA::Root() const {
  base::Result<std::vector<certificates::Certificate>> certs = certificates::Parse(RootPEM);
  if (!certs) return base::Fail("the CA root certificate is invalid");
  return certs->front();
}

// Goes through ParseRoot rather than Root(), so a root that is not a single self-signed CA
// certificate gives an error instead of a description.
base::Result<CA::RootDescription> CA::RootTrustDescription() const {
  base::Result<certificates::Certificate> root = ParseRoot(RootPEM);
  if (!root) return base::Fail(root.error());
  return RootDescription{.subject = RootCommonName(*root), .fingerprint = Fingerprint(*root)};
}

std::string CA::DisplayName() const { return DisplayNameOf(Label, SubjectCN); }

bool CA::Active() const { return Status == "active"; }

// A retiring CA still issues though it is no longer active, so Validate holds it to the full
// certificate checks. The match is exact, letter case included.
bool CA::Issues() const { return Status == "active" || Status == "retiring"; }

// Compares the decoded bytes, so differences in PEM layout do not matter. If either root cannot be
// read the answer is false, even for a CA compared with itself.
bool SameRoot(const CA& a, const CA& b) {
  base::Result<certificates::Certificate> ra = a.Root();
  base::Result<certificates::Certificate> rb = b.Root();
  if (!ra || !rb) return false;
  return std::ranges::equal(ra->DER(), rb->DER());
}

std::string Fingerprint(const certificates::Certificate& cert) { return SHA256Hex(cert.DER()); }

base::Result<certificates::Certificate> ParseRoot(std::string_view rootPEM) {
  // Makes the text end in exactly one newline, whatever blanks surrounded the input.
  const std::string text = std::string(base::TrimSpace(rootPEM)) + "\n";
  base::Result<std::vector<certificates::Certificate>> certs = certificates::Parse(text);
  if (!certs || certs->size() != 1) {
    return base::Fail("the root PEM must contain exactly one certificate");
  }
  const certificates::Certificate& root = certs->front();
  // The CA test alone would let a subordinate CA through; checking the certificate against its own
  // key rules out one signed by another CA.
  if (!internal::IsCA(root) || !internal::SignedBy(root, root)) {
    return base::Fail("the root PEM is not a self-signed CA certificate");
  }
  return root;
}

base::Status VerifyRootFingerprint(std::string_view rootPEM, std::string_view expected) {
  base::Result<certificates::Certificate> root = ParseRoot(rootPEM);
  if (!root) return base::Fail(root.error());
  // Blanks around the value and upper-case digits are tolerated, but separators such as colons are
  // kept and so prevent a match.
  const std::string want = base::ToLowerASCII(base::TrimSpace(expected));
  if (!config::ValidSHA256Hex(want)) {
    return base::Fail("the expected root fingerprint must be 64 hexadecimal characters (SHA-256)");
  }
  const std::string actual = Fingerprint(*root);
  if (actual == want) return base::Ok();
  return base::Fail(base::Errorf(
      "the CA root does not match the reviewed fingerprint (expected {}, the platform publishes "
      "{}); review the CA again before trusting it",
      want, actual));
}

bool fingerprintEqual(std::span<const uint8_t> raw, std::string_view fingerprint) {
  const std::string actual = SHA256Hex(raw);
  // The emptiness test keeps a failed digest from matching an empty fingerprint.
  return !actual.empty() && actual == base::ToLowerASCII(base::TrimSpace(fingerprint));
}

base::Status anchorName(std::string_view caID) {
  if (!config::ValidUUID(caID)) return base::Fail("CA id is not a UUID");
  return base::Ok();
}

}  // namespace corvane::privateca
