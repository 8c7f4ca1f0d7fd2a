/*
 * Ties the members of a discovery row to their JSON keys in one table built once, on first use,
 * and shared from then on; the keys are written in the order of its entries.
 */
#include "discovery/observation.h"

#include "base/json/bind.h"

namespace corvane::discovery {

const base::json::Table<Observation>& Observation::JsonTable() {
  namespace json = base::json;
  // An Optional entry leaves its key out when the member is empty or false; a Field entry is
  // written regardless.
  static const json::Table<Observation> table{
      json::Optional("source", &Observation::source),
      json::Optional("monitor_id", &Observation::monitor_id),
      json::Optional("monitor_kind", &Observation::monitor_kind),
      json::Optional("platform", &Observation::platform),
      json::Optional("certificate", &Observation::certificate),
      json::Optional("report_skipped_by_policy", &Observation::report_skipped_by_policy),
      json::Optional("crl", &Observation::crl),
      json::Optional("paused", &Observation::paused),
      json::Field("location", &Observation::location),
      json::Optional("error", &Observation::error),
      json::Field("trusted", &Observation::trusted),
      json::Field("observed_at", &Observation::observed_at),
      json::Optional("notes", &Observation::notes),
  };
  return table;
}

}  // namespace corvane::discovery
