// Handle of Agent: the command table and the routing of every local command.
#include "agent/commands/dispatch.h"

#include <map>

#include "agent/commands/payloads.h"
#include "agent/commands/query_commands.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_commands.h"
#include "agent/provisioning/private_ca_rotations.h"
#include "agent/provisioning/sealing_key.h"
#include "agent/renewal/renewal_info.h"
#include "config/config.h"

namespace corvane::agent {
namespace {

using enum PayloadRule;

// The wrappers from here on give Agent methods and neighbour calls the one signature the command
// table needs, and pass on just the parts of the call that the target takes.
ipc::Response sessionInfoCommand(Agent& agent, const CommandCall& call) {
  return agent.sessionInfo(call.ctx);
}

ipc::Response statusCommand(Agent& agent, const CommandCall&) {
  // Written as text straight away: at a thousand certificates the document is over a megabyte.
  ipc::Response answer;
  // The response is filled in by hand because the text goes into data_text, leaving data unset.
  answer.ok = true;
  answer.data_text = agent.StatusText();
  return answer;
}

ipc::Response iisSitesCommand(Agent& agent, const CommandCall& call) {
  return agent.iisSites(call.ctx);
}

ipc::Response scheduleRunCommand(Agent& agent, const CommandCall& call) {
  SchedulePayload run;
  // decode returns a response only when it refuses the payload; that response is the answer, and
  // no task is run.
  if (std::optional<ipc::Response> refused = decode(call, run)) return std::move(*refused);
  return agent.runScheduledTask(run.task);
}

ipc::Response crlRevokedCommand(Agent& agent, const CommandCall& call) {
  return agent.crlRevoked(call.ctx, call.request);
}

ipc::Response checkRenewalInfoCommand(Agent& agent, const CommandCall& call) {
  // The configuration is read when the command arrives, so the check works with the settings of
  // that moment.
  return agent.checkRenewalInfoNow(call.ctx, call.request, agent.Config());
}

ipc::Response serversDetectCommand(Agent& agent, const CommandCall& call) {
  // Neighbours are called without a null check, so they must be in place before the agent handles
  // commands.
  return agent.neighbours.delivery->serversDetect(agent, call.ctx, call.request);
}

ipc::Response secretCommand(Agent& agent, const CommandCall& call) {
  // The payload is wiped as soon as Handle returns, so whatever must outlast the command has to be
  // stored or copied before then.
  return agent.secret(call.request);
}

ipc::Response registerCommand(Agent& agent, const CommandCall& call) {
  return agent.registerAgent(call.ctx, call.request);
}

ipc::Response enrollCommand(Agent& agent, const CommandCall& call) {
  return agent.enroll(call.ctx, call.request);
}

ipc::Response unregisterCommand(Agent& agent, const CommandCall& call) {
  return agent.unregister(call.ctx);
}

ipc::Response resetOrderCommand(Agent& agent, const CommandCall& call) {
  // Gets the whole call and not just the request, so the method also has the context and the
  // payload rule.
  return agent.resetOrder(call);
}

ipc::Response deleteWorkflowCommand(Agent& agent, const CommandCall& call) {
  return agent.deleteWorkflow(call);
}

ipc::Response rotateSealingKeyCommand(Agent& agent, const CommandCall& call) {
  return rotateSealingKey(agent, call.request);
}

ipc::Response refreshBrandingCommand(Agent& agent, const CommandCall& call) {
  return agent.refreshBrandingNow(call.ctx, call.request);
}

// The private CA offer's commands.
template <ipc::Response (*Handler)(Agent&, const ipc::Request&)>
ipc::Response privateCACommand(Agent& agent, const CommandCall& call) {
  // Handler is a template argument, so each instance is a plain function that fits the table.
  // These handlers receive no context, so the request's deadline does not reach them through this
  // call.
  return Handler(agent, call.request);
}

// "update.check" and "update.install": one update run queued for the main loop.
template <bool Install>
ipc::Response updateCommand(Agent& agent, const CommandCall&) {
  // Install is fixed by the table row: false for update.check, true for update.install. The answer
  // is that of the queueing, not of the update run.
  return agent.neighbours.updates->queueUpdate(agent, Install);
}

ipc::Response enableAutoInstallCommand(Agent& agent, const CommandCall&) {
  return agent.neighbours.updates->enableAutoInstall(agent);
}

ipc::Response assignmentsListCommand(Agent& agent, const CommandCall& call) {
  return agent.neighbours.assignments->assignmentsList(agent, call.request, agent.Config());
}

ipc::Response assignmentsGetCommand(Agent& agent, const CommandCall& call) {
  return agent.neighbours.assignments->assignmentsGet(agent, call.request);
}

ipc::Response assignmentsRefreshCommand(Agent& agent, const CommandCall& call) {
  // The request is not passed on, in line with the row's kNotRead rule.
  return agent.neighbours.assignments->assignmentsRefresh(agent, call.ctx, agent.Config());
}

ipc::Response assignmentsApproveCommand(Agent& agent, const CommandCall& call) {
  // Approval is given the current configuration as well; reject and dismiss work from the request
  // alone.
  return agent.neighbours.assignments->assignmentsApprove(agent, call.ctx, call.request,
                                                          agent.Config());
}

ipc::Response assignmentsRejectCommand(Agent& agent, const CommandCall& call) {
  return agent.neighbours.assignments->assignmentsReject(agent, call.ctx, call.request);
}

ipc::Response assignmentsDismissCommand(Agent& agent, const CommandCall& call) {
  return agent.neighbours.assignments->assignmentsDismiss(agent, call.ctx, call.request);
}

// Each row holds the command's name, its payload rule and its handler. Handle does not apply the
// rule itself but passes it on in CommandCall. Names must be unique, since findCommand keeps the
// first row of a repeated name. jobCommand serves six names and can tell them apart only by the
// call it receives.
constexpr Command kBuilt[] = {
    {"session.info", kNotRead, sessionInfoCommand},
    {"status", kNotRead, statusCommand},
    {"config.get", kNotRead, configGet},
    {"config.validate", kStrict, configValidate},
    {"iis.sites", kNotRead, iisSitesCommand},
    {"config.apply", kStrict, configApply},
    {"scan", kEmptyOrNull, jobCommand},
    {"acme.issue", kEmptyOrNull, jobCommand},
    {"acme.renew", kEmptyOrNull, jobCommand},
    {"acme.force-renew", kEmptyOrNull, jobCommand},
    {"acme.revoke", kEmptyOrNull, jobCommand},
    {"deployment.retry", kEmptyOrNull, jobCommand},
    {"acme.check-ari", kByHandler, checkRenewalInfoCommand},
    {"schedule.run", kStrict, scheduleRunCommand},
    {"secret.set", kByHandler, secretCommand},
    {"register", kByHandler, registerCommand},
    {"unregister", kNotRead, unregisterCommand},
    {"enroll", kByHandler, enrollCommand},
    // Queries of logs, jobs and certificates, connection checks, workflow deletion and order reset.
    {"logs.get", kEmptyOrNull, logsGet},
    {"logs.page", kStrict, logsPage},
    {"activity.watch", kStrict, activityWatch},
    {"certificate.inspect", kStrict, certificateInspect},
    {"job.get", kStrict, jobGet},
    {"diagnostics", kNotRead, diagnostics},
    {"dns.test", kStrict, dnsTest},
    {"dns.resolve", kStrict, dnsResolve},
    {"workflow.delete", kByHandler, deleteWorkflowCommand},
    // The workflow catalogue and checks, answered by the workflow engine.
    {"workflow.capabilities", kNotRead, workflowCapabilities},
    {"workflow.validate", kStrict, workflowValidate},
    {"workflow.preflight", kStrict, workflowPreflight},
    {"workflow.templates", kNotRead, workflowTemplates},
    {"acme.reset-order", kByHandler, resetOrderCommand},
    {"crl.revoked", kByHandler, crlRevokedCommand},
    {"sealing-key.rotate", kNotRead, rotateSealingKeyCommand},
    {"branding.refresh", kByHandler, refreshBrandingCommand},
    {"servers.detect", kByHandler, serversDetectCommand},
    {"private-ca.list", kNotRead, privateCACommand<privateCAList>},
    {"private-ca.get", kByHandler, privateCACommand<privateCAGet>},
    {"private-ca.refresh", kNotRead, privateCACommand<privateCARefresh>},
    {"private-ca.trust", kByHandler, privateCACommand<privateCATrust>},
    {"private-ca.untrust", kByHandler, privateCACommand<privateCAUntrust>},
    {"private-ca.accept-rotation", kByHandler, privateCACommand<privateCAAcceptRotation>},
    {"update.check", kNotRead, updateCommand<false>},
    {"update.install", kNotRead, updateCommand<true>},
    {"update.enable-auto-install", kNotRead, enableAutoInstallCommand},
    // Dashboard assignments; list takes an absent or null payload too.
    {"assignments.list", kByHandler, assignmentsListCommand},
    {"assignments.get", kByHandler, assignmentsGetCommand},
    {"assignments.refresh", kNotRead, assignmentsRefreshCommand},
    {"assignments.approve", kByHandler, assignmentsApproveCommand},
    {"assignments.reject", kByHandler, assignmentsRejectCommand},
    {"assignments.dismiss", kByHandler, assignmentsDismissCommand},
};

// Wipes the payload on every way out of Handle, then shows the wiped bytes to the test hook.
class PayloadWipe {
 public:
  // Both arguments are kept as references, so the request and the hook must outlive this object.
  PayloadWipe(ipc::Request& request, const std::function<void(std::string_view)>& hook)
      : request_(request), hook_(hook) {}
  // A copy would wipe the payload and call the hook a second time.
  PayloadWipe(const PayloadWipe&) = delete;
  PayloadWipe& operator=(const PayloadWipe&) = delete;
  ~PayloadWipe() {
    // Runs after the handler has built its response, so a response must not point into the
    // payload. The length is left as it was, so the hook sees as many bytes as were wiped.
    base::Cleanse(request_.payload.data(), request_.payload.size());
    // An unset hook is skipped. One that throws would end the process, because destructors are
    // noexcept by default.
    if (hook_) hook_(request_.payload.view());
  }

 private:
  ipc::Request& request_;
  const std::function<void(std::string_view)>& hook_;
};

}  // namespace

// The span points at a static table and stays valid for the life of the program.
std::span<const Command> builtCommands() { return kBuilt; }
std::span<const Command> notBuiltCommands() { return {}; }

const Command* findCommand(std::string_view name) {
  // Built once, on the first lookup; the language makes that initialisation thread-safe. The map
  // is never deleted, so lookups still work while other static objects are being destroyed at
  // exit.
  static const auto* const rows = [] {
    auto* map = new std::map<std::string_view, const Command*, std::less<>>;
    // The values point into kBuilt, whose rows never move.
    for (const Command& c : kBuilt) map->emplace(c.name, &c);
    return map;
  }();
  // The match is exact, including case: "dns.test" finds its row, "DNS.test" gives nullptr.
  const auto it = rows->find(name);
  return it == rows->end() ? nullptr : it->second;
}

// Takes the request by value, so the payload that gets wiped is the agent's own. "dns.test", for
// example, finds the row with kStrict and dnsTest, and dnsTest then receives the context, the
// request and that rule.
ipc::Response Agent::Handle(const base::Context& ctx, ipc::Request request) {
  // Must come before the lookup, so that the payload of an unknown command is wiped too.
  const PayloadWipe wipe(request, localCommands.payloadWiped);
  const Command* command = findCommand(request.command);
  if (command == nullptr) return bad("unsupported", "unsupported local command");
  return command->handle(*this,
                         CommandCall{.ctx = ctx, .request = request, .rule = command->payload});
}

}  // namespace corvane::agent
