// The identities that FileNameError and KeystoreNameError (identifiers.h) carry, for callers that
// add to the refusal's text and still want it recognised with Is().
#pragma once

#include "base/error.h"

namespace corvane::config {

inline const base::Error kErrFileName = base::Error::Sentinel("file name is not allowed");
inline const base::Error kErrKeystoreName = base::Error::Sentinel("keystore name is not allowed");

}  // namespace corvane::config
