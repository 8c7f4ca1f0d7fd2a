#include "daemon/service_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/reader.h"
#include "platform/event_log.h"
#include "platform/test_support.h"
#include "safeio/store.h"

namespace corvane::daemon {
namespace {

using platform::testing::DatagramReceiver;
using platform::testing::TempDir;

class ServiceLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = safeio::OpenState(tmp_.Join("data"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->OrganizeState().has_value());
    journal_ = std::make_unique<safeio::Journal>(store_->Logs(), clock_);
    auto logger = DatagramReceiver::Bind(tmp_.Join("log"));
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    syslog_.emplace(std::move(*logger));
    auto events = platformLog(syslog_->path());
    ASSERT_TRUE(events.has_value());
    events_ = std::move(*events);
  }

  base::log::Logger Logger(eventWriter* events) {
    return ServiceLogger(
        *journal_, events,
        [this](std::string_view line) {
          out_.emplace_back(line);
          return base::Status();
        },
        clock_);
  }

  std::vector<std::string> JournalMessages(bool debug) {
    auto recent = journal_->Recent(debug, 100);
    EXPECT_TRUE(recent.has_value());
    std::vector<std::string> messages;
    for (const auto& entry : *recent) messages.push_back(entry.level + " " + entry.message);
    // Records of one instant come back in no fixed order.
    std::sort(messages.begin(), messages.end());
    return messages;
  }

  TempDir tmp_;
  base::SimulatedClock clock_{base::Time::Date(2026, 3, 10, 12)};
  std::unique_ptr<safeio::Store> store_;
  std::unique_ptr<safeio::Journal> journal_;
  std::optional<DatagramReceiver> syslog_;
  std::unique_ptr<eventWriter> events_;
  std::vector<std::string> out_;
};

TEST_F(ServiceLoggerTest, EachSinkAtItsLevel) {
  auto log = Logger(events_.get());
  log.Debug("probing");
  log.Warn("slow answer", {{"attempt", 2}});
  EXPECT_TRUE(syslog_->Drain().empty());  // a warning never reaches the Event Log
  log.Error("Delivery failed", {{"certificate_id", "web"}, {"detail", ""}});

  EXPECT_EQ(out_.size(), 3u);
  EXPECT_EQ(
      JournalMessages(true),
      (std::vector<std::string>{"DEBUG probing", "ERROR Delivery failed", "WARN slow answer"}));
  auto events = syslog_->Drain();
  ASSERT_EQ(events.size(), 1u);
  const std::string event =
      "]: Delivery failed" + std::string(platform::EventLineBreak()) + "Certificate id: web";
  EXPECT_NE(events[0].find(event), std::string::npos) << events[0];
}

// On the journal's stream each record is led by the syslog priority of its own level, whatever
// its message and attributes say; the record after the prefix is the one written without it.
TEST_F(ServiceLoggerTest, JournalStreamLinesCarryTheirSyslogPriority) {
  std::vector<std::string> plain;
  const auto capture = [](std::vector<std::string>& lines) {
    return [&lines](std::string_view line) {
      lines.emplace_back(line);
      return base::Status();
    };
  };
  for (const bool prefixed : {false, true}) {
    auto log = ServiceLogger(*journal_, nullptr,
                             prefixed ? withSyslogPriority(capture(out_)) : capture(plain), clock_);
    log.Debug("probing");
    log.Info("Agent started");
    log.Warn("slow answer", {{"level", "ERROR"}});
    log.Warn(R"(x,"level":"ERROR")");
    log.Error("Delivery failed", {{"certificate_id", "web"}});
  }
  const std::string_view want[] = {"<7>", "<6>", "<4>", "<4>", "<3>"};
  ASSERT_EQ(out_.size(), std::size(want));
  ASSERT_EQ(plain.size(), std::size(want));
  for (size_t i = 0; i < out_.size(); ++i) {
    EXPECT_EQ(out_[i], std::string(want[i]) + plain[i]);
  }
  // Anything that is not an encoded record passes unchanged.
  std::vector<std::string> other;
  ASSERT_TRUE(withSyslogPriority(capture(other))("plain text\n"));
  EXPECT_EQ(other, (std::vector<std::string>{"plain text\n"}));
}

TEST_F(ServiceLoggerTest, RecordsAreRedactedBeforeEverySink) {
  auto log = Logger(events_.get());
  log.Error("login failed password=hunter2", {{"password", "hunter2"}});
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].find("hunter2"), std::string::npos) << out_[0];
  auto events = syslog_->Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("hunter2"), std::string::npos) << events[0];
  auto recent = journal_->Recent(false, 10);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].message.find("hunter2"), std::string::npos);
  EXPECT_EQ((*recent)[0].details.find("hunter2"), std::string::npos);
}

// A file name chosen by whoever may create files in a watched folder can hold DEL, a C1 control
// or a noncharacter: the service's record lines (standard output under systemd, the activity
// journal) and the record's copy in the system log stay text for journald, and the message and
// attribute read back as they were.
TEST_F(ServiceLoggerTest, RecordLinesStayTextWhateverTheyCarry) {
  const std::string path =
      "/srv/watched/a\x7f"
      "b\xC2\x80"
      "c\xC2\x9B[2J"
      "d\xEF\xBF\xBE"
      "e\xEF\xB7\x90.pem";
  const std::string message = "File monitor scan failed: " + path;
  const base::log::Sink captured = [this](std::string_view line) {
    out_.emplace_back(line);
    return base::Status();
  };
  auto log = ServiceLogger(*journal_, events_.get(), withSyslogPriority(captured), clock_);
  log.Error(message, {{"path", path}});
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_TRUE(platform::testing::SystemLogText(out_[0])) << out_[0];
  const std::vector<std::string> events = syslog_->Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(platform::testing::SystemLogText(events[0])) << events[0];
  EXPECT_NE(events[0].find(R"(c\u009b[2Jd\ufffee\ufdd0.pem)"), std::string::npos) << events[0];
  ASSERT_TRUE(out_[0].starts_with("<3>"));
  auto record = base::json::ParseStrict(out_[0].substr(3, out_[0].size() - 4), 4096, 10);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->Find("msg")->text(), message);
  EXPECT_EQ(record->Find("path")->text(), path);
  auto recent = journal_->Recent(false, 10);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].message, message);
}

TEST_F(ServiceLoggerTest, WithoutEventLogAndAfterItFails) {
  auto log = Logger(nullptr);
  log.Error("no event log");
  EXPECT_TRUE(syslog_->Drain().empty());
  EXPECT_EQ(out_.size(), 1u);

  // A sink that fails neither fails the caller nor keeps the record from the sinks after it.
  auto with_events = Logger(events_.get());
  syslog_.reset();
  with_events.Error("event log gone");
  EXPECT_EQ(out_.size(), 2u);
  EXPECT_EQ(JournalMessages(false),
            (std::vector<std::string>{"ERROR event log gone", "ERROR no event log"}));
}

}  // namespace
}  // namespace corvane::daemon
