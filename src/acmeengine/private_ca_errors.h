// The errors by which private CA issuance tells failure recording how to word and schedule a
// failure: the CA cannot be used now (with the earliest sensible retry), or a local check refused
// the request.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace corvane::acmeengine {

// The CA a certificate names cannot be used now. Travels as the payload of an error whose text is
// exactly Message: err.As<PrivateCAUnavailableError>().
struct PrivateCAUnavailableError {
  std::string Message{};
  // The earliest instant at which a new attempt makes sense; zero when unknown. Failure recording
  // never schedules the next attempt before it.
  base::Time RetryAt{};

  const std::string& Error() const { return Message; }
};

base::Error MakePrivateCAUnavailableError(PrivateCAUnavailableError e);

// Every failure of a local check of a private CA request wraps this error: its text, ": ", then
// the check's own text.
inline const base::Error errPrivateCALocal =
    base::Error::Sentinel("private CA request refused locally");

}  // namespace corvane::acmeengine
