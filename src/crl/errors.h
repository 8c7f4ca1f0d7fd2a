// The failures of reading and parsing a CRL. Every failure of this package wraps one of the
// sentinels below, so that callers can tell the cases apart with Is() and turn any of them into
// a fixed operator text with FixedMessage, which never carries a path, an address or a library
// message (reports about sources the platform assigns use only those texts).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::crl {

// The data holds no DER or PEM encoded CRL that parses.
extern const base::Error ErrNotCRL;
// The source is an ldap or ldaps URL.
extern const base::Error ErrLDAPUnsupported;
// The source may not be read for a platform assignment.
extern const base::Error ErrSourceRefused;
// The CRL is longer than kMaxCRLBytes, declared or read.
extern const base::Error ErrTooLarge;
// A source's data that did not parse; wraps ErrNotCRL.
extern const base::Error ErrNotParseable;

// The further kinds of read failures, for FixedMessage and for tests.
extern const base::Error errFileMissing;
extern const base::Error errFileUnusable;
// The path leads through a folder or link that another account controls to a file that account
// could not read itself.
extern const base::Error errFileUnsafe;
extern const base::Error errFileUnread;
extern const base::Error errSourceEmpty;
extern const base::Error errFetchFailed;
extern const base::Error errFetchStatus;
extern const base::Error errFetchTimedOut;
extern const base::Error errSourceInvalid;

// Largest CRL read from any source: 32 MiB.
inline constexpr size_t kMaxCRLBytes = size_t{32} << 20;

// The fixed operator text for a read or parse failure, chosen by the sentinel it wraps; empty
// for an error-free call (pass nullptr).
std::string FixedMessage(const base::Error* error);
inline std::string FixedMessage(const base::Error& error) { return FixedMessage(&error); }

// errFileUnsafe for the platform's refusal `refusal` of the path rule: its text names the account
// and the folder or link it controls when the refusal says which, and is errFileUnsafe's own
// otherwise. FixedMessage gives errFileUnsafe's own text for both.
base::Error fileUnsafe(const base::Error& refusal);

}  // namespace corvane::crl
