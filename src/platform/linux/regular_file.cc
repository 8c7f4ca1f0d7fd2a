// ReadRegularFile on a guarded walk to the file's folder, fstatat and an O_PATH open of the entry:
// the device and inode of the opened file must equal those of the entry examined, which is how
// Linux tells "the same file" where Windows compares volume serial number and file index.
#include "platform/regular_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/secret_buffer.h"
#include "platform/guarded_path.h"
#include "platform/host_path.h"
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
  // The text is copied before the cause is moved: the order in which a call's arguments are
  // evaluated is unspecified.
  std::string text = cause.message();
  return base::Error::Wrapping(std::move(text), std::move(cause)).WithIdentity(sentinel);
}

// The folder of a file examined, with the entry's facts.
struct Examined {
  GuardedFolder folder;
  std::string name;
  FileFacts facts;
};

base::Result<Examined> Examine(std::string_view path, int64_t limit) {
  if (auto ok = host::CheckSysText("stat", "path", path); !ok) {
    return base::Fail(Stage(kErrEntryUnavailable, ok.error()));
  }
  if (!IsAbsolutePath(path)) {
    return base::Fail(
        Stage(kErrEntryUnavailable, base::Errorf("stat {}: path is not absolute", path)));
  }
  const std::string clean = CleanPath(path);
  if (clean == "/") {
    return base::Fail(base::Errorf("{}: not a regular file", path).WithIdentity(kErrNotRegular));
  }
  auto folder = OpenGuardedFolder(PathDirName(clean));
  if (!folder) {
    if (folder.error().Is(kErrUnsafePath)) return base::Fail(folder.error());
    return base::Fail(Stage(kErrEntryUnavailable, folder.error()));
  }
  Examined out{.folder = std::move(*folder), .name = std::string(PathBaseName(clean)), .facts = {}};
  auto facts = out.folder.Lookup(out.name);
  if (!facts) return base::Fail(Stage(kErrEntryUnavailable, facts.error()));
  if (facts->kind != FileKind::kRegular) {
    return base::Fail(base::Errorf("{}: not a regular file", path).WithIdentity(kErrNotRegular));
  }
  if (facts->size > limit) {
    return base::Fail(base::Errorf("{}: {} bytes exceed the limit of {}", path, facts->size, limit)
                          .WithIdentity(kErrFileTooLarge));
  }
  out.facts = std::move(*facts);
  return out;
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
  auto examined = Examine(path, limit);
  if (!examined) return base::Fail(examined.error());
  return examined->facts.size;
}

base::Result<File> OpenRegularFile(std::string_view path, int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  auto examined = Examine(path, limit);
  if (!examined) return base::Fail(examined.error());
  RunHook(path);

  auto opened = examined->folder.OpenForReading(examined->name);
  if (!opened) {
    if (opened.error().Is(kErrUnsafePath)) return base::Fail(opened.error());
    return base::Fail(Stage(kErrOpenFailed, opened.error()));
  }
  // A link, or another file, put in place of the entry since the examination.
  if (opened->facts.kind != FileKind::kRegular ||
      opened->facts.version.device != examined->facts.version.device ||
      opened->facts.version.file != examined->facts.version.file) {
    return base::Fail(
        base::Errorf("{}: file changed while being opened", path).WithIdentity(kErrFileChanged));
  }
  return std::move(opened->file);
}

base::Result<std::string> ReadRegularFile(std::string_view path, int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  auto file = OpenRegularFile(path, limit);
  if (!file) return base::Fail(file.error());
  auto facts = file->Stat();
  const int64_t expected = facts ? std::max<int64_t>(facts->size, 0) : 0;
  auto data = ReadCapped(host::FileFd(*file), std::string(path), static_cast<size_t>(expected),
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
