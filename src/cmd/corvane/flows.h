// The commands that `run` hands to a command of their own instead of one pipe operation: the
// configuration lock, the approval broker, private CA root trust, workflow creation and the
// dashboard assignments. This build has none of them yet: each answers "<command> is not
// available in this build yet" on standard error, exit 2, without looking at its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cmd/corvane/pipe.h"
#include "cmd/corvane/streams.h"

namespace corvane::cli {

// `lock` and `unlock` (`word`) with the words after it, on the data directory.
int runConfigLock(std::string_view word, const std::vector<std::string>& args,
                  std::string_view data_dir, bool json, const Streams& io);

// `broker --parent PID --channel NAME`.
int runBroker(const base::Context& ctx, const std::vector<std::string>& args,
              std::string_view endpoint, std::string_view data_dir, const Streams& io);

// `private-ca trust` and `private-ca untrust` with the words after the sub-command.
int trustPrivateCA(const base::Context& ctx, bool untrust, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io);

// `workflows create` with the words after `create`.
int createWorkflow(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io);

// `assignments` with the words after it.
int runAssignments(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io);

}  // namespace corvane::cli
