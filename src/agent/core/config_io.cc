// The configuration as the Agent holds and writes it.
#include <string>

#include "agent/core/agent.h"

namespace corvane::agent {

config::Config Agent::Config() {
  std::lock_guard lock(mu);
  // Configuration records are plain values all the way down: a copy shares nothing.
  return cfg;
}

base::Status Agent::saveConfig(const config::Config& config) {
  const std::string bytes = config::EncodeIndented(config);
  if (configWrite) return configWrite(bytes);
  return Files->Write(kConfigFile, bytes);
}

base::Status Agent::replaceConfigLocked(
    config::Config next,
    const std::function<void(const config::Config& live, const config::Config& next)>& adopting) {
  base::Status written = saveConfig(next);
  if (!written) {
    base::Result<std::string> disk = Files->Read(kConfigFile, config::kMaxConfigBytes);
    if (disk && *disk == config::EncodeIndented(cfg) && *disk != config::EncodeIndented(next)) {
      return written;
    }
    persistence.stateUncertain = true;
    cfg = std::move(next);
    return base::Fail(errConfigPersistenceUncertain);
  }
  if (adopting) adopting(cfg, next);
  cfg = std::move(next);
  return written;
}

}  // namespace corvane::agent
