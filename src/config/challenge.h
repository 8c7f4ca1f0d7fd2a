// The legacy challenge block of a certificate. DNS-01 is the only supported method and needs no
// block; an HTTP-01 block survives only unchanged in documents written by older versions.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace corvane::config {

struct Certificate;
struct Challenge;
struct Config;

inline const base::Error kErrChallengeUnsupported = base::Error::Sentinel(
    "HTTP-01 is no longer supported (removed in Agent 1.5.0); delegate DNS-01 for these names "
    "and remove the challenge setting");

inline constexpr std::string_view kDNS01TakesNoSettings =
    "a DNS-01 challenge takes no mode, web root, bind address or port";

// True when the block's type, trimmed and lower-cased, is empty or "dns-01".
bool dns01(const Challenge& challenge);

// True when the certificate has a challenge block that is not DNS-01.
bool ChallengeUnsupported(const Certificate& certificate);

// The block to keep: none for no block and for a plain DNS-01 block; an HTTP-01 block unchanged.
// Errors: kDNS01TakesNoSettings for a DNS-01 block with HTTP-01 settings,
// kErrChallengeUnsupported for any other type.
base::Result<std::optional<Challenge>> NormalizeChallenge(const std::optional<Challenge>& block);

// For a proposed configuration: every certificate of `next` with a block must have had the same
// block, field for field, under the same id in `previous`; else kErrChallengeUnsupported. So a
// block may be removed but never added or changed.
base::Status CheckChallengeChanges(const Config& previous, const Config& next);

}  // namespace corvane::config
