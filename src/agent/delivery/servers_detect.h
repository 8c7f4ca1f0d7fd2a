// The local command "servers.detect": which certificate-using servers are installed on the machine
// and where their certificates live, as the local deployment's server detection finds them. The
// last answer is kept for 30 seconds, so requests in quick succession do not start the deployment
// worker again.
//
// Threading: requests come from the command channel's tasks, several at once. The cache's own lock
// serialises them (a request that arrives during a detection waits for it and is answered from
// the fresh entry); it is independent of `work` and `mu`, and no other lock is taken under it.
#pragma once

#include <mutex>
#include <optional>

#include "agent/core/answers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "ipc/message.h"
#include "serverdetect/result.h"

namespace corvane::agent {

class Agent;

// The detection cache of one service; starts empty, so the first request detects.
class ServerDetectionCache {
 public:
  // The answer to one "servers.detect" request: detects through the Deployment seam's
  // DetectServers when the cached entry has expired.
  ipc::Response serversDetect(Agent& agent, const base::Context& ctx, const ipc::Request& request);

 private:
  std::mutex mu_;
  std::optional<serverdetect::Result> result_;  // guarded by mu_
  std::optional<base::Error> err_;              // guarded by mu_
  base::Time expires_;                          // guarded by mu_; zero: detect at the next request
};

}  // namespace corvane::agent
