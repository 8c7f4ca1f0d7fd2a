#include "agent/delivery/servers_detect.h"

#include <string>

#include "agent/core/agent.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "deploy/worker_queries.h"

namespace corvane::agent {
namespace {

const base::Duration kCacheFor = base::kSecond * 30;

}  // namespace

ipc::Response ServerDetectionCache::serversDetect(Agent& agent, const base::Context& ctx,
                                                  const ipc::Request& request) {
  const std::string_view payload = base::TrimSpace(request.payload.view());
  if (!payload.empty() && payload != "null" && payload != "{}") {
    return bad("invalid", "servers.detect takes no parameters");
  }
  std::lock_guard lock(mu_);
  if (agent.clock->Now().After(expires_)) {
    auto detected = agent.neighbours.deployment->DetectServers(ctx);
    result_.reset();
    err_.reset();
    if (detected) {
      result_ = std::move(*detected);
    } else {
      err_ = detected.error();
    }
    expires_ = agent.clock->Now().Add(kCacheFor);
    if (err_ && !err_->Is(deploy::ErrServerDetectionUnavailable)) expires_ = base::Time();
  }
  if (err_) {
    return bad(err_->Is(deploy::ErrServerDetectionUnavailable) ? "unsupported" : "servers",
               err_->message());
  }
  return good(base::json::ToValue(*result_));
}

}  // namespace corvane::agent
