// The machine-store install and IIS binding kinds: their input checks as tables, installs through
// Engine::Run with the real deployment worker on a store root of the test's, and IIS bindings
// against a scripted stand-in worker that records what it was asked.
#include "workflow/store_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "deploy/worker.h"
#include "platform/access_list.h"
#include "platform/cert_store.h"
#include "platform/directory.h"
#include "platform/identity.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/pki.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;

Value Texts(std::vector<std::string> t) { return Value::Texts(std::move(t)); }

// The table pins how far validation can go before references are resolved. A text that is one
// whole reference may still turn out to be a list, so it passes, while a plain text is refused; a
// reference inside a list is likewise not judged as an account name. The last case shows the
// offending entry quoted after trimming: " bad|name " is reported as "bad|name".
TEST(StoreActionsTest, ValidateStoreInstall) {
  // Fifteen equal names and two blanks make seventeen entries that would clean down to a single
  // reader. The expected refusal shows that validation counts the list as written, before blanks
  // and duplicates are dropped.
  std::vector<std::string> seventeen(15, "svc");
  seventeen.insert(seventeen.end(), {"", " "});
  const struct {
    Map inputs;
    std::string want;  // empty: valid
  } cases[] = {
      {{{"store_name", Value::Text("My")}}, ""},
      {{}, "store_name is required"},
      {{{"store_name", Value::Text("My")}, {"read_principals", Texts(seventeen)}},
       "read_principals lists more than 16 accounts"},
      {{{"store_name", Value::Text("My")}, {"read_principals", Value::Text("NT SERVICE\\SQL")}},
       "read_principals must be a list of Windows account names"},
      {{{"store_name", Value::Text("My")}, {"read_principals", Value::Text("${variables.r}")}},
       ""},
      {{{"store_name", Value::Text("My")},
        {"read_principals", Value::List({Value::Text("a"), Value::Integer(1)})}},
       "read_principals must be a list of Windows account names"},
      {{{"store_name", Value::Text("My")},
        {"read_principals", Texts({"${variables.reader}", "CONTOSO\\web", "CONTOSO\\web"})}},
       ""},
      {{{"store_name", Value::Text("My")}, {"read_principals", Texts({"ok", " bad|name "})}},
       "read_principals entry \"bad|name\" is not a Windows account name (DOMAIN\\name, NT "
       "SERVICE\\name or name)"},
  };
  for (const auto& c : cases) {
    base::Status got = validateStoreInstall(c.inputs);
    // Success is mapped to the empty string, so one comparison covers both the valid and the
    // refused cases.
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
}

TEST(StoreActionsTest, ReadPrincipals) {
  // Trimming comes before the duplicate check, so the first two entries collapse into one. The
  // comparison is case-sensitive, so the lower-case spelling stays as a second reader: five
  // entries in, two out.
  auto one = readPrincipals({" NT SERVICE\\MSSQLSERVER", "NT SERVICE\\MSSQLSERVER ", "", "  ",
                             "nt service\\mssqlserver"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{"NT SERVICE\\MSSQLSERVER", "nt service\\mssqlserver"}));
  std::vector<std::string> many;
  // The names svc0 to svc16 are all different, so nothing collapses and the count of 17 is over
  // the limit. Dropping svc16 leaves exactly 16, which must still pass.
  for (int i = 0; i < 17; ++i) many.push_back("svc" + std::to_string(i));
  EXPECT_EQ(readPrincipals(many).error().message(), "read_principals lists more than 16 accounts");
  many.pop_back();
  EXPECT_TRUE(readPrincipals(many));
}

TEST(StoreActionsTest, ValidateIISBinding) {
  const Map base{{"store_name", Value::Text("WebHosting")}, {"host", Value::Text("www.test")}};
  // The site may come as a name or as a numeric ID, and 7 is accepted both as an integer and as a
  // general number. The text "7" is refused, yet a reference passes because its type is unknown
  // until the step runs. A site of blanks gets another message than a missing one, and a port of
  // the wrong type is not refused at this stage.
  const struct {
    Map extra;
    std::string want;
  } cases[] = {
      {{{"site", Value::Text("Default Web Site")}}, ""},
      {{{"site_id", Value::Integer(7)}}, ""},
      {{{"site_id", Value::Number(7)}}, ""},
      {{{"site_id", Value::Text("7")}}, "site_id must be a number"},
      {{{"site_id", Value::Text("${variables.site_id}")}}, ""},
      {{{"site_id", Value::Integer(0)}}, "site_id must be a positive IIS site ID"},
      {{{"site_id", Value::Integer(-1)}}, "site_id must be a positive IIS site ID"},
      {{{"site_id", Value::Bool(true)}}, "site_id must be a number"},
      {{}, "site (IIS site name or ID) is required"},
      {{{"site", Value::Integer(3)}}, "site must be a string"},
      {{{"site", Value::Text("   ")}}, "site must be an IIS site name or numeric site ID"},
      {{{"site", Value::Text("${variables.site}")}}, ""},
      {{{"site", Value::Text("Default Web Site")}, {"port", Value::Text("x")}}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the base, so a site set by one case cannot carry over
    // and hide the missing site in another.
    Map inputs = base;
    for (const auto& [k, v] : c.extra) inputs[k] = v;
    base::Status got = validateIISBinding(inputs);
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
  // Both of these maps lack a site as well, so the expected messages also pin the order of the
  // checks: the store name and the host are reported ahead of the site.
  EXPECT_EQ(validateIISBinding({{"host", Value::Text("h")}}).error().message(),
            "store_name is required");
  EXPECT_EQ(validateIISBinding({{"store_name", Value::Text("My")}}).error().message(),
            "host is required");
}

// A workflow of one step, run by the default registry with an artifact made at test time; the
// deployment worker is the program the test places in its own folder.
class StoreRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before a worker is copied into it, as copy_file does not create parent
    // directories.
    std::filesystem::create_directories(bin_);
    deploy::SetWorkerLocatorForTesting([this]() -> base::Result<std::string> { return worker_; });
  }
  // The locator's lambda holds a pointer to this fixture, so it has to be cleared before the
  // fixture is destroyed; a later lookup would otherwise go through a dangling pointer.
  void TearDown() override { deploy::SetWorkerLocatorForTesting(nullptr); }

  // The real worker on the test's store root.
  void RealWorker() {
    // Without an overwrite option copy_file throws when the target exists, so this can be called
    // once per test and not after FakeWorker.
    std::filesystem::copy_file(pki::BuiltProgram(CORVANE_TEST_DEPLOYMENT_WORKER), worker_);
    // The worker learns its store root from a file beside its own binary. It is the same root that
    // Store() opens, which lets a test inspect what the worker wrote. The temporary stream closes
    // at the end of the statement, so the file is complete before a step runs.
    std::ofstream(worker_ + ".store-root") << stores_.root << "\n";
  }
  // The stand-in worker: per request action, the lines of its script.
  void FakeWorker(const std::map<std::string, std::vector<std::string>>& scripts) {
    std::filesystem::copy_file(pki::BuiltProgram(CORVANE_TEST_PROGRAM), worker_,
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& [action, lines] : scripts) {
      std::ofstream s(worker_ + "." + action + ".script");
      for (const auto& l : lines) s << l << "\n";
    }
  }

  // Both `with` and `variables` are spliced in as raw JSON and must be complete objects, whereas
  // `action` is put between quotes.
  Result Run(std::string action, std::string with, std::string variables = "{}") {
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"variables":)" + variables +
        R"(,"steps":[{"id":"s","action":")" + action + R"(","action_version":1,"with":)" + with +
        "}]}");
    RunOptions options;
    // The chain is written leaf first, then the intermediate, and the key and thumbprint are the
    // leaf's, so the artifact is consistent with itself.
    options.artifact =
        testing::IssuedArtifact(pki::ChainPEM({ca_.leaf, ca_.intermediate}),
                                ca_.leaf.key().PKCS8PEM(), {"www.example.test"}, thumbprint_);
    return engine_.Run(base::Context::Background(), w, options);
  }

  base::Result<platform::CertStore> Store(std::string_view name) {
    return platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, name,
                                     platform::CertStore::Access::kRead, stores_);
  }

  // Members are initialised in the order of declaration, and that order matters here: the paths
  // and the store options need tmp_, and the thumbprint needs ca_. Being declared first, tmp_ is
  // also destroyed last.
  TempDir tmp_;
  std::string bin_ = tmp_.Join("bin");
  std::string worker_ = bin_ + "/Corvane.Agent.DeploymentWorker";
  platform::CertStoreOptions stores_{.root = tmp_.Join("stores")};
  pki::Chain ca_ = pki::MakeChain(
      {.subject = {{"CN", "www.example.test"}}, .dns_names = {"www.example.test"}});
  std::string thumbprint_ = platform::CertificateThumbprint(ca_.leaf.DER());
  Engine engine_{DefaultRegistry()};
};

TEST_F(StoreRunTest, InstallsIntoMyWithOneKeyReader) {
  RealWorker();
  // Four entries clean down to one reader: the padded "nobody" is a duplicate once trimmed, and
  // the two blanks are dropped.
  Result r = Run("windows_cert_store.install",
                 R"({"store_name":"My","read_principals":["nobody"," nobody ","","  "]})");
  ASSERT_EQ(r.status, "succeeded") << r.error;
  const auto& out = r.steps.at(0).outputs;
  EXPECT_EQ(out.Find("thumbprint")->text(), thumbprint_);
  EXPECT_EQ(out.Find("phase")->text(), "stored");
  EXPECT_EQ(out.Find("store")->text(), "My");

  auto store = Store("My");
  ASSERT_TRUE(store) << store.error().message();
  auto found = store->Find(thumbprint_);
  // Two checks in one: the outer result says the lookup worked, the inner value says that
  // something was found. The key lookup below reads the same way.
  ASSERT_TRUE(found && *found);
  auto key = store->GetKey(thumbprint_);
  ASSERT_TRUE(key && *key);
  // The key slot grants read access to the one reader, once.
  auto readers = platform::resolveReaders(std::vector<std::string>{"nobody"});
  ASSERT_TRUE(readers);
  // The test goes to the files directly, since the access list belongs to the key's own file,
  // named after the thumbprint with ".key" added, in the folder of the store.
  auto dir = platform::pinDirectories(stores_.root + "/LocalMachine/My");
  ASSERT_TRUE(dir) << dir.error().message();
  auto acl = platform::ReadAccessList(*dir, thumbprint_ + ".key");
  ASSERT_TRUE(acl) << acl.error().message();
  int grants = 0;
  // Matching entries are counted instead of searched for, so a duplicate that slipped through the
  // clean-up would show as 2 and fail.
  for (const auto& e : acl->entries) grants += e.principal == readers->at(0) ? 1 : 0;
  EXPECT_EQ(grants, 1);
}

TEST_F(StoreRunTest, InstallRefusals) {
  RealWorker();
  // These inputs are all refused while the step runs and not when the workflow is checked, so each
  // run still yields one step that carries the error. That includes the blank store name and the
  // store that exists but is no deployment destination.
  const struct {
    std::string with;
    std::string variables;
    std::string want;
  } cases[] = {
      // A reference passes validation but must be a list when the step runs.
      {R"({"store_name":"My","read_principals":"${variables.readers}"})",
       R"({"readers":"nobody"})", "read_principals must be a list"},
      {R"({"store_name":"My","read_principals":["no-such-account-here"]})", "{}",
       "output store: private key reader could not be granted access"},
      {R"({"store_name":"  "})", "{}", "store_name must be a nonempty string"},
      {R"({"store_name":"Root"})", "{}",
       "choose the My or WebHosting certificate store; trust, system-managed, and custom stores "
       "are not deployment destinations"},
  };
  for (const auto& c : cases) {
    Result r = Run("windows_cert_store.install", c.with, c.variables);
    // The count is asserted before the step is indexed; if the run were refused as a whole, the
    // list could be empty and the run's own error is printed instead.
    ASSERT_EQ(r.steps.size(), 1u) << c.with << ": " << r.error;
    EXPECT_EQ(r.steps[0].error, c.want) << c.with;
  }
}

TEST_F(StoreRunTest, IISWithTheRealWorkerIsUnavailable) {
  RealWorker();
  Result r = Run("iis.bind_certificate",
                 R"({"store_name":"WebHosting","site":"Default Web Site","host":"www.example.test"})");
  ASSERT_EQ(r.steps.size(), 1u) << r.error;
  EXPECT_EQ(r.steps[0].error, "IIS management components are unavailable");
}

TEST_F(StoreRunTest, IISRequestCarriesTheInstallation) {
  const std::string request = tmp_.Join("iis-request");
  FakeWorker({{"iis", {"--stdin", request}}});
  // The first case shows trimming and the defaults, port 443 and address "*". The second passes
  // every given value through and names the site by ID. In the third the site_id reference
  // resolves to the text "-3" and is left out, so "A" names the site; the empty address becomes
  // "*", and sni is dropped because "yes" is not a boolean.
  const struct {
    std::string with;
    std::string installation;  // the request's installation record
    std::string outputs;       // the step's outputs beyond thumbprint, phase and store
  } cases[] = {
      {R"({"store_name":"WebHosting","site":"  Default Web Site ","host":"www.example.test"})",
       R"({"kind":"iis","output_id":"store","site":"Default Web Site","host":"www.example.test","port":443,"ip":"*"})",
       R"({"host":"www.example.test","port":443,"site":"Default Web Site"})"},
      {R"({"store_name":"WebHosting","site_id":7,"host":"www.example.test","port":8443,"ip":"10.0.0.5","sni":true,"create_binding":true})",
       R"({"kind":"iis","output_id":"store","site_id":7,"host":"www.example.test","port":8443,"ip":"10.0.0.5","sni":true,"create_binding":true})",
       R"({"host":"www.example.test","port":8443,"site_id":7})"},
      {R"({"store_name":"WebHosting","site":"A","site_id":"${variables.id}","host":"www.example.test","ip":"","replace_shared_binding":true,"sni":"yes"})",
       R"({"kind":"iis","output_id":"store","site":"A","host":"www.example.test","port":443,"ip":"*","replace_shared_binding":true})",
       R"({"host":"www.example.test","port":443,"site":"A"})"},
  };
  for (const auto& c : cases) {
    // The previous case's request is removed first. If the worker were not called, the file would
    // be missing, the text would stay empty and parsing would fail, instead of the old request
    // being checked again.
    std::filesystem::remove(request);
    Result r = Run("iis.bind_certificate", c.with, R"({"id":"-3"})");
    ASSERT_EQ(r.status, "succeeded") << c.with << ": " << r.error;
    std::stringstream text;
    text << std::ifstream(request).rdbuf();
    auto sent = base::json::Parse(text.str());
    ASSERT_TRUE(sent) << c.with;
    const auto* installations = sent->Find("installations");
    ASSERT_TRUE(installations != nullptr && installations->items().size() == 1) << c.with;
    // The written text is compared, so the order of the fields and the absence of unset ones are
    // pinned along with the values.
    EXPECT_EQ(base::json::Write(installations->items()[0]), c.installation);
    // The three outputs removed from this copy are common to both kinds; what is left is specific
    // to the binding.
    base::json::Object outputs = r.steps[0].outputs;
    for (std::string_view k : {"thumbprint", "phase", "store"}) outputs.Remove(k);
    EXPECT_EQ(base::json::Write(base::json::Value::MakeObject(outputs)), c.outputs) << c.with;
  }
}

TEST_F(StoreRunTest, IISSharedBindingRefused) {
  const std::string detail =
      R"({"conflicts":[{"site":"Intranet","binding":"*:443:","thumbprint":"AB12"}]})";
  // Only the check is scripted. Its exit code and the conflict JSON are enough for the step to
  // stop and build its message: site, binding and thumbprint come from the JSON, while "*:443"
  // comes from the request's default address and port.
  FakeWorker({{"iis-check", {"--hex", base::Hex(detail), "--exit", "28"}}});
  Result r = Run("iis.bind_certificate",
                 R"({"store_name":"WebHosting","site":"Default Web Site","host":"www.example.test"})");
  ASSERT_EQ(r.steps.size(), 1u) << r.error;
  EXPECT_EQ(r.steps[0].error,
            "the non-SNI binding *:443 is shared: IIS site \"Intranet\" binding *:443: serves "
            "certificate AB12. Turn on sni to bind the certificate to the hostname "
            "www.example.test only, or set replace_shared_binding to true to replace the "
            "certificate for every site and application on that address and port");
}

TEST_F(StoreRunTest, DryRunAnswersReadyOnly) {
  const std::string called = tmp_.Join("called");
  FakeWorker({});
  std::ofstream(worker_ + ".script") << "--stdin\n" << called << "\n";
  const std::pair<std::string, std::string> steps[] = {
      {"windows_cert_store.install", R"({"store_name":"My"})"},
      {"iis.bind_certificate", R"({"store_name":"My","site":"S","host":"h"})"},
  };
  for (const auto& [action, with] : steps) {
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[{"id":"s","action":")" +
        action + R"(","action_version":1,"with":)" + with + "}]}");
    // No artifact is set, so this also shows that a dry run of either kind works before a
    // certificate has been issued.
    RunOptions options;
    options.dry_run = true;
    Result r = engine_.Run(base::Context::Background(), w, options);
    ASSERT_EQ(r.status, "succeeded") << action << ": " << r.error;
    EXPECT_EQ(base::json::Write(base::json::Value::MakeObject(r.steps[0].outputs)),
              R"({"ready":true})");
  }
  EXPECT_FALSE(std::filesystem::exists(called)) << "a dry run starts no worker";
}

}  // namespace
}  // namespace corvane::workflow
