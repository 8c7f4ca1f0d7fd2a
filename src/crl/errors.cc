#include "crl/errors.h"

#include <algorithm>

#include "base/context.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace corvane::crl {

const base::Error ErrNotCRL = base::Error::Sentinel("not a DER or PEM encoded X.509 CRL");
const base::Error ErrLDAPUnsupported =
    base::Error::Sentinel("ldap sources are not supported by this agent version");
const base::Error ErrSourceRefused =
    base::Error::Sentinel("the CRL source is not permitted for platform assignments");
const base::Error ErrTooLarge = base::Error::Sentinel("CRL exceeds the 32 MiB read limit");
// One value with two names: the body of a source that did not parse.
const base::Error ErrNotParseable =
    base::Error::Wrapping(
        "the source did not return a DER or PEM encoded X.509 CRL: " + ErrNotCRL.message(),
        ErrNotCRL)
        .WithIdentity(base::Error::Sentinel("not parseable"));
const base::Error errFileMissing =
    base::Error::Sentinel("the CRL file does not exist on this computer");
const base::Error errFileUnusable = base::Error::Sentinel("the CRL path is not a regular file");
const base::Error errFileUnread = base::Error::Sentinel("the CRL file could not be read");
const base::Error errSourceEmpty = base::Error::Sentinel("the CRL source returned no data");
const base::Error errFetchFailed = base::Error::Sentinel("the CRL source could not be fetched");
const base::Error errFetchStatus =
    base::Error::Sentinel("the CRL source returned an HTTP error status");
const base::Error errFetchTimedOut = base::Error::Sentinel("the CRL source timed out");
const base::Error errSourceInvalid = base::Error::Sentinel("the CRL source is not a valid URL");

std::string FixedMessage(const base::Error* error) {
  if (error == nullptr) return {};
  const base::Error& e = *error;
  if (e.Is(ErrSourceRefused)) return ErrSourceRefused.message();
  if (e.Is(ErrLDAPUnsupported)) return ErrLDAPUnsupported.message();
  if (e.Is(ErrTooLarge)) return ErrTooLarge.message();
  if (e.Is(ErrNotCRL)) return ErrNotParseable.message();
  if (e.Is(platform::kErrNotExist) || e.Is(errFileMissing)) return errFileMissing.message();
  if (e.Is(errFileUnusable)) return errFileUnusable.message();
  if (e.Is(errFileUnread)) return errFileUnread.message();
  if (e.Is(errSourceEmpty)) return errSourceEmpty.message();
  if (e.Is(errFetchTimedOut) || e.Is(base::kErrDeadlineExceeded)) {
    return errFetchTimedOut.message();
  }
  if (e.Is(errFetchStatus)) return errFetchStatus.message();
  if (e.Is(errSourceInvalid)) return errSourceInvalid.message();
  return errFetchFailed.message();
}

std::string Bounded(std::string_view value, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(value.size(), max_bytes + 4));
  while (!value.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(value, size);
    // A U+FFFD read from one byte is an invalid byte; a real U+FFFD takes three.
    if (!(r == base::kReplacementRune && size == 1)) out.append(value.substr(0, size));
    value.remove_prefix(size);
    if (out.size() > max_bytes) break;
  }
  if (out.size() <= max_bytes) return out;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  return out;
}

}  // namespace corvane::crl
