// The rules every driver shares: the name of the certificate object on the appliance, the
// read-back verification, and the checks and readings of driver options.
//
// Pure functions; safe on any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/certificate.h"
#include "remote/driver.h"

namespace corvane::remote {

// The object name: `base` sanitised (every character but ASCII letters, digits, ".", "_" and "-"
// becomes "-"; leading and trailing ".", "_", "-" removed), else the certificate's first name
// without "*." sanitised the same way, else "corvane"; followed by "-" and the first 8 digits of
// the certificate's SHA-256. A positive `max_length` shortens the base so the whole fits.
std::string ObjectName(std::string_view base, const Certificate& certificate, int max_length);

// Records `actual` (lower-cased) in `result` and whether it is the issued certificate's
// fingerprint; a mismatch fails with "the device reports certificate %s for %s, not the issued
// certificate %s". Set result.Object first.
base::Status Verify(Result& result, const Certificate& certificate, std::string_view actual);

// Every key must be one of `known` ("unknown option %q; options: %s") and every known key's value
// text ("option %s must be text").
base::Status CheckOptionKeys(const Options& options, const std::vector<std::string_view>& known);

// The trimmed text of `key` passes when empty, when it holds "${", or when it is one of `allowed`
// exactly; else "option %s must be one of %s".
base::Status CheckChoiceOption(const Options& options, std::string_view key,
                               const std::vector<std::string_view>& allowed);

// The text of `key` trimmed, or "" when missing or not text.
std::string OptionText(const Options& options, std::string_view key);

// True when `value` holds no "${" (a reference resolved later).
bool Literal(std::string_view value);

}  // namespace corvane::remote
