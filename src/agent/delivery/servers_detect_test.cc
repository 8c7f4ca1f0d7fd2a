// The "servers.detect" command through the command table, with a scripted detection on the
// simulated clock: payload rules, the 30-second cache counted from the end of the detection,
// failures detected again at once, unavailability cached, concurrent requests detected once.
#include "agent/delivery/servers_detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/delivery/delivery_pass.h"
#include "agent/delivery/delivery_test_util.h"
#include "base/json/writer.h"
#include "deploy/worker_queries.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

// Detects by script: each call advances the clock by `takes` (the detection's duration) and
// answers the next scripted outcome (the last one repeats).
class ScriptedDetection final : public testing::DeploymentStub {
 public:
  explicit ScriptedDetection(base::SimulatedClock& clock) : clock_(clock) {}
  void SetStagingDirectory(const std::string&) override {}
  base::Result<serverdetect::Result> DetectServers(const base::Context&) override {
    const int call = calls++;
    if (gate != nullptr) {
      while (!gate->load()) std::this_thread::yield();
    }
    clock_.Advance(takes);
    const base::Error* failure = call < static_cast<int>(errors.size()) ? &errors[call] : nullptr;
    if (failure != nullptr && !failure->message().empty()) return base::Fail(*failure);
    serverdetect::Result r;
    r.Schema = 1;
    r.DetectedAt = clock_.Now();
    return r;
  }

  std::atomic<int> calls{0};
  base::Duration takes = base::kSecond * 5;
  std::vector<base::Error> errors;  // per call; an empty message means success
  std::atomic<bool>* gate = nullptr;

 private:
  base::SimulatedClock& clock_;
};

class ServersDetectTest : public AgentFixture {
 protected:
  void SetUp() override {
    OpenOptions o = Options();
    auto detection = std::make_unique<ScriptedDetection>(clock_);
    detection_ = detection.get();
    o.neighbours.deployment = std::move(detection);
    auto agent = OpenAgent(std::move(o));
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
  }
  ipc::Response Ask(std::string_view payload = "") {
    ipc::Request r;
    r.command = "servers.detect";
    r.payload = base::SecretBuffer(payload);
    return agent_->Handle(base::Context::Background(), std::move(r));
  }

  std::unique_ptr<Agent> agent_;
  ScriptedDetection* detection_ = nullptr;
};

TEST_F(ServersDetectTest, PayloadRules) {
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {{"", true},       {"   ", true},    {"  null ", true}, {" {} ", true},
               {"[]", false},    {R"({"a":1})", false}, {"0", false}};
  for (const Case& c : cases) {
    ipc::Response r = Ask(c.payload);
    EXPECT_EQ(r.ok, c.ok) << c.payload;
    if (!c.ok) {
      EXPECT_EQ(r.code, "invalid");
      EXPECT_EQ(r.message, "servers.detect takes no parameters");
    }
  }
  EXPECT_EQ(detection_->calls, 1) << "refused requests do not touch the cache";
}

TEST_F(ServersDetectTest, CachedForThirtySecondsFromTheEndOfTheDetection) {
  ipc::Response first = Ask();
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(detection_->calls, 1);
  EXPECT_NE(base::json::Write(*first.data).find(R"("schema":1)"), std::string::npos);
  // The detection took 5 s; 30 s after its end the entry is still served.
  clock_.Advance(base::kSecond * 30);
  EXPECT_TRUE(Ask().ok);
  EXPECT_EQ(detection_->calls, 1);
  clock_.Advance(base::kSecond);
  EXPECT_TRUE(Ask().ok);
  EXPECT_EQ(detection_->calls, 2);
}

TEST_F(ServersDetectTest, FailuresDetectAgainAndUnavailabilityIsCached) {
  detection_->errors = {base::Error("deployment worker exited with code 2"),
                        base::Error(deploy::ErrServerDetectionUnavailable), base::Error("")};
  ipc::Response failed = Ask();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.code, "servers");
  EXPECT_EQ(failed.message, "deployment worker exited with code 2");
  ipc::Response unsupported = Ask();
  EXPECT_EQ(detection_->calls, 2) << "a failure is not kept";
  EXPECT_EQ(unsupported.code, "unsupported");
  EXPECT_EQ(unsupported.message, deploy::ErrServerDetectionUnavailable.message());
  clock_.Advance(base::kSecond * 29);
  EXPECT_EQ(Ask().code, "unsupported");
  EXPECT_EQ(detection_->calls, 2) << "unavailability is kept for 30 s";
  clock_.Advance(base::kSecond * 2);
  EXPECT_TRUE(Ask().ok);
  EXPECT_EQ(detection_->calls, 3);
}

TEST_F(ServersDetectTest, WithoutLocalDeploymentNothingIsCached) {
  // A plain error of the deployment seam, answered with "servers" and detected again every time.
  class Plain final : public testing::DeploymentStub {
   public:
    void SetStagingDirectory(const std::string&) override {}
  };
  Deliveries& delivery = *agent_->neighbours.delivery;
  auto saved = std::move(agent_->neighbours.deployment);
  agent_->neighbours.deployment = std::make_unique<Plain>();
  for (int i = 0; i < 2; ++i) {
    ipc::Request r;
    r.command = "servers.detect";
    ipc::Response answer = delivery.serversDetect(*agent_, base::Context::Background(), r);
    EXPECT_EQ(answer.code, "servers");
    EXPECT_EQ(answer.message, testing::kStubbed);
  }
  agent_->neighbours.deployment = std::move(saved);
}

TEST_F(ServersDetectTest, ConcurrentRequestsDetectOnce) {
  std::atomic<bool> open{false};
  detection_->gate = &open;
  std::vector<ipc::Response> answers(2);
  std::thread first([&] { answers[0] = Ask(); });
  while (detection_->calls == 0) std::this_thread::yield();
  // The second request waits on the cache lock while the first detects.
  std::thread second([&] { answers[1] = Ask(); });
  open = true;
  first.join();
  second.join();
  EXPECT_TRUE(answers[0].ok);
  EXPECT_TRUE(answers[1].ok);
  EXPECT_EQ(detection_->calls, 1);
}

}  // namespace
}  // namespace corvane::agent
