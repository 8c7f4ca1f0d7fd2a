// The bounded forms of what discovery found, as the service state keeps them: the inventory (the
// rows of the latest full scan) and the discovery records of scan jobs. Pure functions on values;
// callers that touch the state hold its lock. recordInventoryCut alone records through the Agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/core/budgets.h"
#include "agent/core/records.h"
#include "config/config.h"
#include "crl/report.h"

namespace corvane::agent {

inline constexpr size_t kMaxInventoryRows = 3000;
inline constexpr size_t kMaxDiscoveryRecords = 3000;
inline constexpr size_t kMaxDiscoveryRecordBytes = 360'448;
inline constexpr size_t kMaxDiscoveryGroupBytes = 131'072;

// What the inventory's bounds did to a list of rows: how many were offered, how many the
// 3000-row bound left and how many of those the byte bound kept.
struct InventoryCut {
  size_t offered = 0;
  size_t within_rows = 0;
  size_t kept = 0;
};

class Agent;

// Copies with every text bounded, chains, encoded certificates and extensions dropped.
Observation persistentObservation(const Observation& row);
std::optional<crl::Facts> boundedCrlFacts(const std::optional<crl::Facts>& facts);
DiscoveryRecord persistentDiscoveryRecord(const DiscoveryRecord& record);
DiscoveryGroup persistentDiscoveryGroup(const DiscoveryGroup& group);

// The rows, made persistent, up to the first one that would take their JSON over
// kMaxInventoryBytes. What that left out goes to `cut` when given.
std::vector<Observation> boundedInventory(const std::vector<Observation>& rows,
                                          InventoryCut* cut = nullptr);

// The inventory after a full scan: the fresh rows alone, newest first, 3000 at most, bounded.
// What the bounds left out goes to `cut` when given.
std::vector<Observation> mergeInventory(const std::vector<Observation>& previous,
                                        const std::vector<Observation>& fresh,
                                        const std::string& api_base, InventoryCut* cut = nullptr);

// The inventory after a pass of leased endpoint checks only: the fresh rows replace this
// platform's earlier endpoint rows and every row of another platform; all else stays. The rows
// offered to the bounds, counted in `cut`, are the fresh ones and the earlier ones that stay.
std::vector<Observation> mergeManagedInventory(const std::vector<Observation>& previous,
                                               const std::vector<Observation>& fresh,
                                               const std::string& api_base,
                                               InventoryCut* cut = nullptr);

// When the bounds left rows out, records the event "inventory-truncated": how many observations
// were kept of how many, and how many the bound (or both bounds) that dropped them left out.
// Nothing when every row was kept. Called once the write that stored the cut inventory has
// succeeded, without `mu` (the event takes it).
void recordInventoryCut(Agent& agent, const InventoryCut& cut);

std::vector<DiscoveryRecord> discoveryRecords(const std::vector<Observation>& rows);
std::string discoveryGroupKey(const DiscoveryRecord& record);
std::string discoveryTarget(const DiscoveryRecord& record);
// One group per key of the records, in order of first sight, then one for every enabled
// configured monitor that produced nothing.
std::vector<DiscoveryGroup> discoveryGroups(const std::vector<DiscoveryRecord>& records,
                                            const config::Config& configuration);

// Bounds the discovery history of the job list (oldest first) in place: 3000 records, 352 KiB
// of records and 128 KiB of groups, the newest jobs first served.
void retainDiscoveryHistory(std::vector<Job>& jobs);
void retainDiscoveryRecordsByBytes(std::vector<Job>& jobs);
void retainDiscoveryGroupsByBytes(std::vector<Job>& jobs);

}  // namespace corvane::agent
