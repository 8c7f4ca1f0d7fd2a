// Test support for dashboard assignments: an Agent with the real assignments seam whose platform
// client trusts only a fake platform on loopback, the platform API key stored, and helpers that
// make records and bind the cache to the current connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/assignments/store.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/provisioning/private_ca_cache.h"
#include "assignments/records.h"
#include "config/test_configs.h"
#include "platform/http_client.h"
#include "testing/fake_platform.h"
#include "workflow/template.h"

namespace corvane::agent::testing {

inline constexpr std::string_view kAssignmentsKey = "crv_0123456789.abcdefABCDEF";

// The UUID of test assignment `n` (0-255).
inline std::string AssignmentID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e%02x", n & 0xff);
  return buf;
}

inline constexpr const char* kOrg = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
inline const base::Time kNow = base::Time::Date(2026, 5, 1, 12);

inline std::string CatalogueVersion(std::string_view id) {
  for (const workflow::Template& t : workflow::Catalog())
    if (t.id == id) return t.version;
  return {};
}

// A proposal of assignment `n` at `revision` that passes validation against the fixture's
// configuration (its account and its delegation of example.org), expiring an hour after kNow.
inline assignments::Assignment Proposal(int n, int64_t revision) {
  assignments::Assignment a;
  a.id = AssignmentID(n);
  a.revision = revision;
  a.state = "awaiting_approval";
  a.organization_id = kOrg;
  a.template_ = {.id = "windows-machine-store",
                 .version = CatalogueVersion("windows-machine-store")};
  a.certificate = {.id = "asg-" + std::to_string(n), .domains = {"example.org"}};
  a.issuer = {.kind = "acme", .account_id = "le-prod"};
  a.created_at = kNow.Add(-base::kHour);
  a.expires_at = kNow.Add(base::kHour);
  return a;
}

// A record of assignment `n` at `revision` in `state`, received at `at`.
inline assignments::AssignmentRecord MakeRecord(int n, std::string_view state, base::Time at,
                                                int64_t revision = 1) {
  assignments::AssignmentRecord r;
  r.assignment.id = AssignmentID(n);
  r.assignment.revision = revision;
  r.assignment.state = "proposed";
  r.assignment.organization_id = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
  r.assignment.template_ = {.id = "generic-pem", .version = "1.0.0"};
  r.assignment.certificate.id = "web-" + std::to_string(n);
  r.assignment.certificate.domains = {"web" + std::to_string(n) + ".example.com"};
  r.assignment.issuer = {.kind = "acme", .ca_id = "", .account_id = "le"};
  r.assignment.created_at = at;
  r.state = std::string(state);
  r.received_at = at;
  return r;
}

class AssignmentsFixture : public AgentFixture {
 protected:
  void SetUp() override { OpenWith(); }
  // The agent is closed before the fake platform it talks to.
  void TearDown() override { agent_.reset(); }

  // (Re)opens the agent over the data directory, with `change` applied to the options.
  template <class F = void (*)(OpenOptions&)>
  void OpenWith(F change = [](OpenOptions&) {}) {
    agent_.reset();
    if (!configured_) {
      config::Config c = config::fixtures::ValidConfig();
      c.api_base = platform_.Origin();
      Put(kConfigFile, config::EncodeIndented(c));
      configured_ = true;
    }
    OpenOptions options = Options();
    change(options);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
    TrustOnlyRoot(*agent_, platform_.RootPEM());
    ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()),
                                     base::SecretBuffer(kAssignmentsKey)));
    Opened();
  }
  // Runs after every (re)open, for fixtures that adjust the new agent.
  virtual void Opened() {}
  // An agent over a fresh data directory and configuration, for table rows that each start from
  // nothing.
  void FreshAgent() {
    agent_.reset();
    NextDir();
    configured_ = false;
    OpenWith();
  }

  // Changes the live configuration in memory.
  template <class F>
  void Configure(F change) {
    config::Config c = agent_->Config();
    change(c);
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = c;
  }

  // Makes the cache bound to the current connection, with `status` and `records`.
  void Bind(std::vector<assignments::AssignmentRecord> records,
            std::string_view status = kAssignmentsAvailable) {
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    auto owner = privateCAOwnerLocked(*agent_, config);
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    assignmentsCache& cache = agent_->dashboardAssignments.cache;
    cache.api_base = config.api_base;
    cache.owner = *owner;
    cache.status = std::string(status);
    cache.records = std::move(records);
  }

  std::vector<assignments::AssignmentRecord> Records() {
    std::lock_guard lock(agent_->mu);
    return agent_->dashboardAssignments.cache.records;
  }

  // The events recorded so far as "type resource: message".
  std::vector<std::string> Events() {
    std::lock_guard lock(agent_->mu);
    std::vector<std::string> out;
    for (const Event& e : agent_->stateLocked().events) {
      out.push_back(e.type + " " + e.resource + ": " + e.message);
    }
    return out;
  }

  // The file's content, or empty when it is missing.
  std::string File(std::string_view name) {
    const auto files = Snapshot();
    const auto it = files.find(std::string(name));
    return it == files.end() ? std::string() : it->second;
  }
  bool Exists(std::string_view name) { return Snapshot().contains(std::string(name)); }

  // Declared before the agent: destroyed after it.
  corvane::testing::FakePlatform platform_;
  std::unique_ptr<Agent> agent_;
  bool configured_ = false;
};

}  // namespace corvane::agent::testing
