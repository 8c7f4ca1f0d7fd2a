// Reading a JSON array answer whose number of entries has a limit, without building a record for
// every entry of an answer that is going to be refused anyway (an 8 MiB answer of "{}" entries
// would otherwise become millions of records).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "cloud/client.h"

namespace corvane::cloud {

// The answer is read leniently into `list` when it is null or an array of at most `max` entries.
// With more entries `list` stays empty and `over` is set, for the caller to report its own size
// error. Both are borrowed until the call returns.
template <class T>
Output BoundedList(std::vector<T>& list, size_t max, bool& over) {
  return Output::Decoder([&list, max, &over](std::string_view body) -> base::Status {
    base::Result<base::json::Value> tree = base::json::Parse(body);
    if (!tree) return base::Fail(tree.error());
    if (tree->is_array() && tree->items().size() > max) {
      over = true;
      return base::Ok();
    }
    return base::json::Bind(*tree, list, {.source = body});
  });
}

}  // namespace corvane::cloud
