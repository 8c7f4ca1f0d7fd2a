// The record of the platform's update requests, kept in "update-requests.json" so that a decision
// survives restarts, and the in-memory state of the requests. The seam loads and saves the record
// under the agent's `mu`; the functions here are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/components.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "cloud/enrollment.h"

namespace corvane::agent {

inline constexpr std::string_view kUpdateRequestsFile = "update-requests.json";
inline constexpr size_t kMaxUpdateRequestsBytes = 65'536;
inline constexpr int64_t kUpdateRequestsSchema = 1;
// Handled requests kept at most; a save past it drops the oldest.
inline constexpr size_t kMaxHandledUpdateRequests = 64;

// The state of a request whose installer runs; the others are the request states of
// core/components.h.
inline constexpr std::string_view kRequestInstalling = "installing";

// One handled request.
struct updateRequestRecord {
  std::string id;  // lower case
  std::string state;
  std::string target_version;  // as received
  base::Time at;
  std::string reason_code;  // optional

  static const base::json::Table<updateRequestRecord>& JsonTable();
  friend bool operator==(const updateRequestRecord&, const updateRequestRecord&) = default;
};

struct updateRequestsRecord {
  int64_t schema = kUpdateRequestsSchema;
  std::vector<updateRequestRecord> handled;  // oldest first

  static const base::json::Table<updateRequestsRecord>& JsonTable();
};

// What the service keeps of the requests while it runs.
struct updateRequestState {
  std::optional<cloud::UpdateRequest> pending;  // waiting for a decision
  updateRequestsRecord record;
  bool loaded = false;
  bool reconciled = false;
  // Request ID (lower case) → the last state the platform accepted a report of.
  std::map<std::string, std::string> reported;
  // Request ID (lower case) → reason code and reason text of the last state.
  std::map<std::string, std::pair<std::string, std::string>> reasons;
};

// Reads the file's content strictly (64 KiB, 4096 elements per collection, unknown members
// refused); a schema other than 1 is an error.
base::Result<updateRequestsRecord> DecodeUpdateRequests(std::string_view data);

// The list after saving `record`: every other record in order (IDs compared ignoring case), then
// `record` with its ID in lower case; only the last kMaxHandledUpdateRequests remain.
std::vector<updateRequestRecord> withHandledUpdateRequest(
    const std::vector<updateRequestRecord>& handled, updateRequestRecord record);

}  // namespace corvane::agent
