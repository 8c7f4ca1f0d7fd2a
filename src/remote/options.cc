/*
 * Builds appliance object names, judges the fingerprint a device reports, and reads and checks
 * driver options. Names are cleaned first and then cut to leave room for a fingerprint suffix, so
 * a new certificate normally gets a new name. The option checks return the first problem found;
 * values still holding a "${" reference pass the choice check, so drivers need to check again once
 * they are resolved.
 */
#include "remote/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::remote {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool Edge(char c) { return c == '.' || c == '_' || c == '-'; }

// Returns a view into `s`, so the caller must copy it before the text behind it goes away.
std::string_view TrimEdges(std::string_view s) {
  while (!s.empty() && Edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && Edge(s.back())) s.remove_suffix(1);
  return s;
}

// Each character (a multi-byte one counts once) outside the name set becomes "-".
std::string Sanitize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += NameChar(static_cast<char>(c)) ? static_cast<char>(c) : '-';
      i++;
      continue;
    }
    // DecodeRune sets `n` to the bytes it used; stepping by at least 1 keeps the loop moving.
    // "café" becomes "caf-" here and "caf" after the trim.
    size_t n = 0;
    base::DecodeRune(s.substr(i), n);
    out += '-';
    i += n == 0 ? 1 : n;
  }
  return std::string(TrimEdges(out));
}

std::string Shorten(std::string_view fingerprint) {
  if (fingerprint.size() <= 16) return std::string(fingerprint);
  return std::string(fingerprint.substr(0, 16)) + "…";
}

}  // namespace

std::string ObjectName(std::string_view base, const Certificate& certificate, int max_length) {
  std::string name = Sanitize(base);
  if (name.empty() && !certificate.Names.empty()) {
    std::string_view first = certificate.Names.front();
    if (first.starts_with("*.")) first.remove_prefix(2);
    name = Sanitize(first);
  }
  if (name.empty()) name = "corvane";
  const std::string suffix = "-" + certificate.FingerprintSHA256.substr(0, 8);
  if (max_length > 0 && name.size() + suffix.size() > static_cast<size_t>(max_length)) {
    // With a limit of 63 the 9-character suffix leaves 54 for the base. A positive limit must be
    // at least 9, as the subtraction is unsigned. The cut can expose a new trailing dot or dash,
    // hence the second trim.
    name.resize(static_cast<size_t>(max_length) - suffix.size());
    while (!name.empty() && Edge(name.back())) name.pop_back();
  }
  return name + suffix;
}

// Only `actual` is lower-cased, so the certificate's own fingerprint must already be in lower
// case. The reported value is recorded on a mismatch too.
base::Status Verify(Result& result, const Certificate& certificate, std::string_view actual) {
  result.FingerprintSHA256 = base::ToLowerASCII(actual);
  result.Verified = result.FingerprintSHA256 == certificate.FingerprintSHA256;
  if (result.Verified) return base::Ok();
  return base::Fail(base::Errorf(
      "the device reports certificate {} for {}, not the issued certificate {}",
      Shorten(result.FingerprintSHA256), result.Object, Shorten(certificate.FingerprintSHA256)));
}

base::Status CheckOptionKeys(const Options& options, const std::vector<std::string_view>& known) {
  for (const auto& member : options.members()) {
    if (std::find(known.begin(), known.end(), member.key) == known.end()) {
      return base::Fail(base::Errorf("unknown option {}; options: {}", base::Quote(member.key),
                                     fmt::join(known, ", ")));
    }
    if (!member.value.is_string()) {
      return base::Fail(base::Errorf("option {} must be text", member.key));
    }
  }
  return base::Ok();
}

base::Status CheckChoiceOption(const Options& options, std::string_view key,
                               const std::vector<std::string_view>& allowed) {
  const std::string value = OptionText(options, key);
  // An unset option passes, leaving the default to the driver.
  if (value.empty() || !Literal(value)) return base::Ok();
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return base::Ok();
  return base::Fail(
      base::Errorf("option {} must be one of {}", key, fmt::join(allowed, ", ")));
}

// Missing, non-text and blank values all read as "", so callers cannot tell them apart.
std::string OptionText(const Options& options, std::string_view key) {
  const base::json::Value* v = options.Find(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(base::TrimSpace(v->text()));
}

bool Literal(std::string_view value) { return value.find("${") == std::string_view::npos; }

}  // namespace corvane::remote
