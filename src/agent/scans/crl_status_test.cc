/*
 * Tests the status rows and the crl.revoked command on an agent whose inventory and configuration
 * are set by hand. Generated CRLs are parsed into the facts of an observation, served over
 * loopback HTTP for a platform monitor or written to a file for a local one. A test fills config_
 * and the inventory first and calls Rows or Revoked after, since both take config_ as it stands at
 * the call.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/agent_test_access.h"
#include "agent/scans/crl_monitors.h"
#include "agent/scans/managed_test_util.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "crl/errors.h"
#include "crl/parse.h"
#include "crl/reader.h"
#include "platform/test_support.h"
#include "testing/http_server.h"
#include "testing/pki.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
namespace pki = corvane::testing;

// The serials are distinct, a 7 and then n as eight hex digits: n = 1 gives 700000001, n = 6000
// gives 700001770. With entries 0 the CRL revokes nothing.
std::string StatusCRLBytes(int entries, base::Time next_update = base::Time::Date(2026, 4, 1)) {
  pki::CRLOptions options;
  options.next_update = next_update;
  for (int n = 1; n <= entries; ++n) {
    options.entries.push_back({.serial_hex = fmt::format("7{:08x}", n)});
  }
  std::vector<uint8_t> der = pki::MakeCRL(options);
  return std::string(der.begin(), der.end());
}

// EXPECT lets the function go on after a failed parse, so it returns empty facts instead of
// reading a result that is not there.
crl::Facts FactsOf(const std::string& bytes) {
  auto parsed = crl::Parse(bytes);
  EXPECT_TRUE(parsed);
  return parsed ? parsed->facts : crl::Facts{};
}

// Leaves crl unset, so the row has no facts until a test adds them. A platform row needs
// config_.api_base as its platform to be counted; a local row can do without, since it is matched
// by id.
Observation CrlRow(std::string source, std::string id, std::string location,
                   std::string platform = "") {
  Observation row;
  row.source = std::move(source);
  row.monitor_kind = "crl";
  row.monitor_id = std::move(id);
  row.location = std::move(location);
  row.platform = std::move(platform);
  return row;
}

class CrlStatusTest : public testing::PlatformAgentFixture {
 protected:
  void SetUp() override {
    PlatformAgentFixture::SetUp();
    if (HasFatalFailure()) return;
    agent_->CRL->allow_local_targets = true;
  }
  // http_ belongs to this class and is destroyed before the base's members, so the agent is
  // released here while the server still exists.
  void TearDown() override { agent_.reset(); }

  void Inventory(std::vector<Observation> rows) {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).inventory = std::move(rows);
  }
  std::vector<CrlMonitorStatus> Rows() {
    std::lock_guard lock(agent_->mu);
    return agent_->crlMonitorStatusLocked(clock_.Now(), config_);
  }
  ipc::Response Revoked(std::string_view payload) {
    ipc::Request request;
    request.command = "crl.revoked";
    request.payload = base::SecretBuffer(payload);
    // The command reads the configuration through Config.
    {
      // The lock ends with this block, because crlRevoked locks mu itself when it searches the
      // inventory.
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::config(*agent_) = config_;
    }
    return agent_->crlRevoked(base::Context::Background(), request);
  }
  std::string File(std::string_view name, std::string_view bytes) {
    const std::string path = tmp_.Join(name);
    EXPECT_TRUE(platform::testing::WriteFile(path, bytes));
    return path;
  }

  corvane::testing::LoopbackHttpServer http_;
};

// Five observations and two monitors make three rows: l1 has both, l2 has no observation and p1 is
// the platform's own. p2 names another platform, gone has no configured monitor and the
// certificate is not of kind crl, so these three are dropped.
TEST_F(CrlStatusTest, RowsFromInventoryAndConfiguration) {
  config_.crl_monitors = {
      {.id = "l1", .source = "/B/seen.crl", .notes = "seen here", .enabled = true},
      {.id = "l2", .source = "/a/new.crl", .notes = "not yet", .enabled = false},
  };
  Observation platform = CrlRow("platform", "p1", "http://crl.example/ca.crl", config_.api_base);
  platform.notes = "platform label";
  platform.paused = true;
  platform.observed_at = clock_.Now();
  platform.error = "the CRL could not be fetched";
  Observation foreign = CrlRow("platform", "p2", "http://other/ca.crl", "https://other.example");
  Observation local = CrlRow("crl", "l1", "/B/seen.crl");
  // With next_update three hours in the past the days round down to -1, so a CRL just overdue
  // differs from one with hours left, which shows 0.
  local.crl = FactsOf(StatusCRLBytes(2, clock_.Now().Add(-3h)));
  local.observed_at = clock_.Now();
  Observation removed = CrlRow("crl", "gone", "/c.crl");
  Observation certificate;
  certificate.source = "file";
  Inventory({platform, foreign, local, removed, certificate});

  std::vector<CrlMonitorStatus> rows = Rows();

  ASSERT_THAT(rows, SizeIs(3));
  // Local rows first, each group by source ignoring case.
  EXPECT_EQ(rows[0].id, "l2");
  EXPECT_EQ(base::json::Marshal(rows[0]),
            R"({"id":"l2","origin":"agent","source":"/a/new.crl","label":"not yet",)"
            R"("enabled":false,"revoked_count":0})");
  EXPECT_EQ(rows[1].id, "l1");
  EXPECT_EQ(rows[1].origin, "agent");
  EXPECT_TRUE(rows[1].enabled);
  EXPECT_EQ(rows[1].label, "seen here");
  EXPECT_EQ(rows[1].revoked_count, 2);
  EXPECT_EQ(rows[1].days_remaining, -1);
  EXPECT_TRUE(rows[1].overdue);
  EXPECT_EQ(rows[1].issuer_cn, "Test CRL CA");
  EXPECT_FALSE(rows[1].sha256.empty());
  EXPECT_GT(rows[1].size_bytes, 0);
  EXPECT_THAT(base::json::Marshal(rows[1]), HasSubstr(R"("days_remaining":-1)"));
  EXPECT_EQ(rows[2].id, "p1");
  EXPECT_EQ(rows[2].origin, "cloud");
  EXPECT_TRUE(rows[2].enabled);
  // A pause on the platform is shown apart from enabled, which stays true.
  EXPECT_TRUE(rows[2].paused_on_platform);
  EXPECT_EQ(rows[2].label, "platform label");
  EXPECT_EQ(rows[2].error, "the CRL could not be fetched");
  EXPECT_FALSE(rows[2].days_remaining);
}

// Five hours left is 0 whole days. The key must still be written, because a row without facts is
// the one that leaves it out.
TEST_F(CrlStatusTest, DaysRemainingZeroIsShown) {
  config_.crl_monitors = {{.id = "l1", .source = "/a.crl", .notes = "", .enabled = true}};
  Observation local = CrlRow("crl", "l1", "/a.crl");
  local.crl = FactsOf(StatusCRLBytes(0, clock_.Now().Add(5h)));
  Inventory({local});
  std::vector<CrlMonitorStatus> rows = Rows();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_THAT(base::json::Marshal(rows[0]), HasSubstr(R"("days_remaining":0)"));
  EXPECT_FALSE(rows[0].overdue);
}

TEST_F(CrlStatusTest, NoRowsIsAnEmptyList) {
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_EQ(base::json::Marshal(Rows()), "[]");
}

// 6000 entries exceed the 5000 of one chunk; total and the CRL's own facts still count them all.
TEST_F(CrlStatusTest, RevokedListsTheFirstChunkOfAPlatformCRL) {
  http_.Answer("/big.crl", {.body = StatusCRLBytes(6000)});
  Inventory({CrlRow("platform", "p1", http_.URL("/big.crl"), config_.api_base)});

  ipc::Response answer = Revoked(R"({"monitor_id":"p1"})");

  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  ASSERT_TRUE(answer.data);
  const base::json::Value& data = *answer.data;
  EXPECT_EQ(data.Find("origin")->text(), "cloud");
  EXPECT_EQ(data.Find("monitor_id")->text(), "p1");
  EXPECT_EQ(data.Find("total")->text(), "6000");
  EXPECT_TRUE(data.Find("truncated")->bool_value());
  EXPECT_THAT(data.Find("entries")->items(), SizeIs(5000));
  EXPECT_EQ(data.Find("crl")->Find("revoked_count")->text(), "6000");
}

// The monitor is disabled and the command still answers, as it does not consult enabled. The
// entries must be an array even with nothing to list.
TEST_F(CrlStatusTest, RevokedOfAnEmptyLocalCRL) {
  const std::string path = File("empty.crl", StatusCRLBytes(0));
  config_.crl_monitors = {{.id = "l1", .source = path, .notes = "", .enabled = false}};

  ipc::Response answer = Revoked(R"({"monitor_id":"l1"})");

  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  EXPECT_EQ(answer.data->Find("origin")->text(), "agent");
  EXPECT_EQ(answer.data->Find("source")->text(), path);
  EXPECT_EQ(answer.data->Find("total")->text(), "0");
  EXPECT_FALSE(answer.data->Find("truncated")->bool_value());
  ASSERT_TRUE(answer.data->Find("entries")->is_array());
  EXPECT_THAT(answer.data->Find("entries")->items(), IsEmpty());
}

TEST_F(CrlStatusTest, RevokedRefusals) {
  http_.Answer("/fails.crl", {.status = 500});
  const std::string garbage = File("garbage.crl", "not a CRL at all");
  const std::string missing = tmp_.Join("missing.crl");  // its text names no path
  config_.crl_monitors = {
      {.id = "relative", .source = "relative/path.crl", .notes = "", .enabled = true},
      {.id = "missing", .source = missing, .notes = "", .enabled = true},
      {.id = "garbage", .source = garbage, .notes = "", .enabled = true},
  };
  // Both rows have the same URL and differ in platform, so p-foreign must end as not-found with no
  // fetch, where p-fails gets as far as the server's 500.
  Inventory({CrlRow("platform", "p-fails", http_.URL("/fails.crl"), config_.api_base),
             CrlRow("platform", "p-foreign", http_.URL("/fails.crl"), "https://other.example")});

  struct Case {
    std::string payload;
    std::string code;
    std::string message;  // a part of it
  };
  // The cases follow the command's steps in order: payload, lookup, form of the source, read,
  // parse. The unknown member is refused before the lookup, so l1 need not be configured.
  const std::vector<Case> cases = {
      {"", "invalid", ""},
      {"[]", "invalid", ""},
      {R"({"monitor_id":"l1","more":1})", "invalid", "more"},
      {R"({"monitor_id":"nowhere"})", "not-found", std::string(kCrlNotFoundText)},
      {R"({"monitor_id":"p-foreign"})", "not-found", std::string(kCrlNotFoundText)},
      {R"({"monitor_id":"relative"})", "invalid", ""},
      {R"({"monitor_id":"missing"})", "read", crl::errFileMissing.message()},
      {R"({"monitor_id":"p-fails"})", "read", crl::FixedMessage(crl::errFetchStatus)},
      {R"({"monitor_id":"garbage"})", "read", crl::ErrNotParseable.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ipc::Response answer = Revoked(c.payload);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_THAT(answer.message, HasSubstr(c.message));
    EXPECT_FALSE(answer.message.empty());
  }
  // The platform's source is never shown in the answer.
  EXPECT_THAT(Revoked(R"({"monitor_id":"p-fails"})").message,
              ::testing::Not(HasSubstr("127.0.0.1")));
}

// Goes through Handle by the command's name, where the other tests call crlRevoked directly. An id
// that matches nothing suffices, since not-found needs no CRL.
TEST_F(CrlStatusTest, CommandIsDispatched) {
  ipc::Request request;
  request.command = "crl.revoked";
  request.payload = base::SecretBuffer(std::string_view(R"({"monitor_id":"nowhere"})"));
  ipc::Response answer = agent_->Handle(base::Context::Background(), std::move(request));
  EXPECT_EQ(answer.code, "not-found");
}

}  // namespace
}  // namespace corvane::agent
