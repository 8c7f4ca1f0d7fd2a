#include "testing/platform_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/sha256.h"

namespace corvane::testing {

std::string JSONArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace {

std::optional<size_t> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

void ServePages(FakePlatform& platform, std::string path, std::vector<std::string> items,
                PageOptions options) {
  platform.Handle("GET", std::move(path),
                  [items = std::move(items), options = std::move(options)](const FakeRequest& r) {
                    const std::optional<size_t> offset = Number(QueryValue(r.query, "offset"));
                    const std::optional<size_t> limit = Number(QueryValue(r.query, "limit"));
                    if (!offset || !limit) {
                      return FakeAnswer{.status = 400, .body = R"({"detail":"paging"})"};
                    }
                    if (options.fault_offset == offset) {
                      return FakeAnswer{.status = options.fault_status, .body = options.fault_body};
                    }
                    if (*offset >= items.size() && options.end_status) {
                      return FakeAnswer{.status = *options.end_status,
                                        .body = R"({"detail":"no more"})"};
                    }
                    std::vector<std::string> page;
                    for (size_t i = *offset; i < items.size() && i < *offset + *limit; i++) {
                      page.push_back(items[i]);
                    }
                    return FakeAnswer{.body = JSONArray(page)};
                  });
}

void ServeIdentity(FakePlatform& platform, std::string_view tenant_id, bool all_organizations,
                   const std::vector<std::string>& organization_ids) {
  std::vector<std::string> quoted;
  for (const auto& id : organization_ids) quoted.push_back(fmt::format("\"{}\"", id));
  platform.Answer(
      "GET", "/api/v1/auth/me",
      {.body = fmt::format(R"({{"tenant_id":"{}","all_organizations":{},"organization_ids":{}}})",
                           tenant_id, all_organizations, JSONArray(quoted))});
}

void ServeEnrollment(FakePlatform& platform, std::string_view api_key,
                     std::string_view organization_id) {
  platform.Answer(
      "POST", "/api/v1/install-tokens/exchange",
      {.body = fmt::format(R"({{"api_key":"{}","key_id":"0f8e2d4c-6b1a-4e3f-8c7d-5a9b1e2f3c4d",)"
                           R"("organization_id":"{}","organization_slug":"example-org"}})",
                           api_key, organization_id)});
}

std::string AssignmentStatusPath(std::string_view id) {
  return fmt::format("/api/v1/agents/workflow-assignments/{}/status", id);
}

void ServeAssignmentStatus(FakePlatform& platform, std::string_view id,
                           std::vector<FakeAnswer> answers,
                           std::function<void(const FakeRequest&)> on_request) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  platform.Handle("POST", AssignmentStatusPath(id),
                  [answers = std::move(answers), on_request = std::move(on_request),
                   next](const FakeRequest& request) {
                    if (on_request) on_request(request);
                    if (answers.empty()) return FakeAnswer{};
                    const size_t i = std::min(next->fetch_add(1), answers.size() - 1);
                    return answers[i];
                  });
}

struct AssignmentListRoute::State {
  std::mutex mu;
  std::string body = R"({"assignments":[]})";
  std::string etag;
  std::deque<FakeAnswer> queued;
};

AssignmentListRoute::AssignmentListRoute(FakePlatform& platform)
    : state_(std::make_shared<State>()) {
  platform.Handle("GET", std::string(kAssignmentListPath),
                  [state = state_](const FakeRequest& request) {
                    std::lock_guard lock(state->mu);
                    if (!state->queued.empty()) {
                      FakeAnswer answer = std::move(state->queued.front());
                      state->queued.pop_front();
                      return answer;
                    }
                    if (!state->etag.empty() && request.Header("If-None-Match") == state->etag) {
                      return FakeAnswer{.status = 304, .content_type = ""};
                    }
                    FakeAnswer answer{.body = state->body};
                    if (!state->etag.empty()) answer.headers.emplace_back("ETag", state->etag);
                    return answer;
                  });
}

void AssignmentListRoute::SetList(std::string body, std::string etag) {
  std::lock_guard lock(state_->mu);
  state_->body = std::move(body);
  state_->etag = std::move(etag);
}

void AssignmentListRoute::Queue(FakeAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->queued.push_back(std::move(answer));
}

void AssignmentListRoute::Clear() {
  std::lock_guard lock(state_->mu);
  state_->queued.clear();
}

struct CapabilitiesRoute::State {
  mutable std::mutex mu;
  std::deque<FakeAnswer> queued;
  std::vector<Received> received;
};

CapabilitiesRoute::CapabilitiesRoute(FakePlatform& platform) : state_(std::make_shared<State>()) {
  platform.Handle("PUT", std::string(kCapabilitiesPath),
                  [state = state_](const FakeRequest& request) {
                    std::lock_guard lock(state->mu);
                    state->received.push_back(
                        {.body = request.body, .digest = base::SHA256Hex(request.body)});
                    if (state->queued.empty()) return FakeAnswer{.status = 204, .content_type = ""};
                    FakeAnswer answer = std::move(state->queued.front());
                    state->queued.pop_front();
                    return answer;
                  });
}

void CapabilitiesRoute::Queue(FakeAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->queued.push_back(std::move(answer));
}

void CapabilitiesRoute::Clear() {
  std::lock_guard lock(state_->mu);
  state_->queued.clear();
}

std::vector<CapabilitiesRoute::Received> CapabilitiesRoute::Bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

}  // namespace corvane::testing
