/*
 * Decides whether a signed release document may be used, and compares release versions. Verify
 * decodes the raw bytes, checks the fields it reads, then checks the signature over a canonical
 * form rebuilt from the decoded document, and applies the caller's policy last, so a policy error
 * concerns signed content. The first failing check sets the error, which makes the order of the
 * checks part of the behaviour. The helpers before it test one piece each and report failure as
 * false, an empty optional or a Result.
 */
#include "release/verify.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/build_settings.h"
#include "base/clock.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "config/url.h"

namespace corvane::release {
namespace {

using base::json::Value;

// Each call builds another RE2, so callers keep the result in a function-local static. With error
// logging off, a mistake in a pattern shows only as texts that fail to match.
const RE2& Pattern(const char* text) {
  RE2::Options options;
  options.set_log_errors(false);
  // Leaked on purpose: patterns live for the whole program and may be used during exit.
  return *new RE2(text, options);
}

// The explicit length keeps a zero byte inside the text from cutting it short.
bool Matches(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Groups of lower-case letters and digits joined by single hyphens: agent and a-1 match, Agent,
// a--b and -a do not. Verify limits the length.
const RE2& ComponentPattern() {
  static const RE2& re = Pattern("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}

// Leading zeros fail and a suffix may follow: 0.10.3 and 1.8.0-rc.1 match, 01.2.3 and 1.2 do not.
// VersionNumbers relies on this shape when it steps over the dots.
const RE2& VersionPattern() {
  static const RE2& re = Pattern(
      "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:[-+][0-9A-Za-z.-]+)?$");
  return re;
}

bool IsDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), base::IsHexDigit);
}

// Gives null both for an absent member and for one of another type, so callers need a single test.
// The pointer leads into the document, so it must not be used once Verify has moved that away.
const std::string* StringMember(const Document& d, std::string_view key) {
  const Value* v = d.Find(key);
  return v != nullptr && v->is_string() ? &v->text() : nullptr;
}

// The artifact URL must name one immutable file: https, a host, no credentials, query or
// fragment, a clean path without escaped separators or dots, and no "latest" alias.
bool ImmutableArtifactURL(std::string_view raw) {
  auto u = config::ParseURL(raw);
  if (!u) return false;
  // Hostname leaves out the port, so a URL with only a port has no host. force_query catches a
  // lone "?" at the end, where raw_query is empty.
  if (u->scheme != "https" || u->Hostname().empty() || u->user.has_value() ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty() || u->force_fragment ||
      !u->opaque.empty()) {
    return false;
  }
  const std::string& path = u->path;
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  // Equal to its cleaned form: no empty, "." or ".." segment.
  for (size_t start = 1; start <= path.size();) {
    // For "/a//b" the segments start at 1 and 3; the second is empty, so the path is refused.
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment(path.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  if (path.find('\\') != std::string::npos) return false;
  // Lower-casing lets one entry cover both %2E and %2e.
  const std::string escaped = base::ToLowerASCII(u->EscapedPath());
  for (std::string_view bad : {"/latest/", "%2e", "%2f", "%5c"}) {
    if (escaped.find(bad) != std::string::npos) return false;
  }
  return true;
}

// Standard base64 with padding and zero unused bits; line breaks are skipped.
std::optional<std::vector<uint8_t>> DecodeStrictBase64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto bytes = base::DecodeBase64(compact, base::Base64Alphabet::kStandard,
                                  base::Base64Padding::kPadded);
  if (!bytes) return std::nullopt;
  // "AB==" decodes to one zero byte just as "AA==" does, but encodes back to "AA==", so only the
  // latter passes.
  std::vector<uint8_t> out(bytes->data(), bytes->data() + bytes->size());
  // Non-zero unused bits decode too, but do not encode back to the same text.
  if (base::EncodeBase64(out, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded) !=
      compact) {
    return std::nullopt;
  }
  return out;
}

bool VerifyEd25519(std::span<const uint8_t> key, std::span<const uint8_t> signature,
                   std::string_view message) {
  using PKey = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
  using MDCtx = std::unique_ptr<EVP_MD_CTX, base::OpenSSLDeleter<EVP_MD_CTX_free>>;
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MDCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 verifies only in one shot and without a digest.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch gives 0 and other errors may give a negative number, so only exactly 1 counts as
  // verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The three numbers of a release version, each below 2^63.
base::Result<std::array<int64_t, 3>> VersionNumbers(std::string_view text) {
  if (!ValidReleaseVersion(text)) {
    return base::Fail("release version is not semantic major.minor.patch");
  }
  std::array<int64_t, 3> parts{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) ++p;  // the dot
    // Parsing stops at the first non-digit, so "1.8.0-rc.1" yields 1, 8 and 0 and its suffix is
    // not read.
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) return base::Fail("release version is out of range");
    p = next;
  }
  return parts;
}

}  // namespace

bool ValidReleaseVersion(std::string_view text) { return Matches(VersionPattern(), text); }

base::Result<int> CompareVersions(std::string_view left, std::string_view right) {
  auto a = VersionNumbers(left);
  if (!a) return base::Fail(a.error());
  auto b = VersionNumbers(right);
  if (!b) return base::Fail(b.error());
  // Arrays compare element by element from the left: {1, 10, 0} is greater than {1, 9, 9}.
  if (*a < *b) return -1;
  if (*a > *b) return 1;
  return 0;
}

base::Result<std::vector<uint8_t>> DecodeTrustRoot(std::string_view base64) {
  auto key = DecodeStrictBase64(base64);
  if (!key || key->size() != 32) return base::Fail("invalid compiled release trust root");
  return std::move(*key);
}

TrustStore DefaultTrustStore() {
  auto key = DecodeTrustRoot(build::kReleaseTrustKey);
  if (!key) {
    // A build fault: no release could ever verify, and running on would hide it.
    std::fputs("invalid compiled release trust root\n", stderr);
    std::abort();
  }
  TrustStore store;
  store.emplace(std::string(build::kReleaseTrustKeyID), std::move(*key));
  return store;
}

base::Result<Verified> Verify(std::string_view raw, const Policy& policy) {
  auto document = Decode(raw);
  if (!document) return base::Fail(document.error());
  // Refers into `document`, which therefore must stay in place until the return at the end.
  const Document& doc = *document;

  Metadata meta;
  const std::string* component = StringMember(doc, "component");
  const std::string* version = StringMember(doc, "version");
  const std::string* url = StringMember(doc, "url");
  const std::string* sha256 = StringMember(doc, "sha256");
  const Value* size = doc.Find("size");
  const std::string* expires = StringMember(doc, "expires");
  // The null tests come before the dereferences they protect, so keep that order within the
  // condition.
  if (component == nullptr || component->size() > 60 ||
      !Matches(ComponentPattern(), *component) || version == nullptr ||
      !ValidReleaseVersion(*version) || url == nullptr || sha256 == nullptr ||
      !IsDigest(*sha256) || size == nullptr || !size->is_number() || expires == nullptr) {
    return base::Fail("release manifest required fields are invalid");
  }
  // A number such as 1.0 passes is_number but has no integer value, so it fails here.
  auto size_value = size->AsInt64();
  if (!size_value || *size_value <= 0) return base::Fail("release manifest size is invalid");
  if (!ImmutableArtifactURL(*url)) {
    return base::Fail(
        "release artifact URL must be immutable HTTPS without credentials, query, or fragment");
  }
  auto expiry = base::ParseTime(*expires);
  if (!expiry) return base::Fail("release manifest expiry is invalid");
  const Value* signature = doc.Find("signature");
  if (signature == nullptr || !signature->is_object()) {
    return base::Fail("release manifest signature is required");
  }
  const auto& sig_members = signature->object().members();
  const Value* algorithm = signature->Find("algorithm");
  const Value* key_id = signature->Find("key_id");
  const Value* value = signature->Find("value");
  // With the three names found, a count of three rules out further members.
  if (sig_members.size() != 3 || algorithm == nullptr || !algorithm->is_string() ||
      key_id == nullptr || !key_id->is_string() || value == nullptr || !value->is_string()) {
    return base::Fail("release manifest signature is invalid");
  }
  meta.Component = *component;
  meta.Version = *version;
  meta.URL = *url;
  meta.SHA256 = base::ToLowerASCII(*sha256);
  meta.Size = *size_value;
  for (auto [key, field] : {std::pair{"os", &meta.OS}, std::pair{"architecture", &meta.Architecture},
                            std::pair{"artifact", &meta.Artifact}}) {
    // These three are optional: an absent or non-string member leaves the field empty, which fails
    // later only if the policy names a value.
    if (const std::string* s = StringMember(doc, key)) *field = *s;
  }
  meta.Expires = *expiry;
  if (const Value* rollback = doc.Find("allow_rollback"); rollback != nullptr && rollback->is_bool()) {
    meta.AllowRollback = rollback->bool_value();
  }
  meta.Signature = {algorithm->text(), key_id->text(), value->text()};

  // `owned` must outlive `keys`, which may refer to it. The default store is built only when the
  // policy brings none, because building it can abort the program.
  const TrustStore owned = policy.TrustedKeys ? TrustStore() : DefaultTrustStore();
  const TrustStore& keys = policy.TrustedKeys ? *policy.TrustedKeys : owned;
  auto key = keys.find(meta.Signature.KeyID);
  if (meta.Signature.Algorithm != "ed25519" || key == keys.end() || key->second.size() != 32) {
    return base::Fail("release manifest signature uses an untrusted key or algorithm");
  }
  auto signature_bytes = DecodeStrictBase64(meta.Signature.Value);
  if (!signature_bytes || signature_bytes->size() != 64) {
    return base::Fail("release manifest signature is invalid");
  }
  // The bytes are rebuilt rather than taken from `raw`, so blanks and member order in the input do
  // not affect the result. A document without a canonical form gets the same error as a bad
  // signature.
  auto canonical = CanonicalUnsigned(doc);
  if (!canonical || !VerifyEd25519(key->second, *signature_bytes, *canonical)) {
    return base::Fail("release manifest signature verification failed");
  }

  if (!policy.Component.empty() && policy.Component != meta.Component) {
    return base::Fail("release manifest component does not match the requested component");
  }
  if ((!policy.OS.empty() && policy.OS != meta.OS) ||
      (!policy.Architecture.empty() && policy.Architecture != meta.Architecture) ||
      (!policy.Artifact.empty() && policy.Artifact != meta.Artifact)) {
    return base::Fail("release manifest target does not match this agent");
  }
  const base::Time now = policy.Now.IsZero() ? base::SystemClock().Now() : policy.Now;
  // The comparison is strict: a release whose expiry equals `now` is already expired.
  if (!meta.Expires.After(now)) return base::Fail("release manifest is expired");
  if (!policy.MinimumVersion.empty()) {
    auto order = CompareVersions(meta.Version, policy.MinimumVersion);
    if (!order) return base::Fail(order.error());
    // Going below the minimum needs consent from both the caller and the signed document. An equal
    // version passes, and since suffixes are ignored 1.8.0-rc.1 satisfies a minimum of 1.8.0.
    if (*order < 0 && !(policy.AllowRollback && meta.AllowRollback)) {
      return base::Fail("release manifest would downgrade the accepted version");
    }
  }
  return Verified{std::move(*document), std::move(meta)};
}

}  // namespace corvane::release
