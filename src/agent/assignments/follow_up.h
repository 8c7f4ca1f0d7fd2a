// The issuance follow-up of applied dashboard assignments. An approved proposal that asks for
// immediate issuance stays "applying" with the ID of its "acme.issue" job; this file tells the job
// worker whether such a job still targets the same certificate after a configuration change,
// turns the job's outcome into "applied" or "failed" (or keeps the record applying while the
// issuance engine retries by itself), queues the job again when the configuration under it
// changed, and settles applying records whose job is gone from the certificate's issuance state
// and its last workflow run. Every outcome queues the record's status report and records an
// activity event.
//
// Threading: all four take `mu` themselves, only while reading or changing records, never across
// an issuance-state read, a queueing or an event; after every unlocked stretch they find their
// record again by job ID. The worker calls the first three from the work pass and the settle pass
// runs in the assignment step, both under `work`, so none of them overlaps another.
#pragma once

#include "agent/core/records.h"
#include "base/error.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// Whether `job`, queued under another configuration revision, is the "acme.issue" job of an
// applying assignment whose certificate, workflow and account are unchanged in `config`.
bool assignmentJobCurrent(Agent& agent, const Job& job, const config::Config& config);

// Settles the applying assignment of a finished "acme.issue" job (`outcome` its result); a job
// refused for configuration drift is queued again. Does nothing for a job of no assignment.
void assignmentJobFinished(Agent& agent, const base::Status& outcome, const Job& job);

// Queues the issuance of the applying assignment of `job` again after its configuration changed,
// or fails the record when the certificate is gone or the queueing fails.
void assignmentJobRequeue(Agent& agent, const Job& job);

// Settles the applying records whose job is no longer queued or running, from the certificate's
// issuance state and last workflow run; records whose issuance goes on are left alone.
void settleApplyingAssignments(Agent& agent);

}  // namespace corvane::agent
