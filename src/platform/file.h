// Open files and what the agent needs to know about a file system entry. Files are opened only
// relative to a pinned directory (directory.h), never by a full path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

// The entry does not exist (open, look-up, remove, rename of a missing name).
inline const base::Error kErrNotExist = base::Error::Sentinel("file does not exist");
// An exclusive creation or a must-not-replace move found the name taken.
inline const base::Error kErrExist = base::Error::Sentinel("file already exists");
// TryLockExclusive found the lock held by another open file.
inline const base::Error kErrLocked = base::Error::Sentinel("file is locked by another process");
// The entry is in use by another process in a way that forbids the operation (a sharing or
// lock violation on hosts that have them). Linux never reports it: an open file can be renamed
// and removed like any other.
inline const base::Error kErrBusy = base::Error::Sentinel("file is in use by another process");

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// Which file an entry is and when it last changed: equal versions mean the same file with the same
// content, owner and access list (a replacement is another file; writing, re-owning or changing the
// access list moves the change time). Only compared for equality.
struct FileVersion {
  uint64_t device = 0;
  uint64_t file = 0;
  int64_t changed_ns = 0;   // metadata or content
  int64_t modified_ns = 0;  // content
  int64_t size = 0;

  bool operator==(const FileVersion&) const = default;
};

// Facts of one entry, read from the entry itself (never through a link).
struct FileFacts {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  // Number of names the entry has; more than one on a regular file means a hard link.
  uint64_t link_count = 0;
  // SID string of the owner (identity.h).
  std::string owner;
  FileVersion version{};
};

// An open regular file. Move-only; closing happens at destruction at the latest. Not safe for
// concurrent use from several threads.
class File {
 public:
  struct Impl;

  File();
  explicit File(std::unique_ptr<Impl> impl);
  ~File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  // The path the file was opened under, for messages only.
  const std::string& path() const;

  // Reads up to buffer.size() bytes; 0 at the end of the file.
  base::Result<size_t> Read(std::span<char> buffer);
  // Reads the rest of the file, at most `limit` bytes: a longer file gives exactly `limit` bytes,
  // so a caller that allows max bytes passes max + 1 and refuses a result longer than max.
  base::Result<std::string> ReadUpTo(int64_t limit);
  // Reads into `buffer` from `offset` on, without moving the file position; fills the buffer
  // unless the file ends first. The number of bytes read (0 at or past the end).
  base::Result<size_t> ReadAt(int64_t offset, std::span<char> buffer);
  // Writes all of `data`.
  base::Status Write(std::string_view data);
  // Writes all of the pieces, one after another, as one write of them joined would.
  base::Status Write(std::span<const std::string_view> pieces);
  // Cuts the file to `size` bytes (or extends it with zeros); the file position stays.
  base::Status Truncate(int64_t size);
  // Flushes the file's data and metadata to stable storage.
  base::Status Sync();
  // Asks the system to start writing the file's data to storage without waiting for it, so that
  // a later Sync has less left to wait for. Only a hint: it fails on nothing.
  void StartWriteback();
  // Closes the file; a closed file closes again successfully.
  base::Status Close();
  base::Result<FileFacts> Stat() const;
  // Takes an exclusive lock on the file's first byte without waiting; kErrLocked when another
  // open file holds it. The lock lasts until this file is closed.
  base::Status TryLockExclusive();

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
