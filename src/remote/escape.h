// URL escaping for appliance requests: path segments, query components and form bodies, in the
// forms appliance APIs decode (space as "+" in queries, upper-case percent escapes).
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::remote {

// `s` as one path segment: letters, digits and "-._~" and the sub-delimiters "!$&'()*+,;=:@"
// kept, every other byte as "%XX" ("/" included, so the segment cannot leave its place).
std::string PathEscape(std::string_view s);

// `s` as a query component: letters, digits and "-._~" kept, a space as "+", every other byte as
// "%XX".
std::string QueryEscape(std::string_view s);

// The pairs as a form body: keys sorted (byte order), each key and value query-escaped, pairs
// joined by "&".
std::string FormEncode(std::vector<std::pair<std::string, std::string>> form);

}  // namespace corvane::remote
