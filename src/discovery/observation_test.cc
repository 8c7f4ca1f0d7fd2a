#include "discovery/observation.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"

namespace corvane::discovery {
namespace {

TEST(ObservationTest, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  Observation row;
  row.Location = "/etc/ssl/a.pem";
  row.Error = "certificate file unavailable or not regular";
  row.ObservedAt = base::Time::Date(2026, 3, 4, 5, 6, 7);
  row.ChainDER = {{1, 2, 3}};  // never written
  EXPECT_EQ(base::json::Marshal(row),
            R"({"location":"/etc/ssl/a.pem","error":"certificate file unavailable or not )"
            R"(regular","trusted":false,"observed_at":"2026-03-04T05:06:07Z"})");

  row.Source = "file";
  row.MonitorID = "m1";
  row.Notes = "n";
  row.Paused = true;
  row.Error.clear();
  EXPECT_EQ(base::json::Marshal(row),
            R"({"source":"file","monitor_id":"m1","paused":true,"location":"/etc/ssl/a.pem",)"
            R"("trusted":false,"observed_at":"2026-03-04T05:06:07Z","notes":"n"})");
}

}  // namespace
}  // namespace corvane::discovery
