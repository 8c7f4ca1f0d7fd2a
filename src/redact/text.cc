#include "redact/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/build_settings.h"
#include "redact/patterns.h"

namespace corvane::redact {
namespace internal {
namespace {

// The texts redacted here are arbitrary bytes: process output in legacy code pages, cut error
// chains, platform answers. Matching byte by byte (Latin-1) keeps an invalid UTF-8 byte inside a
// value or a key block, where UTF-8 matching would stop before it and leave the rest in the
// clear. Every pattern is ASCII, so nothing else changes.
std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    // A fixed pattern that does not compile would let secrets through unnoticed: fail loudly.
    std::fprintf(stderr, "redact: pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

Patterns Build() {
  Patterns p;
  // PEM blocks and PGP armour ("PRIVATE KEY BLOCK").
  p.free_text[0] = Compile(
      "(?s)-----BEGIN [^-]*PRIVATE KEY(?: BLOCK)?-----.*?"
      "(?:-----END [^-]*PRIVATE KEY(?: BLOCK)?-----|$)");
  p.free_text[1] = Compile("(?i)(?:bearer\\s+|" + RE2::QuoteMeta(build::kAPIKeyPrefix) + "|" +
                           RE2::QuoteMeta(build::kInstallTokenPrefix) + ")[A-Za-z0-9._~+/=-]+");
  // An HTTP Authorization header: every scheme's credentials run to the end of the line (Basic
  // and Digest hold blanks and commas that end a value below).
  p.free_text[2] = Compile("(?i)\\bauthorization[ \\t]*:[^\\r\\n]*");
  // A quoted value runs to its closing quote, over blanks and escaped quotes (JSON), or to the end
  // of the line when the text was cut before it closed; a bare value ends at the first blank.
  p.free_text[3] = Compile(
      "(?i)[\"']?(?:password|passphrase|passwd|pwd|secret|apikey|token|authorization|hmac|"
      "credential|credentials|pin|storepass|keypass|api[_-]?key|private[_-]?key|"
      "client[_-]?secret|access[_-]?key)[\"']?\\s*[=:]\\s*"
      "(?:\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"?|'[^'\\r\\n]*'?|[^\\s,;\"']+[\"']?)");
  // User information in a URL of any scheme (https, postgres, ldap, ...), with or without a
  // password: a user name alone is often a token.
  p.free_text[4] = Compile("(?i)[a-z][a-z0-9+.-]*://[^\\s/@]+@");
  p.free_text[5] = Compile("(?s)(did not return the expected TXT record).*");
  p.long_token = Compile("[A-Za-z0-9_+/-]{40,}={0,2}");
  p.readable_slug = Compile("^[a-z0-9]{1,32}(?:[-_][a-z0-9]{1,32})+$");
  p.thumbprint_sha1 = Compile("^[0-9a-fA-F]{40}$");
  p.readable_path = Compile("^/(?:[a-z0-9_-]{1,64}/)*[a-z0-9_-]{0,64}$");
  p.fingerprint_sha256 = Compile("^[0-9a-fA-F]{64}$");
  return p;
}

}  // namespace

const Patterns& patterns() {
  static const Patterns compiled = Build();
  return compiled;
}

}  // namespace internal

namespace {

bool OpaqueToken(re2::StringPiece token) {
  const auto& p = internal::patterns();
  return !(RE2::PartialMatch(token, *p.readable_slug) ||
           RE2::PartialMatch(token, *p.thumbprint_sha1) ||
           RE2::PartialMatch(token, *p.readable_path));
}

// The part of `text` the patterns may see: all of it up to kTextInputLimit bytes. When the limit
// cuts a run of non-blank bytes, the run's front is dropped too: a secret cut there (a token, the
// password of a URL) would no longer match its pattern and would show in part.
std::string_view Seen(std::string_view text) {
  if (text.size() <= kTextInputLimit) return text;
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const std::string_view seen = text.substr(0, kTextInputLimit);
  if (kBlanks.find(text[kTextInputLimit]) != std::string_view::npos) return seen;
  const size_t last = seen.find_last_of(kBlanks);
  return last == std::string_view::npos ? std::string_view() : seen.substr(0, last + 1);
}

}  // namespace

Redacted Unbounded(std::string_view text) {
  const auto& p = internal::patterns();
  const re2::StringPiece marker(kMarker.data(), kMarker.size());
  std::string current(text);
  for (const auto& re : p.free_text) RE2::GlobalReplace(&current, *re, marker);

  std::string out;
  out.reserve(current.size());
  const re2::StringPiece input(current);
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < current.size() &&
         p.long_token->Match(input, pos, current.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - current.data());
    out.append(current, pos, start - pos);
    if (OpaqueToken(match)) {
      out.append(kMarker);
    } else {
      out.append(match.data(), match.size());
    }
    pos = start + match.size();
  }
  out.append(current, pos);

  const bool changed = out != text;
  return {std::move(out), changed};
}

std::string Text(std::string_view text) {
  std::string out = Unbounded(Seen(text)).text;
  if (out.size() > kTextLimit) {
    out.resize(kTextLimit);
    out.append(kTruncationMark);
  }
  return out;
}

}  // namespace corvane::redact
