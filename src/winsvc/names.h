// Checks of the names a Microsoft service binding and a machine-store installation take:
// certificate thumbprints, Windows account names, DNS host names and display names. Pure
// functions over fixed patterns; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::winsvc {

// 40 hexadecimal digits, either letter case, nothing else (a trailing line break included).
bool ValidThumbprint(std::string_view text);

// A Windows account name: a plain name, DOMAIN\name, or user@domain; 1 to 256 bytes, no white
// space at either end, no control characters and none of / [ ] : ; | = , + * ? < > ".
bool ValidAccountName(std::string_view text);

// A DNS host name of 1 to 253 bytes; one trailing dot is allowed.
bool ValidDNSName(std::string_view text);

// A single-line display name: not empty, no white space at either end, at most `limit`
// characters (code points, an invalid byte counting as one), no control characters.
bool validName(std::string_view text, size_t limit);

// Instance names (MSSQLSERVER, SSRS) and Remote Desktop listener names (RDP-Tcp).
bool validInstanceName(std::string_view text);
bool validListenerName(std::string_view text);

}  // namespace corvane::winsvc
