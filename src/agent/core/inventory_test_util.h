// Test support for the stored inventory's bounds: rows whose stored form has a chosen size, so
// that a test can meet the 512 KiB bound, the 3000-row bound or both exactly, and the events that
// announce what the bounds left out.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/discovery_history.h"
#include "base/json/bind.h"

namespace corvane::agent::testing {

// `count` rows of `source` whose stored inventory (brackets and commas included) is exactly
// `bytes` long, their locations numbered so that the kept ones can be told apart. Nothing else is
// set, so every row has the same (zero) observation time and the bounds keep them in order.
inline std::vector<Observation> RowsOfStoredSize(std::string_view source, size_t count,
                                                 size_t bytes) {
  const auto row = [&](std::string location) {
    Observation r;
    r.source = std::string(source);
    r.location = std::move(location);
    return r;
  };
  const auto stored = [&](std::string location) {
    return base::json::Marshal(persistentObservation(row(std::move(location)))).size();
  };
  const size_t bare = stored("");
  const size_t row_bytes = bytes - 2 - (count - 1);  // less the brackets and commas
  EXPECT_GE(row_bytes, count * (bare + 8));
  std::vector<Observation> rows;
  for (size_t i = 0; i < count; ++i) {
    // The bytes shared out evenly, the first rows taking what does not divide.
    const size_t size = row_bytes / count + (i < row_bytes % count ? 1 : 0);
    std::string location = fmt::format("{:06}-", i);
    location.resize(size - bare, 'x');
    EXPECT_EQ(stored(location), size);
    rows.push_back(row(std::move(location)));
  }
  return rows;
}

// Rows the 3000-row bound meets before the byte bound: 160 stored bytes each, so 3000 of them
// take 480,000 bytes of the 524,288.
inline std::vector<Observation> SmallRows(std::string_view source, size_t count) {
  return RowsOfStoredSize(source, count, count * 161 + 1);
}

// The messages of the "inventory-truncated" events the state holds, oldest first.
inline std::vector<std::string> InventoryCutMessages(Agent& agent) {
  std::lock_guard lock(agent.mu);
  std::vector<std::string> out;
  for (const Event& e : AgentTestAccess::state(agent).events) {
    if (e.type == "inventory-truncated") out.push_back(e.message);
  }
  return out;
}

}  // namespace corvane::agent::testing
