/*
 * Exercises session.info, iis.sites, status and the audit of local commands by sending requests to
 * an agent and reading its answers and log records. AccessTest swaps the agent's logger for an
 * AuditLog, whose Take hands over what was recorded since the last call. IISSitesTest replaces the
 * IIS lister with a scripted one that counts its runs, except where the real worker is started.
 * Time moves only when a test advances clock_, which is how the one-second audit interval and the
 * thirty-second site cache are crossed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/core/agent_test_access.h"
#include "base/json/json.h"
#include "deploy/worker.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

using testing::CallerWith;
using testing::CommandFixture;

// Every record with all its attributes, values as written by a JSON handler would see them.
class AuditLog final : public base::log::Handler, public std::enable_shared_from_this<AuditLog> {
 public:
  // Accepts all levels, so an empty log means that the agent wrote nothing, not that a level was
  // filtered out.
  bool Enabled(base::log::Level) const override { return true; }
  base::Status Handle(const base::log::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return base::Ok();
  }
  // Attributes bound to a derived logger are dropped and the same handler is returned, so its
  // records land in this list too. shared_from_this needs the handler to be owned by a shared_ptr,
  // as audit_ is.
  std::shared_ptr<Handler> WithAttrs(std::vector<base::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return shared_from_this(); }

  std::vector<base::log::Record> Take() {
    std::lock_guard lock(mu_);
    // Emptying the list under the lock lets each check look only at the records since the previous
    // Take.
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<base::log::Record> records_;
};

class AccessTest : public CommandFixture {
 protected:
  void SetUp() override {
    // The fixture is set up before the logger is swapped, so records written during its setup do
    // not reach audit_.
    CommandFixture::SetUp();
    agent_->Log = base::log::Logger(audit_, &clock_);
  }
  std::shared_ptr<AuditLog> audit_ = std::make_shared<AuditLog>();
};

std::vector<std::string> AdminNames(const base::json::Value& list) {
  std::vector<std::string> names;
  for (const base::json::Value& v : list.items()) names.push_back(v.text());
  return names;
}

TEST_F(AccessTest, SessionInfoPerRole) {
  // The elevated column follows the role alone: true for admin and system, false for the rest.
  // Role 9 stands for a value outside the named roles and has to read as "none".
  struct Case {
    ipc::Role role;
    const char* name;
    bool elevated;
  } cases[] = {
      {ipc::RoleUser, "user", false},  {ipc::RoleLimitedAdmin, "limited-admin", false},
      {ipc::RoleAdmin, "admin", true}, {ipc::RoleSystem, "system", true},
      {ipc::Role(9), "none", false},
  };
  for (const Case& c : cases) {
    ipc::Caller caller = CallerWith(c.role, "S-1-22-1-1000");
    caller.elevated = !c.elevated;  // the token's flag is not what counts
    // The payload is deliberately not JSON: session.info takes its facts from the caller in the
    // context and answers all the same.
    const ipc::Response answer =
        agent_->Handle(ipc::WithCaller(base::Context::Background(), caller),
                       RequestOf("session.info", "{not json"));
    ASSERT_TRUE(answer.ok) << c.name;
    const base::json::Value& data = *answer.data;
    EXPECT_EQ(data.Find("role")->text(), c.name);
    EXPECT_EQ(data.Find("user_sid")->text(), "S-1-22-1-1000") << c.name;
    EXPECT_EQ(data.Find("elevated")->bool_value(), c.elevated) << c.name;
    // Compares whole vectors, so the order of the names counts as well.
    EXPECT_EQ(AdminNames(*data.Find("admin_commands")), ipc::AdminCommands()) << c.name;
    // Fixes the number of admin commands. The check above would still pass if a command were added
    // or lost, since both sides come from the same list; this one has to be changed by hand.
    EXPECT_EQ(data.Find("admin_commands")->items().size(), 25u);
  }
}

TEST_F(AccessTest, SessionInfoWithoutCaller) {
  // Send attaches no caller here, so sessionInfo reports the role "none" and an empty SID.
  const ipc::Response answer = Send("session.info");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.data->Find("role")->text(), "none");
  EXPECT_EQ(answer.data->Find("user_sid")->text(), "");
  EXPECT_FALSE(answer.data->Find("elevated")->bool_value());
  // The members are role, user_sid, elevated and admin_commands; a further one would fail here.
  EXPECT_EQ(answer.data->object().size(), 4u);
}

class IISSitesTest : public CommandFixture {
 protected:
  // A lister that answers `result` and counts its runs.
  void Script(base::Result<std::vector<IISSite>> result) {
    // Holds its own copy of the result, since the lister is called after Script has returned, and
    // `this` for the counter.
    agent_->localCommands.listIISSites = [this, result](const base::Context&) {
      runs_++;
      return result;
    };
  }
  // Script does not reset this, so the count runs on when a test scripts a second result.
  int runs_ = 0;
};

// The real worker program behind a wrapper that records each start: it finds no IIS here, and
// that answer is kept for 30 seconds.
TEST_F(IISSitesTest, DefaultListerAsksTheRealWorker) {
  platform::testing::TempDir bin;
  const std::string worker = bin.Join("Corvane.Agent.DeploymentWorker");
  std::filesystem::copy_file(CORVANE_RECORD_AND_RUN, worker);
  // The temporary stream closes at the end of the statement, so the target's path is on disk
  // before the wrapper first runs.
  std::ofstream(worker + ".target") << CORVANE_DEPLOYMENT_WORKER << "\n";
  deploy::SetWorkerLocatorForTesting([worker]() -> base::Result<std::string> { return worker; });
  // Each start leaves a line "--" in the wrapper's log. A log that does not exist yet reads as
  // zero starts.
  auto starts = [&] {
    std::ifstream log(worker + ".log");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line == "--" ? 1 : 0;
    return n;
  };
  // The clock stands still between the two requests, so the second is answered from the cache and
  // the worker starts once.
  for (int i = 0; i < 2; i++) {
    const ipc::Response answer = Send("iis.sites");
    EXPECT_EQ(answer.code, "iis-unavailable");
    EXPECT_EQ(answer.message, "IIS is not available on this computer");
  }
  EXPECT_EQ(starts(), 1);
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Send("iis.sites").code, "iis-unavailable");
  EXPECT_EQ(starts(), 2);
  // The locator holds a path inside `bin`, which goes away with this test, so it must not stay
  // set. The checks above are EXPECT and let the test get this far even when one fails.
  deploy::SetWorkerLocatorForTesting(nullptr);
}

TEST_F(IISSitesTest, SitesAreKeptThirtySeconds) {
  const std::vector<IISSite> sites = {{1, "Default Web Site", {"www.example.org", "example.org"}},
                                      {7, "api", {}}};
  Script(sites);
  const ipc::Response first = Send("iis.sites");
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(*first.data, base::json::ToValue(sites));
  // The limit is inclusive: at exactly 30 seconds the kept sites still serve, and one millisecond
  // later the lister runs again.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(Send("iis.sites").ok);
  EXPECT_EQ(runs_, 1);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Send("iis.sites").ok);
  EXPECT_EQ(runs_, 2);
}

TEST_F(IISSitesTest, NoIISIsKeptThirtySecondsAlsoWrapped) {
  // The error is wrapped, so it has to be recognised by its identity rather than by its text. The
  // prefix still shows in the message.
  Script(base::Fail(ErrIISUnavailable.Wrap("deployment worker")));
  for (int i = 0; i < 2; i++) {
    const ipc::Response answer = Send("iis.sites");
    EXPECT_EQ(answer.code, "iis-unavailable");
    EXPECT_EQ(answer.message, "deployment worker: IIS is not available on this computer");
    EXPECT_FALSE(answer.data.has_value());
  }
  // Two requests but one run: this failure is kept just as a list of sites is.
  EXPECT_EQ(runs_, 1);
}

TEST_F(IISSitesTest, OtherFailuresAreReadAgainAtOnce) {
  Script(base::Fail("deployment worker output exceeds 1 MiB"));
  for (int i = 0; i < 2; i++) {
    const ipc::Response answer = Send("iis.sites");
    EXPECT_EQ(answer.code, "iis");
    EXPECT_EQ(answer.message, "deployment worker output exceeds 1 MiB");
  }
  // Both requests came at the same clock time, so two runs show that a failure of this kind is not
  // kept.
  EXPECT_EQ(runs_, 2);
  // A success after a failure replaces it, and an empty list is a success.
  Script(std::vector<IISSite>{});
  const ipc::Response answer = Send("iis.sites");
  ASSERT_TRUE(answer.ok);
  // No sites has to arrive as an empty array, not as null or a missing value.
  EXPECT_EQ(*answer.data, base::json::Value::Array());
}

// Values of a record's attributes, in order.
std::vector<std::string> Keys(const base::log::Record& record) {
  std::vector<std::string> keys;
  for (const auto& a : record.attrs) keys.push_back(a.key);
  return keys;
}

// T must be the exact type the attribute was stored with, such as uint64_t for caller_pid and
// int64_t for left_out; std::get throws on another. A missing key fails the test and yields a
// default value, so the caller goes on.
template <class T>
T AttrOf(const base::log::Record& record, std::string_view key) {
  for (const auto& a : record.attrs) {
    if (a.key == key) return std::get<T>(a.value);
  }
  ADD_FAILURE() << "no attribute " << key;
  return T{};
}

TEST_F(AccessTest, Audit) {
  // A refusal by role or an unknown name is a warning. A command that needs at least the admin
  // role is logged as information, even when its handler then fails. Other commands leave no
  // record, even on failure, as job.get shows. "config.Apply" differs from a real name only in
  // case and counts as unknown.
  struct Case {
    const char* label;
    ipc::Role role;
    const char* command;
    std::string payload;
    std::optional<base::log::Level> level;  // nothing: no record
    const char* code;
    bool ok;
  } cases[] = {
      {"limited admin applies", ipc::RoleLimitedAdmin, "config.apply", "{}",
       base::log::Level::kWarn, "forbidden", false},
      {"user asks status", ipc::RoleUser, "status", "", base::log::Level::kWarn,
       "forbidden-account", false},
      {"admin applies an invalid document", ipc::RoleAdmin, "config.apply", "{}",
       base::log::Level::kInfo, "invalid", false},
      {"unknown command", ipc::RoleAdmin, "config.Apply", "", base::log::Level::kWarn,
       "unsupported", false},
      {"admin command refused by its handler", ipc::RoleSystem, "assignments.dismiss",
       R"({"id":"7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e01"})", base::log::Level::kInfo, "not-found",
       false},
      {"admin command with an invalid payload", ipc::RoleSystem, "private-ca.trust", "{}",
       base::log::Level::kInfo, "invalid", false},
      {"status", ipc::RoleLimitedAdmin, "status", "", std::nullopt, "", true},
      {"session", ipc::RoleUser, "session.info", "", std::nullopt, "", true},
      {"limited admin command failing", ipc::RoleAdmin, "job.get", "", std::nullopt, "", false},
  };
  // Three cases are refusals from the same account while the clock stands still, which stays under
  // the five records a second. More than two further refusals here would go unrecorded unless the
  // clock is advanced.
  for (const Case& c : cases) {
    const ipc::Response answer = SendAs(CallerWith(c.role), c.command, c.payload);
    EXPECT_EQ(answer.ok, c.ok) << c.label;
    const std::vector<base::log::Record> records = audit_->Take();
    // The code column is not compared for these cases, so job.get may carry an empty one although
    // it fails.
    if (!c.level) {
      EXPECT_TRUE(records.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.label;
    const base::log::Record& r = records[0];
    EXPECT_EQ(r.level, *c.level) << c.label;
    EXPECT_EQ(r.message, *c.level == base::log::Level::kWarn ? "Local management command refused"
                                                             : "Local management command")
        << c.label;
    // Checks the order of the attributes as well as their names, and that there are no others.
    EXPECT_EQ(Keys(r), (std::vector<std::string>{"command", "caller_role", "caller_sid",
                                                 "caller_pid", "caller_image", "ok", "code"}));
    EXPECT_EQ(AttrOf<std::string>(r, "command"), c.command) << c.label;
    EXPECT_EQ(AttrOf<std::string>(r, "caller_role"), ipc::Role(c.role).String()) << c.label;
    EXPECT_EQ(AttrOf<std::string>(r, "caller_sid"), "S-1-22-1-1000") << c.label;
    EXPECT_EQ(AttrOf<uint64_t>(r, "caller_pid"), 4242u) << c.label;
    EXPECT_EQ(AttrOf<std::string>(r, "caller_image"), "/usr/bin/corvane") << c.label;
    EXPECT_EQ(AttrOf<bool>(r, "ok"), c.ok) << c.label;
    EXPECT_EQ(AttrOf<std::string>(r, "code"), c.code) << c.label;
  }
}

TEST_F(AccessTest, RefusalRecordsAreLimitedPerAccount) {
  const ipc::Caller flooding = CallerWith(ipc::RoleUser, "S-1-22-1-1000");
  const ipc::Caller other = CallerWith(ipc::RoleUser, "S-1-22-1-1001");
  const ipc::Caller root = CallerWith(ipc::RoleSystem, "S-1-5-18");
  const auto count = [](const std::vector<base::log::Record>& records, std::string_view message,
                        std::string_view sid) {
    // The message is compared in full, so "Local management command" does not also count the
    // refused records that begin with the same words.
    return std::count_if(records.begin(), records.end(), [&](const base::log::Record& r) {
      return r.message == message && AttrOf<std::string>(r, "caller_sid") == sid;
    });
  };

  // The clock does not move, so all 30,000 refusals fall into one interval: five are written and
  // 29,995 only counted.
  for (int i = 0; i < 30'000; ++i) {
    ASSERT_EQ(SendAs(flooding, "config.apply", "{}").code, "forbidden-account");
  }
  // Another account's refusals and an administrator's records are not held back by the flood.
  EXPECT_EQ(SendAs(other, "config.apply", "{}").code, "forbidden-account");
  EXPECT_TRUE(SendAs(root, "status").ok);
  // "invalid" comes from the handler and is no refusal, so this record bypasses the limit. The
  // status request before it leaves none.
  EXPECT_EQ(SendAs(root, "config.apply", "{}").code, "invalid");
  std::vector<base::log::Record> records = audit_->Take();
  // Five from the flood, one from the other account and one from the administrator.
  EXPECT_EQ(records.size(), 7u);
  EXPECT_EQ(count(records, "Local management command refused", "S-1-22-1-1000"), 5);
  EXPECT_EQ(count(records, "Local management command refused", "S-1-22-1-1001"), 1);
  EXPECT_EQ(count(records, "Local management command", "S-1-5-18"), 1);

  // The next interval: first what was left out, then the refusal's own record.
  clock_.Advance(std::chrono::seconds(1));
  // One full second is enough to end an interval. The other account's interval ends too, but it
  // left nothing out and so adds no record.
  EXPECT_EQ(SendAs(flooding, "config.apply", "{}").code, "forbidden-account");
  records = audit_->Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Local management command refusals left out");
  EXPECT_EQ(AttrOf<std::string>(records[0], "caller_sid"), "S-1-22-1-1000");
  EXPECT_EQ(AttrOf<int64_t>(records[0], "left_out"), 29'995);
  EXPECT_EQ(records[1].message, "Local management command refused");

  // A flood that stops: its count is written by the loop's flush once the interval ended, not
  // held back until the account is refused again.
  for (int i = 0; i < 8; ++i) SendAs(flooding, "config.apply", "{}");
  (void)audit_->Take();
  agent_->flushRefusalAudit();
  EXPECT_TRUE(audit_->Take().empty()) << "the interval has not ended yet";
  clock_.Advance(std::chrono::seconds(1));
  agent_->flushRefusalAudit();
  records = audit_->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Local management command refusals left out");
  // The refusal that opened this interval had used one of its five records, so four of the eight
  // were written and four counted.
  EXPECT_EQ(AttrOf<int64_t>(records[0], "left_out"), 4);
  // The first flush removed the interval together with its count, so there is nothing left to
  // report.
  agent_->flushRefusalAudit();
  EXPECT_TRUE(audit_->Take().empty()) << "a count is written once";
}

TEST_F(AccessTest, AnUnknownNameIsLoggedShort) {
  // The invalid byte lies far behind the 128-byte cut, so the logged name is expected to be plain
  // x's.
  const std::string name = std::string(100'000, 'x') + "\xff";
  // An unknown name needs no role, so even a plain user gets "unsupported" instead of a role
  // error, and the audit still treats it as a refusal.
  EXPECT_EQ(SendAs(CallerWith(ipc::RoleUser), name).code, "unsupported");
  const std::vector<base::log::Record> records = audit_->Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(AttrOf<std::string>(records[0], "command"), std::string(128, 'x'));
}

TEST_F(AccessTest, StatusFacts) {
  // The payload is not JSON either; status answers without regard to it.
  const ipc::Response answer = Send("status", "ignored");
  ASSERT_TRUE(answer.ok);
  // Parses the answer's text, where the session.info tests read the ready value in `data`.
  const base::json::Value doc = *base::json::Parse(answer.data_text);
  EXPECT_EQ(doc.Find("version")->text(), "1.4.0");
  EXPECT_EQ(doc.Find("os")->text(), "windows");
  EXPECT_EQ(doc.Find("architecture")->text(), "amd64");
  EXPECT_EQ(doc.Find("registration_mode")->text(), "api-key-compatibility");
  EXPECT_EQ(doc.Find("api_base")->text(), config::fixtures::kPlatformAPI);
  EXPECT_TRUE(doc.Find("api_configured")->bool_value());
  EXPECT_FALSE(doc.Find("credential_present")->bool_value());
  EXPECT_TRUE(doc.Find("enrollment_required")->bool_value());
  EXPECT_FALSE(doc.Find("restart_required")->bool_value());
  EXPECT_EQ(doc.Find("pending_reports")->text(), "0");

  // The credential is stored under "cloud:" followed by the API base. Once it is there, the same
  // agent reports it as present and no longer asks for enrollment.
  ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + config::fixtures::kPlatformAPI,
                                   base::SecretBuffer(std::string_view("crv_key"))));
  {
    // The state is changed under the agent's mutex, and the block ends before the next Send so
    // that the lock is free again by then.
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).approval_pending_since = clock_.Now();
    AgentTestAccess::state(*agent_).outbox.emplace_back();
  }
  base::json::Value now = *base::json::Parse(Send("status").data_text);
  EXPECT_TRUE(now.Find("credential_present")->bool_value());
  EXPECT_FALSE(now.Find("enrollment_required")->bool_value());
  EXPECT_TRUE(now.Find("approval_pending")->bool_value());
  EXPECT_EQ(now.Find("pending_reports")->text(), "1");

  // The persistence latch hides the credential.
  agent_->persistence.stateUncertain = true;
  now = *base::json::Parse(Send("status").data_text);
  EXPECT_TRUE(now.Find("restart_required")->bool_value());
  // The key stored above was not removed; it is only reported as absent, and enrollment is asked
  // for again.
  EXPECT_FALSE(now.Find("credential_present")->bool_value());
  EXPECT_TRUE(now.Find("enrollment_required")->bool_value());
}

}  // namespace
}  // namespace corvane::agent
