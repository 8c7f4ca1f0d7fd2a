// The host's path rules, in one place: what counts as an absolute path, how paths are cleaned and
// compared, what a program file is, and which local path a file URL names. Configuration rules
// are written for Windows paths (drive letters, UNC names, case-insensitive comparison, ".exe");
// each function here is their equivalent on the host this build runs on. On Linux: an absolute
// path begins with "/", cleaning is POSIX cleaning, paths compare case-sensitively, and a program
// is an executable regular file.
//
// All functions are safe to call from any thread; only IsProgramFile reads the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// True when `path` does not depend on a working directory or current drive.
bool IsAbsolutePath(std::string_view path);

// True when `path` starts at a root: an absolute path, or (on hosts with drives) one rooted on
// the current drive. Operators may name files this way where the agent resolves them itself.
bool IsRootedPath(std::string_view path);

// The shortest path naming the same file by lexical processing alone: repeated separators
// collapsed, "." elements dropped, ".." removing the element before it (and dropped at the root).
// An empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The last element of `path`: the text after its last separator (all of `path` when it has
// none). Callers clean first, so a trailing separator is not expected.
std::string_view PathBaseName(std::string_view path);

// Everything of `path` but its last element, cleaned: "/var/lib" for "/var/lib/x", "/" for "/x",
// "." for a bare name.
std::string PathDirName(std::string_view path);

// `dir` and `name` joined by the host's separator and cleaned; just `name`, cleaned, when `dir`
// is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The form in which path texts are compared for identity: lower-cased on hosts whose file names
// ignore letter case, unchanged here. No cleaning is done, so callers clean first (and may key a
// composite text, such as a folder, a name and a kind joined by "/"). Two cleaned paths name the
// same file when their keys are equal.
std::string PathKey(std::string_view path);

// The host's file name of one of the system's executables, given by its Windows name
// ("corvane.exe"): on Linux the name without ".exe".
std::string ExecutableFileName(std::string_view windows_name);

// True when `path` is absolute and names (through symbolic links) a regular file that the host
// would execute as a program.
bool IsProgramFile(std::string_view path);

// The local path named by a file URL "file://<host><path>", where `path` is empty or begins with
// a separator. Nothing when the URL names a file on another machine that this host cannot reach
// by path. The result is not checked further; callers apply their own path rules to it.
std::optional<std::string> FileURLPath(std::string_view host, std::string_view path);

}  // namespace corvane::platform
