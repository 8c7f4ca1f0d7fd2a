// X.509 checks that the CA record and the issued certificate checks share: the direct signature
// check of a certificate against its issuer and path validation at a fixed instant with one given
// trust anchor, plus PEM writing. Internal to the package.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"
#include "base/time.h"
#include "certificates/certificate.h"
#include "certificates/pem.h"

namespace corvane::privateca::internal {

// Basic constraints with the CA flag set.
bool IsCA(const certificates::Certificate& cert);

// `child`'s signature verifies with `parent`'s key, and `parent` may sign certificates: a CA (or a
// version 1 certificate, which cannot say) whose key usage, when present, allows certificate
// signing. Names are not compared.
bool SignedBy(const certificates::Certificate& child, const certificates::Certificate& parent);

struct PathOptions {
  // Every certificate of the path must be valid at this instant; the wall clock plays no part.
  base::Time at;
  // Accept a leaf whose validity has not begun at `at` (the caller bounds how far ahead).
  bool leaf_may_start_later = false;
};

// Whether `leaf` chains to `anchor`, the only trust anchor, through certificates of
// `intermediates`, with any extended key usage and no host name. Signatures weaker than 80 bits of
// security (MD5, SHA-1, small keys) fail.
bool VerifyPath(const certificates::Certificate& leaf, const certificates::Certificate& anchor,
                std::span<const certificates::Certificate> intermediates,
                const PathOptions& options);

using certificates::PEM;
using certificates::SecretPEM;

}  // namespace corvane::privateca::internal
