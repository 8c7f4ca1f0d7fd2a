// The commands that `run` hands to a command of their own instead of one pipe operation: the
// configuration lock (config_lock.h), the approval broker, private CA root trust
// (private_ca_trust.h), workflow creation (workflow_create.h) and the dashboard assignments
// (assignments.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cmd/corvane/config_lock.h"
#include "cmd/corvane/pipe.h"
#include "cmd/corvane/private_ca_trust.h"
#include "cmd/corvane/streams.h"

namespace corvane::cli {

// `broker --parent PID --channel NAME`.
int runBroker(const base::Context& ctx, const std::vector<std::string>& args,
              std::string_view endpoint, std::string_view data_dir, const Streams& io);

// `workflows create` with the words after `create`.
int createWorkflow(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io);

// `assignments` with the words after it; asks for confirmation on standard input's console.
int runAssignments(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io);

}  // namespace corvane::cli
