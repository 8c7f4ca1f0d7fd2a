// The bounded forms of what discovery found, as the service state keeps them: the inventory (the
// rows of the latest full scan) and the discovery records of scan jobs. Pure functions on values;
// callers that touch the state hold its lock.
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

// Copies with every text bounded, chains, encoded certificates and extensions dropped.
Observation persistentObservation(const Observation& row);
std::optional<crl::Facts> boundedCrlFacts(const std::optional<crl::Facts>& facts);
DiscoveryRecord persistentDiscoveryRecord(const DiscoveryRecord& record);
DiscoveryGroup persistentDiscoveryGroup(const DiscoveryGroup& group);

// The rows, made persistent, up to the first one that would take their JSON over
// kMaxInventoryBytes.
std::vector<Observation> boundedInventory(const std::vector<Observation>& rows);

// The inventory after a full scan: the fresh rows alone, newest first, 3000 at most, bounded.
std::vector<Observation> mergeInventory(const std::vector<Observation>& previous,
                                        const std::vector<Observation>& fresh,
                                        const std::string& api_base);

// The inventory after a pass of leased endpoint checks only: the fresh rows replace this
// platform's earlier endpoint rows and every row of another platform; all else stays.
std::vector<Observation> mergeManagedInventory(const std::vector<Observation>& previous,
                                               const std::vector<Observation>& fresh,
                                               const std::string& api_base);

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
