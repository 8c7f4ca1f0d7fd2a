/*
 * Drives the whole service body through the handler, with the real run as its start-up task and
 * test doubles around it. Start launches it on another thread; the scripted manager records the
 * reported phases, while the datagram receiver and the captured sink collect what is logged. A
 * test either waits for a failed start to return its exit code, or waits for the running phase,
 * sends a stop and then reads the code. The endpoint comparison is tested apart, without a
 * service.
 */
#include "daemon/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "daemon/execute.h"
#include "daemon/service_test_util.h"
#include "platform/test_support.h"

namespace corvane::daemon {
namespace {

using platform::ServicePhase;
using platform::testing::DatagramReceiver;
using platform::testing::MakeDirectory;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::ScriptedManager;

// The service body with the real start-up task, in process: a scripted manager, a system log
// stand-in, standard output captured, the agent on a simulated clock with a machine key of the
// test's own.
class ServiceRunTest : public ::testing::Test {
 protected:
  // Must succeed before Options or Start is used, since both read the receiver's path and
  // `syslog_` is empty until here. The "run" directory is made for the sockets of the tests.
  void SetUp() override {
    auto syslog = DatagramReceiver::Bind(tmp_.Join("log"));
    ASSERT_TRUE(syslog.has_value()) << syslog.error().message();
    syslog_.emplace(std::move(*syslog));
    ASSERT_TRUE(MakeDirectory(tmp_.Join("run")));
  }

  agent::OpenOptions AgentOptions() {
    agent::OpenOptions o;
    o.clock = &clock_;
    // A fixed host name and a key below the temporary directory keep the agent independent of the
    // machine that runs the test.
    o.host_name = [] { return base::Result<std::string>("host-a"); };
    o.machine = platform::MachineProtection(tmp_.Join("machine/key"));
    return o;
  }

  RunOptions Options() {
    RunOptions o;
    o.event_socket = syslog_->path();
    // The service logs from its own threads while the test reads, hence the lock.
    o.out = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      out_.emplace_back(line);
      return base::Status();
    };
    o.resolver_config = resolver_config_;
    o.open_options = [this] { return AgentOptions(); };
    return o;
  }

  // Runs the service body on another thread; the future of its exit code.
  std::future<int> Start(std::string endpoint) {
    // The endpoint is moved into the task because the parameter is gone once Start returns. A
    // future from std::async waits for its task when destroyed, so the service cannot outlive the
    // fixture it uses.
    return std::async(std::launch::async, [this, endpoint = std::move(endpoint)] {
      handler h(base::Context::Background(), Data(),
                {.manager = &manager_,
                 .services = &services_,
                 .clock = &clock_,
                 .run =
                     [&](const base::Context& ctx, const std::function<void()>& ready) {
                       return run(ctx, Data(), endpoint, "1.4.0", ready, Options());
                     },
                 .program_data = tmp_.Join("ProgramData"),
                 .event_socket = syslog_->path(),
                 .event_fallback = {}});
      // Blocks until the start fails or a stop sent through `controls_` has been carried out.
      return h.Execute(controls_);
    });
  }

  // Only names the directory; opening the agent creates it.
  std::string Data() { return tmp_.Join("data"); }

  // The messages written to standard output so far.
  std::vector<std::string> OutMessages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> messages;
    for (const auto& line : out_) {
      // Cuts out the text between the 7 characters of "msg":" and the next quote. In {"msg":"Agent
      // started"} the key is at 1, the text at 8 and the closing quote at 21, which gives 21 - 1 -
      // 7 = 13 characters. A message with an escaped quote would be cut short there.
      const size_t at = line.find("\"msg\":\"");
      messages.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return messages;
  }

  // Draining empties the receiver, so a second call returns only what came in since the first;
  // keep the result when several checks need it. The header up to "]: " is dropped from each
  // datagram.
  std::vector<std::string> Events() {
    std::vector<std::string> texts;
    for (const std::string& datagram : syslog_->Drain()) {
      texts.push_back(datagram.substr(datagram.find("]: ") + 3));
    }
    return texts;
  }

  // Matches a whole entry, not a part of one.
  bool Has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  TempDir tmp_;
  base::SimulatedClock clock_;
  ScriptedManager manager_;
  // The directory is never created, so the recovery check finds no service and reports that in
  // every run.
  const platform::FileServiceRegistry services_{tmp_.Join("services")};
  std::optional<DatagramReceiver> syslog_;
  ServiceControls controls_;
  std::string resolver_config_ = tmp_.Join("resolv.conf");
  std::mutex mu_;
  std::vector<std::string> out_;  // guarded by mu_
};

// An agent opened by the test owns the data directory first, so the service's own Open fails. The
// start then ends by itself with code 1 and never reports running.
TEST_F(ServiceRunTest, LockedDataDirectoryFailsTheStart) {
  auto other = agent::Open(Data(), "1.4.0", base::log::Logger(), AgentOptions());
  ASSERT_TRUE(other.has_value()) << other.error().message();

  EXPECT_EQ(Start(tmp_.Join("run/agent.sock")).get(), 1);
  EXPECT_EQ(manager_.Phases(), (std::vector<std::string>{"start 0", "stopped 1"}));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);  // the recovery check (no unit here), then the failure
  // A search from the end limited to position 0 can match only at the start, so this tests for a
  // prefix.
  EXPECT_EQ(events[1].rfind("CorvaneAgent service failed: ", 0), 0u) << events[1];
  EXPECT_NE(events[1].find(agent::kErrOwnedText), std::string::npos) << events[1];
  // Open fails long before the listener is created, so no socket may exist.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("run/agent.sock")));
  (*other)->Close();
}

// The refusal comes after the agent has been opened and "Agent started" logged. All passes use one
// data directory, so each also needs the agent of the pass before to have been closed: an agent
// left open would fail the next start with the ownership error.
TEST_F(ServiceRunTest, EndpointInsideTheDataDirectoryIsRefusedAfterStart) {
  for (const std::string& endpoint :
       {Data() + "/agent.sock", Data() + "/logs/agent.sock", Data() + "/./agent.sock"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(Start(endpoint).get(), 1);
    EXPECT_TRUE(Has(OutMessages(), "Agent started"));
    // Events takes only what arrived since the last pass, so this failure belongs to the current
    // endpoint.
    EXPECT_TRUE(Has(Events(),
                    "CorvaneAgent service failed: IPC and persistent data must use "
                    "separate directories"));
    EXPECT_FALSE(std::filesystem::exists(endpoint));
  }
  // The manager's list covers all three starts, and none may have got as far as running.
  EXPECT_FALSE(Has(manager_.Phases(), "running"));
}

// The sibling's name begins with the data directory's, so a bare prefix comparison would refuse
// it.
TEST_F(ServiceRunTest, SiblingOfTheDataDirectoryIsNotInsideIt) {
  ASSERT_TRUE(MakeDirectory(Data() + "-run"));
  auto code = Start(Data() + "-run/agent.sock");
  // The second report is the running one, after "start 0". It follows ready, so the stop is sent
  // to a service that already listens.
  EXPECT_EQ(manager_.WaitFor(2).phase, ServicePhase::kRunning);
  controls_.Send(ChangeRequest::kStop);
  EXPECT_EQ(code.get(), 0);
}

// The pipe name maps to a socket below /run/CorvaneAgent, so that directory and /run contain it
// but /run/CorvaneAgentX does not. A relative endpoint maps to no socket and is therefore not
// inside.
TEST(EndpointInsideDataTest, ComparesTheSocketPathTheEndpointMapsTo) {
  struct Case {
    std::string_view endpoint, data;
    bool inside;
  };
  for (const Case& c : {
           Case{"\\\\.\\pipe\\corvane-agent", "/run/CorvaneAgent", true},
           Case{"\\\\.\\pipe\\corvane-agent", "/run/CorvaneAgent/", true},
           Case{"\\\\.\\pipe\\corvane-agent", "/run", true},
           Case{"\\\\.\\pipe\\corvane-agent", "/var/lib/CorvaneAgent", false},
           Case{"\\\\.\\pipe\\corvane-agent", "/run/CorvaneAgentX", false},
           Case{"/srv/data/agent.sock", "/srv/data", true},
           Case{"/srv/data-run/agent.sock", "/srv/data", false},
           Case{"relative.sock", "/srv/data", false},
       }) {
    EXPECT_EQ(endpointInsideData(c.endpoint, c.data), c.inside) << c.endpoint << " " << c.data;
  }
}

// Resolvers falls back to the public list, so a broken resolver file costs one message and not the
// start.
TEST_F(ServiceRunTest, UnreadableResolverConfigurationStillStarts) {
  ASSERT_TRUE(MakeDirectory(resolver_config_));  // a directory where the file should be
  const std::string endpoint = tmp_.Join("run/agent.sock");
  auto code = Start(endpoint);
  EXPECT_EQ(manager_.WaitFor(2).phase, ServicePhase::kRunning);
  EXPECT_TRUE(std::filesystem::exists(endpoint));
  controls_.Send(ChangeRequest::kStop);
  EXPECT_EQ(code.get(), 0);
  // The full sequence of a clean life: a requested stop passes through "stopping" and ends with
  // code 0.
  EXPECT_EQ(manager_.Phases(),
            (std::vector<std::string>{"start 0", "running", "stopping", "stopped 0"}));
  auto messages = OutMessages();
  EXPECT_TRUE(Has(messages, "Device DNS configuration unavailable for preliminary ACME lookups"));
  EXPECT_TRUE(Has(messages, "Agent started"));
  // Only the recovery check's text: nothing failed.
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("CorvaneAgent could not set its Service Control Manager recovery "
                            "actions: ",
                            0),
            0u);
}

}  // namespace
}  // namespace corvane::daemon
