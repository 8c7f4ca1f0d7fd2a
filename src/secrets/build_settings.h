// Settings of the secret store fixed when the agent is built.
#pragma once

#include <string_view>

namespace corvane::secrets {

// The entropy bound to every protected secret, in both directions. It is not a secret (it keeps
// the agent's blobs apart from anything else this machine protects), but it is part of every
// stored secret: changing it makes every secret saved by an earlier build unreadable.
inline constexpr std::string_view kSecretEntropy = "Corvane.Agent.SecretStore.v1";

static_assert(kSecretEntropy.size() == 28, "the secret entropy is 28 ASCII bytes");

}  // namespace corvane::secrets
