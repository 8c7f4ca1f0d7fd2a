// `corvane workflows create` as the built program against the real agent service (agent_peer.h):
// what it applies is what `config get` shows afterwards, and its file output lands as a fresh
// owner-only file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "cmd/corvane/agent_peer.h"
#include "config/test_configs.h"
#include "platform/local_files.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Created below without any --set, so it must be a template that needs none.
constexpr std::string_view kPeerTemplate = "windows-machine-store";

// Prepares a real agent with the account and delegations that ACME creations need, and offers
// lookups in the configuration it reports.
class WorkflowCreatePeerTest : public AgentPeerTest {
 protected:
  void SetUp() override {
    AgentPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it must be
    // checked here before anything talks to an agent that may not be running.
    if (IsSkipped() || HasFatalFailure()) return;
    // An ACME account and the DNS-01 delegations of the names the tests create.
    config::Config current = Current();
    // The creations below name no issuer and so use acme, which needs a configured account.
    current.accounts.push_back(config::fixtures::LetsEncryptAccount());
    int n = 1;
    for (const char* domain : {"a.example.org", "b.example.org", "c.example.org"}) {
      current.delegations.push_back(config::fixtures::DelegationFor(
          domain, "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6" + std::to_string(n++)));
    }
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("base.json"), base::json::Marshal(current)));
    // The base configuration goes in through the client itself, and the retrying variant is used
    // because the agent can answer "busy" during a work pass.
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("base.json")});
    ASSERT_EQ(applied.code, 0) << applied.err;
    // Read again after the apply, which changed it; the tests count their own applies from this
    // value.
    revision_ = Current().revision;
  }

  config::Config Current() {
    config::Config current;
    const base::json::Value value = CurrentConfig();
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_TRUE(base::json::DecodeLenient(base::json::Write(value), current));
    return current;
  }

  static std::vector<std::string> Create(std::string id, std::vector<std::string> more) {
    std::vector<std::string> args = {"workflows",        "create",
                                     "--template",       std::string(kPeerTemplate),
                                     "--certificate-id", std::move(id)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The pointer leads into the configuration passed in, so callers keep that in a local variable
  // for as long as they use the result. An unknown ID gives null.
  static const config::Certificate* FindCertificate(const config::Config& c, std::string_view id) {
    for (const config::Certificate& certificate : c.certificates) {
      if (certificate.id == id) return &certificate;
    }
    return nullptr;
  }

  static const config::Workflow* FindWorkflow(const config::Config& c, std::string_view id) {
    for (const config::Workflow& workflow : c.workflows) {
      if (workflow.id == id) return &workflow;
    }
    return nullptr;
  }

  // The revision once setup is complete. One successful creation is expected to raise it by
  // exactly one.
  uint64_t revision_ = 0;
};

TEST_F(WorkflowCreatePeerTest, AppliedEntriesAreWhatConfigGetShows) {
  const ClientRun got =
      ClientWhenNotBusy(Create("web", {"--domains", "a.example.org, ,b.example.org"}));
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, fmt::format("Created certificate web (a.example.org, b.example.org) with "
                                 "workflow web-workflow from template {}; configuration revision "
                                 "{}.\n",
                                 kPeerTemplate, revision_ + 1));

  const config::Config after = Current();
  EXPECT_EQ(after.revision, revision_ + 1);
  const config::Certificate* certificate = FindCertificate(after, "web");
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(certificate->domains, (std::vector<std::string>{"a.example.org", "b.example.org"}));
  EXPECT_EQ(certificate->workflow_id, "web-workflow");
  const config::Workflow* workflow = FindWorkflow(after, "web-workflow");
  ASSERT_NE(workflow, nullptr);
  // Checked with ASSERT because the next line reads through the optional.
  ASSERT_TRUE(workflow->template_ref.has_value());
  EXPECT_EQ(workflow->template_ref->id, kPeerTemplate);

  // The same certificate ID again is the builder's refusal, and nothing changes.
  const ClientRun again = Client(Create("web", {"--domains", "c.example.org"}));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err, "");
  // Still one above the start, so the refused second creation applied nothing.
  EXPECT_EQ(Current().revision, revision_ + 1);
}

TEST_F(WorkflowCreatePeerTest, IssueRefusedByAnAgentNotYetConnectedKeepsTheEntries) {
  // The agent queues no issuance before it is connected to the platform; the entries applied
  // before the refusal stay, and the message names the command to retry with.
  const ClientRun got = ClientWhenNotBusy(Create("web", {"--domains", "a.example.org", "--issue"}));
  // The command fails as a whole although the entries were saved, so a script that sees code 1
  // cannot conclude that nothing changed.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  // Only the start and the end are fixed; between them stands the agent's own reason.
  EXPECT_THAT(got.err, StartsWith("the certificate and workflow were saved, but issuance could "
                                  "not be queued: "));
  EXPECT_THAT(got.err, ::testing::EndsWith(" (retry with: corvane certificates issue web)\n"));
  const config::Config after = Current();
  EXPECT_EQ(after.revision, revision_ + 1);
  EXPECT_NE(FindCertificate(after, "web"), nullptr);
  EXPECT_NE(FindWorkflow(after, "web-workflow"), nullptr);
}

TEST_F(WorkflowCreatePeerTest, DryRunWritesAFreshOwnerOnlyFileAndAppliesNothing) {
  // An earlier file in the target's place is replaced, and a link there is replaced as a link:
  // the file it names is left as it was.
  const std::string victim = tmp_.Join("victim.txt");
  ASSERT_TRUE(platform::testing::WriteFile(victim, "not for the client"));
  const struct {
    const char* what;
    std::function<base::Status(const std::string&)> arrange;
  } cases[] = {
      {"no file yet", [](const std::string&) { return base::Ok(); }},
      {"earlier file",
       [](const std::string& path) {
         // The earlier file gets the wider mode 0644, so finding 0600 afterwards shows that the
         // old permissions were not kept.
         if (auto s = platform::testing::WriteFile(path, "earlier content, longer than needed"); !s)
           return s;
         return platform::testing::ChangeMode(path, 0644);
       }},
      {"link to another file",
       [&](const std::string& path) { return platform::testing::MakeSymlink(victim, path); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own path, out1.json to out3.json, so none finds the file of the one
    // before.
    const std::string file = tmp_.Join("out" + std::to_string(++n) + ".json");
    ASSERT_TRUE(c.arrange(file)) << c.what;
    // The ID "web" can be used three times because nothing is applied; had one run left it behind,
    // the builder would refuse the next.
    const ClientRun got = Client(
        Create("web", {"--domains", "a.example.org", "--dry-run", "--issue", "--file", file}));
    ASSERT_EQ(got.code, 0) << c.what << ": " << got.err;
    EXPECT_THAT(got.out, StartsWith("Dry run: nothing was applied. Entries that would be added:\n"))
        << c.what;
    EXPECT_THAT(got.out, HasSubstr("\"certificate\": {")) << c.what;
    EXPECT_THAT(got.out, HasSubstr("\"workflow\": {")) << c.what;
    EXPECT_THAT(got.out, ::testing::EndsWith("}\nMerged configuration written to " + file + "\n"))
        << c.what;
    EXPECT_THAT(got.out, ::testing::Not(HasSubstr("Issuance queued"))) << c.what;

    // Opening without following links fails if the link is still in place, so success means a
    // regular file has replaced it.
    auto opened = platform::OpenSourceNoFollow(file);
    ASSERT_TRUE(opened.has_value()) << c.what << ": not a regular file of its own";
    EXPECT_EQ(opened->permissions, 0600u) << c.what;
    auto text = opened->file.ReadUpTo(1 << 20);
    ASSERT_TRUE(text.has_value()) << c.what;
    config::Config written;
    ASSERT_TRUE(base::json::DecodeLenient(*text, written)) << c.what;
    // The file carries the revision that was read, not the next one, since raising it is the
    // service's part in an apply.
    EXPECT_EQ(written.revision, revision_) << c.what;
    EXPECT_NE(FindCertificate(written, "web"), nullptr) << c.what;
    EXPECT_NE(FindWorkflow(written, "web-workflow"), nullptr) << c.what;
  }
  // Writing through the link would have changed this text.
  EXPECT_EQ(testing::ReadText(victim), "not for the client");
  const config::Config after = Current();
  EXPECT_EQ(after.revision, revision_) << "a dry run applies nothing";
  EXPECT_EQ(FindCertificate(after, "web"), nullptr);
}

TEST_F(WorkflowCreatePeerTest, ConcurrentCreationsBothLand) {
  // Both clients read the same revision when their calls interleave; the one whose apply comes
  // second is refused with "conflict", re-reads and applies on its next try. The first apply
  // wakes a work pass, which the second may meet ("busy").
  ClientRun first, second;
  // The thread writes second and the main thread first, so they share no variable while both run.
  std::thread other([&] {
    second = ClientWhenNotBusy(Create("shop", {"--domains", "b.example.org"}));
  });
  first = ClientWhenNotBusy(Create("web", {"--domains", "a.example.org"}));
  // Joined before any ASSERT: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program. The join also makes second ready to read.
  other.join();
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(second.code, 0) << second.err;
  const config::Config after = Current();
  // Two applies raise the revision by two whichever client came first; a lost update would show as
  // a missing entry below.
  EXPECT_EQ(after.revision, revision_ + 2);
  EXPECT_NE(FindCertificate(after, "web"), nullptr);
  EXPECT_NE(FindCertificate(after, "shop"), nullptr);
  EXPECT_NE(FindWorkflow(after, "web-workflow"), nullptr);
  EXPECT_NE(FindWorkflow(after, "shop-workflow"), nullptr);
}

TEST_F(WorkflowCreatePeerTest, Failures) {
  const std::vector<std::string> unknown_field =
      Create("web", {"--domains", "a.example.org", "--set", "nope=1"});
  for (const bool json : {false, true}) {
    std::vector<std::string> args = unknown_field;
    if (json) args.push_back("--json");
    const ClientRun got = Client(args);
    EXPECT_EQ(got.code, 1) << json;
    if (json) {
      // With --json the error is an object on out and err stays empty; without it the roles are
      // reversed.
      EXPECT_EQ(got.err, "");
      EXPECT_THAT(got.out, StartsWith(R"({"message":")"));
      EXPECT_THAT(got.out, ::testing::EndsWith(R"(","ok":false})"
                                               "\n"));
    } else {
      EXPECT_EQ(got.out, "");
      EXPECT_THAT(got.err, HasSubstr("nope"));
    }
  }
  // Has to be read while the agent still runs, as the next step stops it.
  EXPECT_EQ(Current().revision, revision_);

  ASSERT_TRUE(agent_->Terminate());
  // Waiting until the process has ended makes sure that the next client meets no agent instead of
  // one that is shutting down.
  ASSERT_TRUE(agent_->Wait());
  const ClientRun stopped = Client(Create("web", {"--domains", "a.example.org"}));
  EXPECT_EQ(stopped.code, 3);
  EXPECT_EQ(stopped.out, "");
  EXPECT_NE(stopped.err, "");
  const ClientRun stopped_json = Client(Create("web", {"--domains", "a.example.org", "--json"}));
  EXPECT_EQ(stopped_json.code, 3);
  EXPECT_EQ(stopped_json.err, "");
  auto refusal = base::json::Parse(stopped_json.out);
  ASSERT_TRUE(refusal.has_value()) << stopped_json.out;
  ASSERT_NE(refusal->Find("ok"), nullptr);
  EXPECT_EQ(base::json::Write(*refusal->Find("ok")), "false");
  ASSERT_NE(refusal->Find("message"), nullptr);
  // The JSON message is the same text the plain run printed, without its line break, so both forms
  // report one and the same failure.
  EXPECT_EQ(refusal->Find("message")->text() + "\n", stopped.err);
}

}  // namespace
}  // namespace corvane::cli
