// The configuration as the Agent holds and writes it.
#include <mutex>
#include <string>

#include "agent/core/agent.h"

namespace corvane::agent {

config::Config Agent::Config() {
  std::lock_guard lock(mu);
  // Configuration records are plain values all the way down: a copy shares nothing.
  return cfg;
}

base::Status Agent::saveConfig(const config::Config& config) {
  std::string bytes = config::EncodeIndented(config);
  base::Status written = configWrite ? configWrite(bytes) : Files->Write(kConfigFile, bytes);
  if (written) lastConfigBytes = std::move(bytes);
  return written;
}

base::Status Agent::replaceConfigLocked(
    config::Config next,
    const std::function<void(const config::Config& live, const config::Config& next)>& adopting) {
  base::Status written = saveConfig(next);
  if (!written) {
    // Still the bytes the file held before this write, whatever their formatting (a hand edit
    // read at start, or another build's writing), means the write changed nothing.
    base::Result<std::string> disk = Files->Read(kConfigFile, config::kMaxConfigBytes);
    if (disk && *disk == lastConfigBytes && *disk != config::EncodeIndented(next)) {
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
