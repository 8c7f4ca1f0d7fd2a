/*
 * Merges a listed set of dashboard proposals into the agent's assignment records while `mu` is
 * held. Refused entries go first, then the decoded proposals, each compared with the newest local
 * record of its ID; a new revision is judged, held back or refused. Both passes note the IDs they
 * saw, and the next pass closes awaiting records whose ID was not among them. Pruning comes last,
 * because the earlier passes work with pointers into the record vector. Events are collected in
 * the outcome for the caller to record.
 */
#include "agent/assignments/reconcile.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "agent/assignments/readiness.h"
#include "agent/core/agent.h"
#include "agent/provisioning/remote_credentials.h"
#include "config/assignment_policy.h"

namespace corvane::agent {
namespace {

using assignments::AssignmentRecord;

// The record of `id` with the highest revision, the first in store order among equals.
AssignmentRecord* newestRecord(std::vector<AssignmentRecord>& records, std::string_view id) {
  // The result is null for an unknown ID and otherwise points into `records`, so it is valid only
  // until the vector grows or is reordered.
  AssignmentRecord* best = nullptr;
  for (AssignmentRecord& r : records) {
    if (r.assignment.id == id && (best == nullptr || r.assignment.revision > best->assignment.revision)) {
      best = &r;
    }
  }
  return best;
}

// A refusal made by the agent itself, decided and completed at `now`.
AssignmentRecord refusalRecord(assignments::Assignment assignment, std::string reason,
                               base::Time now) {
  AssignmentRecord r;
  r.assignment = std::move(assignment);
  r.state = std::string(assignments::kRejected);
  r.decided_by = "agent";
  // Receipt, decision and completion share one time, so the retention period of a refusal starts
  // at once.
  r.received_at = now;
  r.decided_at = now;
  r.completed_at = now;
  r.reason = std::move(reason);
  assignments::queueAssignmentReport(r, now);
  return r;
}

// Closes an awaiting record because revision `newer` of it was listed.
pendingEvent supersede(AssignmentRecord& r, int64_t newer, std::string_view why, base::Time now) {
  r.state = std::string(assignments::kSuperseded);
  r.completed_at = now;
  // A report still waiting and the auto-apply mark belong to the replaced revision; both are
  // dropped so that neither outlives it.
  r.pending_report.reset();
  r.auto_apply_pending = false;
  return {"assignment-superseded", r.assignment.id,
          "Dashboard assignment " + r.assignment.id + " revision " +
              std::to_string(r.assignment.revision) + " was replaced by revision " +
              std::to_string(newer) + " from the platform; " + std::string(why)};
}

// The outcomes worth telling the platform again. Superseded, expired and cancelled records are
// finished too but are not among them, so they are not re-reported.
bool settledOutcome(std::string_view state) {
  return state == assignments::kApplied || state == assignments::kFailed ||
         state == assignments::kRejected;
}

}  // namespace

receivedAssignment receiveAssignment(base::Time now, const assignments::Assignment& proposal,
                                     const assignments::Environment& env) {
  receivedAssignment out;
  AssignmentRecord& r = out.record;
  r.assignment = proposal;
  r.received_at = now;
  const std::string& id = proposal.id;
  // Expiry is checked before validation, so a proposal both expired and invalid ends as expired. A
  // proposal expiring exactly at `now` counts as expired, and a zero time means it does not
  // expire. No report is queued on this path.
  if (!proposal.expires_at.IsZero() && !now.Before(proposal.expires_at)) {
    r.state = std::string(assignments::kExpired);
    r.completed_at = now;
    out.event = {"assignment-expired", id,
                 "Dashboard assignment " + id + " (" + proposal.Summary() +
                     ") had already expired when it was received and was ignored"};
    return out;
  }
  auto validated = assignments::Validate(proposal, env);
  if (!validated.has_value()) {
    const std::string text = validated.error().message();
    r.state = std::string(assignments::kRejected);
    r.decided_by = "agent";
    r.decided_at = now;
    r.completed_at = now;
    r.reason = text;
    assignments::queueAssignmentReport(r, now);
    out.event = {"assignment-rejected", id,
                 "Dashboard assignment " + id + " (" + proposal.Summary() +
                     ") was refused by this agent: " + text};
    return out;
  }
  r.state = std::string(assignments::kAwaitingApproval);
  // The certificate and workflow IDs come from the validation result, so only a proposal that
  // passed carries them.
  r.certificate_id = validated->Certificate.id;
  r.workflow_id = validated->Workflow.id;
  assignments::queueAssignmentReport(r, now);
  out.event = {"assignment-received", id,
               "Dashboard assignment " + id + " received (" + proposal.Summary() +
                   "); it awaits a local administrator's approval"};
  return out;
}

std::vector<AssignmentRecord> pruneAssignmentRecords(
    std::vector<AssignmentRecord> records, base::Time now,
    const std::function<bool(const AssignmentOrigin&)>& keep) {
  std::erase_if(records, [&](const AssignmentRecord& r) {
    // Age does not remove a record that is live, still has a report to send or has no completion
    // time. The last test also keeps a zero time from being read as a very old one.
    if (r.Live() || r.pending_report.has_value() || r.completed_at.IsZero()) return false;
    // Completed exactly 30 days ago is still kept; one second more is not.
    if (now.Sub(r.completed_at) <= kAssignmentRecordRetention) return false;
    if (keep) {
      const AssignmentOrigin origin{.assignment_id = r.assignment.id,
                                    .revision = r.assignment.revision,
                                    .organization_id = r.assignment.organization_id,
                                    .state = r.state,
                                    .workflow_id = r.workflow_id};
      // `keep` is asked only about records already past the retention period, and it has no say in
      // the count limit below.
      if (keep(origin)) return false;
    }
    return true;
  });
  if (records.size() <= kMaxAssignmentRecords) return records;
  // Live records sort first and then the latest received, so the cut removes the oldest settled
  // ones. With 2 live and 300 settled records, 254 settled ones stay.
  std::stable_sort(records.begin(), records.end(),
                   [](const AssignmentRecord& a, const AssignmentRecord& b) {
                     if (a.Live() != b.Live()) return a.Live();
                     return a.received_at > b.received_at;
                   });
  records.resize(kMaxAssignmentRecords);
  // Restores oldest-first order after the cut. A store within the limit returned earlier with its
  // order untouched.
  std::stable_sort(records.begin(), records.end(),
                   [](const AssignmentRecord& a, const AssignmentRecord& b) {
                     return a.received_at < b.received_at;
                   });
  return records;
}

reconcileOutcome reconcileAssignmentsLocked(Agent& agent, bool private_ca_transient,
                                            base::Time now, const config::Config& snapshot,
                                            const assignments::ListResponse& list,
                                            const std::vector<assignments::Invalid>& refused,
                                            const assignments::Environment& env) {
  reconcileOutcome out;
  assignmentsCache& cache = agent.dashboardAssignments.cache;
  std::vector<AssignmentRecord>& records = cache.records;
  std::set<std::string, std::less<>> seen;
  // Asked once before the passes, so that each proposal of the list is measured against the same
  // answer.
  const bool accounts_transient =
      agent.neighbours.provisioning->platformAccountsTransientLocked(agent, snapshot);

  auto holdBack = [&](const assignments::Assignment& p) {
    // An expired proposal is not worth waiting for: whatever the accounts or CAs turn out to be,
    // receiveAssignment closes it as expired.
    if (!p.expires_at.IsZero() && !p.expires_at.After(now)) return false;
    const std::string account = missingPlatformAccount(p, env.Config);
    // A missing account holds the proposal back only while the account data is unsettled. Once
    // settled, the proposal goes on and is judged without it.
    if (!account.empty() && accounts_transient) {
      agent.Log.Info(
          "Dashboard assignment waits for the organization ACME accounts to be read before it is "
          "judged",
          {{"assignment", p.id}, {"revision", p.revision}, {"account", account}});
      out.heldBack = true;
      return true;
    }
    if (!private_ca_transient) return false;
    // Without a CA list the availability flag is false, so a private CA proposal stays unresolved
    // and waits, while one from another issuer passes.
    if (privateCAProposalResolved(env.PrivateCAs.value_or(std::vector<privateca::CA>{}),
                                  env.PrivateCAs.has_value(), p)) {
      return false;
    }
    agent.Log.Info(
        "Dashboard assignment waits for the Corvane Private CA availability to be known before it "
        "is judged",
        {{"assignment", p.id}, {"revision", p.revision}, {"private_ca_status", env.PrivateCAStatus}});
    out.heldBack = true;
    return true;
  };

  // The mark is set only from the second full list on, for the store's own organization.
  auto receive = [&](const assignments::Assignment& p) {
    receivedAssignment got = receiveAssignment(now, p, env);
    got.record.auto_apply_pending =
        cache.listed && got.record.state == assignments::kAwaitingApproval &&
        config::AutoApplies(snapshot.dashboard_assignments, p.organization_id,
                            snapshot.api_base) &&
        p.organization_id == cache.organization_id;
    records.push_back(std::move(got.record));
    out.events.push_back(std::move(got.event));
  };

  for (const assignments::Invalid& entry : refused) {
    // An entry without an ID cannot be matched to a record, so it is logged and protects no
    // awaiting record from being cancelled below.
    if (entry.ID.empty()) {
      agent.Log.Warn("The platform listed an assignment the agent cannot decode",
                     {{"reason", entry.Reason}});
      continue;
    }
    // Noted before the revision check, so that a refused entry no newer than the local record
    // still keeps that record from being closed as vanished.
    seen.insert(entry.ID);
    AssignmentRecord* local = newestRecord(records, entry.ID);
    if (local != nullptr && local->assignment.revision >= entry.Revision) continue;
    if (local != nullptr && local->state == assignments::kAwaitingApproval) {
      out.events.push_back(
          supersede(*local, entry.Revision, "the new revision was refused by this agent", now));
    }
    // Only the ID and revision of a refused entry are known. The older record was closed above,
    // before push_back may move the vector and leave `local` dangling.
    assignments::Assignment only;
    only.id = entry.ID;
    only.revision = entry.Revision;
    records.push_back(refusalRecord(std::move(only), entry.Reason, now));
    out.events.push_back({"assignment-rejected", entry.ID,
                          "Dashboard assignment " + entry.ID +
                              " was refused by this agent: " + entry.Reason});
  }

  for (const assignments::Assignment& p : list.Assignments) {
    seen.insert(p.id);
    AssignmentRecord* local = newestRecord(records, p.id);
    if (local == nullptr) {
      // A proposal held back here gets no record, so it is still unknown when it is next listed
      // and is judged then.
      if (!holdBack(p)) receive(p);
      continue;
    }
    const int64_t known = local->assignment.revision;
    if (known > p.revision) {
      agent.Log.Debug("Ignoring a stale dashboard assignment revision",
                      {{"assignment", p.id}, {"listed", p.revision}, {"known", known}});
      continue;
    }
    const std::string& state = local->state;
    if (known < p.revision) {
      // These states mean the assignment reached the configuration or is on its way there. A
      // failure counts only with a non-zero config_revision; one that failed earlier may be
      // replaced by a new revision.
      const bool configured = state == assignments::kApplying || state == assignments::kApplied ||
                              (state == assignments::kFailed && local->config_revision != 0);
      if (configured) {
        // The text is built before push_back, because `state` refers into the vector that
        // push_back may reallocate.
        const std::string reason = "revision " + std::to_string(known) +
                                   " of this assignment was already " + state +
                                   " on this agent; create a new assignment instead of re-sending "
                                   "this one";
        records.push_back(refusalRecord(p, reason, now));
        out.events.push_back({"assignment-rejected", p.id,
                              "Dashboard assignment " + p.id + " revision " +
                                  std::to_string(p.revision) + " was refused by this agent: " +
                                  reason});
        continue;
      }
      if (holdBack(p)) {
        // The old revision is closed although the new one has no record yet. When the list comes
        // again, the newest record is already superseded, so no second event is made.
        if (state == assignments::kAwaitingApproval) {
          out.events.push_back(supersede(*local, p.revision,
                                         "the new proposal is judged once the Corvane Private CA "
                                         "availability is known",
                                         now));
        }
        continue;
      }
      if (state == assignments::kAwaitingApproval) {
        out.events.push_back(
            supersede(*local, p.revision, "the new proposal awaits approval", now));
      }
      receive(p);  // may reallocate: `local` is not used after this
      continue;
    }
    // The same revision.
    if (state == assignments::kAwaitingApproval || state == assignments::kApplying ||
        local->pending_report.has_value() || local->report_refused ||
        settledOutcome(p.state) || !settledOutcome(state)) {
      continue;
    }
    // Reached when the agent has an outcome the platform's list does not show: a record "applied"
    // here but listed as "applying" is reported again, while one listed as "applied" is left
    // alone.
    assignments::queueAssignmentReport(*local, now);
  }

  // Records received above are in `seen`, so only awaiting records the platform no longer lists
  // are closed. This pass adds nothing to the vector, which keeps the references valid.
  for (AssignmentRecord& r : records) {
    if (r.state != assignments::kAwaitingApproval || seen.contains(r.assignment.id)) continue;
    r.pending_report.reset();
    r.auto_apply_pending = false;
    r.completed_at = now;
    const std::string& id = r.assignment.id;
    // A record that vanished after its expiry time is closed as expired and not as cancelled,
    // since its own deadline explains the absence.
    if (!r.assignment.expires_at.IsZero() && !now.Before(r.assignment.expires_at)) {
      r.state = std::string(assignments::kExpired);
      out.events.push_back({"assignment-expired", id,
                            "Dashboard assignment " + id + " expired before it was approved (" +
                                r.assignment.Summary() + ")"});
    } else {
      r.state = std::string(assignments::kCancelled);
      out.events.push_back({"assignment-cancelled", id,
                            "Dashboard assignment " + id +
                                " was cancelled on the platform before it was approved (" +
                                r.assignment.Summary() + ")"});
    }
  }

  records = pruneAssignmentRecords(std::move(records), now, keepRemoteOrigins(snapshot));
  return out;
}

}  // namespace corvane::agent
