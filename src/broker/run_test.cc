/*
 * Checks the broker's start-up refusals, its private channel, the configuration lock change and
 * three ways a broker ends, using the host's own sockets, access lists and files. The first tests
 * call the pieces directly. The later ones go through InProcessBroker, which runs runWith on a
 * second thread while the test body plays the app over the same channel. Those tests wait for the
 * channel to appear before they send or cancel, then collect the status once and check that the
 * socket file is gone.
 */
#include "broker/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <future>

#include "base/json/reader.h"
#include "broker/parent.h"
#include "broker/test_doubles.h"
#include "configlock/configlock.h"
#include "ipc/server_test_util.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/local_endpoint.h"
#include "platform/test_support.h"

namespace corvane::broker {
namespace {

using platform::testing::FakeProcess;
using platform::testing::TempDir;
using testing::RandomChannel;

// Adds the same prefix as listenChannel, so a test looks at the very endpoint the broker creates.
std::string ChannelEndpoint(const std::string& channel) { return "\\\\.\\pipe\\" + channel; }

std::string ChannelPath(const std::string& channel) {
  return *platform::LocalEndpointPath(ChannelEndpoint(channel));
}

TEST(BrokerRunTest, ChannelPattern) {
  // Each refused row breaks one rule: letter case, a length of 31 or 33, a digit outside a-f, text
  // before the prefix, a trailing line feed, or no text. The line feed row matters because some
  // regular expression engines let "$" match in front of a final "\n"; here the whole text has to
  // match.
  const struct {
    std::string channel;
    bool valid;
  } cases[] = {
      {"corvane-broker-" + std::string(32, 'a'), true},
      {"corvane-broker-0123456789abcdef0123456789abcdef", true},
      {"corvane-broker-" + std::string(32, 'A'), false},
      {"corvane-broker-" + std::string(31, 'a'), false},
      {"corvane-broker-" + std::string(33, 'a'), false},
      {"corvane-broker-" + std::string(31, 'a') + "g", false},
      {"xcorvane-broker-" + std::string(32, 'a'), false},
      {"corvane-broker-" + std::string(32, 'a') + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re2::RE2::FullMatch(c.channel, channelPattern()), c.valid) << c.channel;
  }
}

TEST(BrokerRunTest, ArgumentsAreCheckedBeforeAnythingElse) {
  // One fault per row: the first has a good channel but process id 0, the second a nonzero id but
  // a malformed channel. The message belongs to runWith's first check, so the outcome does not
  // depend on whether the test runs elevated.
  const Options cases[] = {
      {.ParentPID = 0, .Channel = RandomChannel(), .Endpoint = "", .DataDir = ""},
      {.ParentPID = 1, .Channel = "corvane-broker-x", .Endpoint = "", .DataDir = ""},
  };
  for (const Options& o : cases) {
    // Qualified, because a test body is a member of a class derived from gtest's Test, whose own
    // Run would be found first.
    base::Status s = broker::Run(base::Context::Background(), o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid broker arguments");
  }
}

TEST(BrokerRunTest, ListenChannel) {
  const std::string channel = RandomChannel();
  // Differs from the account the test runs as, S-1-5-18, so listenChannel adds a second entry; for
  // equal accounts it would write only one.
  const std::string user = "S-1-22-1-1000";
  auto listener = listenChannel(channel, user);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string path = ChannelPath(channel);
  EXPECT_EQ((*listener)->path(), path);
  auto dir = platform::pinDirectories(platform::PathDirName(path));
  ASSERT_TRUE(dir);
  auto facts = platform::LookupAt(*dir, platform::PathBaseName(path));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->owner, "S-1-5-18");
  auto list = platform::ReadAccessList(*dir, platform::PathBaseName(path));
  ASSERT_TRUE(list) << list.error().message();
  // Read and write on a file read back as full control; nobody else, group and other included.
  constexpr uint32_t kReadWrite = platform::kFileAllAccess;
  // The whole list is compared in order: listenChannel puts its own account first and the user
  // after it, and one entry more would fail the test.
  EXPECT_EQ(list->entries,
            (std::vector<platform::AccessEntry>{
                {.principal = "S-1-5-18", .type = platform::AceType::kAllow, .mask = kReadWrite},
                {.principal = user, .type = platform::AceType::kAllow, .mask = kReadWrite}}));

  // The name is taken now: a second channel of that name is refused, the first one untouched.
  auto again = listenChannel(channel, user);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("name already in use"), std::string::npos)
      << again.error().message();
  // The refusal comes from the lookup, before a second listener is made, so the first socket is
  // still there.
  EXPECT_TRUE(platform::LocalEndpointPresent(ChannelEndpoint(channel)));
  (*listener)->Close();
  // Closing also frees the name, which the next step needs in order to put a plain file there.
  EXPECT_FALSE(platform::LocalEndpointPresent(ChannelEndpoint(channel)));

  // Any entry at the name, a plain file too, is never replaced.
  ASSERT_TRUE(platform::testing::WriteFile(path, "keep"));
  auto over_file = listenChannel(channel, user);
  ASSERT_FALSE(over_file);
  EXPECT_NE(over_file.error().message().find("name already in use"), std::string::npos);
  auto kept = platform::LookupAt(*dir, platform::PathBaseName(path));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, platform::FileKind::kRegular);
  // The test wrote this file itself and no listener owns it, so it has to be removed here.
  EXPECT_TRUE(platform::RemoveAt(*dir, platform::PathBaseName(path)));
}

TEST(BrokerRunTest, ChangeConfigLockReportsTheStateOnDisk) {
  TempDir data;
  const std::string path = configlock::Path(data.path());
  auto locked = changeConfigLock(path, true, "audit week");
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(locked->locked);
  EXPECT_EQ(locked->reason, "audit week");
  EXPECT_FALSE(locked->by.empty());
  // A separate read has to agree with the returned state, which changeConfigLock takes from disk
  // and not from its arguments.
  EXPECT_TRUE(locked->Equal(configlock::Read(path)));
  auto cleared = changeConfigLock(path, false, "");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->locked);
  // Clearing a lock that is not on is no error.
  EXPECT_TRUE(changeConfigLock(path, false, ""));
  // Nothing has created the folder "missing", so setting the lock has to fail, and the error comes
  // back in place of a state.
  auto unwritable = changeConfigLock(data.Join("missing/config.lock"), true, "");
  EXPECT_FALSE(unwritable);
}

// A broker run in this process for this process as its app: a process table in which this
// process is both the broker and the app beside it, with the account and session the pipe
// server will see when this process connects.
class InProcessBroker {
 public:
  // Starts the broker last, when the process table, the options and the cancel function are in
  // place. A null `clock` means the system clock.
  explicit InProcessBroker(base::Clock* clock) {
    // Failures are reported with EXPECT, since gtest's ASSERT macros return and cannot be used in
    // a constructor; `own` is therefore tested again before each use.
    auto own = platform::OwnProcessToken();
    EXPECT_TRUE(own);
    // Root acting for an account is that account; root itself is "linked" through login uid 0.
    uint32_t login = 0;
    // The prefix is 9 characters long, so "S-1-22-1-1000" gives login uid 1000. For another form
    // of SID the login uid stays 0.
    if (own && own->user_sid.starts_with("S-1-22-1-")) {
      login = static_cast<uint32_t>(std::stoul(own->user_sid.substr(9)));
    }
    // The broker compares the logon session of each connection with the one verified for its
    // parent, so a made-up number here would get every Send refused.
    const uint32_t session = own ? static_cast<uint32_t>(own->logon_session) : 0;
    const FakeProcess self{
        .uid = 0, .login_uid = login, .session = session, .image = "/opt/corvane/corvane"};
    FakeProcess app = self;
    app.image = "/opt/corvane/" + platform::ExecutableFileName(kAppImageName);
    // The app is entered under this process's own id, the same id that ParentPID names and that
    // the channel sees as its caller.
    EXPECT_TRUE(platform::testing::MakeProcessTable(
        procs_.path(), self, {{platform::OwnProcessID(), app}}));
    // The endpoint lies in the fresh data folder where no service listens, so these tests cannot
    // reach a real one.
    options_ = Options{.ParentPID = platform::OwnProcessID(),
                       .Channel = channel_,
                       .Endpoint = data_.Join("no-service.sock"),
                       .DataDir = data_.path()};
    RunSeams seams{.processes = platform::ProcessTable::At(procs_.path()),
                   .clock = clock,
                   .confirmer = std::make_shared<testing::ScriptedConfirmer>()};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread reads options_ through `this`, so the object has to stay in place until runWith
    // has returned.
    result_ = std::async(std::launch::async, [this, ctx = ctx, seams]() mutable {
      return runWith(ctx, options_, std::move(seams));
    });
  }
  // Ends the broker even when a failed ASSERT left the test early, and waits for it before the
  // folders go. After Wait has taken the status the future is no longer valid, hence the check.
  ~InProcessBroker() {
    cancel_();
    if (result_.valid()) result_.wait();
  }

  // Waits for the channel to be served; false when Run ended first.
  bool AwaitServing() {
    // The 10 ms wait on the result is also the pause between two looks, so a broker that fails at
    // start-up ends the loop instead of hanging it.
    while (!platform::LocalEndpointPresent(endpoint())) {
      if (result_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        return false;
      }
    }
    return true;
  }
  base::Result<ipc::testing::RawAnswer> Send(std::string_view command) {
    return ipc::testing::RawExchange(endpoint(), ipc::testing::PostText(
                                                     ipc::testing::Envelope(command)));
  }
  // Blocks until runWith returns and takes its status out of the future, so it may be called once
  // only.
  base::Status Wait() { return result_.get(); }
  void Cancel() { cancel_(); }
  std::string endpoint() const { return ChannelEndpoint(channel_); }
  const std::string& data() const { return data_.path(); }

 private:
  TempDir procs_;
  TempDir data_;
  std::string channel_ = RandomChannel();
  Options options_;
  base::CancelFunc cancel_;
  // Declared last and so destroyed first, while the members the broker thread uses still exist.
  std::future<base::Status> result_;
};

TEST(BrokerRunTest, TheStoppingAnswerArrivesBeforeTheChannelCloses) {
  InProcessBroker broker(nullptr);
  ASSERT_TRUE(broker.AwaitServing());
  auto hello = broker.Send("broker.hello");
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->status, 200);
  EXPECT_NE(hello->body.find(R"("parent_pid":)" + std::to_string(platform::OwnProcessID())),
            std::string::npos)
      << hello->body;
  // Not an operation of the broker; the service is not asked.
  auto status = broker.Send("status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("code":"not-routed")"), std::string::npos) << status->body;

  // This request stops the handler. stopAfterAnswer cancels the serving only once the answer is
  // written, and the watchdog leaves 5 s for that, so the full body has to arrive.
  auto locked = broker.Send("broker.lock");
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(locked->body, R"({"ok":true,"data":"locked"})");
  EXPECT_TRUE(broker.Wait());
  // The channel's file goes with the broker.
  EXPECT_FALSE(platform::LocalEndpointPresent(broker.endpoint()));
}

TEST(BrokerRunTest, EndsAtTheWatchdogTickAfterTheIdleLimit) {
  base::SimulatedClock clock;
  InProcessBroker broker(&clock);
  ASSERT_TRUE(broker.AwaitServing());
  // The watchdog must already be asleep on the simulated clock; if time moved first, its 15 s
  // would be counted from the later moment.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(15 * 59));  // 885 s: the tick finds it live
  // Sleeping again means that the tick at 885 s did not end the broker.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto hello = broker.Send("broker.hello");
  ASSERT_TRUE(hello);
  // The figure is the time left, 900 - 885 = 15. The hello does not restart the idle time, or the
  // next 15 s would not be enough to end the broker.
  EXPECT_NE(hello->body.find(R"("idle_seconds":15)"), std::string::npos) << hello->body;
  clock.Advance(std::chrono::seconds(15));  // 900 s idle at the next tick
  EXPECT_TRUE(broker.Wait());
  EXPECT_FALSE(platform::LocalEndpointPresent(broker.endpoint()));
}

TEST(BrokerRunTest, EndsWithItsContext) {
  InProcessBroker broker(nullptr);
  ASSERT_TRUE(broker.AwaitServing());
  broker.Cancel();
  // The serving context derives from the cancelled one, so runWith counts this as an end on
  // purpose and reports success.
  EXPECT_TRUE(broker.Wait());
  EXPECT_FALSE(platform::LocalEndpointPresent(broker.endpoint()));
}

}  // namespace
}  // namespace corvane::broker
