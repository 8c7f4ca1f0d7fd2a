// External account binding (EAB) keys of ACME accounts: the form in which an HMAC key is
// stored, and the secret reference under which it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::config {

struct Account;

inline constexpr std::string_view kEABIdentityRequired =
    "valid ACME account and EAB key IDs are required";

// The EAB HMAC key as it is stored: trimmed of white space; kept as it is when it already reads
// as base64url (padded or not); rewritten as unpadded base64url when it reads as standard base64
// (padded or not); else kept trimmed, for the ACME client to report. Never fails. Decoded bytes
// are wiped.
base::SecretBuffer NormalizeEABHMAC(std::string_view value);

// The HMAC key bytes of a stored EAB key (base64url, with or without padding), or nothing when
// the text is neither.
std::optional<base::SecretBuffer> DecodeEABHMAC(std::string_view key);

// The secret reference of the account's EAB HMAC key: "eab:v2:" and the lower-case hex SHA-256
// of the JSON array [canonical directory, account id, EAB key id]. It depends only on those
// texts, so equivalent directory spellings, restarts and upgrades give the same reference.
// Errors: kEABIdentityRequired (invalid id or empty eab_key_id), or the directory's
// normalizedACMEDirectory error unchanged.
base::Result<std::string> EABSecretRef(const Account& account);

}  // namespace corvane::config
