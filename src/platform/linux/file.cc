/*
 * Runs blocking system calls on one owned descriptor, kept in an Impl beside the path used in
 * error messages. Operations that report a result check is_open() first; a File that is
 * default-constructed, moved from or closed fails there, except that Close succeeds and ReadUpTo
 * with no room returns empty. Read and both Write overloads share the descriptor's file position,
 * while ReadAt leaves it alone. Reading, writing and truncating repeat a call that a signal
 * interrupted.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

const std::string& EmptyPath() {
  static const std::string empty;
  return empty;
}

}  // namespace

// These are defined here because unique_ptr needs the complete Impl to destroy it.
File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

bool File::is_open() const { return impl_ != nullptr && impl_->fd.valid(); }

// Close keeps the Impl, so errors after it still name the file; without an Impl the reference goes
// to a static string, never a temporary.
const std::string& File::path() const { return impl_ ? impl_->path : EmptyPath(); }

// Makes one successful read, which may return less than the buffer holds; 0 for a non-empty buffer
// means end of file.
base::Result<size_t> File::Read(std::span<char> buffer) {
  if (!is_open()) return base::Fail(base::Errorf("read {}: file is closed", path()));
  for (;;) {
    const ssize_t n = ::read(impl_->fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(host::SysError("read", path(), errno));
  }
}

base::Result<std::string> File::ReadUpTo(int64_t limit) {
  std::string data;
  if (limit <= 0) return data;
  const uint64_t cap = static_cast<uint64_t>(limit);
  char chunk[64 * 1024];
  while (data.size() < cap) {
    // Never asks past the limit: with a limit of 100000, the first read asks for 65536 bytes and,
    // if that is filled, the second for 34464.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, cap - data.size()));
    auto n = Read(std::span<char>(chunk, want));
    // A failure drops what was already read, though the file position has moved past it.
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    data.append(chunk, *n);
  }
  return data;
}

base::Result<size_t> File::ReadAt(int64_t offset, std::span<char> buffer) {
  if (!is_open()) return base::Fail(base::Errorf("read {}: file is closed", path()));
  // The sign is tested first so that the subtraction cannot overflow. An offset 10 below the
  // maximum accepts 10 bytes and refuses 11.
  if (offset < 0 ||
      buffer.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset)) {
    return base::Fail(host::SysError("read", path(), EINVAL));
  }
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(impl_->fd.get(), buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("read", path(), errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Less than the buffer's size means the file ended first.
  return done;
}

// A failure part way leaves the earlier bytes written.
base::Status File::Write(std::string_view data) {
  if (!is_open()) return base::Fail(base::Errorf("write {}: file is closed", path()));
  while (!data.empty()) {
    const ssize_t n = ::write(impl_->fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("write", path(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status File::Write(std::span<const std::string_view> pieces) {
  if (!is_open()) return base::Fail(base::Errorf("write {}: file is closed", path()));
  // Gathered writes of at most 1,024 pieces each (Linux's limit); a short write resumes inside
  // the piece it ended in.
  constexpr size_t kMaxPieces = 1024;
  std::vector<iovec> vec;
  vec.reserve(std::min(pieces.size(), kMaxPieces));
  size_t next = 0;  // the first piece not yet in `vec`
  while (next < pieces.size() || !vec.empty()) {
    while (vec.size() < kMaxPieces && next < pieces.size()) {
      const std::string_view piece = pieces[next++];
      if (!piece.empty()) vec.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (vec.empty()) break;
    const ssize_t n = ::writev(impl_->fd.get(), vec.data(), static_cast<int>(vec.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("write", path(), errno));
    }
    // Entries written whole are dropped and the next is trimmed. With pieces of 5, 3 and 4 bytes
    // and 6 written, the first goes and the second keeps its last 2 bytes.
    size_t left = static_cast<size_t>(n);
    size_t done = 0;
    while (done < vec.size() && left >= vec[done].iov_len) left -= vec[done++].iov_len;
    vec.erase(vec.begin(), vec.begin() + static_cast<std::ptrdiff_t>(done));
    if (left > 0) {
      vec.front().iov_base = static_cast<char*>(vec.front().iov_base) + left;
      vec.front().iov_len -= left;
    }
  }
  return base::Ok();
}

base::Status File::Truncate(int64_t size) {
  if (!is_open()) return base::Fail(base::Errorf("truncate {}: file is closed", path()));
  if (size < 0) return base::Fail(host::SysError("truncate", path(), EINVAL));
  while (::ftruncate(impl_->fd.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return base::Fail(host::SysError("truncate", path(), errno));
  }
  return base::Ok();
}

base::Status File::Sync() {
  if (!is_open()) return base::Fail(base::Errorf("sync {}: file is closed", path()));
  if (::fsync(impl_->fd.get()) != 0) return base::Fail(host::SysError("sync", path(), errno));
  return base::Ok();
}

void File::StartWriteback() {
  // A length of 0 reaches to the end of the file. The result is dropped, so durability can only be
  // learned from Sync.
  if (is_open()) (void)::sync_file_range(impl_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

base::Status File::Close() {
  if (!is_open()) return base::Ok();
  if (const int err = impl_->fd.Reset(); err != 0) {
    return base::Fail(host::SysError("close", path(), err));
  }
  return base::Ok();
}

// Asks the descriptor, so the facts are those of the opened file even if its path now names
// another.
base::Result<FileFacts> File::Stat() const {
  if (!is_open()) return base::Fail(base::Errorf("stat {}: file is closed", path()));
  auto st = host::FstatFd(impl_->fd.get(), path());
  if (!st) return base::Fail(st.error());
  return host::FactsOf(*st);
}

base::Status File::TryLockExclusive() {
  if (!is_open()) return base::Fail(base::Errorf("lock {}: file is closed", path()));
  // An open-file-description lock belongs to this open file, not to the process, so it is
  // released exactly when this file closes and conflicts with every other open of the file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // One byte is enough, since every caller here contends for the same one; it need not exist in
  // the file.
  lock.l_len = 1;
  if (::fcntl(impl_->fd.get(), F_OFD_SETLK, &lock) == 0) return base::Ok();
  // Either errno may mean a conflicting lock; kErrLocked lets callers tell that from other
  // failures.
  if (errno == EAGAIN || errno == EACCES) {
    return base::Fail(host::SysError("lock", path(), errno).WithIdentity(kErrLocked));
  }
  return base::Fail(host::SysError("lock", path(), errno));
}

}  // namespace corvane::platform
