// The Reporting seam over the Agent's connection operations. Each method only forwards; the
// operations keep their own lock discipline (see agent.h).
#include "agent/connection/platform_reporting.h"

#include "agent/core/agent.h"

namespace corvane::agent {
namespace {

// Lets code that holds a Reporting drive the Agent it passes in with each call. The object has no
// fields of its own, so what a call remembers lives in that Agent, and one instance can be used
// with several. Arguments go through as received, except that prepareReportingRun supplies the
// Agent's own configuration. The two reporting-run methods also translate: they unwrap an
// Agent::ReportingBinding and hand on its error or the parts that the interface has room for.
class PlatformReporting final : public Reporting {
 public:
  // The explicit void cast drops the result, so a caller of the interface learns nothing about the
  // outcome.
  void configLockState(Agent& agent, base::Duration max_age) override {
    (void)agent.configLockState(max_age);
  }
  void maybeBranding(Agent& agent, const base::Context& ctx) override { agent.maybeBranding(ctx); }
  void maybeHeartbeat(Agent& agent, const base::Context& ctx) override {
    agent.maybeHeartbeat(ctx);
  }
  base::Status loadIgnoredPolicy(Agent& agent) override { return agent.loadIgnoredPolicy(); }
  void noteCredentialUnreadable(Agent& agent, std::string_view api_base) override {
    agent.noteCredentialUnreadable(api_base);
  }
  bool revalidateCredential(Agent& agent, const base::Context& ctx,
                            const config::Config& config) override {
    return agent.revalidateCredential(ctx, config);
  }
  void refreshIgnoredPolicy(Agent& agent, const base::Context& ctx,
                            const config::Config& config) override {
    agent.refreshIgnoredPolicy(ctx, config);
  }
  bool queueInternalCertificate(Agent& agent, std::string_view computer, std::string_view host,
                                int port, std::string_view notes, const certificates::Facts& facts,
                                const std::vector<std::vector<uint8_t>>& chain) override {
    return agent.queueInternalCertificate(computer, host, port, notes, facts, chain);
  }
  void flush(Agent& agent, const base::Context& ctx, const config::Config& config) override {
    agent.flush(ctx, config);
  }
  base::Result<ReportingAttempt> prepareReportingRun(Agent& agent,
                                                     std::string_view certificate_id) override {
    // The configuration is read from the Agent at this moment, while finishReportingRun uses the
    // one its caller passes. The owner of each step is derived from its own configuration.
    base::Result<Agent::ReportingBinding> bound =
        agent.prepareReportingRun(certificate_id, agent.Config());
    if (!bound) return base::Fail(bound.error());
    // A success with reportable false is a normal answer, given for a discarded run or under the
    // legacy latch. The owner can be moved because bound is a local that ends here.
    return ReportingAttempt{.reportable = bound->reportable, .owner = std::move(bound->owner)};
  }
  base::Result<bool> finishReportingRun(Agent& agent, std::string_view certificate_id,
                                        const config::Config& config,
                                        const IssuanceState& issued) override {
    base::Result<Agent::ReportingBinding> bound =
        agent.finishReportingRun(certificate_id, config, issued);
    if (!bound) return base::Fail(bound.error());
    // The owner is dropped. Callers must tell three outcomes apart: an error, a bound run whose
    // work is reported (true), and work that goes on without reports (false).
    return bound->reportable;
  }
  base::Status queueReportWithEvidence(Agent& agent, std::string_view route,
                                       std::string_view payload,
                                       const std::optional<ChainEvidence>& evidence) override {
    agent.queueReportWithEvidence(route, payload, evidence);
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<Reporting> newPlatformReporting() { return std::make_unique<PlatformReporting>(); }

}  // namespace corvane::agent
