// The persisted service state: everything the service must remember across restarts that is not
// configuration, kept whole in memory by the Agent and stored whole as agent-state.json. Keys
// are declared in document order; "always" keys are written even when empty, the others only
// when set.
//
// A plain value; the Agent guards its one live copy with `mu`.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "workflow/result.h"

namespace corvane::agent {

// The state file and its limits: bytes of the document, members of any one object or array.
inline constexpr std::string_view kStateFile = "agent-state.json";
inline constexpr size_t kMaxStateBytes = 8'388'608;
inline constexpr size_t kMaxStateElements = 50'000;

struct State {
  std::map<std::string, Delivery> deliveries;  // always
  std::vector<Event> events;                   // always; oldest first
  std::vector<Job> jobs;                       // always; queue order
  std::vector<Observation> inventory;          // always
  std::vector<Report> outbox;                  // always
  IgnoredPolicy ignored_policy;                // always
  base::Time next_scan;
  base::Time last_scan;
  base::Time next_managed_scan;
  base::Time last_managed_scan;
  base::Time next_renewal_check;
  base::Time last_renewal_check;
  base::Time next_store_purge;
  base::Time last_store_purge;
  std::vector<StorePredecessor> store_predecessors;               // optional
  std::map<std::string, KnownManagedEndpoint> managed_endpoints;  // optional
  base::Time last_checkin;
  std::string reporting_error;  // optional
  UpdateStatus update;
  std::map<std::string, workflow::Result> workflow_runs;              // optional; by certificate ID
  std::map<std::string, RenewalCheckRecord> renewal_checks;           // optional; by certificate ID
  std::map<std::string, ReportingRun> reporting_runs;                 // optional; by certificate ID
  std::optional<EnrollmentIntent> pending_enrollment;                 // optional
  std::optional<CredentialRemovalIntent> pending_credential_removal;  // optional
  bool legacy_unowned_reporting = false;                              // optional
  std::optional<CredentialRejection> credential_rejected;             // optional
  base::Time approval_pending_since;                                  // optional

  static const json::Table<State>& JsonTable();
};

// The document form of the state: compact JSON in key order. (The only difference from the
// in-memory record is that an ignored-certificate policy held in a slot file is written without
// its inline fingerprints.)
std::string MarshalJSON(const State& state);
// The same, written into `buffer`'s storage (emptied, capacity kept), with the long report
// payloads left where the reports keep them (json::SplicedText).
json::SplicedText MarshalSpliced(const State& state, std::string buffer);

// Reads a state document the way the service reads its own state files: at most kMaxStateBytes,
// at most kMaxStateElements members per object or array, undeclared and duplicate keys refused.
base::Result<State> DecodeState(std::string_view data);
// Whether DecodeState reads `data`, keeping nothing.
base::Status CheckState(std::string_view data);
// Whether DecodeState reads the whole document, reading only its text with the stand-ins.
base::Status CheckState(const json::SplicedText& doc);

}  // namespace corvane::agent
