// The local commands that look into the agent without changing it (query_commands.cc) and
// those that test a platform credential (connection_checks.cc). Each is a row handler of the
// command table (dispatch.h); the payload, when read, is decoded by the row's rule.
//
// Threading: every handler runs on a request thread beside the work pass and takes neither
// `work` nor `mu` on entry; those that take `mu` hold it only for short sections and never across
// a platform call or a wait.
#pragma once

#include <string>

#include "agent/commands/dispatch.h"
#include "agent/core/seams.h"
#include "ipc/message.h"

namespace corvane::agent {

class Agent;

// logs.get: the newest activity records, newest first.
ipc::Response logsGet(Agent& agent, const CommandCall& call);
// logs.page: one page of history, optionally of one resource.
ipc::Response logsPage(Agent& agent, const CommandCall& call);
// activity.watch: the journal's revision once it differs from `since`, or at the wait's end.
ipc::Response activityWatch(Agent& agent, const CommandCall& call);
// certificate.inspect: the public form of a configured certificate's issuance state.
ipc::Response certificateInspect(Agent& agent, const CommandCall& call);
// job.get: one job with the activity events the state still holds for it.
ipc::Response jobGet(Agent& agent, const CommandCall& call);

// workflow.capabilities: the engine version, the platform and every registered action kind.
ipc::Response workflowCapabilities(Agent& agent, const CommandCall& call);
// workflow.templates: the built-in template catalogue.
ipc::Response workflowTemplates(Agent& agent, const CommandCall& call);
// workflow.validate: one workflow record checked as for saving; nothing is stored.
ipc::Response workflowValidate(Agent& agent, const CommandCall& call);
// workflow.preflight: a dry run of a configured workflow; nothing of the run is stored.
ipc::Response workflowPreflight(Agent& agent, const CommandCall& call);

// The reader of the secrets a workflow declares: "workflow:" + workflow ID + ":" + name from
// `store`, which must outlive the reader.
WorkflowSecretReader workflowSecretReader(const secrets::Store& store, std::string workflow_id);

// diagnostics: the platform API key against the platform, with the approval bookkeeping.
ipc::Response diagnostics(Agent& agent, const CommandCall& call);
// dns.test: the stored credential of a configured DNS-01 delegation.
ipc::Response dnsTest(Agent& agent, const CommandCall& call);
// dns.resolve: a delegation credential about to be saved; answers the delegation as resolved.
ipc::Response dnsResolve(Agent& agent, const CommandCall& call);

}  // namespace corvane::agent
