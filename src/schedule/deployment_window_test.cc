#include "schedule/deployment_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::schedule {
namespace {

using base::Time;

config::DeploymentWindow DW(std::vector<std::string> days, std::string start, std::string end,
                            std::string timezone) {
  config::DeploymentWindow w;
  w.days = std::move(days);
  w.start = std::move(start);
  w.end = std::move(end);
  w.timezone = std::move(timezone);
  return w;
}

struct Case {
  const char* name;
  Time at;
  bool in;
  std::optional<Time> next;
};

void Check(const config::DeploymentWindow& window, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(InDeploymentWindow(c.at, window), c.in) << c.name;
    const std::optional<Time> next = NextDeploymentWindow(c.at, window);
    EXPECT_EQ(next, c.next) << c.name << ": " << (next ? next->Format() : "none");
  }
}

// 2025-07-07 and 2025-01-06 are Mondays.
TEST(DeploymentWindowTest, LondonSummerAndWinter) {
  const auto window = DW({"monday"}, "01:00", "05:00", "Europe/London");
  Check(
      window,
      {
          // 01:30 BST: inside.
          {"july 00:30Z", Time::Date(2025, 7, 7, 0, 30), true, Time::Date(2025, 7, 7, 0, 30)},
          {"july 03:59Z", Time::Date(2025, 7, 7, 3, 59), true, Time::Date(2025, 7, 7, 3, 59)},
          // 05:00 BST: closed until next Monday 01:00 BST.
          {"july 04:00Z", Time::Date(2025, 7, 7, 4), false, Time::Date(2025, 7, 14, 0)},
          // 00:30 GMT: not yet; opens at 01:00 London time that day.
          {"january 00:30Z", Time::Date(2025, 1, 6, 0, 30), false, Time::Date(2025, 1, 6, 1)},
          {"january 04:30Z", Time::Date(2025, 1, 6, 4, 30), true, Time::Date(2025, 1, 6, 4, 30)},
          {"january 05:00Z", Time::Date(2025, 1, 6, 5), false, Time::Date(2025, 1, 13, 1)},
          // The zone's rules hold for every year, not only up to 2037. 2040-07-02,
          // 2040-01-02, 2100-07-05 and 2100-01-04 are Mondays.
          {"2040 july 00:30Z", Time::Date(2040, 7, 2, 0, 30), true, Time::Date(2040, 7, 2, 0, 30)},
          {"2040 july 04:00Z", Time::Date(2040, 7, 2, 4), false, Time::Date(2040, 7, 9, 0)},
          {"2040 january 00:30Z", Time::Date(2040, 1, 2, 0, 30), false, Time::Date(2040, 1, 2, 1)},
          {"2040 january 04:30Z", Time::Date(2040, 1, 2, 4, 30), true,
           Time::Date(2040, 1, 2, 4, 30)},
          {"2100 july 00:30Z", Time::Date(2100, 7, 5, 0, 30), true, Time::Date(2100, 7, 5, 0, 30)},
          {"2100 july 04:00Z", Time::Date(2100, 7, 5, 4), false, Time::Date(2100, 7, 12, 0)},
          {"2100 january 00:30Z", Time::Date(2100, 1, 4, 0, 30), false, Time::Date(2100, 1, 4, 1)},
          {"2100 january 04:30Z", Time::Date(2100, 1, 4, 4, 30), true,
           Time::Date(2100, 1, 4, 4, 30)},
      });
}

// Clocks go forward on Sunday 2025-03-30 at 01:00 GMT and back on Sunday 2025-10-26 at
// 01:00 GMT (02:00 BST). The window keeps its wall-clock start and end.
TEST(DeploymentWindowTest, LondonSpringChangeDay) {
  const auto window = DW({"sunday"}, "00:30", "04:00", "Europe/London");
  Check(window,
        {
            {"before", Time::Date(2025, 3, 30, 0, 29), false, Time::Date(2025, 3, 30, 0, 30)},
            {"start, 00:30 GMT", Time::Date(2025, 3, 30, 0, 30), true,
             Time::Date(2025, 3, 30, 0, 30)},
            {"last second, 03:59:59 BST", Time::Date(2025, 3, 30, 2, 59, 59), true,
             Time::Date(2025, 3, 30, 2, 59, 59)},
            // 04:00 BST: the window lasted 2.5 h, one hour less than usual.
            {"end, 04:00 BST", Time::Date(2025, 3, 30, 3), false, Time::Date(2025, 4, 5, 23, 30)},
            {"week before, 3.5 h", Time::Date(2025, 3, 23, 3, 59), true,
             Time::Date(2025, 3, 23, 3, 59)},
            // 2040: clocks go forward on Sunday 2040-03-25.
            {"2040 before", Time::Date(2040, 3, 25, 0, 29), false, Time::Date(2040, 3, 25, 0, 30)},
            {"2040 start, 00:30 GMT", Time::Date(2040, 3, 25, 0, 30), true,
             Time::Date(2040, 3, 25, 0, 30)},
            {"2040 last second, 03:59:59 BST", Time::Date(2040, 3, 25, 2, 59, 59), true,
             Time::Date(2040, 3, 25, 2, 59, 59)},
            {"2040 end, 04:00 BST", Time::Date(2040, 3, 25, 3), false,
             Time::Date(2040, 3, 31, 23, 30)},
        });
}

TEST(DeploymentWindowTest, LondonAutumnChangeDay) {
  const auto window = DW({"sunday"}, "00:30", "04:00", "Europe/London");
  Check(window,
        {
            {"before, 00:29 BST", Time::Date(2025, 10, 25, 23, 29), false,
             Time::Date(2025, 10, 25, 23, 30)},
            {"start, 00:30 BST", Time::Date(2025, 10, 25, 23, 30), true,
             Time::Date(2025, 10, 25, 23, 30)},
            {"last second, 03:59:59 GMT", Time::Date(2025, 10, 26, 3, 59, 59), true,
             Time::Date(2025, 10, 26, 3, 59, 59)},
            // 04:00 GMT: the window lasted 4.5 h, one hour more than usual.
            {"end, 04:00 GMT", Time::Date(2025, 10, 26, 4), false, Time::Date(2025, 11, 2, 0, 30)},
            // 2040: clocks go back on Sunday 2040-10-28.
            {"2040 before, 00:29 BST", Time::Date(2040, 10, 27, 23, 29), false,
             Time::Date(2040, 10, 27, 23, 30)},
            {"2040 start, 00:30 BST", Time::Date(2040, 10, 27, 23, 30), true,
             Time::Date(2040, 10, 27, 23, 30)},
            {"2040 last second, 03:59:59 GMT", Time::Date(2040, 10, 28, 3, 59, 59), true,
             Time::Date(2040, 10, 28, 3, 59, 59)},
            {"2040 end, 04:00 GMT", Time::Date(2040, 10, 28, 4), false,
             Time::Date(2040, 11, 4, 0, 30)},
        });
}

TEST(DeploymentWindowTest, SkippedAndRepeatedClockTimes) {
  // 01:30 does not exist on the spring day: the window opens when the clocks jump to 02:00 BST.
  Check(DW({"sunday"}, "01:30", "03:00", "Europe/London"),
        {{"spring, before the jump", Time::Date(2025, 3, 30, 0, 59), false,
          Time::Date(2025, 3, 30, 1)},
         {"spring, at the jump", Time::Date(2025, 3, 30, 1), true, Time::Date(2025, 3, 30, 1)}});
  // 01:30 happens twice on the autumn day: the window opens at the first.
  Check(DW({"sunday"}, "01:30", "03:00", "Europe/London"),
        {{"autumn, first 01:30", Time::Date(2025, 10, 26, 0, 30), true,
          Time::Date(2025, 10, 26, 0, 30)},
         {"autumn, second 01:30", Time::Date(2025, 10, 26, 1, 30), true,
          Time::Date(2025, 10, 26, 1, 30)}});
  // A window wholly inside the skipped hour does not open that day.
  Check(DW({"sunday"}, "01:10", "01:50", "Europe/London"),
        {{"spring gap", Time::Date(2025, 3, 30, 0, 30), false, Time::Date(2025, 4, 6, 0, 10)}});
}

TEST(DeploymentWindowTest, SeveralDaysAndMidnight) {
  // 2025-06-07 is a Saturday.
  Check(DW({"friday", "monday"}, "22:00", "02:00", "UTC"),
        {
            {"saturday 01:00, friday's window", Time::Date(2025, 6, 7, 1), true,
             Time::Date(2025, 6, 7, 1)},
            {"saturday 02:00", Time::Date(2025, 6, 7, 2), false, Time::Date(2025, 6, 9, 22)},
            {"tuesday 03:00", Time::Date(2025, 6, 10, 3), false, Time::Date(2025, 6, 13, 22)},
        });
  // An invalid day among valid ones is skipped.
  Check(DW({"Funday", "tuesday"}, "10:00", "11:00", "UTC"),
        {{"wednesday", Time::Date(2025, 6, 4), false, Time::Date(2025, 6, 10, 10)}});
}

TEST(DeploymentWindowTest, NeverOpens) {
  const Time at = Time::Date(2025, 6, 4, 12);
  const config::DeploymentWindow cases[] = {
      DW({"monday"}, "01:00", "05:00", "Mars/Olympus_Mons"),
      DW({"monday"}, "01:00", "05:00", "local"),
      DW({"monday"}, "01:00", "05:00", ""),
      DW({"Monday"}, "01:00", "05:00", "UTC"),
      DW({}, "01:00", "05:00", "UTC"),
      DW({"monday"}, "1:00", "25:00", "UTC"),
  };
  for (const auto& w : cases) {
    EXPECT_FALSE(InDeploymentWindow(at, w)) << w.timezone;
    EXPECT_EQ(NextDeploymentWindow(at, w), std::nullopt) << w.timezone;
  }
}

}  // namespace
}  // namespace corvane::schedule
