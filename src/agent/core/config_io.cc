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

base::Status Agent::saveConfigTransition(const config::Config& next,
                                         const config::Config& previous) {
  base::Status written = saveConfig(next);
  if (written) return written;
  base::Result<std::string> disk = Files->Read(kConfigFile, config::kMaxConfigBytes);
  if (disk && *disk == config::EncodeIndented(previous) && *disk != config::EncodeIndented(next)) {
    return written;
  }
  statePersistenceUncertain = true;
  return base::Fail(errConfigPersistenceUncertain);
}

}  // namespace corvane::agent
