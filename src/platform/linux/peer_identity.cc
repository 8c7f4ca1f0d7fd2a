// Peer identity from SO_PEERCRED, SO_PEERGROUPS and the peer's /proc entry.
#include "platform/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/build_settings.h"
#include "base/strings.h"
#include "platform/identity.h"
#include "platform/linux/accounts.h"
#include "platform/linux/local_socket_internal.h"
#include "platform/linux/procfs.h"
#include "platform/process_query.h"

namespace corvane::platform {
namespace host {
namespace {

// The small files hold one number.
constexpr size_t kMaxNumberFile = 64;
constexpr size_t kMaxMapFile = 64 * 1024;
// The longest image path read, as the Windows query's buffer.
constexpr size_t kMaxImagePath = 32768;
// A peer may belong to at most this many groups (the kernel's NGROUPS_MAX).
constexpr size_t kMaxGroups = 65536;

base::Error Unavailable() { return base::Error("pipe caller identity unavailable"); }

base::Error ProcError(std::string_view op, std::string_view name, int err) {
  base::Error e = SysError(op, name, err);
  if (err == EACCES || err == EPERM) return e.WithIdentity(kErrAccessDenied);
  return e;
}

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  text = base::TrimSpace(text);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The second field (the effective id) of a "Uid:" or "Gid:" line's four.
std::optional<uint32_t> EffectiveField(std::string_view value) {
  size_t pos = 0;
  for (int field = 0; field < 2; ++field) {
    pos = value.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return std::nullopt;
    const size_t end = std::min(value.find_first_of(" \t", pos), value.size());
    if (field == 1) return ParseNumber<uint32_t>(value.substr(pos, end - pos));
    pos = end;
  }
  return std::nullopt;
}

// A person's account: neither a system account, nor nobody, nor the audit system's "unset".
bool OrdinaryAccount(uint32_t uid) {
  return uid > kLastSystemUid && uid != kNobodyUid && uid != kAuditUnset;
}

// Whether the peer lives in another user namespace than this process. The namespace links can be
// read only by an account that may trace the peer; the ID maps are open to all and differ between
// namespaces as seen from here. A peer that cannot be placed counts as living elsewhere.
bool OtherUserNamespace(int self_fd, int peer_fd) {
  auto own = ReadProcLink(self_fd, "ns/user");
  auto theirs = ReadProcLink(peer_fd, "ns/user");
  if (own && theirs) return *own != *theirs;
  auto own_map = ReadProcFile(self_fd, "uid_map", kMaxMapFile);
  auto their_map = ReadProcFile(peer_fd, "uid_map", kMaxMapFile);
  if (own_map && their_map) return *own_map != *their_map;
  return true;
}

CallerToken TokenOf(const PeerCredentials& cred, std::optional<gid_t> admin_group,
                    uint32_t login_uid) {
  CallerToken token;
  const bool root = cred.uid == 0;
  token.user_sid = TokenUserSID(cred.uid, login_uid);
  token.elevated = root;
  token.integrity = root ? kIntegrityHigh : kIntegrityMedium;

  std::vector<gid_t> gids{cred.gid};
  gids.insert(gids.end(), cred.groups.begin(), cred.groups.end());
  std::sort(gids.begin() + 1, gids.end());
  const bool admin = root || std::any_of(gids.begin(), gids.end(), [&](gid_t g) {
                       return g == 0 || (admin_group && g == *admin_group);
                     });
  if (admin) {
    token.groups.push_back(
        {std::string(kAdministratorsSID),
         root ? kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled : kGroupUseForDenyOnly});
  }
  std::vector<gid_t> seen;
  for (gid_t g : gids) {
    // Group 0 is the Administrators group itself, already decided above.
    if (g == 0 || std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
    seen.push_back(g);
    token.groups.push_back({GroupSID(g), kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled});
  }
  return token;
}

}  // namespace

std::string TokenUserSID(uid_t euid, uint32_t login_uid) {
  return euid == 0 && OrdinaryAccount(login_uid) ? UserSID(login_uid) : UserSID(euid);
}

uint32_t ReadLoginUid(int dir_fd) {
  auto text = ReadProcFile(dir_fd, "loginuid", kMaxNumberFile);
  return text ? ParseNumber<uint32_t>(*text).value_or(kAuditUnset) : kAuditUnset;
}

std::optional<uint32_t> ReadSessionId(int dir_fd) {
  auto text = ReadProcFile(dir_fd, "sessionid", kMaxNumberFile);
  if (!text) return std::nullopt;
  return ParseNumber<uint32_t>(*text);
}

base::Result<UniqueFd> OpenProcessDir(int root_fd, std::string_view name) {
  const std::string n(name);
  UniqueFd fd(::openat(root_fd, n.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(ProcError("open process", n, errno));
  return fd;
}

base::Result<std::string> ReadProcFile(int dir_fd, std::string_view name, size_t limit) {
  const std::string n(name);
  UniqueFd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.valid()) return base::Fail(ProcError("open", n, errno));
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ProcError("read", n, errno));
    }
    if (got == 0) return data;
    if (data.size() + static_cast<size_t>(got) > limit) {
      return base::Fail(base::Errorf("read {}: too large", n));
    }
    data.append(buffer, static_cast<size_t>(got));
  }
}

base::Result<std::string> ReadProcLink(int dir_fd, std::string_view name) {
  const std::string n(name);
  std::string target(kMaxImagePath, '\0');
  const ssize_t got = ::readlinkat(dir_fd, n.c_str(), target.data(), target.size());
  if (got < 0) return base::Fail(ProcError("read link", n, errno));
  if (static_cast<size_t>(got) >= target.size()) {
    return base::Fail(base::Errorf("read link {}: too long", n));
  }
  target.resize(static_cast<size_t>(got));
  return target;
}

std::optional<ProcStatus> ParseProcStatus(std::string_view text) {
  ProcStatus status;
  bool have_uid = false, have_gid = false;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "Uid") {
      auto id = EffectiveField(value);
      if (!id) return std::nullopt;
      status.euid = *id;
      have_uid = true;
    } else if (key == "Gid") {
      auto id = EffectiveField(value);
      if (!id) return std::nullopt;
      status.egid = *id;
      have_gid = true;
    } else if (key == "NoNewPrivs") {
      status.no_new_privs = ParseNumber<int>(value).value_or(0);
    } else if (key == "Seccomp") {
      status.seccomp = ParseNumber<int>(value).value_or(0);
    }
  }
  if (!have_uid || !have_gid) return std::nullopt;
  return status;
}

base::Result<PeerIdentity> IdentityFromProc(const PeerCredentials& cred, int root_fd,
                                            std::optional<gid_t> admin_group) {
  PeerIdentity identity;
  if (cred.pid <= 0) {
    // The kernel reports no process ID for a peer in a process namespace this process cannot
    // see: a container, whose token is judged an app container's.
    identity.token = TokenOf(cred, admin_group, kAuditUnset);
    identity.token.app_container = true;
    return identity;
  }
  identity.pid = static_cast<uint32_t>(cred.pid);
  auto self = OpenProcessDir(root_fd, "self");
  if (!self) return base::Fail(self.error());
  auto peer = OpenProcessDir(root_fd, std::to_string(cred.pid));
  if (!peer) return base::Fail(Unavailable());

  // The entry must still belong to the process that connected: the same effective ids. A process
  // that ended and had its ID reused, or that changed its ids since, is not identified.
  auto status_text = ReadProcFile(peer->get(), "status", kMaxProcStatus);
  if (!status_text) return base::Fail(Unavailable());
  const std::optional<ProcStatus> status = ParseProcStatus(*status_text);
  if (!status || status->euid != cred.uid || status->egid != cred.gid) {
    return base::Fail(Unavailable());
  }

  identity.token = TokenOf(cred, admin_group, ReadLoginUid(peer->get()));
  identity.token.logon_session = ReadSessionId(peer->get()).value_or(0);
  identity.token.app_container = OtherUserNamespace(self->get(), peer->get());
  identity.token.restricted = status->no_new_privs == 1 && status->seccomp == 2;
  if (auto image = ReadProcLink(peer->get(), "exe")) identity.image = std::move(*image);
  return identity;
}

namespace {

// How long a look-up of the administrators group by name is used before it is made again.
constexpr std::chrono::seconds kAdminGroupLifetime{60};

// The administrators group of this build, from a look-up at most kAdminGroupLifetime old. The
// look-up itself runs outside the lock, so a slow directory never holds up another caller that
// finds a fresh answer.
std::optional<gid_t> AdministratorsGroup() {
  using Clock = std::chrono::steady_clock;
  struct Cached {
    std::mutex mu;
    std::optional<gid_t> gid;                 // guarded by mu
    std::optional<Clock::time_point> looked;  // guarded by mu; unset before the first look-up
  };
  static Cached* const cache = new Cached();  // never destroyed: threads may outlive statics
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(cache->mu);
    if (cache->looked && now - *cache->looked < kAdminGroupLifetime) return cache->gid;
  }
  std::optional<gid_t> gid = GroupIdByName(std::string(build::kAdministratorsGroup));
  std::lock_guard lock(cache->mu);
  cache->gid = gid;
  cache->looked = now;
  return gid;
}

}  // namespace

}  // namespace host

base::Result<std::string> PeerAccountSID(const LocalConnection& connection) {
  ucred uc{};
  socklen_t size = sizeof uc;
  if (::getsockopt(host::SocketFd(connection), SOL_SOCKET, SO_PEERCRED, &uc, &size) != 0) {
    return base::Fail(base::Error("pipe caller identity unavailable"));
  }
  return host::UserSID(uc.uid);
}

base::Result<PeerIdentity> IdentifyPeer(const LocalConnection& connection) {
  const int fd = host::SocketFd(connection);
  host::PeerCredentials cred;
  ucred uc{};
  socklen_t size = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &size) != 0) {
    return base::Fail(base::Error("pipe caller identity unavailable"));
  }
  cred.pid = uc.pid;
  cred.uid = uc.uid;
  cred.gid = uc.gid;
  // Asked once with room for a typical list, and again with the size the kernel reports.
  cred.groups.resize(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(cred.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, cred.groups.data(), &bytes) == 0) {
      cred.groups.resize(bytes / sizeof(gid_t));
      break;
    }
    const size_t wanted = bytes / sizeof(gid_t);
    if (errno != ERANGE || wanted <= cred.groups.size() || wanted > host::kMaxGroups) {
      return base::Fail(base::Error("pipe caller identity unavailable"));
    }
    cred.groups.resize(wanted);
  }
  host::UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return base::Fail(base::Error("pipe caller identity unavailable"));
  return host::IdentityFromProc(cred, proc.get(), host::AdministratorsGroup());
}

}  // namespace corvane::platform
