// `workflows create` in-process against a service stand-in that keeps a configuration in memory
// and refuses stale applies with the code "conflict", as the service does.
#include "cmd/corvane/workflow_create.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/test_input.h"
#include "config/test_configs.h"
#include "ipc/call.h"
#include "platform/local_files.h"
#include "platform/test_support.h"
#include "workflow/template.h"
#include "workflowcreate/variables.h"

namespace corvane::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Create() passes this template with no settings of its own and its runs are expected to succeed,
// so it has to be a template that can be created without a --set. Tests that need other templates
// name them in their own argument lists.
constexpr const char* kTemplate = "windows-machine-store";

// A refusal is still a completed call: the Result holds a Response with ok false, a code and a
// message. That differs from base::Fail, which stands for no answer at all, and the client ends
// with exit code 1 for the first and 3 for the second.
ipc::Response Refusal(std::string code, std::string message) {
  return ipc::Response{
      .ok = false, .code = std::move(code), .message = std::move(message), .data = std::nullopt};
}

// The fixture's valid configuration with DNS-01 delegations for the names the tests create.
config::Config Delegated() {
  config::Config c = config::fixtures::ValidConfig();
  // The ID prefix is a UUID short of its last digit, and n supplies it: a.example.org gets
  // ...5e61, b.example.org ...5e62 and c.example.org ...5e63. With more than nine names the last
  // group would grow past its twelve digits.
  int n = 1;
  for (const char* d : {"a.example.org", "b.example.org", "c.example.org"})
    c.delegations.push_back(config::fixtures::DelegationFor(
        d, "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6" + std::to_string(n++)));
  return c;
}

struct CreateService {
  config::Config current = Delegated();
  bool down = false;
  // Refuses only at config.validate, after config.get has succeeded, which separates the service's
  // own check from the local check that the client makes first.
  bool refuse_validate = false;
  // Runs before an apply is judged: another client's change lands here.
  std::function<void(config::Config&)> before_apply;
  // Commands in the order they arrived. Tests compare the whole list, so a repeated or surplus
  // request fails them as much as a missing one.
  std::vector<std::string> calls;

  // Two lambdas are nested because the client first asks a Connector for a connection and then
  // makes its requests through the CallFunction it gets. The connector's argument is ignored, so
  // any endpoint leads to this object.
  Connector connector() {
    return [this](std::string_view) -> CallFunction {
      return [this](const base::Context&, std::string_view command,
                    const base::SecretBuffer& payload) -> base::Result<ipc::Response> {
        // Recorded before the down check, so a request made to a stopped service still appears in
        // the list.
        calls.emplace_back(command);
        if (down) return base::Fail(ipc::kErrLocalAgentUnavailable);
        ipc::Response ok{.ok = true, .code = "", .message = "", .data = std::nullopt};
        if (command == "config.get") {
          // The client gets the whole configuration together with its revision, and that revision
          // is what config.apply later compares to detect a stale change.
          ok.data = base::json::ToValue(current);
        } else if (command == "config.validate") {
          if (refuse_validate) return Refusal("invalid", "the service says no");
        } else if (command == "config.apply") {
          // The exchange empties the member before the hook runs, so a hook fires for one apply
          // unless it sets before_apply again. Clearing the member after the call would wipe out
          // such a re-arming, which the test of three conflicts depends on.
          if (before_apply) std::exchange(before_apply, nullptr)(current);
          config::Config next;
          if (!base::json::DecodeLenient(payload.view(), next)) return Refusal("invalid", "bad");
          // Judged after the hook, so a hook that raises the revision makes this very apply stale.
          // If the client read revision 4 and the hook moves it to 5, the payload still says 4 and
          // is refused, leaving the hook's changes in place.
          if (next.revision != current.revision)
            return Refusal("conflict",
                           "configuration changed; review the current values and retry the change");
          // The payload's revision equals the stored one here, so storing it and adding one gives
          // the successor: an apply sent with 4 is kept as 5. The answer is built after the
          // increment and carries the new number.
          current = std::move(next);
          ++current.revision;
          ok.data = base::json::ToValue(current);
        } else if (command == "acme.issue") {
          // The success message repeats this job ID twice, once as the queued job and once in the
          // command to follow it with.
          ok.data = base::json::Parse(R"({"id":"job-7"})").value();
        } else if (command == "private-ca.list") {
          // A SHA-256 fingerprint is 32 bytes, written as 64 hex digits, so the raw string is
          // interrupted to put 64 letters in its place.
          ok.data =
              base::json::Parse(
                  R"({"status":"available","detail":"","cas":[{"id":"ca-1","label":"Internal",)"
                  R"("status":"active","subject_cn":"Internal CA","fingerprint_sha256":")" +
                  std::string(64, 'a') + R"(","max_validity_days":0}]})")
                  .value();
        }
        // Reached with no data by an accepted config.validate, and also by a command that has no
        // branch above.
        return ok;
      };
    };
  }
};

// The two streams are kept apart because --json moves an error from err to out, and the tests
// check which one received it.
struct CreateOutcome {
  int code;
  std::string out, err;
};

// GoogleTest constructs a new fixture for each test, so each starts with an unchanged service.
// Tests that loop over cases have to replace service_ themselves.
class WorkflowCreateTest : public ::testing::Test {
 protected:
  CreateOutcome Run(std::vector<std::string> args) {
    testing::TextInput in;
    std::ostringstream out, err;
    const int code = runWith(std::move(args), {in, out, err}, service_.connector());
    return {code, out.str(), err.str()};
  }
  // The extra arguments come last on purpose: when an option is repeated the later value is used,
  // so a test can replace the certificate ID "shop" by passing --certificate-id again.
  std::vector<std::string> Create(std::vector<std::string> more) {
    std::vector<std::string> args = {"workflows", "create",           "--template",
                                     kTemplate,   "--certificate-id", "shop"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  CreateService service_;
};

// `count` distinct DNS names, or IP addresses, as one comma-separated option value.
std::string Names(int count) {
  std::vector<std::string> names;
  // Numbering from n0 keeps the names distinct, so a count limit is met by real names and not by
  // repetitions.
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("n{}.example.org", i));
  return fmt::format("{}", fmt::join(names, ","));
}
std::string Addresses(int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back(fmt::format("10.0.{}.{}", i / 250, i % 250));
  return fmt::format("{}", fmt::join(addresses, ","));
}

// Trimming comes before dropping, so a piece made of blanks alone vanishes like an empty one: " a
// ,, b ," yields a and b.
TEST(SplitListTest, Table) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {"a.example, ,b.example", {"a.example", "b.example"}},
      {" a ,, b ,", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.text), c.want) << c.text;
}

// Several rows break more than one rule, and the expected message belongs to the rule that is
// checked first. A bad certificate ID is reported before a bad key type, that before too many
// names, and that before a bad name. Rows that use the single-label name "a" under ACME show that
// the option rules precede the name check, since "intranet" is refused there for lacking a domain.
TEST(ParseWorkflowCreateTest, RulesInOrder) {
  // Leaves out --domains, so that a row can test its absence. Rows that give --certificate-id
  // again rely on the later value replacing "c".
  const std::vector<std::string> base = {"--template", "t", "--certificate-id", "c"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = base;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // The expected text is the full message, compared for equality. "intranet, bad_name" under
  // private-ca blames bad_name, because single-label names are accepted for that issuer. The rows
  // with "f=1" and " f =2" collide because field names are trimmed before they are compared.
  const struct {
    std::vector<std::string> words;
    const char* err;
  } cases[] = {
      {{"--bogus"}, "workflows create: flag provided but not defined: -bogus"},
      {with({"--domains", "a", "extra"}), "unexpected argument \"extra\""},
      {with({"--ip", "10.0.0.1", "--ip-addresses", "10.0.0.2"}),
       "give --ip-addresses once (--ip is its alias)"},
      {{}, "--template, --certificate-id and --domains are required"},
      {with({"--domains", "  "}), "--template, --certificate-id and --domains are required"},
      {with({"--issuer", "private-ca", "--ca", "x"}),
       "--domains or --ip-addresses is required with --issuer private-ca"},
      {with({"--domains", "a", "--issuer", "other"}), "--issuer must be acme or private-ca"},
      {with({"--domains", "a", "--issuer", "private-ca"}),
       "--ca LABEL|ID is required with --issuer private-ca (see: corvane private-ca list)"},
      {with({"--domains", "a", "--validity-days", "5"}),
       "--ca, --validity-days and --ip-addresses apply to --issuer private-ca only"},
      {with({"--domains", "a", "--ca", "x"}),
       "--ca, --validity-days and --ip-addresses apply to --issuer private-ca only"},
      {with({"--domains", "a", "--ip", "10.0.0.1"}),
       "--ca, --validity-days and --ip-addresses apply to --issuer private-ca only"},
      {with({"--domains", "a", "--issuer", "private-ca", "--ca", "x", "--private-ca-profile",
             "web"}),
       "--private-ca-profile (private_ca.profile) must be server, client or both"},
      {with({"--domains", "a", "--private-ca-profile", "client"}),
       "--private-ca-profile (private_ca.profile) applies only to issuer \"private-ca\""},
      {with({"--domains", "a", "--issuer", "private-ca", "--ca", "x", "--validity-days", "826"}),
       "--validity-days must be 1\u2013825 (0 for the CA default)"},
      {with({"--domains", "a", "--issuer", "private-ca", "--ca", "x", "--validity-days=-1"}),
       "--validity-days must be 1\u2013825 (0 for the CA default)"},
      {with({"--domains", "a", "--set", "=x"}), "--set expects FIELD=VALUE, got \"=x\""},
      {with({"--domains", "a", "--set", "novalue"}), "--set expects FIELD=VALUE, got \"novalue\""},
      {with({"--domains", "a", "--set", "f=1", "--set", " f =2"}), "--set f given twice"},
      // Values the template builder refuses whatever the configuration holds, in its words.
      {with({"--domains", "a.example", "--certificate-id", "Bad!"}),
       "the certificate ID must be lowercase letters, digits, _ or -, up to 64 characters"},
      {with({"--domains", "a.example", "--certificate-id", std::string(65, 'c')}),
       "the certificate ID must be lowercase letters, digits, _ or -, up to 64 characters"},
      {with({"--domains", "a.example", "--key-type", "foo"}),
       "key type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096"},
      {with({"--domains", "a.example", "--key-type", "EC256"}),
       "key type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096"},
      {with({"--domains", "a.example, not a name"}), "domain \"not a name\": invalid DNS name"},
      {with({"--domains", "intranet"}),
       "domain \"intranet\": a fully qualified DNS name is required"},
      {with({"--domains", "intranet, bad_name", "--issuer", "private-ca", "--ca", "x"}),
       "domain \"bad_name\": invalid DNS name"},
      {with({"--domains", "not a name", "--key-type", "foo", "--certificate-id", "Bad!"}),
       "the certificate ID must be lowercase letters, digits, _ or -, up to 64 characters"},
      {with({"--domains", "not a name", "--key-type", "foo"}),
       "key type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096"},
      {with({"--domains", Names(101)}), "at most 100 DNS names are allowed"},
      {with({"--domains", Names(100), "--issuer", "private-ca", "--ca", "x", "--ip", "10.0.0.1"}),
       "at most 100 names and IP addresses are allowed together"},
      {with({"--issuer", "private-ca", "--ca", "x", "--ip-addresses", Addresses(101)}),
       "at most 100 names and IP addresses are allowed together"},
      // The builder counts the names before it reads them.
      {with({"--domains", Names(100) + ",not a name"}), "at most 100 DNS names are allowed"},
      {with({"--domains", Names(101), "--key-type", "foo"}),
       "key type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096"},
  };
  for (const auto& c : cases) {
    auto got = parseWorkflowCreate(c.words);
    // Has to be an ASSERT, as the next line reads the error, which exists only if parsing failed.
    // The expected message labels the row in the output.
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// Uses the private-ca issuer because it permits addresses without any domain, which lets one
// command line cover --ip, the profile and an empty domain list.
TEST(ParseWorkflowCreateTest, Values) {
  auto got =
      parseWorkflowCreate({"--template", "t", "--certificate-id", "c", "--issuer", "private-ca",
                           "--ca", "Internal", "--ip", " 10.0.0.1, ", "--private-ca-profile",
                           "server", "--set", " name = x = y ", "--set", "port=1"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->domains.empty());
  // --ip fills the same list as --ip-addresses, and the blank piece after the trailing comma is
  // dropped.
  EXPECT_EQ(got->ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(got->privateCAProfile, "") << "server is the default and stored as empty";
  EXPECT_EQ(got->keyType, "ec256");
  // A setting is split at its first "=" and only the name is trimmed. " name = x = y " therefore
  // gives the name "name" and the value " x = y ", with its blanks and second "=" intact.
  EXPECT_EQ(got->set, (std::map<std::string, std::string>{{"name", " x = y "}, {"port", "1"}}));
}

// The count is of the names that reach the builder: empty pieces of the lists are not names.
TEST(ParseWorkflowCreateTest, AsManyNamesAsTheBuilderTakes) {
  // Each row sits exactly on the limit of 100: a hundred names with blank pieces behind them, 99
  // names plus one address, and a hundred addresses with no name. One more of any is refused in
  // RulesInOrder.
  const struct {
    std::vector<std::string> words;
    size_t domains, ips;
  } cases[] = {
      {{"--domains", Names(100) + ", ,"}, 100, 0},
      {{"--domains", Names(99), "--issuer", "private-ca", "--ca", "x", "--ip", "10.0.0.1,,"},
       99,
       1},
      {{"--issuer", "private-ca", "--ca", "x", "--ip-addresses", Addresses(100)}, 0, 100},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"--template", "t", "--certificate-id", "c"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto got = parseWorkflowCreate(words);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->domains.size(), c.domains);
    EXPECT_EQ(got->ips.size(), c.ips);
  }
}

// Requested help goes to out with code 0, while a usage error prints its message and then the same
// help to err with code 2. Neither makes a request.
TEST_F(WorkflowCreateTest, HelpAndUsage) {
  CreateOutcome help = Run({"workflows", "create", "help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kWorkflowCreateHelp);
  CreateOutcome bare = Run({"workflows", "create"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "--template, --certificate-id and --domains are required\n" +
                          std::string(kWorkflowCreateHelp));
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(WorkflowCreateTest, AppliesAndQueuesIssuance) {
  const uint64_t before = service_.current.revision;
  CreateOutcome o = Run(Create({"--domains", "a.example.org, ,b.example.org", "--issue"}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Created certificate shop (a.example.org, b.example.org) with workflow "
            "shop-workflow from template " +
                std::string(kTemplate) + "; configuration revision " + std::to_string(before + 1) +
                ".\nIssuance queued as job job-7; follow it with: corvane jobs get job-7 "
                "--json\n");
  // Issuance comes after the apply, since the job refers to a certificate that the service must
  // already hold.
  EXPECT_THAT(service_.calls,
              ElementsAre("config.get", "config.validate", "config.apply", "acme.issue"));
  // The fixture brings one certificate, so two means the new one was merged in and did not replace
  // it. New entries are appended, which is why the checks look at back().
  ASSERT_EQ(service_.current.certificates.size(), 2u);
  EXPECT_EQ(service_.current.certificates.back().workflow_id, "shop-workflow");
  EXPECT_EQ(service_.current.workflows.back().id, "shop-workflow");
}

// What the client lets pass of the values the builder judges reaches the service, and the builder
// makes the entries of it.
TEST_F(WorkflowCreateTest, ValuesTheBuilderTakesReachTheService) {
  // Goes to the edges of what is accepted: a 64-character ID, where 65 is refused, and a wildcard
  // name with capitals and a trailing dot, covered by the delegation for a.example.org.
  CreateOutcome o = Run(Create({"--domains", "*.A.Example.org., b.example.org", "--key-type",
                                "rsa4096", "--certificate-id", std::string(64, 's')}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(service_.calls, ElementsAre("config.get", "config.validate", "config.apply"));
  const config::Certificate& made = service_.current.certificates.back();
  EXPECT_EQ(made.id, std::string(64, 's'));
  EXPECT_EQ(made.key_type, "rsa4096");
  // The builder lowercases names and removes the final dot, so "*.A.Example.org." is stored as
  // "*.a.example.org".
  EXPECT_EQ(made.domains, (std::vector<std::string>{"*.a.example.org", "b.example.org"}));
}

TEST_F(WorkflowCreateTest, ConflictIsRetriedAgainstTheNewConfiguration) {
  // Stands for another client whose change lands between this client's get and its apply. It takes
  // the workflow ID that the first try had chosen, so a client that merely resent its old entries
  // would collide.
  service_.before_apply = [](config::Config& c) {
    c.certificates.push_back(config::fixtures::ACMECertificate("other", {"c.example.org"}));
    config::Workflow w = config::fixtures::MinimalWorkflow("shop-workflow");
    c.workflows.push_back(w);
    ++c.revision;
  };
  CreateOutcome o = Run(Create({"--domains", "a.example.org"}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(service_.calls, ElementsAre("config.get", "config.validate", "config.apply",
                                          "config.get", "config.validate", "config.apply"));
  // One certificate from the fixture, "other" from the hook and "shop" from the second try.
  ASSERT_EQ(service_.current.certificates.size(), 3u) << "both creations present";
  EXPECT_EQ(service_.current.certificates.back().workflow_id, "shop-workflow-2")
      << "the rebuilt entries see the workflow that landed in between";
}

TEST_F(WorkflowCreateTest, ThirdConflictIsReturned) {
  int conflicts = 0;
  // The hook refers to itself so that it can set itself up again. It does so after the first and
  // second conflict but not after the third, so a fourth try would succeed and the expected exit
  // code 1 would expose it.
  std::function<void(config::Config&)> bump = [&](config::Config& c) {
    ++c.revision;
    if (++conflicts < 3) service_.before_apply = bump;
  };
  service_.before_apply = bump;
  CreateOutcome o = Run(Create({"--domains", "a.example.org"}));
  EXPECT_EQ(o.code, 1);
  // A service refusal is printed as its code, a colon and its message.
  EXPECT_THAT(o.err, ::testing::StartsWith("conflict: configuration changed"));
  EXPECT_EQ(conflicts, 3);
}

// --issue is passed along with --dry-run to show that the dry run wins: the call list ends at
// config.validate, with neither an apply nor an issuance.
TEST_F(WorkflowCreateTest, DryRunWritesTheFileAndQueuesNothing) {
  platform::testing::TempDir tmp;
  const std::string file = tmp.Join("out.json");
  // The target exists already, so the checks on content and permissions below apply to a replaced
  // file.
  ASSERT_TRUE(platform::testing::WriteFile(file, "old content that is longer than nothing"));
  const config::Config before = service_.current;
  CreateOutcome o =
      Run(Create({"--domains", "a.example.org", "--dry-run", "--issue", "--file", file}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith(
                         "Dry run: nothing was applied. Entries that would be added:\n{\n  "
                         "\"certificate\": {"));
  EXPECT_THAT(o.out, HasSubstr("\"workflow\": {"));
  EXPECT_THAT(o.out, ::testing::EndsWith("}\nMerged configuration written to " + file + "\n"));
  EXPECT_THAT(service_.calls, ElementsAre("config.get", "config.validate"));
  // Comparing the JSON of both covers the revision and all entries at once, not just the lists
  // this command touches.
  EXPECT_EQ(base::json::Marshal(service_.current), base::json::Marshal(before));

  auto opened = platform::OpenSourceNoFollow(file);
  ASSERT_TRUE(opened.has_value());
  // Mode 0600 lets the owner alone read and write; the file holds the whole configuration, not
  // just the two new entries.
  EXPECT_EQ(opened->permissions, 0600u);
  auto text = opened->file.ReadUpTo(1 << 20);
  ASSERT_TRUE(text.has_value());
  config::Config written;
  ASSERT_TRUE(base::json::DecodeLenient(*text, written));
  // The fixture's certificate plus the new one: the file is the merged configuration, while the
  // console showed only what would be added.
  EXPECT_EQ(written.certificates.size(), 2u);
  EXPECT_TRUE(text->ends_with("}\n"));
}

// Every path field of the templates this agent can create, with the label its refusal names. The
// workflow reads these paths on this host when it runs, so the host's path rule decides, on the
// command line as in the engine.
TEST_F(WorkflowCreateTest, PathFieldsTakeHostPaths) {
  // Each row is tried with four values below, and the label is needed because the refusal quotes
  // it next to the field name.
  const struct {
    const char* tpl;
    const char* field;
    const char* label;
  } cases[] = {
      {"generic-pem", "directory", "Destination folder"},
      {"generic-pfx", "directory", "Destination folder"},
      {"generic-p12", "directory", "Destination folder"},
      {"generic-jks", "directory", "Keystore folder"},
      {"generic-jks", "keytool", "keytool executable"},
      {"windows-service-pfx", "directory", "Destination folder"},
      {"apache-standard", "directory", "Destination folder"},
      {"tomcat-jks", "directory", "Destination folder"},
      {"tomcat-jks", "keytool", "keytool executable"},
      {"tomcat-p12", "directory", "Destination folder"},
      {"f5-bigip", "tls_ca_file", "CA bundle file"},
      {"fortigate", "tls_ca_file", "CA bundle file"},
      {"paloalto-panos", "tls_ca_file", "CA bundle file"},
      {"netscaler-adc", "tls_ca_file", "CA bundle file"},
      {"sonicwall", "tls_ca_file", "CA bundle file"},
  };
  // The table holds every path field of the catalogue's templates for this platform: a template
  // added with a path field is judged here too.
  std::set<std::pair<std::string, std::string>> listed, catalogued;
  for (const auto& c : cases) listed.emplace(c.tpl, c.field);
  for (const workflow::Template& t : workflow::Catalog()) {
    if (std::find(t.platforms.begin(), t.platforms.end(), "windows") == t.platforms.end()) continue;
    for (const workflow::TemplateField& f : t.fields)
      if (f.type == "path") catalogued.emplace(t.id, f.name);
  }
  // Comparing sets works both ways: a path field missing from the table fails, and so does a row
  // whose field is no longer in the catalogue.
  EXPECT_EQ(listed, catalogued);

  // A valid value for every other required field without a default.
  auto others = [](const workflow::Template& t, std::string_view tested) {
    std::vector<std::string> sets;
    for (const workflow::TemplateField& f : t.fields) {
      // Skips what the template can do without, the field under test, which the caller sets
      // itself, and secret fields, which are left unset while the creation is still expected to
      // succeed.
      if (f.name == tested || f.type == "secret" || !f.required || f.default_value) continue;
      // A general value that the next lines replace where the field is stricter. The later lines
      // win, so the host-name rule has the last word.
      std::string value = "web";
      if (f.type == "path") value = f.name == "keytool" ? "/usr/bin/keytool" : "/srv/certs";
      if (f.type == "credential") value = "local";
      if (f.rule == "host-name") value = "appliance.example.org";
      sets.insert(sets.end(), {"--set", f.name + "=" + value});
    }
    // A CA bundle is read only when the management certificate is checked against it.
    if (tested == "tls_ca_file") sets.insert(sets.end(), {"--set", "tls_verify=ca"});
    return sets;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tpl) + " " + c.field);
    auto tpl = workflowcreate::FindTemplate(c.tpl);
    ASSERT_TRUE(tpl.has_value()) << tpl.error().message();
    const std::string posix =
        std::string(c.field) == "keytool" ? "/usr/lib/jvm/bin/keytool" : "/srv/certs/web";
    // One absolute path in this host's form is accepted. A drive path, a network share path and a
    // relative path are refused, all with the same message.
    for (const auto& [value, accepted] : {std::pair<std::string, bool>{posix, true},
                                          {"C:\\certs", false},
                                          {"\\\\server\\share\\certs", false},
                                          {"certs/web", false}}) {
      // A fresh service for each value keeps earlier workflows out of back() and empties the call
      // list, which the refusal branch expects to stay empty.
      service_ = CreateService{};
      const std::string id = "path-" + std::to_string(++n);
      std::vector<std::string> args = {
          "workflows", "create",    "--template",    c.tpl,   "--certificate-id",
          id,          "--domains", "a.example.org", "--set", std::string(c.field) + "=" + value};
      for (std::string& more : others(*tpl, c.field)) args.push_back(std::move(more));
      const CreateOutcome o = Run(args);
      if (!accepted) {
        // Code 1 and not 2: the options themselves were well formed, and it is the template that
        // refuses the value, so no help text follows.
        EXPECT_EQ(o.code, 1) << value;
        EXPECT_EQ(o.err,
                  fmt::format("setting \"{}\": {} must be an absolute path\n", c.field, c.label))
            << value;
        EXPECT_TRUE(service_.calls.empty()) << value << ": refused before the service is asked";
        continue;
      }
      ASSERT_EQ(o.code, 0) << value << ": " << o.err;
      ASSERT_FALSE(service_.current.workflows.empty());
      const config::Workflow& made = service_.current.workflows.back();
      EXPECT_EQ(made.id, id + "-workflow");
      const base::json::Value* stored = made.variables.Find(c.field);
      ASSERT_NE(stored, nullptr);
      // The path is stored just as it was given, with no rewriting on the way through the builder
      // and the service.
      EXPECT_EQ(stored->text(), value);
    }
  }
}

TEST_F(WorkflowCreateTest, Failures) {
  platform::testing::TempDir tmp;
  // The texts are matched as prefixes, because some messages continue with a part that depends on
  // the system, such as the reason a file could not be written. An unreachable agent has its own
  // exit code 3; the other rows end with 1.
  const struct {
    const char* what;
    std::function<void(CreateService&)> setup;
    std::vector<std::string> more;
    bool json;
    int code;
    std::string out, err;
  } cases[] = {
      {"service refuses validation",
       [](CreateService& s) { s.refuse_validate = true; },
       {"--domains", "a.example.org"},
       false,
       1,
       "",
       "invalid: the service says no\n"},
      {"agent stopped",
       [](CreateService& s) { s.down = true; },
       {"--domains", "a.example.org"},
       false,
       3,
       "",
       ""},
      {"json error object",
       [](CreateService&) {},
       {"--domains", "a.example.org", "--set", "nope=1"},
       true,
       1,
       "{\"message\":\"template " + std::string(kTemplate) + " has no field \\\"nope\\\"",
       ""},
      {"builder refusal",
       [](CreateService&) {},
       {"--domains", "a.example.org", "--account", "nope"},
       false,
       1,
       "",
       "ACME account \"nope\" is not configured\n"},
      {"file not writable",
       [](CreateService&) {},
       {"--domains", "a.example.org", "--dry-run", "--file", tmp.Join("missing/out.json")},
       false,
       1,
       "",
       "the merged configuration could not be written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset before setup, or the flags set for one row would carry over into the next.
    service_ = CreateService{};
    c.setup(service_);
    std::vector<std::string> args = Create(c.more);
    if (c.json) args.push_back("--json");
    CreateOutcome o = Run(args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_THAT(o.out, ::testing::StartsWith(c.out));
    EXPECT_THAT(o.err, ::testing::StartsWith(c.err));
    if (c.json) {
      // The start of the object is checked against the row and its end here, which leaves the
      // middle of the message free.
      EXPECT_THAT(o.out, ::testing::EndsWith(",\"ok\":false}\n"));
    }
  }
}

// With no service to reach (the endpoint a path where nothing listens): a wrong option, a value the
// template builder can never take among them, is a usage error; a template field the template
// refuses is a failed operation found before any request; only a request that could be made meets
// the unreachable service.
TEST(WorkflowCreateUnreachableTest, WhatTheClientFindsAndWhatItCannotReach) {
  platform::testing::TempDir tmp;
  // The directory is new and nothing is created at this path, so connecting fails without
  // depending on whether an agent runs on the machine.
  const std::string endpoint = tmp.Join("nothing-listens.sock");
  const std::string unreachable = "local agent unavailable or identity verification failed";
  // generic-pem requires a directory, so a row without one stops at this message with code 1. Rows
  // that supply it get as far as the connection and end with code 3.
  const std::string missing =
      "field directory (Destination folder) is required: --set directory=VALUE";
  const std::string help(kWorkflowCreateHelp);
  const std::string key_type = "key type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096";
  const std::string certificate_id =
      "the certificate ID must be lowercase letters, digits, _ or -, up to 64 characters";
  const std::string domain = "domain \"not a name\": invalid DNS name";
  // Both streams are compared in full. The paired rows show that --json turns failed operations
  // into an object on out, but leaves usage errors as plain text and help on err.
  const struct {
    std::vector<std::string> more;
    bool json;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--issuer", "other"},
       false,
       2,
       "",
       "--issuer must be acme or private-ca\n" + std::string(kWorkflowCreateHelp)},
      {{"--issuer", "other"},
       true,
       2,
       "",
       "--issuer must be acme or private-ca\n" + std::string(kWorkflowCreateHelp)},
      {{}, false, 1, "", missing + "\n"},
      {{}, true, 1, "{\"message\":\"" + missing + "\",\"ok\":false}\n", ""},
      {{"--key-type", "foo"}, false, 2, "", key_type + "\n" + help},
      {{"--key-type", "foo"}, true, 2, "", key_type + "\n" + help},
      {{"--certificate-id", "Bad!"}, false, 2, "", certificate_id + "\n" + help},
      {{"--certificate-id", "Bad!"}, true, 2, "", certificate_id + "\n" + help},
      {{"--domains", "not a name"}, false, 2, "", domain + "\n" + help},
      {{"--domains", "not a name"}, true, 2, "", domain + "\n" + help},
      {{"--key-type", "rsa2048", "--domains", "*.a.example.org", "--set", "directory=/srv/certs"},
       false,
       3,
       "",
       unreachable + "\n"},
      {{"--issuer", "private-ca", "--ca", "x", "--domains", "intranet", "--set",
        "directory=/srv/certs"},
       true,
       3,
       "{\"message\":\"" + unreachable + "\",\"ok\":false}\n",
       ""},
      {{"--set", "directory=/srv/certs"}, false, 3, "", unreachable + "\n"},
      {{"--set", "directory=/srv/certs"},
       true,
       3,
       "{\"message\":\"" + unreachable + "\",\"ok\":false}\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"workflows",        "create", "--template", "generic-pem",
                                     "--certificate-id", "shop",   "--domains",  "a.example.org",
                                     "--endpoint",       endpoint};
    // Appended last, so that a row's --domains, --key-type or --certificate-id takes the place of
    // the valid value above.
    args.insert(args.end(), c.more.begin(), c.more.end());
    if (c.json) args.push_back("--json");
    const std::string line = fmt::format("{}", fmt::join(args, " "));
    testing::TextInput in;
    std::ostringstream out, err;
    // Calls run and not runWith, so the program's own connector is used and --endpoint takes
    // effect.
    EXPECT_EQ(run(args, {in, out, err}), c.code) << line;
    EXPECT_EQ(out.str(), c.out) << line;
    EXPECT_EQ(err.str(), c.err) << line;
  }
}

}  // namespace
}  // namespace corvane::cli
