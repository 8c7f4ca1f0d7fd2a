#include "discovery/observation.h"

#include "base/json/bind.h"

namespace corvane::discovery {

const base::json::Table<Observation>& Observation::JsonTable() {
  namespace json = base::json;
  static const json::Table<Observation> table{
      json::Optional("source", &Observation::Source),
      json::Optional("monitor_id", &Observation::MonitorID),
      json::Optional("monitor_kind", &Observation::MonitorKind),
      json::Optional("platform", &Observation::Platform),
      json::Optional("certificate", &Observation::Certificate),
      json::Optional("report_skipped_by_policy", &Observation::ReportSkippedByPolicy),
      json::Optional("crl", &Observation::CRL),
      json::Optional("paused", &Observation::Paused),
      json::Field("location", &Observation::Location),
      json::Optional("error", &Observation::Error),
      json::Field("trusted", &Observation::Trusted),
      json::Field("observed_at", &Observation::ObservedAt),
      json::Optional("notes", &Observation::Notes),
  };
  return table;
}

}  // namespace corvane::discovery
