// Reading a file that an operator or the platform named by path (a certificate file, a CRL) when
// the agent must not be led elsewhere: the path is walked as a guarded path (guarded_path.h), so
// a folder or link that another account controls leads nowhere that account could not read
// itself; the entry is examined without following a final link, must be a regular file within a
// size limit, and the file opened must be the very entry examined, so a link, a device, a pipe or
// a file swapped in between is refused rather than read.
//
// Each stage fails with an error of its own identity (below, and kErrUnsafePath of
// guarded_path.h), wrapping the system's error where there is one, so callers word their own
// messages and can still tell a missing file (Is kErrNotExist of file.h) from other failures.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace corvane::platform {

// The entry could not be examined (missing, a directory on the way not searchable...). Wraps the
// system's error: Is(kErrNotExist) tells a missing entry.
inline const base::Error kErrEntryUnavailable = base::Error::Sentinel("file cannot be examined");
// The entry, or the file opened under its name, is not a regular file: a symbolic link, a
// directory, a device, a pipe, a socket.
inline const base::Error kErrNotRegular = base::Error::Sentinel("not a regular file");
// The entry is larger than the caller's limit, or more than the limit could be read from it.
inline const base::Error kErrFileTooLarge = base::Error::Sentinel("file exceeds size limit");
// The file could not be opened for reading; wraps the system's error.
inline const base::Error kErrOpenFailed = base::Error::Sentinel("file cannot be opened");
// The file opened is not the entry examined a moment before: it was replaced in between.
inline const base::Error kErrFileChanged = base::Error::Sentinel("file changed while being opened");
// Reading the opened file failed; wraps the system's error.
inline const base::Error kErrReadFailed = base::Error::Sentinel("file read failed");

// Examines the absolute `path` without following a final link: an error of identity
// kErrEntryUnavailable, kErrUnsafePath (an account that controls the path could not reach the
// entry itself), kErrNotRegular or kErrFileTooLarge (size above `limit` bytes), else the entry's
// size. For a check ahead of work that opens the file later.
base::Result<int64_t> ExamineRegularFile(std::string_view path, int64_t limit);

// Opens the regular file `path`, of at most `limit` bytes, for reading. In this order: the
// examination of ExamineRegularFile; opening the entry without following a link (kErrOpenFailed);
// the opened file must be regular and the same file as the entry examined (kErrFileChanged); an
// account that controls the path must be able to read it itself (kErrUnsafePath). For a caller
// that hands the very file checked to another program.
base::Result<File> OpenRegularFile(std::string_view path, int64_t limit);

// Reads the whole of the regular file `path`, of at most `limit` bytes: OpenRegularFile, then
// reading at most limit + 1 bytes (kErrReadFailed; kErrFileTooLarge when the file grew past the
// limit). The file is closed on every way out.
//
// The returned bytes are the caller's to wipe when they are sensitive; no partial copy is left in
// freed memory, whatever the outcome.
base::Result<std::string> ReadRegularFile(std::string_view path, int64_t limit);

// Runs `hook` with the path between the examination and the opening of every later
// OpenRegularFile and ReadRegularFile, until called again with an empty function. Tests use it to
// replace a file at exactly that moment; production code never sets it.
void SetRegularFileOpenHookForTesting(std::function<void(std::string_view path)> hook);

}  // namespace corvane::platform
