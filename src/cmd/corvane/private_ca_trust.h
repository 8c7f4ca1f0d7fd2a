// `corvane private-ca trust ID [--fingerprint SHA256] [--yes]` and `corvane private-ca untrust ID
// [--fingerprint SHA256]`: the service installs or removes a private CA's root in the machine's
// trusted root store; the client fetches the CA, shows the root, obtains a confirmation (on the
// terminal, a fingerprint reviewed out of band, or --yes) and pins the reviewed fingerprint in the
// request, so that the service refuses any other root.
//
// Runs on the client's one thread; every failure exits 1, an unreachable service included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corvane/pipe.h"
#include "cmd/corvane/streams.h"
#include "privateca/ca.h"
#include "privateca/trust_anchor.h"

namespace corvane::cli {

// The CA record the service offers under `id`.
base::Result<privateca::CA> fetchPrivateCA(const base::Context& ctx, const CallFunction& call,
                                           std::string_view id);
// One private-ca.trust or private-ca.untrust call with its JSON `payload`.
base::Result<privateca::TrustResult> callTrust(const base::Context& ctx, const CallFunction& call,
                                               std::string_view operation,
                                               std::string_view payload);
base::Result<privateca::TrustResult> installPrivateCA(const base::Context& ctx,
                                                      const CallFunction& call,
                                                      std::string_view id,
                                                      std::string_view expected, bool yes,
                                                      const Streams& io);
base::Result<privateca::TrustResult> untrustPrivateCA(const base::Context& ctx,
                                                      const CallFunction& call,
                                                      std::string_view id,
                                                      std::string_view expected);

// `private-ca trust` and `private-ca untrust` with the words after the sub-command.
int trustPrivateCA(const base::Context& ctx, bool untrust, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io);

}  // namespace corvane::cli
