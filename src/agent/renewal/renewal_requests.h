// The record of decided dashboard renewal requests, kept in renewal-requests.json so that a
// request the platform repeats is answered with its stored outcome instead of being renewed
// again. This file holds the record and its document form; the Agent loads and saves it under
// `mu`.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/components.h"
#include "assignments/records.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"

namespace corvane::agent {

inline constexpr std::string_view kRenewalRequestsFile = "renewal-requests.json";
inline constexpr size_t kMaxRenewalRequestsBytes = 512 * 1024;
// Handled requests kept at most; a save past it drops the oldest.
inline constexpr size_t kMaxHandledRenewalRequests = 128;
// A failure reason is kept to this many bytes: the platform takes 512 of them, and the file's
// read cap must hold a full list of long ones.
inline constexpr size_t kMaxRenewalRequestReasonBytes = 1024;

// Reads the file's content strictly (512 KiB, 4096 elements per collection, unknown keys
// refused); a schema other than 1 is an error.
base::Result<renewalRequestsRecord> DecodeRenewalRequests(std::string_view data);

// The list after a save of `changed`: the entries whose ID (ignoring case) is not among the
// changed ones, in order, then the changed ones with lower-case IDs in the given order, of which
// only the last kMaxHandledRenewalRequests remain.
std::vector<renewalRequestRecord> withChangedRenewalRequests(
    const std::vector<renewalRequestRecord>& handled, std::vector<renewalRequestRecord> changed);

// The wait before the next report of a request after its `attempts`-th failed one (1 or more):
// 1, 2, 4, 8, 16, then 30 minutes.
base::Duration renewalReportDelay(int attempts);

}  // namespace corvane::agent
