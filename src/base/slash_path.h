// Paths of forward-slash rules whatever the host: the form in which protocols defined with "/"
// (the Linux hook runner's requests) carry paths, and the rules of hosts whose own paths use "/".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// The shortest path naming the same file by lexical processing alone: repeated "/" collapsed,
// "." elements dropped, ".." removing the element before it (and dropped at the root). An empty
// path cleans to ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace corvane::base
