/*
 * Drives a Handler with simulated time, scripted dialog answers and a table of service answers,
 * and checks what a request leads to: a refusal, a dialog, a forwarded command or a one-time
 * grant. A Rig joins these parts. Most tests set the served configuration and the answers first,
 * send requests, then look at the answer, the pages shown and the commands that reached the
 * service. Base and WithNewSetup are the documents before and after the change that earns grants.
 * Two tests call followUps and followUpItems directly, and the last one checks the fixtures
 * themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "broker/handler.h"
#include "broker/test_doubles.h"
#include "config/test_configs.h"
#include "ipc/roles.h"

namespace corvane::broker {
namespace {

namespace json = base::json;
using testing::request;
using testing::ScriptedConfirmer;
using testing::TableForwarder;

using Calls = std::vector<std::pair<std::string, std::string>>;

// The delegation the reviewed change adds ("d1").
constexpr char kD1[] = "9a7c5e3b-1d2f-4a6b-8c0d-2e4f6a8b0c1d";

// The service's configuration the reviews start from: one account, the delegation of example.org
// and one enabled certificate.
config::Config Base() {
  config::Config c = config::fixtures::ValidConfig();
  // Proposals made from this document carry revision 10 too and so match the one a Rig serves by
  // default; the stale case sends 9, and the grant test moves on to 11.
  c.revision = 10;
  return c;
}

config::Output Out(std::string id, std::string kind) {
  config::Output o;
  o.id = std::move(id);
  o.kind = std::move(kind);
  return o;
}

// `Base` plus delegation d1, account a1 with an EAB key ID and the disabled certificate c1.
config::Config WithNewSetup() {
  config::Config c = Base();
  c.accounts.push_back(config::fixtures::LetsEncryptAccount("a1"));
  c.accounts.back().directory = "https://ca.example/dir";
  c.accounts.back().eab_key_id = "kid-1";
  c.delegations.push_back(config::fixtures::DelegationFor("b.example", kD1));
  c.certificates.push_back(config::fixtures::ACMECertificate("c1", {"b.example"}));
  c.certificates.back().account_id = "a1";
  // Left disabled so that the approval has something to grant: the later enabling of c1, under the
  // key enable|c1.
  c.certificates.back().enabled = false;
  return c;
}

std::string Text(const config::Config& c) {
  json::Writer w;
  json::Encode(c, w);
  return w.Take();
}

ipc::Response Ok(std::string_view data = "") {
  ipc::Response r{.ok = true, .code = "", .message = "", .data = std::nullopt};
  if (!data.empty()) r.data = *json::Parse(data);
  return r;
}

ipc::Response Refused(std::string code) {
  return ipc::Response{.ok = false, .code = std::move(code), .message = "no", .data = std::nullopt};
}

// A member of an answer's data as text: a number's digits, a string's value, true or false.
std::string Member(const std::optional<json::Value>& data, std::string_view key) {
  const json::Value* m = data ? data->Find(key) : nullptr;
  if (m == nullptr) return "<missing>";
  if (m->is_bool()) return m->bool_value() ? "true" : "false";
  return m->text();
}

// Doubled braces are fmt's escape for single ones. Both arguments go in unescaped, so they must
// hold no quotes or backslashes.
std::string Secret(std::string_view kind, std::string_view id) {
  return fmt::format(R"({{"kind":"{}","id":"{}","value":"s3cret"}})", kind, id);
}

// A handler on a simulated clock, a scripted confirmer and a table forwarder whose config.get
// answers `current`.
struct Rig {
  // Declared before `h` and so destroyed after it, which the handler needs because it keeps a
  // plain pointer to the clock.
  base::SimulatedClock clock;
  std::shared_ptr<ScriptedConfirmer> confirmer;
  std::shared_ptr<TableForwarder> service = std::make_shared<TableForwarder>();
  Handler h;

  // Without scripted answers the dialogs come out approved, which the tests of approved changes
  // rely on; a false in `answers` is one No.
  explicit Rig(std::deque<bool> answers = {}, const config::Config& current = Base())
      : confirmer(std::make_shared<ScriptedConfirmer>(std::move(answers))) {
    h.Now = &clock;
    h.Confirm = confirmer;
    h.Forward = service;
    h.ParentPID = 4242;
    Serve(current);
    for (const char* op : {"config.apply", "secret.set", "scan", "sealing-key.rotate"}) {
      service->Set(op, Ok());
    }
  }
  void Serve(const config::Config& current) {
    service->Set("config.get", Ok(Text(current)));
  }
  ipc::Response Send(std::string command, std::string payload = "",
                     const base::Context& ctx = base::Context::Background()) {
    return h.Handle(ctx, request(std::move(command), std::move(payload)));
  }
  size_t Pages() { return confirmer->pages().size(); }
  // The commands that reached the service, config.get left out.
  std::vector<std::string> Forwarded() {
    std::vector<std::string> out;
    for (const auto& [command, payload] : service->calls()) {
      if (command != "config.get") out.push_back(command);
    }
    return out;
  }
};

TEST(DispatchTest, ConfigApplyRefusedWithoutADialog) {
  std::string undeclared = Text(Base());
  // Position 1 is just after the opening brace, so the text stays valid JSON and only the unknown
  // field can be the reason for the refusal.
  undeclared.insert(1, R"("colour":"blue",)");
  config::Config stale = Base();
  stale.revision = 9;
  config::Config broken = Base();
  broken.certificates[0].account_id = "missing";
  std::string huge = Text(Base());
  // Inserted before the closing brace. The value alone has 1 << 20 = 1048576 characters, which is
  // 1 MiB, so the rest of the document takes it over the limit.
  huge.insert(huge.size() - 1, ",\"api_base\":\"" + std::string(1 << 20, 'x') + "\"");

  const struct {
    const char* name;
    std::string payload;
    std::string code, message;
    bool service_down = false;
  } cases[] = {
      {"undeclared field", undeclared, "invalid", "configuration is invalid"},
      {"over 1 MiB", huge, "invalid", "configuration is invalid"},
      {"not JSON", "{", "invalid", "configuration is invalid"},
      {"fails validation", Text(broken), "invalid", "configuration is invalid"},
      {"stale revision", Text(stale), "conflict",
       "configuration changed; review the current values and retry the change"},
      {"service unreadable", Text(Base()), "unavailable",
       "current configuration could not be read for review", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.service_down) rig.service->Set("config.get", base::Fail("local agent unavailable"));
    const ipc::Response r = rig.Send("config.apply", c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(rig.Pages(), 0u);
    EXPECT_TRUE(rig.Forwarded().empty());
  }
}

TEST(DispatchTest, RoutineConfigChangeIsForwardedAtOnceAndGrantsNothing) {
  // The single No must still be unused after the routine change; the secret.set below draws it,
  // which shows that no grant let it through.
  Rig rig({false});
  config::Config next = Base();
  next.scan_interval_hours = 48;
  // The line feed at the end would be lost if the handler decoded and encoded the document again,
  // so it shows that the caller's own bytes are forwarded.
  const std::string payload = Text(next) + "\n";
  EXPECT_TRUE(rig.Send("config.apply", payload).ok);
  EXPECT_EQ(rig.Pages(), 0u);
  EXPECT_EQ(rig.service->calls().back(), (std::pair<std::string, std::string>{"config.apply",
                                                                              payload}));
  EXPECT_EQ(rig.Send("secret.set", Secret("dns", kD1)).code, "declined");
  EXPECT_EQ(rig.Pages(), 1u);
}

// Follows the grants through their life: added when the approved change is accepted, kept when the
// service refuses the follow-up, used up when it accepts, after which the same command opens a
// dialog again.
TEST(DispatchTest, AnApprovedChangeGrantsItsFollowUpsOnce) {
  Rig rig;
  config::Config next = WithNewSetup();
  ASSERT_TRUE(rig.Send("config.apply", Text(next)).ok);
  ASSERT_EQ(rig.Pages(), 1u);
  EXPECT_NE(rig.confirmer->pages()[0].find(
                "- Then, without asking again: store the DNS credential for delegation "
                "9a7c5e3b-1d2f-4a6b-8c0d-2e4f6a8b0c1d; store "
                "the external-account-binding key for ACME account a1; enable certificate c1 for "
                "automatic renewal and issue and deliver it immediately to the targets above\n"),
            std::string::npos)
      << rig.confirmer->pages()[0];
  for (const std::string& key :
       {std::string("secret.set|dns|") + kD1, std::string("secret.set|eab|a1"),
        std::string("enable|c1")}) {
    EXPECT_TRUE(rig.h.hasGrant(key)) << key;
  }
  // The service now runs the new document, one revision on.
  next.revision = 11;
  // Reviews must now compare with a document that already holds c1; against the old one, enabling
  // it would appear together with all the other additions.
  rig.Serve(next);

  // The service refuses the first try; the grant stays for the retry.
  rig.service->Set("secret.set", Refused("invalid"));
  EXPECT_EQ(rig.Send("secret.set", Secret("dns", kD1)).code, "invalid");
  rig.service->Set("secret.set", Ok());
  EXPECT_TRUE(rig.h.hasGrant(std::string("secret.set|dns|") + kD1));

  config::Config enable = next;
  enable.certificates[1].enabled = true;
  // The 48-hour interval alone needs no dialog, as the routine change shows, but beside it the
  // enabling is no longer the only difference and its grant does not apply.
  config::Config enable_and_more = enable;
  enable_and_more.scan_interval_hours = 48;
  // The order counts. The first step is declined and must leave enable|c1 in place for the fourth;
  // the last two repeat commands whose grants the second and third have used up. The third also
  // shows that member names in another case still find the grant.
  const struct {
    const char* name;
    std::string command, payload;
    bool dialog;
  } steps[] = {
      {"enabling c1 with another change", "config.apply", Text(enable_and_more), true},
      {"dns d1", "secret.set", Secret("dns", kD1), false},
      {"eab a1, keys in other case", "secret.set", R"({"KIND":"eab","Id":"a1","value":"k"})",
       false},
      {"enabling c1 only", "config.apply", Text(enable), false},
      {"dns d1 again", "secret.set", Secret("dns", kD1), true},
      {"eab a1 again", "secret.set", Secret("eab", "a1"), true},
  };
  // The new confirmer starts with no pages and holds a No for each of the three steps that open a
  // dialog. Both pointers must change: the handler asks its own, while Pages counts from the
  // rig's.
  rig.confirmer = std::make_shared<ScriptedConfirmer>(std::deque<bool>{false, false, false});
  rig.h.Confirm = rig.confirmer;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t before = rig.Pages();
    const size_t forwarded = rig.Forwarded().size();
    const ipc::Response r = rig.Send(s.command, s.payload);
    EXPECT_EQ(rig.Pages() > before, s.dialog) << r.code << " " << r.message;
    EXPECT_EQ(r.ok, !s.dialog);  // every dialog here is answered No
    EXPECT_EQ(rig.Forwarded().size(), forwarded + (s.dialog ? 0 : 1));
  }
  EXPECT_FALSE(rig.h.hasGrant("enable|c1"));
}

TEST(DispatchTest, FollowUps) {
  using Change = std::function<void(config::Config&)>;
  // `cur` edits the service's document, null leaving it as Base, and `next` then edits a copy of
  // the result. The keys are compared in order.
  const struct {
    const char* name;
    Change cur, next;
    std::vector<std::string> keys;
  } cases[] = {
      {"nothing new", nullptr, [](config::Config&) {}, {}},
      {"existing delegation", [](config::Config& c) { c = WithNewSetup(); },
       [](config::Config&) {}, {}},
      {"EAB key ID changed",
       [](config::Config& c) { c = WithNewSetup(); },
       [](config::Config& c) { c.accounts[1].eab_key_id = "kid-2"; },
       {"secret.set|eab|a1"}},
      {"EAB key ID removed", [](config::Config& c) { c = WithNewSetup(); },
       [](config::Config& c) { c.accounts[1].eab_key_id.clear(); }, {}},
      {"workflow secrets",
       [](config::Config& c) {
         c.workflows.resize(1);
         c.workflows[0].id = "w";
         c.workflows[0].secret_refs = {"a"};
       },
       [](config::Config& c) {
         // Workflow w already referred to a, so only w:b is new there. The copy taken next has
         // both references, and since workflow n is new it yields n:a and n:b.
         c.workflows[0].secret_refs = {"a", "b"};
         c.workflows.push_back(c.workflows[0]);
         c.workflows[1].id = "n";
       },
       {"secret.set|workflow|w:b", "secret.set|workflow|n:a", "secret.set|workflow|n:b"}},
      {"changed plan, password outputs only",
       [](config::Config& c) {
         c.deployments.resize(2);
         c.deployments[0].id = "p";
         // A pfx output takes a password and a der output does not, so a change to plan p yields a
         // key for o1 and none for o2. The second plan stays as it is and yields nothing.
         c.deployments[0].outputs = {Out("o1", "pfx"), Out("o2", "der")};
         c.deployments[1].id = "same";
         c.deployments[1].outputs = {Out("o", "jks")};
       },
       [](config::Config& c) {
         // Adding o3 changes the plan as a whole, so the untouched o1 gets a key again beside o3.
         c.deployments[0].outputs.push_back(Out("o3", "centralssl"));
       },
       {"secret.set|output|p:o1", "secret.set|output|p:o3"}},
      {"re-enabled and new certificates",
       nullptr,
       [](config::Config& c) {
         // The proposal turns off the certificate that Base has enabled and adds a disabled copy;
         // the grants are for enabling either one later.
         c.certificates[0].enabled = false;
         c.certificates.push_back(c.certificates[0]);
         c.certificates[1].id = "n";
       },
       {"enable|web", "enable|n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigReview review{.current = Base(), .proposed = {}, .items = {}};
    if (c.cur) c.cur(review.current);
    review.proposed = review.current;
    c.next(review.proposed);
    std::vector<std::string> keys;
    for (const FollowUp& f : followUps(review)) {
      ASSERT_EQ(f.keys.size(), 1u);
      keys.push_back(f.keys[0]);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(DispatchTest, FollowUpLines) {
  auto texts = [](std::vector<size_t> sizes) {
    std::vector<FollowUp> out;
    for (size_t n : sizes) out.push_back({.keys = {"k"}, .text = std::string(n, 'x')});
    return out;
  };
  const std::string prefix = "Then, without asking again: ";
  // Each line repeats the 28-character prefix, and texts on one line are joined by two characters.
  // With 300 and 271 a joined line would have 28 + 300 + 2 + 271 = 601, so it splits into 328 and
  // 28 + 271 = 299. A text of 700 is not cut: 600 limits the joining, not a single text.
  const struct {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> line_sizes;
  } cases[] = {
      {"none", {}, {}},
      {"one", {10}, {28 + 10}},
      // 28 + 300 + 270 + 2 = 600 still fits; one byte more starts a new line.
      {"exactly 600", {300, 270}, {600}},
      {"601 splits", {300, 271}, {328, 299}},
      {"a long text stands alone", {700, 5}, {728, 33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> got;
    for (const std::string& line : followUpItems(texts(c.sizes))) {
      EXPECT_EQ(line.rfind(prefix, 0), 0u);
      got.push_back(line.size());
    }
    EXPECT_EQ(got, c.line_sizes);
  }
}

TEST(DispatchTest, Routing) {
  // The expected list follows the order of AdminCommands. A command added there fails the
  // comparison unless Forwardable leaves it out or the list gains it at the same place.
  const std::vector<std::string> admin = ipc::AdminCommands();
  std::vector<std::string> forwardable;
  for (const std::string& name : admin) {
    if (Forwardable(name)) forwardable.push_back(name);
  }
  EXPECT_EQ(forwardable,
            (std::vector<std::string>{
                "acme.force-renew", "acme.issue", "acme.renew", "acme.reset-order", "acme.revoke",
                "assignments.approve", "assignments.dismiss", "assignments.reject", "config.apply",
                "deployment.retry", "dns.resolve", "enroll", "private-ca.accept-rotation",
                "private-ca.trust", "private-ca.untrust", "register", "scan", "schedule.run",
                "sealing-key.rotate", "secret.set", "unregister", "update.install",
                "workflow.delete", "workflow.preflight"}));

  const struct {
    const char* command;
    std::string code;
    bool forwarded;
  } cases[] = {
      {"update.enable-auto-install", "not-routed", false},
      {"status", "not-routed", false},
      {"config.get", "not-routed", false},
      {"no.such.command", "not-routed", false},
      {"scan", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Rig rig;
    const ipc::Response r = rig.Send(c.command);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(rig.Forwarded().size(), c.forwarded ? 1u : 0u);
    EXPECT_EQ(rig.Pages(), 0u);
  }
}

TEST(DispatchTest, DeclinesStopTheBrokerTimeoutsDoNot) {
  // Three answers serve five steps: with an ended context confirm returns before it asks the
  // confirmer, so a timeout uses none up.
  Rig rig({false, false, false});
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The No answers fall on steps 1, 3 and 5. If timeouts counted, the broker would stop at step 3;
  // if they reset the count, it would still run after step 5.
  const struct {
    bool timed_out;
    std::string code;
    bool stopped;
  } steps[] = {
      {false, "declined", false}, {true, "approval-timeout", false},
      {false, "declined", false}, {true, "approval-timeout", false},
      {false, "declined", true},
  };
  for (const auto& s : steps) {
    const ipc::Response r =
        rig.Send("sealing-key.rotate", "", s.timed_out ? ended : base::Context::Background());
    EXPECT_EQ(r.code, s.code);
    EXPECT_EQ(rig.h.Done().Done(), s.stopped);
  }
  EXPECT_TRUE(rig.Forwarded().empty());
}

TEST(DispatchTest, LifeTimeAnswers) {
  Rig rig;
  const base::Time start = rig.clock.Now();
  auto hello = [&] {
    const ipc::Response r = rig.Send("broker.hello");
    EXPECT_TRUE(r.ok);
    return r.data;
  };
  // Starts the life-time here. Left to the first hello, it would begin after the 500 ms, and the
  // idle time reported would be the full 900 seconds.
  rig.h.init();
  rig.clock.Advance(std::chrono::milliseconds(500));
  const std::optional<json::Value> first = hello();
  EXPECT_EQ(Member(first, "version"), "1");
  EXPECT_EQ(Member(first, "parent_pid"), "4242");
  EXPECT_EQ(Member(first, "idle_seconds"), "899");
  EXPECT_EQ(Member(first, "expires_at"), start.Add(std::chrono::hours(8)).Format());
  rig.clock.Advance(std::chrono::seconds(60));
  // 60.5 seconds without activity leave 839.5 of the 900, reported as 839; the first hello did not
  // restart the count.
  EXPECT_EQ(Member(hello(), "idle_seconds"), "839");

  // A forward is activity; hello is not.
  EXPECT_TRUE(rig.Send("scan").ok);
  rig.clock.Advance(std::chrono::seconds(899));
  EXPECT_TRUE(rig.Send("broker.hello").ok);
  // Exactly 900 seconds after the scan the limit counts as reached. Had the hello at 899 seconds
  // been activity, only one second would have passed.
  rig.clock.Advance(std::chrono::seconds(1));
  for (const char* command : {"broker.hello", "scan"}) {
    const ipc::Response r = rig.Send(command);
    EXPECT_EQ(r.code, "unlock-expired") << command;
    EXPECT_EQ(r.message, "administrator approval expired; approve the change again");
  }
  EXPECT_TRUE(rig.h.Done().Done());
  EXPECT_EQ(rig.Forwarded().size(), 1u);
}

TEST(DispatchTest, StopOperations) {
  // Only an update that the service accepted ends the broker; after a refusal or a transport
  // failure it keeps running and can take another try.
  const struct {
    const char* name;
    std::string command;
    base::Result<ipc::Response> service;
    bool stopped;
  } cases[] = {
      {"lock", "broker.lock", Ok(), true},
      {"installed update", "update.install", Ok(), true},
      {"refused update", "update.install", Refused("busy"), false},
      {"update not reached", "update.install", base::Fail("local agent unavailable"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.service->Set("update.install", c.service);
    const ipc::Response r = rig.Send(c.command);
    EXPECT_EQ(rig.h.Done().Done(), c.stopped);
    if (c.command == "broker.lock") {
      ASSERT_TRUE(r.data.has_value());
      EXPECT_EQ(r.data->text(), "locked");
    }
  }
}

TEST(DispatchTest, ForwardingOutlivesTheRequest) {
  Rig rig;
  // Starts as true so that the check below fails if the forwarder is never called.
  bool was_done = true;
  std::optional<base::Duration> remaining;
  rig.service->observe = [&](const base::Context& ctx, std::string_view) {
    was_done = ctx.Done();
    remaining = ctx.Remaining();
  };
  // The request has already ended, yet the forward must see a live context with its own limit of
  // at most 35 seconds. A scan suits this because it needs no dialog, which an ended request could
  // not get.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(rig.Send("scan", "", ended).ok);
  EXPECT_FALSE(was_done);
  ASSERT_TRUE(remaining.has_value());
  EXPECT_LE(*remaining, base::Duration(std::chrono::seconds(35)));

  rig.service->Set("scan", base::Fail("local agent unavailable"));
  const ipc::Response r = rig.Send("scan");
  EXPECT_EQ(r.code, "unavailable");
  EXPECT_EQ(r.message, "local agent unavailable");
}

TEST(DispatchTest, ConfigLock) {
  const std::string long_reason(201, 'r');
  // An empty payload and null both count as none; an empty object does not, so clear refuses it.
  // The case without a reason expects text that runs from one part of the page straight into the
  // next, which a reason line between them would break. Without a hook the dialog still comes
  // first, and the unsupported answer follows the approval. An empty `message` is not compared.
  const struct {
    const char* name;
    std::string command, payload;
    std::deque<bool> answers;
    bool hook;
    std::string code, message;
    std::vector<std::string> page_lines;  // what the one page must hold; empty: no page
  } cases[] = {
      {"reason of 201 characters", "config-lock.set", R"({"reason":")" + long_reason + "\"}",
       {}, true, "invalid", "the configuration lock reason must be one line of at most 200 characters",
       {}},
      {"reason with a line feed", "config-lock.set", R"({"reason":"a\nb"})", {}, true, "invalid",
       "the configuration lock reason must be one line of at most 200 characters", {}},
      {"undeclared field", "config-lock.set", R"({"reason":"x","by":"me"})", {}, true, "invalid",
       "", {}},
      {"clear with a payload", "config-lock.clear", R"({})", {}, true, "invalid",
       "config-lock.clear takes no payload", {}},
      {"set approved", "config-lock.set", R"({"reason":"  audit week  "})", {}, true, "", "",
       {"- Turn the Configuration lock on: this agent refuses",
        "- Reason shown with the lock: audit week\n"}},
      {"set without reason", "config-lock.set", "null", {}, true, "", "",
       {"continue\n\nApprove only"}},
      {"clear approved", "config-lock.clear", "", {}, true, "", "",
       {"- Turn the Configuration lock off: configuration changes"}},
      {"clear declined", "config-lock.clear", "null", {false}, true, "declined",
       "the change was not approved", {"Turn the Configuration lock off"}},
      {"no hook", "config-lock.set", "", {}, false, "unsupported",
       "the configuration lock is unavailable", {"Turn the Configuration lock on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.answers);
    std::vector<std::pair<bool, std::string>> hook_calls;
    if (c.hook) {
      rig.h.ConfigLock = [&](bool set, std::string_view reason) -> base::Result<configlock::State> {
        hook_calls.emplace_back(set, std::string(reason));
        return configlock::State{.locked = set, .since = {}, .by = "", .reason = std::string(reason),
                                 .error = ""};
      };
    }
    const ipc::Response r = rig.Send(c.command, c.payload);
    EXPECT_EQ(r.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
    const std::vector<std::string> pages = rig.confirmer->pages();
    ASSERT_EQ(pages.size(), c.page_lines.empty() ? 0u : 1u);
    for (const std::string& line : c.page_lines) {
      EXPECT_NE(pages[0].find(line), std::string::npos) << line << "\n" << pages[0];
    }
    const bool ran = r.ok;
    EXPECT_EQ(hook_calls.size(), ran ? 1u : 0u);
    if (ran) {
      EXPECT_EQ(hook_calls[0].first, c.command == "config-lock.set");
      EXPECT_EQ(Member(r.data, "locked"), c.command == "config-lock.set" ? "true" : "false");
      if (c.command == "config-lock.set" && c.payload.find("audit") != std::string::npos) {
        // The spaces around the reason in the payload are gone before the hook gets it, not only
        // on the page.
        EXPECT_EQ(hook_calls[0].second, "audit week");
      }
    }
  }
}

TEST(DispatchTest, Permissions) {
  // `hook_calls` holds the restore flag of each call. A check opens no dialog and a restore does;
  // a declined restore must not reach the hook, while the failing one has already called it with
  // true.
  const struct {
    const char* name;
    std::string command;
    std::deque<bool> answers;
    int hook;  // 0 none, 1 report, 2 failure
    std::string code;
    size_t pages;
    std::vector<bool> hook_calls;
  } cases[] = {
      {"check", "permissions.check", {}, 1, "", 0, {false}},
      {"restore confirmed", "permissions.restore", {}, 1, "", 1, {true}},
      {"restore declined", "permissions.restore", {false}, 1, "declined", 1, {}},
      {"check without hook", "permissions.check", {}, 0, "unsupported", 0, {}},
      {"restore fails", "permissions.restore", {}, 2, "permissions", 1, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.answers);
    std::vector<bool> calls;
    if (c.hook != 0) {
      rig.h.Permissions = [&](bool restore) -> base::Result<json::Value> {
        calls.push_back(restore);
        if (c.hook == 2) return base::Fail("agent data directory cannot be inspected");
        return *json::Parse(R"({"checked":2,"restored":1,"issues":[]})");
      };
    }
    const ipc::Response r = rig.Send(c.command);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(rig.Pages(), c.pages);
    EXPECT_EQ(calls, c.hook_calls);
    if (r.ok) {
      EXPECT_EQ(Member(r.data, "checked"), "2");
    }
    if (c.hook == 2) {
      EXPECT_EQ(r.message, "agent data directory cannot be inspected");
    }
    if (c.pages == 1) {
      EXPECT_NE(rig.confirmer->pages()[0].find(
                    "- Reset permissions on the agent's configuration and secret files to SYSTEM "
                    "and Administrators only\n"),
                std::string::npos);
    }
  }
}

// A fixture that fails validation would have its proposals refused as invalid, for a reason
// unrelated to the case under test. This test makes such a fault show up by itself, with the
// validator's own message.
TEST(DispatchTest, TheFixturesValidate) {
  config::Config c = Base();
  base::Status s = validateConfig(c);
  EXPECT_TRUE(s) << s.error().message();
  c = WithNewSetup();
  s = validateConfig(c);
  EXPECT_TRUE(s) << s.error().message();
}

}  // namespace
}  // namespace corvane::broker
