// The compiled expressions shared by text redaction and the log filter. Internal to redact.
#pragma once

#include <re2/re2.h>

#include <array>
#include <memory>

namespace corvane::redact::internal {

struct Patterns {
  // Applied in this order; each match is replaced as a whole.
  std::array<std::unique_ptr<RE2>, 6> free_text;
  std::unique_ptr<RE2> long_token;
  // Readable texts that look like long tokens but are not secrets.
  std::unique_ptr<RE2> readable_slug;
  std::unique_ptr<RE2> thumbprint_sha1;
  std::unique_ptr<RE2> readable_path;
  std::unique_ptr<RE2> fingerprint_sha256;
};

// Compiled on first use and never changed; safe to read from any thread.
const Patterns& patterns();

}  // namespace corvane::redact::internal
