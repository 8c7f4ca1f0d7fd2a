#include "cmd/corvane/flows.h"

#include "cmd/corvane/assignments.h"
#include "cmd/corvane/confirm.h"
#include "cmd/corvane/workflow_create.h"

namespace corvane::cli {
namespace {

int NotAvailable(std::string_view command, const Streams& io) {
  io.err << command << " is not available in this build yet\n";
  return 2;
}

}  // namespace

int runBroker(const base::Context& /*ctx*/, const std::vector<std::string>& /*args*/,
              std::string_view /*endpoint*/, std::string_view /*data_dir*/, const Streams& io) {
  return NotAvailable("broker", io);
}

int createWorkflow(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io) {
  return createWorkflowWith(ctx, args, call, json, io);
}

int runAssignments(const base::Context& ctx, const std::vector<std::string>& args,
                   const CallFunction& call, bool json, const Streams& io) {
  const bool interactive = io.in.IsConsole();
  const ConfirmFunction confirm = [&io](std::string_view prompt) {
    return confirmOnTerminal(io.in, io.err, prompt);
  };
  return runAssignmentsWith(ctx, args, call, interactive, confirm, json, io);
}

}  // namespace corvane::cli
