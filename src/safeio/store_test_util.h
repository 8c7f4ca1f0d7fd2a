// Helpers for the store's tests: look at a directory the way an outside observer would, through
// the platform layer and without the store.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::safeio::testing {

// Sorted entry names of the directory `path`; empty when it cannot be listed.
inline std::vector<std::string> Entries(std::string_view path) {
  std::vector<std::string> names;
  auto dir = platform::pinDirectories(path);
  if (!dir) return names;
  auto entries = platform::ListDirectory(*dir, 100000);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

inline size_t TxnFiles(std::string_view path) {
  const auto names = Entries(path);
  return static_cast<size_t>(std::count_if(
      names.begin(), names.end(), [](const std::string& n) { return n.starts_with("txn-"); }));
}

inline bool Exists(std::string_view path) { return platform::LookupPath(path).has_value(); }

// Content of the regular file `name` in `dir`, or "<error: ...>".
inline std::string Content(std::string_view dir, std::string_view name) {
  auto pinned = platform::pinDirectories(dir);
  if (!pinned) return "<error: " + pinned.error().message() + ">";
  auto file = platform::OpenFileAt(*pinned, name, {.read = true});
  if (!file) return "<error: " + file.error().message() + ">";
  auto data = file->ReadUpTo(int64_t{1} << 30);
  if (!data) return "<error: " + data.error().message() + ">";
  return *data;
}

}  // namespace corvane::safeio::testing
