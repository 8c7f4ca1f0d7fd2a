// Route helpers for tests of the platform endpoints on top of FakePlatform: paged lists served
// from the request's offset and limit, the key's identity, and JSON text builders. Each helper
// installs a handler or scripted answer on one route; the fault knobs of each are in its options.
//
// Thread safety: as FakePlatform; a served list is copied into its handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_platform.h"

namespace corvane::testing {

// `items` (each already JSON text) as one JSON array.
std::string JSONArray(const std::vector<std::string>& items);

// `n` JSON entries made by `entry(i)` for i in 0..n-1.
template <class F>
std::vector<std::string> MakeEntries(size_t n, F entry) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(entry(i));
  return out;
}

struct PageOptions {
  // Past the last entry: answer this status instead of an empty page (404 ends a list).
  std::optional<int> end_status{};
  // The page that begins at this offset is answered with `fault_status` instead.
  std::optional<size_t> fault_offset{};
  int fault_status = 500;
  std::string fault_body = R"({"detail":"page fault"})";
};

// GET `path` answers entries [offset, offset + limit) of `items` as a JSON array, taking offset
// and limit from the query (a request without them gets a 400).
void ServePages(FakePlatform& platform, std::string path, std::vector<std::string> items,
                PageOptions options = {});

// GET /api/v1/auth/me answers the key's identity.
void ServeIdentity(FakePlatform& platform, std::string_view tenant_id, bool all_organizations,
                   const std::vector<std::string>& organization_ids);

// POST /api/v1/install-tokens/exchange answers the install-token exchange with `api_key` for the
// organization `organization_id` (a UUID).
void ServeEnrollment(FakePlatform& platform, std::string_view api_key,
                     std::string_view organization_id = "7b0e6c2a-1f3d-4c55-9a8e-2d4b6f8a1c3e");

// POST /api/v1/agents/workflow-assignments/<id>/status (the assignment status report) answers
// `answers` in turn, the last one repeating; `on_request`, when set, runs first for each request
// on the server thread (a test changes the agent there while a report is in flight).
void ServeAssignmentStatus(FakePlatform& platform, std::string_view id,
                           std::vector<FakeAnswer> answers,
                           std::function<void(const FakeRequest&)> on_request = {});
// The path of that route for `id`.
std::string AssignmentStatusPath(std::string_view id);

// GET /api/v1/agents/workflow-assignments (the assignment list) as the platform serves it: the
// current list with its ETag, a 304 without body when the request's If-None-Match names that
// ETag, and faults queued by the test answered once each before that. Copies share the route's
// state; the handler keeps it alive.
class AssignmentListRoute {
 public:
  explicit AssignmentListRoute(FakePlatform& platform);
  // The list document (JSON text) and its ETag (sent when not empty).
  void SetList(std::string body, std::string etag);
  // Answered once, in queue order, before the list is served again.
  void Queue(FakeAnswer answer);
  // Forgets the queued answers.
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};
inline constexpr std::string_view kAssignmentListPath = "/api/v1/agents/workflow-assignments";

// PUT /api/v1/agents/capabilities (the capability report): records every body received with its
// SHA-256 (lower-case hex) and answers the queued answers once each, then 204.
class CapabilitiesRoute {
 public:
  explicit CapabilitiesRoute(FakePlatform& platform);
  void Queue(FakeAnswer answer);
  void Clear();
  struct Received {
    std::string body;
    std::string digest;
  };
  std::vector<Received> Bodies() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
inline constexpr std::string_view kCapabilitiesPath = "/api/v1/agents/capabilities";

// The value of `key` in a raw query ("a=1&b=2"), or nothing.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace corvane::testing
