// The deployment pipeline: one issued certificate generation put in place by one installation
// plan. It checks the plan and the certificate, reads every output password before anything is
// written, writes the outputs in plan order (file sets, Java keystores, the machine store through
// the deployment worker), pre-checks every IIS binding, then runs the installations in plan order.
// A plan without outputs goes to the legacy generation directory instead.
//
// Stateless; a call runs on its caller's thread (delivery under the agent's work lock, or a
// workflow step) and takes no locks of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "deploy/installation.h"
#include "deploy/result.h"
#include "deploy/worker.h"

namespace corvane::deploy {

// What the pipeline runs for installations; tests replace each.
struct InstallationRunners {
  HookRunner hook = runHook;
  ServiceRestarter restart = [](const base::Context& ctx, const config::Installation& i) {
    return restartService(ctx, i);
  };
};

// Deploys generation `generation` (`chain`: PEM, leaf first; `key`: unencrypted PEM; `domains`:
// the certificate's DNS names, the first its common name) by `target`. The result comes back
// with any error, in the phase reached; callers use it only on success. Errors wrapping a
// HookError carry the plan id and the installation kind in it.
std::pair<Result, base::Status> apply(const base::Context& ctx, config::Deployment target,
                                      std::string_view generation, std::string_view chain,
                                      std::string_view key,
                                      const std::vector<std::string>& domains,
                                      SecretReader& secrets, const NativeCall& nativeCall,
                                      const InstallationRunners& runners = {},
                                      base::Clock& clock = base::SystemClock());

// apply with the real worker call and installation runners.
std::pair<Result, base::Status> Apply(const base::Context& ctx, const config::Deployment& target,
                                      std::string_view generation, std::string_view chain,
                                      std::string_view key,
                                      const std::vector<std::string>& domains,
                                      SecretReader& secrets);

}  // namespace corvane::deploy
