// The installation plan and certificate sections of the configuration change review: plans that
// are new or changed, and certificates that are new, turned on again or issued as something else
// (described in full with the delivery targets not shown yet), or that name a new workflow or new
// plans.
#include <algorithm>

#include "config/accessors.h"
#include "impact/describe.h"
#include "impact/review.h"

namespace corvane::impact {

namespace {

// A plan with no directory, outputs or installations has nothing to deliver, so newly naming it on
// a certificate is not worth an item. The ID plays no part in the test.
bool EmptyPlan(const config::Deployment& plan) {
  return plan.directory.empty() && plan.outputs.empty() && plan.installations.empty();
}

// Adds one item per description line and files it under the certificate's ID, not the workflow's,
// so the targets appear with the certificate that brings them into use.
void AddWorkflowTarget(Review& review, const config::Certificate& certificate,
                       const config::Workflow& workflow) {
  for (const std::string& line : DescribeWorkflow(workflow)) {
    review.add("certificate", certificate.id, "Certificate {} delivery target: {}", certificate.id,
               line);
  }
}

void AddPlanTarget(Review& review, const config::Certificate& certificate,
                   const config::Deployment& plan) {
  for (const std::string& line : DescribeDeployment(plan)) {
    review.add("certificate", certificate.id, "Plan {} target for certificate {}: {}", plan.id,
               certificate.id, line);
  }
}

// A certificate whose identity stays: a newly named workflow and newly named plans.
void ReviewNewTargets(Review& review, const config::Certificate& certificate,
                      const config::Certificate& old, const WorkflowMarks& workflows,
                      const DeploymentMarks& deployments) {
  const std::string& id = certificate.id;
  if (!certificate.workflow_id.empty() && certificate.workflow_id != old.workflow_id) {
    // A null result means the proposal has no such workflow. It is still reported, as there are no
    // steps to show that it would execute nothing; a workflow that is found but does not execute
    // is passed over.
    const config::Workflow* workflow = Find(workflows.proposed, certificate.workflow_id);
    if (workflow == nullptr || Executes(*workflow)) {
      review.add("certificate", id, "Run workflow {} for certificate {}", certificate.workflow_id,
                 id);
      // The steps are listed only if the workflow was not already described as new or changed,
      // which keeps them from appearing twice.
      if (workflow != nullptr && !workflows.reviewedWorkflows.contains(workflow->id)) {
        AddWorkflowTarget(review, certificate, *workflow);
      }
    }
  }
  const std::vector<std::string> old_plans = config::PlanIDs(old);
  for (const std::string& plan_id : config::PlanIDs(certificate)) {
    // Only membership counts, so naming the same plans in another order yields nothing.
    if (std::find(old_plans.begin(), old_plans.end(), plan_id) != old_plans.end()) continue;
    const config::Deployment* plan = Find(deployments.proposed, plan_id);
    // The null test has to come first. A plan missing from the proposal is not treated as empty:
    // it falls through and is reported by its ID alone.
    if (plan != nullptr && EmptyPlan(*plan)) continue;
    review.add("certificate", id, "Install certificate {} with plan {}", id, plan_id);
    if (plan != nullptr && !deployments.reviewedDeployments.contains(plan_id)) {
      AddPlanTarget(review, certificate, *plan);
    }
  }
}

}  // namespace

const json::Table<certificateIdentityFields>& certificateIdentityFields::JsonTable() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const json::Table<certificateIdentityFields> table{
      json::Field("Issuer", &certificateIdentityFields::Issuer),
      json::Field("AccountID", &certificateIdentityFields::AccountID),
      json::Field("Directory", &certificateIdentityFields::Directory),
      json::Field("PrivateCA", &certificateIdentityFields::PrivateCA),
      json::Field("Domains", &certificateIdentityFields::Domains),
      json::Field("KeyType", &certificateIdentityFields::KeyType),
      json::Field("Profile", &certificateIdentityFields::Profile),
      json::Field("PreferredChain", &certificateIdentityFields::PreferredChain),
      json::Field("OmitCommonName", &certificateIdentityFields::OmitCommonName),
  };
  return table;
}

// Gathers what a certificate is issued as, for comparison between two configurations. The
// account's directory is looked up and included, so the same certificate record gives a different
// identity once its account points elsewhere.
certificateIdentityFields certificateIdentity(const config::Certificate& certificate,
                                              const ByID<config::Account>& accounts) {
  certificateIdentityFields identity{.Issuer = std::string(config::IssuerKind(certificate)),
                                     .AccountID = certificate.account_id,
                                     .Directory = "",
                                     .PrivateCA = certificate.private_ca,
                                     .Domains = certificate.domains,
                                     .KeyType = certificate.key_type,
                                     .Profile = certificate.profile,
                                     .PreferredChain = certificate.preferred_chain,
                                     .OmitCommonName = certificate.omit_common_name};
  // An unknown account leaves Directory empty rather than failing.
  if (const config::Account* account = Find(accounts, certificate.account_id)) {
    identity.Directory = account->directory;
  }
  // The profile only chooses among the CA's templates for the same names and key.
  if (identity.PrivateCA) identity.PrivateCA->profile.clear();
  return identity;
}

// Reports new and changed plans and returns the marks that reviewCertificates needs, so it has to
// run first. Only the proposal is walked, so a removed plan yields no item. The index holds
// pointers to the plans, so next must outlive the returned marks.
DeploymentMarks reviewDeployments(const config::Config& cur, const config::Config& next,
                                  Review& review) {
  DeploymentMarks marks;
  marks.proposed = IndexByID(next.deployments);
  const ByID<config::Deployment> current = IndexByID(cur.deployments);
  for (const config::Deployment& plan : next.deployments) {
    const config::Deployment* old = Find(current, plan.id);
    if (old != nullptr && same(*old, plan)) continue;
    for (const std::string& line : DescribeDeployment(plan)) {
      review.add("deployment", plan.id, "{} installation plan {}: {}",
                 old == nullptr ? "Add" : "Change", plan.id, line);
    }
    // Unchanged plans never get here, which leaves their targets to be shown under a certificate
    // that starts using them.
    marks.reviewedDeployments.insert(plan.id);
  }
  return marks;
}

// Completes a full certificate description with targets that have not been listed yet. Unlike
// ReviewNewTargets, it does not ask whether the workflow executes anything, so even a workflow
// that only waits is shown.
void addUnreviewedDeliveryTargets(Review& review, const config::Certificate& certificate,
                                  const WorkflowMarks& workflows,
                                  const DeploymentMarks& deployments) {
  if (!certificate.workflow_id.empty()) {
    const config::Workflow* workflow = Find(workflows.proposed, certificate.workflow_id);
    if (workflow != nullptr && !workflows.reviewedWorkflows.contains(workflow->id)) {
      AddWorkflowTarget(review, certificate, *workflow);
    }
    // A certificate with a workflow is done here, whether or not the workflow was found; its plans
    // are not looked at.
    return;
  }
  for (const std::string& plan_id : config::PlanIDs(certificate)) {
    const config::Deployment* plan = Find(deployments.proposed, plan_id);
    if (plan != nullptr && !deployments.reviewedDeployments.contains(plan_id)) {
      AddPlanTarget(review, certificate, *plan);
    }
  }
}

void reviewCertificates(const config::Config& cur, const config::Config& next,
                        const WorkflowMarks& workflows, const DeploymentMarks& deployments,
                        Review& review) {
  const ByID<config::Certificate> current = IndexByID(cur.certificates);
  const ByID<config::Account> cur_accounts = IndexByID(cur.accounts);
  const ByID<config::Account> next_accounts = IndexByID(next.accounts);
  for (const config::Certificate& certificate : next.certificates) {
    const config::Certificate* old = Find(current, certificate.id);
    // The null test comes first because the later conditions dereference old. Each identity is
    // built with the accounts of its own side: if account le moves to a new directory, every
    // certificate using it differs and is described again. Turning a certificate off does not by
    // itself lead to a full description.
    const bool full = old == nullptr || (!old->enabled && certificate.enabled) ||
                      !same(certificateIdentity(*old, cur_accounts),
                            certificateIdentity(certificate, next_accounts));
    if (!full) {
      // Reaching this point means old is not null, since a new certificate is always described in
      // full.
      ReviewNewTargets(review, certificate, *old, workflows, deployments);
      continue;
    }
    for (const std::string& line : DescribeCertificate(next.accounts, certificate)) {
      // "Change" also covers a certificate that was merely turned on again with the same identity.
      review.add("certificate", certificate.id, "{} certificate issuance identity: {}",
                 old == nullptr ? "Add" : "Change", line);
    }
    addUnreviewedDeliveryTargets(review, certificate, workflows, deployments);
  }
}

}  // namespace corvane::impact
