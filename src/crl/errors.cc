/*
 * Defines the sentinel errors of CRL reading and reduces an arbitrary error to one of their fixed
 * texts. Callers wrap a sentinel or give an error its identity; FixedMessage then tests with Is()
 * and returns the sentinel's own message, so details in the wrapping text do not get through.
 */
#include "crl/errors.h"

#include "base/context.h"
#include "platform/file.h"
#include "platform/guarded_path.h"

namespace corvane::crl {

// Must stay above ErrNotParseable, whose initializer uses it: objects in one source file are
// initialized in the order they are defined.
const base::Error ErrNotCRL = base::Error::Sentinel("not a DER or PEM encoded X.509 CRL");
const base::Error ErrLDAPUnsupported =
    base::Error::Sentinel("ldap sources are not supported by this agent version");
const base::Error ErrSourceRefused =
    base::Error::Sentinel("the CRL source is not permitted for platform assignments");
// The number in the text repeats kMaxCRLBytes, 32 << 20 or 33,554,432 bytes; change both together.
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
const base::Error errFileUnsafe = base::Error::Sentinel(
    "the CRL file was not read: another account controls a folder or link on its path");
const base::Error errSourceEmpty = base::Error::Sentinel("the CRL source returned no data");
const base::Error errFetchFailed = base::Error::Sentinel("the CRL source could not be fetched");
const base::Error errFetchStatus =
    base::Error::Sentinel("the CRL source returned an HTTP error status");
const base::Error errFetchTimedOut = base::Error::Sentinel("the CRL source timed out");
const base::Error errSourceInvalid = base::Error::Sentinel("the CRL source is not a valid URL");

base::Error fileUnsafe(const base::Error& refusal) {
  const std::string controls = platform::DescribeUnsafePath(refusal);
  if (controls.empty()) return errFileUnsafe;
  // The detailed text is for direct display. The identity makes Is(errFileUnsafe) hold, so
  // FixedMessage still answers with the plain text that names no account or folder.
  return base::Error("the CRL file was not read: " + controls +
                     " on its path, and could not read the file itself")
      .WithIdentity(errFileUnsafe);
}

// The first match wins, so the order matters for an error that carries several identities: one
// that is both kErrNotExist and errFileUnread is reported as missing.
std::string FixedMessage(const base::Error* error) {
  if (error == nullptr) return {};
  const base::Error& e = *error;
  if (e.Is(ErrSourceRefused)) return ErrSourceRefused.message();
  if (e.Is(ErrLDAPUnsupported)) return ErrLDAPUnsupported.message();
  if (e.Is(ErrTooLarge)) return ErrTooLarge.message();
  // ErrNotParseable wraps ErrNotCRL, so this one test catches both and gives them the same text.
  if (e.Is(ErrNotCRL)) return ErrNotParseable.message();
  if (e.Is(platform::kErrNotExist) || e.Is(errFileMissing)) return errFileMissing.message();
  if (e.Is(errFileUnusable)) return errFileUnusable.message();
  if (e.Is(errFileUnsafe)) return errFileUnsafe.message();
  if (e.Is(errFileUnread)) return errFileUnread.message();
  if (e.Is(errSourceEmpty)) return errSourceEmpty.message();
  if (e.Is(errFetchTimedOut) || e.Is(base::kErrDeadlineExceeded)) {
    return errFetchTimedOut.message();
  }
  if (e.Is(errFetchStatus)) return errFetchStatus.message();
  if (e.Is(errSourceInvalid)) return errSourceInvalid.message();
  // Also the answer for errors matching none of the tests above, so an unknown message is replaced
  // and not passed on.
  return errFetchFailed.message();
}

}  // namespace corvane::crl
