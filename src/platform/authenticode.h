// Authenticode verification of a signed installer package: the signature's integrity, its
// signer's chain and validity, with the chain's root accepted even when this machine does not
// trust it (the caller pins the signer by thumbprint instead).
//
// Thread safety: any thread; each call is independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::platform {

// The signature is missing, broken, or its chain or validity fails. The message names the
// host's reason.
inline const base::Error kErrAuthenticodeFailed =
    base::Error::Sentinel("Authenticode verification failed");
// The signature verified, but its signer or the signer's certificate cannot be read from it.
inline const base::Error kErrAuthenticodeSigner =
    base::Error::Sentinel("Authenticode signer is unavailable");

struct AuthenticodeSigner {
  // DER of the signer's certificate (certificate 0 of the signer's chain).
  std::vector<uint8_t> certificate;
};

// Verifies the Authenticode signature of the file readable at `path` (a held file's ReadPath).
// The whole-chain revocation check of the Windows trust provider has no offline equivalent here:
// revocation is not checked.
base::Result<AuthenticodeSigner> VerifyAuthenticode(const base::Context& ctx,
                                                    std::string_view path);

}  // namespace corvane::platform
