// Decoding of the dashboard's assignment list, the answer to the assignment poll. The envelope is
// read strictly but lets newer platforms add keys; each proposal and renewal request is then read
// on its own, so one bad entry is set aside instead of refusing the whole list.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "assignments/records.h"
#include "base/error.h"

namespace corvane::assignments {

inline constexpr size_t kMaxListBytes = 1'048'576;
inline constexpr size_t kMaxAssignments = 64;
inline constexpr size_t kMaxRenewalRequests = 64;

struct DecodedList {
  ListResponse list;
  std::vector<Invalid> invalid;  // in the order their entries stood
};

// An error refuses the whole list (no proposals, no renewal requests); problems of single entries
// become `invalid` entries or skipped renewal-request texts instead. IDs, organization IDs, CA IDs
// and delegation IDs come back in lower case.
base::Result<DecodedList> DecodeList(std::string_view data);

}  // namespace corvane::assignments
