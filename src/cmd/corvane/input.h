// What the client reads besides its arguments: the one secret a command sends (never taken from
// an argument) and a configuration document from a file.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "cmd/corvane/streams.h"
#include "config/config.h"

namespace corvane::cli {

// Bytes read from standard input for a secret; the secret itself may hold at most
// kMaxSecretBytes after a UTF-8 byte-order mark, before trimming.
inline constexpr size_t kSecretReadLimit = 8196;
inline constexpr size_t kMaxSecretBytes = 8192;
// A configuration file is read up to one byte past the decoder's limit, so that a longer file is
// refused by the decoder rather than cut.
inline constexpr size_t kConfigReadLimit = (1 << 20) + 1;

// The secret, trimmed of white space: from standard input to its end with `from_stdin`, else from
// a hidden console prompt ("Secret (hidden): " on standard error), which `ctx` ending stops. The
// bytes read are wiped on every way out; only the returned buffer holds the secret. Errors: "use
// --stdin when reading a secret from a pipe", "secret input failed", "secret input too long", "one
// nonempty secret is required".
base::Result<base::SecretBuffer> readSecret(const base::Context& ctx, bool from_stdin,
                                            const Streams& io);

// The configuration in the file `path`, decoded, validated and normalised as the service's
// decoder does. "configuration input unavailable" when the file cannot be opened; a read error or
// the decoder's error otherwise.
base::Result<config::Config> readConfig(std::string_view path);

}  // namespace corvane::cli
