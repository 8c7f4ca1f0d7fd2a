#include "platform/link_resolution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "platform/host_path.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

// The kernel's own limit on links followed while resolving one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// A link's target is at most PATH_MAX bytes; anything longer is refused rather than truncated.
constexpr size_t kMaxLinkTarget = 4096;

// Splits `text` at "/" into the elements to resolve, in front of those already queued.
void PushElements(std::deque<std::string>& queue, std::string_view text) {
  std::vector<std::string> elements;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) elements.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  queue.insert(queue.begin(), elements.begin(), elements.end());
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string Parent(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::string target(kMaxLinkTarget + 1, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return base::Fail(host::SysError("read link", path, errno));
  if (static_cast<size_t>(n) > kMaxLinkTarget) {
    return base::Fail(host::SysError("read link", path, ENAMETOOLONG));
  }
  target.resize(static_cast<size_t>(n));
  // An empty target resolves to nothing, as the kernel treats it.
  if (target.empty()) return base::Fail(host::SysError("resolve", path, ENOENT));
  return target;
}

}  // namespace

base::Result<ResolvedPath> ResolveLinks(std::string_view path) {
  if (!IsAbsolutePath(path) || path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("resolve {}: path is not absolute", path));
  }
  ResolvedPath out;
  out.directories.push_back("/");
  std::deque<std::string> queue;
  PushElements(queue, path);

  std::string current = "/";  // always a directory reached without links
  int links = 0;
  while (!queue.empty()) {
    const std::string element = std::move(queue.front());
    queue.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      current = Parent(current);
      continue;
    }
    if (std::find(out.directories.begin(), out.directories.end(), current) ==
        out.directories.end()) {
      out.directories.push_back(current);
    }
    const std::string next = Join(current, element);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return base::Fail(host::SysError("resolve", next, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return base::Fail(host::SysError("resolve", path, ELOOP));
      out.links.push_back(next);
      auto target = ReadLink(next);
      if (!target) return base::Fail(target.error());
      // An absolute target starts again at the root; a relative one continues from the directory
      // that holds the link.
      if (IsAbsolutePath(*target)) current.assign(1, '/');
      PushElements(queue, *target);
      continue;
    }
    if (!queue.empty() && !S_ISDIR(st.st_mode)) {
      return base::Fail(host::SysError("resolve", next, ENOTDIR));
    }
    current = next;
  }
  out.path = current;
  return out;
}

}  // namespace corvane::platform
