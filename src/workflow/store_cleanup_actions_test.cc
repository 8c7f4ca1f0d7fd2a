// The store verify and clean-up kinds: the outcome table with a recording clean-up function,
// removal through the real deployment worker on a store root of the test's, and the worker's
// in-use answer from a scripted stand-in.
#include "workflow/store_cleanup_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/writer.h"
#include "deploy/worker.h"
#include "deploy/worker_queries.h"
#include "platform/cert_store.h"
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

// Owns its strings, because the log callback receives views that need not outlive the call.
struct LogLine {
  std::string level, message;
  Map fields;
};

class StoreCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Join("bin"));
    deploy::SetWorkerLocatorForTesting([this]() -> base::Result<std::string> { return worker_; });
  }
  // Clears the locator while the fixture it points to is still alive.
  void TearDown() override { deploy::SetWorkerLocatorForTesting(nullptr); }

  void RealWorker() {
    std::filesystem::copy_file(pki::BuiltProgram(CORVANE_TEST_DEPLOYMENT_WORKER), worker_);
    std::ofstream(worker_ + ".store-root") << stores_.root << "\n";
  }

  // One clean-up step run by an engine whose registry holds the kind built with `cleanup`.
  Result Run(std::string with, const StoreCleanupFunc& cleanup, std::string previous,
             bool logged = true) {
    // The removal function is fixed when the kind is built, so each run gets a registry and an
    // engine of its own.
    auto registry = std::make_shared<Registry>();
    EXPECT_TRUE(registry->Register(windowsStoreCleanupAction(cleanup)));
    EXPECT_TRUE(registry->Register(windowsStoreVerifyAction()));
    Engine engine(registry);
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)"
        R"({"id":"clean","action":"windows_cert_store.cleanup","action_version":1,"with":)" +
        with + "}]}");
    return engine.Run(base::Context::Background(), w, Options(std::move(previous), logged));
  }

  RunOptions Options(std::string previous, bool logged) {
    RunOptions options;
    auto art = std::make_shared<Artifact>();
    art->chain = base::SecretBuffer(std::string_view(current_.PEM()));
    art->private_key = base::SecretBuffer(std::string_view(current_.key().PKCS8PEM()));
    art->domains = {"www.example.test"};
    art->generation = "g2";
    art->thumbprint = platform::CertificateThumbprint(current_.DER());
    // An empty string here stands for a renewal with no recorded predecessor.
    art->previous_thumbprint = std::move(previous);
    options.artifact = art;
    // With `logged` false the callback stays unset, which exercises the step's path without a log.
    if (logged) {
      options.log = [this](std::string_view level, std::string_view message, const Map& fields) {
        // Other levels are dropped, so the tests can count warnings without depending on what else
        // the engine logs.
        if (level == "warn") logs_.push_back({std::string(level), std::string(message), fields});
      };
    }
    return options;
  }

  // The step's outputs as JSON, or its error.
  static std::string Outcome(const Result& r) {
    // The prefixes keep a run that did not yield exactly one step apart from a step that failed,
    // so a case cannot pass on the wrong kind of error.
    if (r.steps.size() != 1) return "run: " + r.error;
    if (r.steps[0].status != "succeeded") return "error: " + r.steps[0].error;
    return base::json::Write(base::json::Value::MakeObject(r.steps[0].outputs));
  }

  void Add(platform::CertStore& store, const pki::Cert& cert) {
    const std::vector<uint8_t> key = cert.key().PKCS8DER();
    // A failed ASSERT leaves only this helper, not the calling test; the test goes on and fails at
    // its later checks.
    ASSERT_TRUE(store.Add(cert.DER(), {}, platform::CertKey{.pkcs8 = key}));
  }

  TempDir tmp_;
  std::string worker_ = tmp_.Join("bin") + "/Corvane.Agent.DeploymentWorker";
  platform::CertStoreOptions stores_{.root = tmp_.Join("stores")};
  // The two certificates share subject and DNS name, so a removal that went by name could not tell
  // them apart; the thumbprint has to decide.
  pki::Cert previous_ =
      pki::MakeCert({.subject = {{"CN", "www.example.test"}}, .dns_names = {"www.example.test"}});
  pki::Cert current_ =
      pki::MakeCert({.subject = {{"CN", "www.example.test"}}, .dns_names = {"www.example.test"}});
  std::string previous_tp_ = platform::CertificateThumbprint(previous_.DER());
  std::vector<LogLine> logs_;
};

TEST_F(StoreCleanupTest, OutcomesWithoutRemoval) {
  int calls = 0;
  // Reports success and counts its calls, so a case that wrongly got through the gates would show
  // both in its outcome and in the count.
  StoreCleanupFunc record = [&calls](const base::Context&, std::string_view, std::string_view,
                                     std::string_view) {
    ++calls;
    return base::Status(base::Ok());
  };
  // Text instead of a boolean is tried for both inputs, with different results: "true" for
  // `confirmed` fails the step, while "true" for `acknowledged` retains the certificate. The blank
  // store name is refused by the step itself, even though the input is present.
  const struct {
    std::string with;
    std::string previous;
    std::string want;
  } cases[] = {
      {R"({"store_name":"My","confirmed":true})", "",
       R"({"completed":true,"no_previous":true,"removed":false,"retained":false})"},
      {R"({"store_name":"My","confirmed":true,"activation_confirmed":false,"acknowledged":false})",
       previous_tp_,
       R"({"completed":false,"reason":"acknowledgement_required","removed":false,"retained":true})"},
      {R"({"store_name":"My","confirmed":"true","acknowledged":true})", previous_tp_,
       "error: confirm the replacement certificate before cleanup"},
      {R"({"store_name":"My","confirmed":false,"acknowledged":true})", previous_tp_,
       "error: confirm the replacement certificate before cleanup"},
      {R"({"store_name":" ","confirmed":true,"acknowledged":true})", previous_tp_,
       "error: store_name must be a nonempty string"},
      {R"({"store_name":"My","confirmed":true,"acknowledged":"true"})", previous_tp_,
       R"({"completed":false,"reason":"acknowledgement_required","removed":false,"retained":true})"},
  };
  for (const auto& c : cases) {
    // The callback appends to the fixture's list, so it is emptied to count the warnings of this
    // case alone.
    logs_.clear();
    EXPECT_EQ(Outcome(Run(c.with, record, c.previous)), c.want) << c.with;
    // Whether a warning is due is read from the expected outcome: one for a retained certificate,
    // none for a failed step or when there is no previous certificate.
    const bool retained = c.want.find("acknowledgement_required") != std::string::npos;
    ASSERT_EQ(logs_.size(), retained ? 1u : 0u) << c.with;
    if (retained) {
      EXPECT_EQ(logs_[0].message,
                "previous certificate retained: removal needs activation evidence or the "
                "operator's acknowledgement that no other application uses it");
      EXPECT_EQ(logs_[0].fields,
                (Map{{"workflow", Value::Text("wf")}, {"step", Value::Text("clean")},
                     {"action", Value::Text("windows_cert_store.cleanup")}}));
    }
  }
  EXPECT_EQ(calls, 0);
  // Without a log function the step retains all the same.
  EXPECT_EQ(Outcome(Run(R"({"store_name":"My","confirmed":true})", record, previous_tp_, false)),
            R"({"completed":false,"reason":"acknowledgement_required","removed":false,"retained":true})");
}

TEST_F(StoreCleanupTest, AcknowledgedRemovesThroughTheWorker) {
  RealWorker();
  {
    // The enclosing block destroys this writable store object before the step starts the worker on
    // the same root.
    auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "My",
                                           platform::CertStore::Access::kWrite, stores_);
    ASSERT_TRUE(store) << store.error().message();
    // Both certificates go in with their keys, so the checks after the run can show that one was
    // taken out and the other left.
    Add(*store, previous_);
    Add(*store, current_);
  }
  // The real removal function is used here, so the request goes through the worker to the files
  // under the test's root.
  Result r = Run(R"({"store_name":"My","confirmed":true,"acknowledged":true})",
                 deploy::CleanupWindowsStore, previous_tp_);
  EXPECT_EQ(Outcome(r), R"({"completed":true,"removed":true,"retained":false})");
  auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "My",
                                         platform::CertStore::Access::kRead, stores_);
  ASSERT_TRUE(store);
  // The store is opened anew after the run, so these checks see what the worker left on disk.
  EXPECT_FALSE(store->Find(previous_tp_)->has_value()) << "previous certificate gone";
  EXPECT_TRUE(store->Find(platform::CertificateThumbprint(current_.DER()))->has_value());
  EXPECT_TRUE(store->GetKey(previous_tp_)->has_value()) << "private keys are never deleted";
}

TEST_F(StoreCleanupTest, InUseIsRetainedAndVerifyReportsTheWorker) {
  std::filesystem::copy_file(pki::BuiltProgram(CORVANE_TEST_PROGRAM), worker_);
  std::ofstream(worker_ + ".script") << "--exit\n26\n";
  Result r = Run(R"({"store_name":"WebHosting","confirmed":true,"activation_confirmed":true})",
                 deploy::CleanupWindowsStore, previous_tp_);
  EXPECT_EQ(Outcome(r),
            R"({"completed":false,"reason":"in_use","removed":false,"retained":true})");
  ASSERT_EQ(logs_.size(), 1u);
  // The warning carries the error's own message, unlike the fixed text logged when the
  // acknowledgement is missing.
  EXPECT_EQ(logs_[0].message, deploy::ErrCertificateInUse.message());

  // Wrapped, the in-use error is still recognised.
  StoreCleanupFunc wrapped = [](const base::Context&, std::string_view, std::string_view,
                                std::string_view) -> base::Status {
    return base::Fail(base::Error::Wrapping("store cleanup", deploy::ErrCertificateInUse));
  };
  EXPECT_EQ(Outcome(Run(R"({"store_name":"My","confirmed":true,"acknowledged":true})", wrapped,
                        previous_tp_)),
            R"({"completed":false,"reason":"in_use","removed":false,"retained":true})");
  // The counterpart: an error unrelated to use must fail the step with its message unchanged and
  // must not pass for a retained certificate.
  StoreCleanupFunc other = [](const base::Context&, std::string_view, std::string_view,
                              std::string_view) -> base::Status { return base::Fail("boom"); };
  EXPECT_EQ(Outcome(Run(R"({"store_name":"My","confirmed":true,"acknowledged":true})", other,
                        previous_tp_)),
            "error: boom");
}

TEST_F(StoreCleanupTest, Verify) {
  RealWorker();
  // The default registry is used in place of one built by hand, so the test also shows that the
  // verify kind is registered there.
  auto registry = DefaultRegistry();
  Engine engine(registry);
  // Here the store name alone is spliced in between quotes, unlike Run, which takes the whole
  // `with` object. The previous thumbprint is empty because verification does not read it.
  auto run = [&](std::string store) {
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)"
        R"({"id":"v","action":"windows_cert_store.verify","action_version":1,"with":{"store_name":")" +
        store + R"("}}]})");
    return engine.Run(base::Context::Background(), w, Options("", true));
  };
  // The first call finds no certificate. The same call succeeds once the certificate and its key
  // are added below, so the store's content alone makes the difference.
  EXPECT_EQ(Outcome(run("My")),
            "error: replacement certificate is not valid or its private key is unavailable in "
            "the selected Windows store");
  {
    auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "My",
                                           platform::CertStore::Access::kWrite, stores_);
    ASSERT_TRUE(store);
    Add(*store, current_);
  }
  EXPECT_EQ(Outcome(run("My")),
            R"({"thumbprint":")" + platform::CertificateThumbprint(current_.DER()) + R"("})");
  // Root is refused as a destination, with a message of its own and not the one for a certificate
  // that was not found.
  EXPECT_EQ(Outcome(run("Root")), "error: invalid Windows deployment store");
}

}  // namespace
}  // namespace corvane::workflow
