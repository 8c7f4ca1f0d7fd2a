// Identifier and name rules shared across the program: ids, UUIDs, SHA-256 fingerprints, https
// URLs, DNS names, output file and keystore names, Windows service, store and IIS site names,
// and whether a certificate's names cover a host. All are pure functions without state; the
// patterns are compiled once, on first use, and the functions may run on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {

struct Installation;

// The extensions the agent adds to output files, in this order.
inline constexpr std::array<std::string_view, 9> OutputExtensions = {
    ".pem", ".crt", ".cer", ".key", ".pfx", ".p12", ".p7b", ".der", ".jks"};

// Fixed rule texts of the name errors.
inline constexpr std::string_view kFileNameRule =
    "use letters, digits, '.', '-' and '_', starting with a letter or digit (no spaces, no "
    "Windows device name such as CON, and no extension such as .pem: the agent adds it)";
inline constexpr std::string_view kKeystoreNameRule =
    "use letters, digits, spaces, '.', '_' and '-', starting and ending with a letter or digit, "
    "without the .jks extension";

// Fixed error texts of HTTPS and Domain; callers pass them on unchanged.
inline constexpr std::string_view kHTTPSRequired =
    "an absolute HTTPS URL without credentials, query or fragment is required";
inline constexpr std::string_view kInvalidDNSName = "invalid DNS name";
inline constexpr std::string_view kFQDNRequired = "a fully qualified DNS name is required";
inline constexpr std::string_view kInvalidDNSLabel = "invalid DNS label";

// A lower-case DNS label of letters, digits and inner hyphens, 1 to 63 bytes.
bool ValidDNSLabel(std::string_view label);

// An id of a certificate, account, deployment, output, workflow, step, secret or monitor: 1 to
// 64 characters of a-z, 0-9, "_" and "-", starting with a letter or digit.
bool ValidID(std::string_view text);

// A UUID in 8-4-4-4-12 hexadecimal form, either letter case, other than the nil UUID.
bool ValidUUID(std::string_view text);

// Exactly 64 lower-case hexadecimal digits.
bool ValidSHA256Hex(std::string_view text);

// A workflow step action name: two or more dotted lower-case words ("files.write").
bool ValidActionName(std::string_view text);

// No error for an absolute https URL with a host name (a port is allowed) and without user
// information, query, fragment or opaque part; else the kHTTPSRequired error. An empty "?" or
// "#" counts as a query or fragment.
base::Status HTTPS(std::string_view text);

// The normalised DNS name: trimmed, lower-case, without a trailing dot, in IDNA ASCII form, with
// the prefix "*." kept when `wildcard` allows it. Errors: kInvalidDNSName, kFQDNRequired,
// kInvalidDNSLabel.
base::Result<std::string> Domain(std::string_view text, bool wildcard);

// An output file base name: 1 to 64 characters of letters, digits, ".", "_" and "-", starting
// with a letter or digit and not ending with ".", not a device name, and not ending in one of
// OutputExtensions (letter case ignored).
bool ValidFileName(std::string_view name);

// True when the part of `name` before the first "." is a Windows device name (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9), letter case ignored.
bool ReservedDeviceName(std::string_view name);

// The error "file name %q is not allowed: <kFileNameRule>".
base::Error FileNameError(std::string_view name);

// A Java keystore name: 1 to 128 characters of letters, digits, spaces, "_", "." and "-",
// starting with a letter or digit and ending with a letter, digit, "_" or "-".
bool ValidJKSName(std::string_view name);

// The error "keystore name %q is not allowed: <kKeystoreNameRule>".
base::Error KeystoreNameError(std::string_view name);

// A Windows service name: 1 to 128 characters of letters, digits, "_", ".", " " and "-",
// starting with a letter or digit.
bool ValidServiceName(std::string_view name);

// "My" or "WebHosting", letter case ignored.
bool ValidWindowsDeploymentStore(std::string_view name);

// An IIS site name: 1 to 256 bytes after trimming white space, without control characters.
bool ValidIISSiteName(std::string_view name);

// The installation's IIS site: its site_id in decimal when positive, else its trimmed site name.
std::string IISSiteLabel(const Installation& installation);

// True when `host` equals one of `names`, or a name "*.X" covers it: the host has a dot and the
// text after its first dot is X. Texts are compared exactly; callers pass normalised names.
bool Covers(const std::vector<std::string>& names, std::string_view host);

}  // namespace corvane::config
