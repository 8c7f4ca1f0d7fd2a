// DirectoryWatch on Linux: one inotify instance per watch, non-blocking, with a watch on the
// pinned directory (through its descriptor, so a renamed or replaced path is never watched
// instead) and one per file asked for.
#include "platform/directory_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
// A file's own notices: written or re-owned (including a link count change) through any name.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_DONT_FOLLOW;

class InotifyWatch final : public DirectoryWatch {
 public:
  InotifyWatch(host::UniqueFd fd, host::UniqueFd dir, int dir_wd)
      : fd_(std::move(fd)), dir_(std::move(dir)), dir_wd_(dir_wd) {}

  Changes Take() override {
    Changes out;
    if (ended_) {
      out.lost = true;
      return out;
    }
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        ended_ = true;
        out.lost = true;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        noticed(event, event.len > 0 ? std::string_view(name) : std::string_view(), out);
      }
    }
    return out;
  }

  bool WatchFile(std::string_view name) override {
    if (ended_ || name.empty() || name.find('/') != std::string_view::npos ||
        !host::CheckSysText("watch", "name", name)) {
      return false;
    }
    UnwatchFile(name);
    // The file inside the pinned directory, through the directory's descriptor; never a link.
    const std::string path =
        "/proc/self/fd/" + std::to_string(dir_.get()) + "/" + std::string(name);
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kFileEvents);
    if (wd < 0) return false;
    files_[wd].emplace_back(name);
    wd_of_.insert_or_assign(std::string(name), wd);
    return true;
  }

  void UnwatchFile(std::string_view name) override {
    auto it = wd_of_.find(name);
    if (it == wd_of_.end()) return;
    const int wd = it->second;
    wd_of_.erase(it);
    auto names = files_.find(wd);
    if (names == files_.end()) return;
    std::erase(names->second, name);
    if (!names->second.empty()) return;
    files_.erase(names);
    (void)::inotify_rm_watch(fd_.get(), wd);
  }

 private:
  void noticed(const inotify_event& event, std::string_view name, Changes& out) {
    if (event.mask & IN_Q_OVERFLOW) {
      out.lost = true;
      return;
    }
    if (event.wd == dir_wd_) {
      if (event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        ended_ = true;
        out.lost = true;
        return;
      }
      if (!name.empty()) out.names.emplace_back(name);
      return;
    }
    auto it = files_.find(event.wd);
    if (it == files_.end()) return;  // a watch already removed
    for (const std::string& file : it->second) out.names.push_back(file);
    if (event.mask & IN_IGNORED) {
      // The file is gone for good; its names are no longer watched one by one.
      for (const std::string& file : it->second) wd_of_.erase(file);
      files_.erase(it);
    }
  }

  host::UniqueFd fd_;
  // The watch's own hold on the pinned directory, valid however long the store keeps its own.
  const host::UniqueFd dir_;
  const int dir_wd_;
  bool ended_ = false;
  std::map<int, std::vector<std::string>> files_;  // file watch -> names it reports
  std::map<std::string, int, std::less<>> wd_of_;  // name -> its file watch
};

}  // namespace

base::Result<std::unique_ptr<DirectoryWatch>> WatchDirectory(const PinnedDirectory& dir) {
  if (!dir.valid()) return base::Fail("watch: directory is not open");
  host::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return base::Fail(host::SysError("watch", dir.path(), errno));
  host::UniqueFd held(::fcntl(host::DirFd(dir), F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return base::Fail(host::SysError("watch", dir.path(), errno));
  const std::string path = "/proc/self/fd/" + std::to_string(held.get());
  const int wd = ::inotify_add_watch(fd.get(), path.c_str(), kDirectoryEvents);
  if (wd < 0) return base::Fail(host::SysError("watch", dir.path(), errno));
  return std::unique_ptr<DirectoryWatch>(new InotifyWatch(std::move(fd), std::move(held), wd));
}

}  // namespace corvane::platform
