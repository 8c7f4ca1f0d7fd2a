#include <gtest/gtest.h>

#include <string>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/bounded_text.h"
#include "agent/core/budgets.h"
#include "base/utf8.h"

namespace corvane::agent {
namespace {

using base::log::Level;
using testing::AgentFixture;

TEST(BoundedTextTest, RemovesInvalidSequencesAndCutsAtACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"plain", 10, "plain"},
      {"plain", 3, "pla"},
      {"", 5, ""},
      {"a\xff"
       "b",
       10, "ab"},
      {"\xc3", 10, ""},            // a cut sequence
      {"\xed\xa0\x80x", 10, "x"},  // an encoded surrogate
      {"h\xc3\xa9llo", 2, "h"},    // "é" does not fit whole
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xef\xbf\xbd", 3, "\xef\xbf\xbd"},  // a real U+FFFD stays
      {"\xf0\x9f\x94\x92z", 3, ""},         // a four-byte character
      {"x\xf0\x9f\x94\x92", 5, "x\xf0\x9f\x94\x92"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::BoundedUTF8(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
}

TEST(BoundedEventsTest, KeepsTheNewestWithinCountAndBytes) {
  std::vector<Event> events;
  for (int i = 0; i < 600; ++i) {
    events.push_back(Event{.at = base::Time::Unix(i),
                           .type = "t",
                           .resource = "",
                           .job_id = "",
                           .message = std::to_string(i)});
  }
  std::vector<Event> kept = boundedEvents(events);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().message, "100");
  EXPECT_EQ(kept.back().message, "599");

  // Long messages: fewer fit the bytes, still the newest, oldest first.
  for (Event& e : events) e.message = std::string(1000, 'm') + e.message;
  kept = boundedEvents(events);
  EXPECT_LT(kept.size(), 500u);
  EXPECT_GT(kept.size(), 100u);
  EXPECT_EQ(kept.back().at, base::Time::Unix(599));
  EXPECT_LE(base::json::Marshal(kept).size(), kMaxEventsBytes);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].at, kept[i].at);
}

class EventTest : public AgentFixture {
 protected:
  void SetUp() override {
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }
  std::unique_ptr<Agent> agent_;
};

TEST_F(EventTest, TheMessageIsRedactedBoundedStoredAndLogged) {
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
      "-----END PRIVATE KEY-----";
  agent_->event("job-failed", "web", "renewal failed: " + key);
  ASSERT_EQ(AgentTestAccess::state(*agent_).events.size(), 1u);
  const Event& e = AgentTestAccess::state(*agent_).events[0];
  EXPECT_EQ(e.type, "job-failed");
  EXPECT_EQ(e.resource, "web");
  EXPECT_EQ(e.at, clock_.Now());
  EXPECT_EQ(e.message.find("MIIEvQ"), std::string::npos);
  EXPECT_NE(e.message.find("[redacted]"), std::string::npos);
  auto stored = agent_->Files->Read(kStateFile, kMaxStateBytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("MIIEvQ"), std::string::npos);
  auto logged = log_->With(e.message);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::kError);
  EXPECT_EQ(logged[0].attrs["event"], "job-failed");
  EXPECT_EQ(logged[0].attrs["resource"], "web");
  EXPECT_FALSE(logged[0].attrs.contains("job_id"));

  // 1 + 600 two-byte characters: cut to 1023 bytes, not inside a character.
  std::string long_message = "a";
  for (int i = 0; i < 600; ++i) long_message += "\xc3\xa9";
  agent_->event("note", "", long_message);
  const Event& cut = AgentTestAccess::state(*agent_).events.back();
  EXPECT_EQ(cut.message.size(), 1023u);
  EXPECT_TRUE(base::ValidUTF8(cut.message));
  EXPECT_EQ(log_->With(cut.message).size(), 1u);
}

TEST_F(EventTest, FailuresAndErrorsAreLoggedAtErrorLevel) {
  struct Case {
    const char* type;
    Level level;
  } cases[] = {
      {"crl-monitor-scan-failed", Level::kError},
      {"job-failed", Level::kError},
      {"state-error", Level::kError},
      {"service-start", Level::kInfo},
      {"job-queued", Level::kInfo},
      {"job-completed", Level::kInfo},
  };
  for (const Case& c : cases) {
    const std::string message = std::string("message of ") + c.type;
    agent_->event(c.type, "", message);
    auto logged = log_->With(message);
    ASSERT_EQ(logged.size(), 1u) << c.type;
    EXPECT_EQ(logged[0].level, c.level) << c.type;
  }
}

TEST_F(EventTest, EventsAttachToTheRunningJob) {
  {
    std::lock_guard lock(agent_->mu);
    Job job;
    job.id = "0123456789abcdef0123456789abcdef";
    job.command = "acme.renew";
    job.certificate_id = "web";
    job.phase = "running";
    AgentTestAccess::state(*agent_).jobs.push_back(job);
    agent_->jobRun.activeJobID = "0123456789abcdef0123456789abcdef";
  }
  agent_->event("job-started", "web", "Renew web started");
  agent_->eventForJob("job-queued", "other", "fedcba9876543210fedcba9876543210", "queued");
  ASSERT_EQ(AgentTestAccess::state(*agent_).events.size(), 2u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).events[0].job_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(AgentTestAccess::state(*agent_).events[1].job_id, "fedcba9876543210fedcba9876543210");
  auto started = log_->With("Renew web started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].attrs["job_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(started[0].attrs["certificate"], "web");
  auto queued = log_->With("queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0].attrs.contains("certificate"));
}

TEST_F(EventTest, AnEventThatCannotBeStoredIsStillLogged) {
  agent_->event("first", "", "kept");
  agent_->stateWrite = [](std::string_view) { return base::Fail("no space left"); };
  agent_->event("scan-failed", "", "not kept");
  ASSERT_EQ(AgentTestAccess::state(*agent_).events.size(), 1u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).events[0].message, "kept");
  auto failed = log_->With("activity persistence failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::kError);
  EXPECT_EQ(failed[0].attrs["error"], "no space left");
  EXPECT_EQ(log_->With("not kept").size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
