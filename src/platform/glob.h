// File-name patterns as operators write them in file monitors and deployment targets, and their
// expansion against the file system.
//
// Pattern syntax, within one path element (a pattern never matches across "/"):
//   *          any run of characters, also an empty one and also a leading "."
//   ?          any one character
//   [abc]      one character of the class; ranges "a-z"; "[^...]" or "[!...]" negates
//   \c         the character c itself, also inside a class
// Matching is case-sensitive and by character (UTF-8 sequences count as one character; a byte
// that is not valid UTF-8 counts as one). A malformed pattern (an unclosed class, an empty class,
// a range running backwards, a trailing "\") is an error, whether or not anything would match.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::platform {

inline const base::Error kErrBadPattern = base::Error::Sentinel("syntax error in pattern");

// Whether `name` (one path element) matches `pattern` (one path element); kErrBadPattern for a
// malformed pattern.
base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// True when the text holds a character with a special meaning in a pattern ("*", "?", "[", "\").
bool HasPatternMeta(std::string_view text);

// The paths that match `pattern` (a path whose elements may be patterns), element by element:
// within each directory, entries are taken in byte order of their names, so the result is sorted
// by name within each directory. Directories that cannot be read give no matches, and so do those
// reached through a folder or link that another account controls when that account could not
// list them itself (guarded_path.h); each of those is added to `refused` when given. Stops after
// `limit` matches; a caller that allows n matches passes n + 1 to learn that there were more.
// kErrBadPattern for a malformed pattern; the context's error when it ends before the walk does
// (a pattern such as "/*/*/*/x" may walk a whole file system).
struct GlobRefusal {
  std::string folder;  // as the expansion spelled it
  base::Error error;   // of identity kErrUnsafePath, with its UnsafePathDetail
};
base::Result<std::vector<std::string>> Glob(const base::Context& ctx, std::string_view pattern,
                                            size_t limit,
                                            std::vector<GlobRefusal>* refused = nullptr);

}  // namespace corvane::platform
