#include "agent/provisioning/provisioning.h"

#include "agent/core/agent.h"
#include "agent/provisioning/remote_credentials.h"
#include "agent/provisioning/sealing_key.h"

namespace corvane::agent {
namespace {

class platformProvisioning final : public Provisioning {
 public:
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  // The sealing key goes with the connection it was announced to; `mu` is held, which the
  // sealing key's lock allows (mu before sealingKeyMu).
  void resetPlatformAccountsLocked(Agent& agent) override { removeSealingKey(agent); }
  std::shared_ptr<const RemoteRunContext> remoteRun(Agent& agent, const config::Config& config,
                                                    const config::Workflow& workflow) override {
    return agent::remoteRun(agent, config, workflow);
  }
  base::json::Value remoteCredentialsStatus(Agent& agent) override {
    return agent::remoteCredentialsStatus(agent, agent.configLocked());
  }
};

}  // namespace

std::unique_ptr<Provisioning> newProvisioning() { return std::make_unique<platformProvisioning>(); }

}  // namespace corvane::agent
