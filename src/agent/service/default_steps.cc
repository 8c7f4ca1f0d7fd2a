/*
 * Binds the steps of a work pass to the methods of the Agent that carry them out. The lambdas
 * capture nothing and act on the Agent handed to them at the call, so the table is tied to no
 * instance and a single step can be replaced without touching the others. Agent::build stores the
 * table in steps before it lets missingWires look for gaps.
 */
#include "agent/service/default_steps.h"

#include "agent/core/agent.h"

namespace corvane::agent {

// Returns a fresh table by value, so changing a step of one Agent leaves other Agents as they
// were.
WorkSteps defaultWorkSteps() {
  // Designated initializers have to follow the order in which WorkSteps declares its fields. A
  // field left out here still compiles, so a new step needs its entry in this list as well.
  return WorkSteps{
      .certificate = [](Agent& agent, const base::Context& ctx, std::string_view id,
                        std::string_view command, bool operator_run,
                        const config::Config& config) -> base::Status {
        return agent.certificate(ctx, id, command, operator_run, config);
      },
      // The renewal pass runs its issuances, renewals and revocations through the certificate
      // step the Agent holds at the time, so a replaced step applies to both.
      .evaluateRenewals =
          [](Agent& agent, const base::Context& ctx, const config::Config& config) {
            agent.evaluateRenewals(ctx, config, agent.steps.certificate);
          },
      .planRenewalCheck =
          [](Agent& agent, base::Time now, const config::Config& config) {
            return agent.planRenewalCheck(now, config);
          },
      .replanRenewalCheck = [](Agent& agent,
                               const config::Config& config) { agent.replanRenewalCheck(config); },
      .scan = [](Agent& agent, const base::Context& ctx,
                 const config::Config& config) -> base::Status { return agent.scan(ctx, config); },
      .scanManaged = [](Agent& agent, const base::Context& ctx, const config::Config& config)
          -> base::Status { return agent.scanManaged(ctx, config); },
      .managed = [](Agent& agent, const base::Context& ctx,
                    const config::Config& config) { return agent.managed(ctx, config); },
      .scanCrlMonitors =
          [](Agent& agent, const base::Context& ctx, std::string_view host,
             const config::Config& config) { return agent.scanCrlMonitors(ctx, host, config); },
      .runStorePurgeIfDue =
          [](Agent& agent, const base::Context& ctx, base::Time next,
             const config::Config& config) { agent.runStorePurgeIfDue(ctx, next, config); },
      .renewalJobFinished = [](Agent& agent, std::string_view failure,
                               const Job& job) { agent.renewalJobFinished(failure, job); },
      .cloudCheckFailed =
          [](Agent& agent, std::string_view type, std::string_view route, std::string_view message,
             const base::Error& error) { agent.cloudCheckFailed(type, route, message, error); },
  };
}

}  // namespace corvane::agent
