/*
 * Translates between raw Linux values and the platform layer's types: errno codes become errors,
 * uids and gids become SID strings and back, and stat results become file facts. It also builds
 * and opens up the pinned directory and file handles: a descriptor is moved into a shared node or
 * a file's representation, which then owns it, and the accessors lend the bare number back out.
 * Opening an entry combines these, working relative to the pinned descriptor and reporting failure
 * through the errno translation.
 */
#include "platform/linux/host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace corvane::platform::host {

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  const int rc = ::close(fd_);
  // Clearing the field makes a second call return 0 without closing a number the process may have
  // reused since; the destructor relies on this after an explicit Reset or a Take.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

base::Status CheckSysText(std::string_view op, std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return base::Ok();
  return base::Fail(base::Errorf("{}: {} holds a NUL character", op, what));
}

base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::generic_category().message(err);
  // The system text starts with a capital, so ENOENT on "/x" for "open" reads "open /x: no such
  // file or directory"; adding 32 lowers an ASCII letter.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  base::Error e(path.empty() ? fmt::format("{}: {}", op, text)
                             : fmt::format("{} {}: {}", op, path, text));
  if (err == ENOENT) return e.WithIdentity(kErrNotExist);
  if (err == EEXIST) return e.WithIdentity(kErrExist);
  return e;
}

std::string UserSID(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return fmt::format("S-1-22-1-{}", uid);
}

std::string GroupSID(gid_t gid) {
  if (gid == 0) return "S-1-5-32-544";
  return fmt::format("S-1-22-2-{}", gid);
}

namespace {

std::optional<uint32_t> ParseId(std::string_view text) {
  // Ten digits are the length of 4294967295, the largest 32-bit value. A leading zero is refused
  // so that one id has one digit spelling, while "0" itself passes.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range error catches 4294967296, and the end check catches trailing text, as in "1x", where
  // parsing stops after the 1.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // (uid_t)-1 means "no account" to every call that takes an id.
  if (value == static_cast<uint32_t>(-1)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Principal> ParsePrincipal(std::string_view sid) {
  if (sid == "S-1-5-18") return Principal{Principal::kUser, 0};
  if (sid == "S-1-5-32-544") return Principal{Principal::kGroup, 0};
  if (sid == "S-1-1-0") return Principal{Principal::kEveryone, 0};
  // Both prefixes are nine characters long, so "S-1-22-1-1000" leaves "1000". A refused id falls
  // through to the empty result at the end. "S-1-22-1-0" parses to uid 0 as well, although UserSID
  // writes that uid as "S-1-5-18".
  if (sid.starts_with("S-1-22-1-")) {
    if (auto id = ParseId(sid.substr(9))) return Principal{Principal::kUser, *id};
  } else if (sid.starts_with("S-1-22-2-")) {
    if (auto id = ParseId(sid.substr(9))) return Principal{Principal::kGroup, *id};
  }
  return std::nullopt;
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

static int64_t Nanoseconds(const struct timespec& t) {
  // Widening before the multiplication keeps it in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileFacts FactsOf(const struct stat& st) {
  return FileFacts{.kind = KindOf(st.st_mode),
                   .size = static_cast<int64_t>(st.st_size),
                   .link_count = static_cast<uint64_t>(st.st_nlink),
                   .owner = UserSID(st.st_uid),
                   .version = {.device = static_cast<uint64_t>(st.st_dev),
                               .file = static_cast<uint64_t>(st.st_ino),
                               .changed_ns = Nanoseconds(st.st_ctim),
                               .modified_ns = Nanoseconds(st.st_mtim),
                               .size = static_cast<int64_t>(st.st_size)}};
}

std::string ProcFdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

base::Result<struct stat> FstatFd(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(SysError("stat", path, errno));
  return st;
}

int DirFd(const PinnedDirectory& dir) {
  if (!dir.valid()) return -1;
  return dir.impl().node->fd.get();
}

const std::shared_ptr<const DirNode>& DirNodeOf(const PinnedDirectory& dir) {
  return dir.impl().node;
}

int FileFd(const File& file) { return file.is_open() ? file.impl().fd.get() : -1; }

PinnedDirectory MakePinned(std::shared_ptr<const DirNode> parent, UniqueFd fd, std::string path) {
  auto node = std::make_shared<DirNode>();
  node->fd = std::move(fd);
  node->parent = std::move(parent);
  node->path = std::move(path);
  auto impl = std::make_unique<PinnedDirectory::Impl>();
  impl->node = std::move(node);
  return PinnedDirectory(std::move(impl));
}

File MakeFile(UniqueFd fd, std::string path) {
  auto impl = std::make_unique<File::Impl>();
  impl->fd = std::move(fd);
  impl->path = std::move(path);
  return File(std::move(impl));
}

base::Result<UniqueFd> OpenEntryPath(const PinnedDirectory& dir, std::string_view name) {
  const std::string full = dir.FilePath(name);
  if (!dir.valid()) return base::Fail(base::Errorf("open {}: directory is not pinned", full));
  if (!BareName(name)) return base::Fail(base::Errorf("open {}: invalid file name", full));
  // openat needs a NUL-terminated string, which a string_view does not promise.
  const std::string n(name);
  UniqueFd fd(::openat(DirFd(dir), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(SysError("open", full, errno));
  return fd;
}

}  // namespace corvane::platform::host
