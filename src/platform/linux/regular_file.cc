// ReadRegularFile on lstat, open(O_NOFOLLOW | O_NONBLOCK) and fstat: the device and inode of the
// opened descriptor must equal those of the entry examined, which is how Linux tells "the same
// file" where Windows compares volume serial number and file index.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/secret_buffer.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

std::mutex hook_mu;
std::function<void(std::string_view)>& Hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void RunHook(std::string_view path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = Hook();
  }
  if (hook) hook(path);
}

base::Error Stage(const base::Error& sentinel, base::Error cause) {
  return base::Error::Wrapping(cause.message(), std::move(cause)).WithIdentity(sentinel);
}

base::Result<struct stat> Examine(const std::string& path, int64_t limit) {
  if (auto ok = host::CheckSysText("stat", "path", path); !ok) {
    return base::Fail(Stage(kErrEntryUnavailable, ok.error()));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(Stage(kErrEntryUnavailable, host::SysError("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{}: not a regular file", path).WithIdentity(kErrNotRegular));
  }
  if (st.st_size > limit) {
    return base::Fail(base::Errorf("{}: {} bytes exceed the limit of {}", path, st.st_size, limit)
                          .WithIdentity(kErrFileTooLarge));
  }
  return st;
}

// Reads at most `cap` bytes. The buffer is sized from the file's size; a file that grew meanwhile
// makes it grow by copying, and each abandoned buffer is wiped so no copy is left behind.
base::Result<std::string> ReadCapped(int fd, const std::string& path, size_t expected, size_t cap) {
  std::string data(std::min(expected + 1, cap), '\0');
  size_t used = 0;
  auto fail = [&](int err) {
    base::CleanseString(data);
    return base::Fail(Stage(kErrReadFailed, host::SysError("read", path, err)));
  };
  while (used < cap) {
    if (used == data.size()) {
      std::string bigger(std::min(cap, std::max<size_t>(data.size() * 2, 64 * 1024)), '\0');
      std::copy_n(data.data(), used, bigger.data());
      base::CleanseString(data);
      data = std::move(bigger);
    }
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Shrinking in place never reallocates, so the bytes beyond `used` are zeros or file bytes
  // that resize leaves in the same buffer.
  base::Cleanse(data.data() + used, data.size() - used);
  data.resize(used);
  return data;
}

}  // namespace

base::Result<int64_t> ExamineRegularFile(std::string_view path, int64_t limit) {
  auto st = Examine(std::string(path), limit);
  if (!st) return base::Fail(st.error());
  return static_cast<int64_t>(st->st_size);
}

base::Result<std::string> ReadRegularFile(std::string_view path_view, int64_t limit) {
  const std::string path(path_view);
  limit = std::max<int64_t>(limit, 0);
  auto examined = Examine(path, limit);
  if (!examined) return base::Fail(examined.error());
  RunHook(path);

  host::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    // A link put in place of the file since the examination.
    if (err == ELOOP) {
      return base::Fail(base::Errorf("{}: replaced by a link", path).WithIdentity(kErrFileChanged));
    }
    return base::Fail(Stage(kErrOpenFailed, host::SysError("open", path, err)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != examined->st_dev || opened.st_ino != examined->st_ino) {
    return base::Fail(
        base::Errorf("{}: file changed while being opened", path).WithIdentity(kErrFileChanged));
  }
  auto data = ReadCapped(fd.get(), path, static_cast<size_t>(std::max<off_t>(opened.st_size, 0)),
                         static_cast<size_t>(limit) + 1);
  if (!data) return data;
  if (data->size() > static_cast<size_t>(limit)) {
    base::CleanseString(*data);
    return base::Fail(
        base::Errorf("{}: more than {} bytes read", path, limit).WithIdentity(kErrFileTooLarge));
  }
  return data;
}

void SetRegularFileOpenHookForTesting(std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

}  // namespace corvane::platform
