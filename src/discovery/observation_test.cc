/*
 * Pins the exact JSON text of one row, first as a failed probe and then, after changes, as a row
 * with a source and monitor.
 */
#include "discovery/observation.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"

namespace corvane::discovery {
namespace {

TEST(ObservationTest, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  Observation row;
  row.location = "/etc/ssl/a.pem";
  row.error = "certificate file unavailable or not regular";
  row.observed_at = base::Time::Date(2026, 3, 4, 5, 6, 7);
  row.chain_der = {{1, 2, 3}};  // never written
  EXPECT_EQ(base::json::Marshal(row),
            R"({"location":"/etc/ssl/a.pem","error":"certificate file unavailable or not )"
            R"(regular","trusted":false,"observed_at":"2026-03-04T05:06:07Z"})");

  // The members are set out of table order: notes before paused here, yet "paused" comes first in
  // the text and "notes" last.
  row.source = "file";
  row.monitor_id = "m1";
  row.notes = "n";
  row.paused = true;
  row.error.clear();
  EXPECT_EQ(base::json::Marshal(row),
            R"({"source":"file","monitor_id":"m1","paused":true,"location":"/etc/ssl/a.pem",)"
            R"("trusted":false,"observed_at":"2026-03-04T05:06:07Z","notes":"n"})");
}

}  // namespace
}  // namespace corvane::discovery
