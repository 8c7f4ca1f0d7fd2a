/*
 * Converts State to and from JSON text and checks stored documents before they are relied on.
 * Checking and decoding share the kMaxStateBytes limit, while the two marshalling functions apply
 * no limit here, so an oversized state shows up only when its text is checked or decoded.
 */
#include "agent/core/state.h"

namespace corvane::agent {

using json::Field;
using json::Optional;

// Pairs JSON keys with members. The table is a function-local static, built once on the first call
// even when threads race, and the returned reference stays valid afterwards.
const json::Table<State>& State::JsonTable() {
  static const json::Table<State> table{
      Field("deliveries", &State::deliveries),
      Field("events", &State::events),
      Field("jobs", &State::jobs),
      Field("inventory", &State::inventory),
      Field("outbox", &State::outbox),
      Field("ignored_policy", &State::ignored_policy),
      Field("next_scan", &State::next_scan),
      Field("last_scan", &State::last_scan),
      Field("next_managed_scan", &State::next_managed_scan),
      Field("last_managed_scan", &State::last_managed_scan),
      Field("next_renewal_check", &State::next_renewal_check),
      Field("last_renewal_check", &State::last_renewal_check),
      Field("next_store_purge", &State::next_store_purge),
      Field("last_store_purge", &State::last_store_purge),
      Optional("store_predecessors", &State::store_predecessors),
      Optional("managed_endpoints", &State::managed_endpoints),
      Field("last_checkin", &State::last_checkin),
      Optional("reporting_error", &State::reporting_error),
      Field("update", &State::update),
      Optional("workflow_runs", &State::workflow_runs),
      Optional("renewal_checks", &State::renewal_checks),
      Optional("reporting_runs", &State::reporting_runs),
      Optional("pending_enrollment", &State::pending_enrollment),
      Optional("pending_credential_removal", &State::pending_credential_removal),
      Optional("legacy_unowned_reporting", &State::legacy_unowned_reporting),
      Optional("credential_rejected", &State::credential_rejected),
      Optional("approval_pending_since", &State::approval_pending_since),
  };
  return table;
}

std::string MarshalJSON(const State& state) { return json::Marshal(state); }

// The buffer is taken by value and moved into the writer before encoding starts, so a caller that
// moves its string in gives it up.
json::SplicedText MarshalSpliced(const State& state, std::string buffer) {
  json::Writer w = json::Writer::Splicing();
  w.Reuse(std::move(buffer));
  json::Encode(state, w);
  return w.TakeSpliced();
}

base::Status CheckState(std::string_view data) {
  return json::CheckStrictPersistentState<State>(data, kMaxStateBytes);
}

// A spliced value is a report payload that read strictly when it was made, with its nesting: the
// stand-ins leave only the document's size to check apart.
base::Status CheckState(const json::SplicedText& doc) {
  // This tests the whole document's size, because text() alone could fit while the full document
  // does not. A size of exactly kMaxStateBytes passes; one byte more fails.
  if (doc.size() > kMaxStateBytes) return base::Fail("JSON exceeds size limit");
  return CheckState(doc.text());
}

base::Result<State> DecodeState(std::string_view data) {
  State state;
  // Decoding fills a local, so a failure part-way through returns only the error and the caller
  // never sees a half-filled State.
  if (base::Status s = json::StrictPersistentState(data, state, kMaxStateBytes); !s) {
    return base::Fail(std::move(s.error()));
  }
  return state;
}

}  // namespace corvane::agent
