/*
 * Binds JSON keys to the members of the payload records that command handlers decode, which
 * settles the keys a request may carry. Each table is a function-local static: it is built on the
 * first call, C++ runs that step once even when request threads arrive together, and later calls
 * return the same object.
 */
#include "agent/commands/payloads.h"

namespace corvane::agent {

namespace json = base::json;

// A member added to a record needs its Field in the table as well; until then strict decoding
// refuses a request that names it.
const json::Table<IDPayload>& IDPayload::JsonTable() {
  static const json::Table<IDPayload> table{json::Field("id", &IDPayload::id)};
  return table;
}

const json::Table<LogsGetPayload>& LogsGetPayload::JsonTable() {
  static const json::Table<LogsGetPayload> table{
      json::Field("debug", &LogsGetPayload::debug),
      json::Field("limit", &LogsGetPayload::limit),
  };
  return table;
}

const json::Table<LogsPagePayload>& LogsPagePayload::JsonTable() {
  static const json::Table<LogsPagePayload> table{
      json::Field("debug", &LogsPagePayload::debug),
      json::Field("cursor", &LogsPagePayload::cursor),
      json::Field("resource", &LogsPagePayload::resource),
  };
  return table;
}

const json::Table<ActivityWatchPayload>& ActivityWatchPayload::JsonTable() {
  static const json::Table<ActivityWatchPayload> table{
      json::Field("since", &ActivityWatchPayload::since)};
  return table;
}

const json::Table<SchedulePayload>& SchedulePayload::JsonTable() {
  static const json::Table<SchedulePayload> table{json::Field("task", &SchedulePayload::task)};
  return table;
}

const json::Table<DNSResolvePayload>& DNSResolvePayload::JsonTable() {
  static const json::Table<DNSResolvePayload> table{
      json::Field("id", &DNSResolvePayload::id),
      json::Field("domain", &DNSResolvePayload::domain),
      json::Field("api_base", &DNSResolvePayload::api_base),
      json::Field("value", &DNSResolvePayload::value),
      json::Field("target", &DNSResolvePayload::target),
  };
  return table;
}

}  // namespace corvane::agent
