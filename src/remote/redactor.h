// The secret redactor of one appliance step attempt: every secret the attempt handles (the
// credential, tokens and identifiers a login returns, a PKCS#12 passphrase), in each form in which
// an appliance or a script may echo it, replaced by "[redacted]" in any text before that text
// leaves the step.
//
// A Redactor owns copies of the secret forms in wiping buffers; callers keep and wipe their own.
// Not synchronised: a redactor belongs to one step attempt and is used on its thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"
#include "redact/text.h"
#include "remote/credential.h"

namespace corvane::remote {

inline constexpr std::string_view kRedacted = "[redacted]";

class Redactor {
 public:
  Redactor() = default;
  Redactor(Redactor&&) = default;
  Redactor& operator=(Redactor&&) = default;

  // Adds the forms of one secret (redact::Forms: the value, its base64 and hex encodings), each
  // also found escaped for JSON, a URL, XML or HTML (redact/occurrences.h); a form already held
  // is not added again. A value shorter than 4 bytes is ignored (it would match ordinary text).
  void Add(std::span<const uint8_t> value);
  void Add(std::string_view value);

  // The number of forms held.
  size_t Len() const { return forms_.size(); }

  // `text` with every form replaced, whether anything was, and how many bytes at its end were
  // replaced unchecked because the search reached its bound on work (redact/occurrences.h). Every
  // form is found in the text as it came, and overlapping occurrences go as one stretch, so that
  // "user:password" goes whole and two tokens printed overlapping leave nothing of either. When
  // nothing matched the text comes back unchanged.
  redact::Redacted Scrub(std::string_view text) const;
  // The text of Scrub alone, for the short texts of errors.
  std::string ScrubString(std::string_view text) const { return Scrub(text).text; }

  // Zeroes every form and drops the list.
  void Clear();

 private:
  // Longest first, in the order of adding among equal lengths.
  std::vector<base::SecretBuffer> forms_;
};

// A redactor holding the forms of the credential's user name, password and token and, when both
// user name and password are set, of "username:password". An absent credential gives an empty one.
Redactor NewRedactor(const Credential* credential);

}  // namespace corvane::remote
