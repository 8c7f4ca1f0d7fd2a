// A certificate whose workflow deploys it to an appliance, delivered by the delivery pass through
// the real workflow engine: once with a registry driver against a fake appliance over TLS, once
// with the script driver running a real program. The activity log shows the step's result.
#include <gtest/gtest.h>

#include <string>

#include "agent/delivery/delivery_pass.h"
#include "agent/delivery/delivery_test_util.h"
#include "base/json/reader.h"
#include "platform/test_support.h"
#include "remote/registry/registry.h"
#include "remote/tls.h"
#include "testing/fake_appliance.h"
#include "testing/script_files.h"
#include "testing/test_appliance_driver.h"

namespace corvane::agent {
namespace {

namespace pki = corvane::testing;
using testing::AgentFixture;
using testing::FakeIssuance;

// Answers every request with one stored login, as the service's local credentials would.
class StoredLogin final : public workflow::RemoteCredentialSource {
 public:
  base::Result<std::unique_ptr<remote::Credential>> RemoteCredential(
      const base::Context&, const workflow::RemoteCredentialRequest& request) override {
    requests.push_back(request.workflow_id + " " + request.step_id + " " + request.name);
    auto c = std::make_unique<remote::Credential>();
    c->Kind = std::string(remote::kUsernamePassword);
    c->Username = base::SecretBuffer(std::string_view("deployer"));
    c->Password = base::SecretBuffer(std::string_view("appliance-password"));
    return c;
  }
  std::vector<std::string> requests;
};

// The run context of a workflow created on this computer, with the stored login.
class LocalRuns final : public testing::ProvisioningStub {
 public:
  explicit LocalRuns(std::shared_ptr<StoredLogin> login) : login_(std::move(login)) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  std::shared_ptr<const RemoteRunContext> remoteRun(Agent&, const config::Config&,
                                                    const config::Workflow& w) override {
    auto context = std::make_shared<workflow::RemoteContext>();
    context->credentials = login_;
    context->run_id = "run-" + w.id;
    return std::make_shared<const RemoteRunContext>(RemoteRunContext{context});
  }

 private:
  std::shared_ptr<StoredLogin> login_;
};

class DeliveryRemoteTest : public AgentFixture {
 protected:
  void SetUp() override {
    OpenOptions o = Options();
    auto issuance = std::make_unique<FakeIssuance>();
    issuance_ = issuance.get();
    o.neighbours.issuance = std::move(issuance);
    o.neighbours.provisioning = std::make_unique<LocalRuns>(login_);
    auto agent = OpenAgent(std::move(o));
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    issuance_->states["web"] =
        testing::PlaceIssued(*agent_, "web", "g1", ca_.leaf, ca_.intermediate);
    remote::systemRoots() = [root = appliance_.RootPEM()] { return root; };
    appliance_.Answer("POST", "/upload", {.body = ca_.leaf.PEM(), .content_type = "text/plain"});
  }
  void TearDown() override { remote::systemRoots() = {}; }

  config::Config WithStep(const std::string& with) {
    config::Config c;
    testing::ConnectForReports(*agent_, c);
    config::Workflow w;
    auto read = base::json::Strict(
        R"({"schema_version":1,"id":"edge","name":"Edge","version":1,"steps":[{"id":"push","action":"remote.deploy","action_version":1,"with":)" +
            with + "}]}",
        w, 1 << 20);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    c.workflows = {w};
    config::Certificate cert;
    cert.id = "web";
    cert.domains = {"www.example.test"};
    cert.workflow_id = "edge";
    c.certificates = {cert};
    return c;
  }
  base::Status Pass(const config::Config& c) {
    return agent_->neighbours.delivery->deliverWith(*agent_, base::Context::Background(), c,
                                                     c.certificates[0], {}, {});
  }
  std::vector<std::string> Events(std::string_view prefix) {
    std::lock_guard lock(agent_->mu);
    std::vector<std::string> out;
    for (const Event& e : agent_->stateLocked().events) {
      if (e.resource == "web" && e.type.starts_with(prefix)) out.push_back(e.type + ": " + e.message);
    }
    return out;
  }
  Delivery Record() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().deliveries.at("web");
  }

  pki::Chain ca_ = pki::MakeChain({.dns_names = {"www.example.test"}});
  pki::TestApplianceDriver driver_;
  remote::registry::ScopedDriversForTesting registry_{{&driver_}};
  pki::FakeAppliance appliance_;
  std::shared_ptr<StoredLogin> login_ = std::make_shared<StoredLogin>();
  std::unique_ptr<Agent> agent_;
  FakeIssuance* issuance_ = nullptr;
  platform::testing::TempDir dir_;
};

TEST_F(DeliveryRemoteTest, ARegistryDriverInstallsTheGeneration) {
  const config::Config c = WithStep(
      R"({"driver":"test-appliance","target":{"host":")" + appliance_.host() + R"(","port":)" +
      std::to_string(appliance_.port()) +
      R"(},"credential":{"source":"local","name":"login"},"options":{"name":"web"}})");
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Record().phase, "installed");
  ASSERT_EQ(appliance_.Requests().size(), 1u);
  EXPECT_EQ(appliance_.Requests()[0].body, ca_.leaf.PEM());
  EXPECT_EQ(login_->requests, std::vector<std::string>{"edge push login"});
  const std::vector<std::string> done = Events("workflow-step-succeeded");
  ASSERT_EQ(done.size(), 1u);
  const std::string prefix =
      "workflow-step-succeeded: Workflow step push \u2014 deploy to appliance completed: "
      "test-appliance " + appliance_.host() + " object web-";
  EXPECT_TRUE(done[0].starts_with(prefix)) << done[0];
  EXPECT_TRUE(done[0].ends_with("; vip-1; verified")) << done[0];
}

TEST_F(DeliveryRemoteTest, TheScriptDriverInstallsTheGeneration) {
  const std::string script = dir_.Join("deploy.sh");
  pki::WriteScript(script, "cat > envelope.json\necho \"uploaded for $CORVANE_WORKFLOW_ID\"\n");
  const config::Config c = WithStep(
      R"({"driver":"script","target":{"host":"fw.example.test"},"options":{"executable":")" +
      script + R"("}})");
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Record().phase, "installed");
  const std::string envelope = pki::ReadText(dir_.Join("envelope.json"));
  EXPECT_NE(envelope.find(R"("run_id":"run-edge")"), std::string::npos);
  EXPECT_NE(envelope.find(ca_.leaf.key().PKCS8PEM().substr(0, 27)), std::string::npos);
  EXPECT_TRUE(envelope.ends_with(R"("variables":{}})")) << envelope;
  EXPECT_EQ(Events("workflow-step-succeeded"),
            std::vector<std::string>{"workflow-step-succeeded: Workflow step push \u2014 deploy "
                                     "to appliance completed: script fw.example.test"});
  EXPECT_TRUE(login_->requests.empty());
}

}  // namespace
}  // namespace corvane::agent
