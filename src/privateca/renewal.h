// When a certificate from a private CA is to be renewed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::privateca {

// With `renewBeforeDays` > 0: that many days before `notAfter`, or one hour after `notBefore` when
// that lies earlier. Otherwise the lifetime rule of schedule::Renewal with `generation` (the
// engine's issuance generation) as the identity, so the same issuance always gets the same
// instant. Error: "invalid certificate lifetime" when `notAfter` is not after `notBefore`.
base::Result<base::Time> RenewalTime(std::string_view generation, base::Time notBefore,
                                     base::Time notAfter, int64_t renewBeforeDays);

}  // namespace corvane::privateca
