// The payload records the dispatcher decodes itself, one per payload shape. JSON keys are
// exactly the field names; any other key is refused by strict decoding.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/bind.h"
#include "base/secret_buffer.h"

namespace corvane::agent {

// The six job commands, job.get, certificate.inspect, dns.test, workflow.preflight.
struct IDPayload {
  std::string id;
  static const base::json::Table<IDPayload>& JsonTable();
};

struct LogsGetPayload {
  bool debug = false;
  int64_t limit = 0;
  static const base::json::Table<LogsGetPayload>& JsonTable();
};

struct LogsPagePayload {
  bool debug = false;
  std::string cursor;
  std::string resource;
  static const base::json::Table<LogsPagePayload>& JsonTable();
};

struct ActivityWatchPayload {
  uint64_t since = 0;
  static const base::json::Table<ActivityWatchPayload>& JsonTable();
};

struct SchedulePayload {
  std::string task;
  static const base::json::Table<SchedulePayload>& JsonTable();
};

// The record value of a DNS check may be a challenge answer; it is wiped with the record.
struct DNSResolvePayload {
  std::string id;
  std::string domain;
  std::string api_base;
  std::string value;
  std::string target;

  DNSResolvePayload() = default;
  DNSResolvePayload(const DNSResolvePayload&) = default;
  DNSResolvePayload& operator=(const DNSResolvePayload&) = default;
  // Every copy wipes its own value.
  ~DNSResolvePayload() { base::CleanseString(value); }

  static const base::json::Table<DNSResolvePayload>& JsonTable();
};

}  // namespace corvane::agent
