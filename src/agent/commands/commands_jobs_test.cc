/*
 * Sends job commands through the fixture and compares three results of each: the answer, the job
 * list in the agent's state and the job-queued events. Tests that expect a job call Connect first,
 * because a command without a stored credential is refused before it queues anything. The list and
 * the events are checked separately, since equal requests share one job while each request adds
 * its own event.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/core/agent_test_access.h"
#include "redact/text.h"

namespace corvane::agent {
namespace {

class JobCommandTest : public testing::CommandFixture {
 protected:
  void Connect() {
    ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + config::fixtures::kPlatformAPI,
                                     base::SecretBuffer(std::string_view("crv_key"))));
  }
  // Copies the list while holding mu, so a test can look at it without the lock and without racing
  // the agent.
  std::vector<Job> Jobs() {
    const std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).jobs;
  }
  std::vector<Event> Queued() {
    const std::lock_guard lock(agent_->mu);
    std::vector<Event> queued;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      if (e.type == "job-queued") queued.push_back(e);
    }
    return queued;
  }
};

// An empty payload and null both decode to an empty ID and fail at the lookup. "WEB" fails there
// too, because IDs are matched by case and the fixture's certificate is "web". Unknown fields, a
// numeric ID and cut-off JSON fail earlier, in the decoder.
TEST_F(JobCommandTest, RefusalsQueueNothing) {
  struct Case {
    const char* command;
    const char* payload;
    const char* message;  // empty: any decoder message
  } cases[] = {
      {"acme.issue", "", "unknown certificate ID"},
      {"acme.issue", "null", "unknown certificate ID"},
      {"acme.renew", R"({"id":"WEB"})", "unknown certificate ID"},
      {"acme.revoke", R"({"id":"web","reason":"key compromise"})", ""},
      {"scan", R"({"id":"","extra":null})", ""},
      {"deployment.retry", R"({"id":7})", ""},
      {"scan", "{", ""},
  };
  // With a credential in place, the refusals below can only come from the payload or the ID.
  Connect();
  for (const Case& c : cases) {
    const ipc::Response answer = Send(c.command, c.payload);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.payload;
    EXPECT_EQ(answer.code, "invalid") << c.command << " " << c.payload;
    if (*c.message != '\0') {
      EXPECT_EQ(answer.message, c.message) << c.command << " " << c.payload;
    }
  }
  EXPECT_TRUE(Jobs().empty());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(JobCommandTest, WithoutCredentialNothingIsQueued) {
  const ipc::Response answer = Send("scan");
  EXPECT_EQ(answer.code, "invalid");
  EXPECT_EQ(answer.message,
            "setup required: connect with an install token before starting agent work (corvane "
            "enroll --api-base URL), or register an API key of the form crv_<id>.<secret> "
            "(corvane register --api-base URL)");
  // The key's form is no key: where the refusal is logged or recorded, it reads the same.
  EXPECT_EQ(redact::Text(answer.message), answer.message);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(JobCommandTest, ScanWithEmptyPayloadQueues) {
  Connect();
  const ipc::Response answer = Send("scan");
  ASSERT_TRUE(answer.ok) << answer.message;
  const std::vector<Job> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].command, "scan");
  EXPECT_EQ(jobs[0].certificate_id, "");
  EXPECT_EQ(jobs[0].phase, kJobQueued);
  EXPECT_EQ(*answer.data, base::json::ToValue(jobs[0]));
  const std::vector<Event> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].resource, jobs[0].id);
  EXPECT_EQ(queued[0].job_id, jobs[0].id);
  EXPECT_EQ(queued[0].message, "Certificate scan queued");
}

TEST_F(JobCommandTest, TheSameJobTwiceIsOneJobQueuedTwice) {
  Connect();
  const ipc::Response first = Send("acme.renew", R"({"id":"web"})");
  // The second payload starts with a UTF-8 byte order mark, which the decoder has to skip for both
  // requests to name the same job.
  const ipc::Response second = Send("acme.renew", "\xEF\xBB\xBF{\"id\":\"web\"}");
  ASSERT_TRUE(first.ok) << first.message;
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(*first.data, *second.data);
  ASSERT_EQ(Jobs().size(), 1u);
  const std::vector<Event> queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  for (const Event& e : queued) {
    EXPECT_EQ(e.resource, Jobs()[0].id);
    EXPECT_EQ(e.job_id, Jobs()[0].id);
    EXPECT_EQ(e.message, "Scheduled renewal for web queued");
  }
  // Another command for the same certificate is another job.
  ASSERT_TRUE(Send("acme.force-renew", R"({"id":"web"})").ok);
  EXPECT_EQ(Jobs().size(), 2u);
}

TEST_F(JobCommandTest, ConcurrentRequestsShareOneJob) {
  Connect();
  std::vector<std::thread> threads;
  std::vector<ipc::Response> answers(16);
  for (size_t i = 0; i < answers.size(); i++) {
    // Each thread writes only its own element of a vector sized beforehand, so the answers need no
    // lock; they are read after the joins.
    threads.emplace_back([&, i] { answers[i] = Send("acme.issue", R"({"id":"web"})"); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(Jobs().size(), 1u);
  for (const ipc::Response& answer : answers) {
    ASSERT_TRUE(answer.ok) << answer.message;
    EXPECT_EQ(*answer.data, base::json::ToValue(Jobs()[0]));
  }
  // Sixteen requests give one job but sixteen events.
  EXPECT_EQ(Queued().size(), 16u);
}

}  // namespace
}  // namespace corvane::agent
