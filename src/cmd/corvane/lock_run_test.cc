// `corvane lock`, `lock status` and `unlock` as the built program on a scratch data directory:
// the lock file they leave is the one configlock::Read sees, and an account that is not elevated
// changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "cmd/corvane/agent_peer.h"
#include "configlock/configlock.h"
#include "configlock/writer.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;

// Compared with the whole of standard output, so a changed word, a lost space where two literals
// join or a missing final newline fails the test.
constexpr std::string_view kOnText =
    "Configuration lock is on. The agent refuses configuration changes proposed by the Corvane "
    "platform (dashboard-assigned workflows) until an administrator runs corvane unlock; "
    "renewals, deployments and local edits continue. The service applies the change within a "
    "minute.\n";
constexpr std::string_view kOffText =
    "Configuration lock is off. Dashboard-assigned workflows can be approved again; the service "
    "applies the change within a minute.\n";
// One text answers three different mistakes below: an option given to `lock status`, an unknown
// word after `lock`, and an option given to `unlock`.
constexpr std::string_view kUsage =
    "usage: corvane lock [--reason TEXT] | corvane lock status | corvane unlock\n";

// Each test gets its own fixture and so its own data directory; a lock set in one test is not seen
// by another.
class LockRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below can rely on being
    // elevated, both to take the lock and to start a program as another account.
    if (!configlock::writer::Elevated()) GTEST_SKIP() << "these runs need an elevated test";
    ASSERT_TRUE(platform::testing::MakeDirectory(Data()));
  }

  std::string Data() const { return tmp_.Join("data"); }
  std::string LockPath() const { return configlock::Path(Data()); }

  // Puts the data directory in front of the command, so {"lock", "status"} runs as `--data <dir>
  // lock status` and the lock stays inside the scratch directory.
  ClientRun Lock(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", Data()});
    return RunBuilt(std::move(args));
  }

  platform::testing::TempDir tmp_;
};

TEST_F(LockRunTest, LockStatusAndUnlock) {
  const ClientRun locked = Lock({"lock", "--reason", "maintenance window"});
  ASSERT_EQ(locked.code, 0) << locked.err;
  EXPECT_EQ(locked.out, kOnText);
  EXPECT_EQ(locked.err, "");
  // Reads the file in the test's own process, so the lock is checked independently of what the
  // command printed about it.
  const configlock::State first = configlock::Read(LockPath());
  ASSERT_TRUE(first.locked);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.reason, "maintenance window");
  // The account and the time depend on the run, so they are only required to be present here; the
  // expected status line below is then built from them.
  EXPECT_FALSE(first.by.empty());
  EXPECT_FALSE(first.since.IsZero());

  const ClientRun status = Lock({"lock", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "Configuration lock: on since " + first.since.FormatSeconds() + " by " +
                            first.by + " (maintenance window)\n");
  const ClientRun status_json = Lock({"--json", "lock", "status"});
  EXPECT_EQ(status_json.code, 0) << status_json.err;
  // The expected JSON comes from the state read above, so a field that the command reports
  // differently from configlock::Read shows up here.
  EXPECT_EQ(status_json.out, base::json::Marshal(first) + "\n");

  // Locking again rewrites the reason (and the time and account with it).
  const ClientRun again = Lock({"lock", "--reason", "second window"});
  ASSERT_EQ(again.code, 0) << again.err;
  const configlock::State second = configlock::Read(LockPath());
  EXPECT_EQ(second.reason, "second window");
  EXPECT_EQ(second.by, first.by);
  // Not strictly greater, because two quick runs may record the same time.
  EXPECT_GE(second.since, first.since);

  // The order matters: the first unlock removes the lock, and the later rows expect it gone.
  // Unlocking again is still a success with exit code 0, and with --json it is told apart by
  // "removed" being false.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } unlocks[] = {
      {{"unlock"}, std::string(kOffText)},
      {{"unlock"}, "Configuration lock was not on.\n"},
      {{"unlock", "--json"}, "{\"removed\":false}\n"},
      {{"lock", "status"}, "Configuration lock: off\n"},
  };
  for (const auto& u : unlocks) {
    const ClientRun got = Lock(u.args);
    EXPECT_EQ(got.code, 0) << u.args.back() << ": " << got.err;
    EXPECT_EQ(got.out, u.out) << u.args.back();
  }
  EXPECT_FALSE(configlock::Read(LockPath()).locked);
}

TEST_F(LockRunTest, ReasonsAndUsage) {
  // A lock is in place before the refused commands run, so that each can be shown to leave the
  // file byte for byte as it was.
  ASSERT_EQ(Lock({"lock", "--reason", "kept"}).code, 0);
  const std::string kept = testing::ReadText(LockPath());
  // With an empty text here, the comparisons in the loop would prove nothing.
  ASSERT_FALSE(kept.empty());
  const std::string kReasonError =
      "the configuration lock reason must be one line of at most 200 characters\n";
  // The first row is one character over the limit of 200. The last row lacks the option's value
  // and gets a message of its own instead of the usage text.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"lock", "--reason", std::string(201, 'r')}, kReasonError},
      {{"lock", "--reason", "two\nlines"}, kReasonError},
      {{"lock", "status", "--reason", "x"}, std::string(kUsage)},
      {{"lock", "now"}, std::string(kUsage)},
      {{"unlock", "--reason", "x"}, std::string(kUsage)},
      {{"lock", "--reason"}, "--reason requires a value\n"},
  };
  for (const auto& r : refused) {
    const ClientRun got = Lock(r.args);
    // Each row has at least two words, which args[1] relies on; a new row with a single word would
    // read past the end.
    EXPECT_EQ(got.code, 2) << r.args[1];
    EXPECT_EQ(got.out, "") << r.args[1];
    EXPECT_EQ(got.err, r.err) << r.args[1];
    EXPECT_EQ(testing::ReadText(LockPath()), kept) << r.args[1] << ": the file changed";
  }

  // The limit counts characters, not bytes: "é" and 199 times "x" are 200 characters but 201 bytes
  // in UTF-8, and are accepted. A reason of blanks alone is stored as empty, and the lock is still
  // taken.
  const struct {
    std::string reason, kept;
  } accepted[] = {
      {std::string(200, 'r'), std::string(200, 'r')},
      {"   ", ""},
      {"é" + std::string(199, 'x'), "é" + std::string(199, 'x')},
  };
  for (const auto& a : accepted) {
    // There is no unlock between the rows, so each run replaces the reason left by the one before.
    const ClientRun got = Lock({"lock", "--reason", a.reason});
    EXPECT_EQ(got.code, 0) << got.err;
    const configlock::State state = configlock::Read(LockPath());
    EXPECT_TRUE(state.locked);
    EXPECT_EQ(state.reason, a.kept);
  }
}

TEST_F(LockRunTest, AnAccountThatIsNotElevatedChangesNothing) {
  ASSERT_EQ(Lock({"lock", "--reason", "kept"}).code, 0);
  const std::string kept = testing::ReadText(LockPath());
  // Taken from the writer's own error, so the expectation follows a change of its wording; the
  // status text below is spelled out instead.
  const std::string not_elevated = std::string(configlock::writer::ErrNotElevated.message()) + "\n";
  const std::string status_not_elevated =
      "the configuration lock file is readable only by administrators and root; run corvane lock "
      "status elevated (Run as administrator) or with sudo, or read config_lock in corvane "
      "status\n";
  // Reading the status is refused as well as changing the lock, but with a different message that
  // names other ways to learn the state.
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"lock", "--reason", "other"}, not_elevated},
      {{"unlock"}, not_elevated},
      {{"lock", "status"}, status_not_elevated},
  };
  for (const auto& c : cases) {
    // A fresh program as the account "nobody", its standard error joined to what is captured.
    std::vector<std::string> argv = {kProgram, "--data", Data()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::testing::ProgramAsOptions options;
    // With both streams in one text, the exact comparison below also shows that nothing besides
    // the refusal was printed.
    options.merge_stderr = true;
    auto ran = platform::testing::RunProgramAs(platform::testing::kNobodySID,
                                               platform::testing::kNogroupSID, options, argv);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->exit_code, 2) << c.args[0];
    EXPECT_EQ(ran->output, c.said) << c.args[0];
    // Read by the elevated test itself, since the other account is refused the file.
    EXPECT_EQ(testing::ReadText(LockPath()), kept) << c.args[0];
  }
}

TEST_F(LockRunTest, AnUnusableLockFileIsShownAsOn) {
  const struct {
    const char* what;
    // Puts the unusable entry at the given path; a failed preparation comes back as the status and
    // stops the test before the program runs.
    std::function<base::Status(const std::string&)> arrange;
    std::string reason;
  } cases[] = {
      {"mode 000 of another owner",
       [](const std::string& path) {
         // The content is a lock document with a time and an account, yet the expected line shows
         // neither: it gives only the reason the file could not be used.
         if (auto s = platform::testing::WriteFile(
                 path, R"({"schema":1,"locked_at":"2026-01-02T03:04:05Z","locked_by":"x"})");
             !s)
           return s;
         if (auto s = platform::testing::ChangeMode(path, 0); !s) return s;
         return platform::testing::ChangeOwner(path, platform::testing::kNobodySID);
       },
       "the configuration lock file cannot be inspected; it is treated as locked"},
      {"a directory in its place",
       [](const std::string& path) { return platform::testing::MakeDirectory(path); },
       "the configuration lock is not a regular file; it is treated as locked"},
  };
  for (const auto& c : cases) {
    // Both cases occupy the same lock path, so each gets a fresh directory. This is also why the
    // program is run directly and not through Lock(), which always passes the fixture's directory.
    platform::testing::TempDir data;
    ASSERT_TRUE(c.arrange(configlock::Path(data.path()))) << c.what;
    const ClientRun got = RunBuilt({"--data", data.path(), "lock", "status"});
    // An unusable lock file is reported as a lock that is on, and the status command itself still
    // succeeds.
    EXPECT_EQ(got.code, 0) << c.what << ": " << got.err;
    EXPECT_EQ(got.out, "Configuration lock: on; " + c.reason + "\n") << c.what;
  }
}

}  // namespace
}  // namespace corvane::cli
