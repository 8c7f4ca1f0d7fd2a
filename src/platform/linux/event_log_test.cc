#include "platform/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/file.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::DatagramReceiver;
using testing::TempDir;

TEST(EventLogTest, OneSyslogDatagramPerEvent) {
  TempDir tmp;
  auto logger = DatagramReceiver::Bind(tmp.Join("log"));
  ASSERT_TRUE(logger.has_value()) << logger.error().message();
  auto events = OpenEventLog("CorvaneAgent", logger->path());
  ASSERT_TRUE(events.has_value()) << events.error().message();

  const std::string big(16000, 'x');
  for (const std::string& text :
       {std::string("service failed: boom\r\nDetail: x"), big, std::string()}) {
    ASSERT_TRUE((*events)->Report(text));
    auto got = logger->Receive(5000);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, fmt::format("<27>CorvaneAgent[{}]: {}", ::getpid(), text));
  }
}

TEST(EventLogTest, MissingOrGoneLogger) {
  TempDir tmp;
  auto missing = OpenEventLog("CorvaneAgent", tmp.Join("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  EXPECT_FALSE(OpenEventLog("CorvaneAgent", "").has_value());
  EXPECT_FALSE(OpenEventLog("CorvaneAgent", std::string(200, 'a')).has_value());

  std::unique_ptr<EventLog> events;
  {
    auto logger = DatagramReceiver::Bind(tmp.Join("log"));
    ASSERT_TRUE(logger.has_value());
    auto opened = OpenEventLog("CorvaneAgent", logger->path());
    ASSERT_TRUE(opened.has_value());
    events = std::move(*opened);
  }
  EXPECT_FALSE(events->Report("after the logger went away"));
}

}  // namespace
}  // namespace corvane::platform
