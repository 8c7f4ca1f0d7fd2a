#include "platform/linux/accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>

#include "platform/linux/host.h"

namespace corvane::platform::host {
namespace {

constexpr std::string_view kNameServiceConf = "/etc/nsswitch.conf";

std::vector<std::string> Names(char** list) {
  std::vector<std::string> names;
  for (char** m = list; m != nullptr && *m != nullptr; ++m) names.emplace_back(*m);
  return names;
}

std::string Text(const char* s) { return s != nullptr ? s : ""; }

// Walks one enumeration (getgrent_r and its kin) to its end, handing each record to `take`.
// False when it ended early: glibc reports the end as ENOENT and a source that failed to answer
// as any other error.
template <class Record, class Next, class Take>
bool Enumerate(Next next, Take take) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int rc = next(&record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      // The same entry comes again with the larger buffer.
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc == ENOENT) return true;
    if (rc != 0 || found == nullptr) return false;
    take(*found);
  }
}

// The words of `line` after "database:", without the bracketed actions between them; nothing when
// the line is about another database.
std::optional<std::vector<std::string>> ServicesOnLine(std::string_view line,
                                                       std::string_view database) {
  line = line.substr(0, line.find('#'));
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name != database) return std::nullopt;
  std::vector<std::string> services;
  int depth = 0;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && depth == 0) services.push_back(word);
    word.clear();
  };
  for (char c : line.substr(colon + 1)) {
    if (c == '[') {
      flush();
      ++depth;
    } else if (c == ']') {
      word.clear();
      if (depth > 0) --depth;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return services;
}

// The services `conf` names for `database`, on every line that names it (whichever of them the
// C library takes); nothing when no line names it.
std::optional<std::vector<std::string>> ServicesOf(std::string_view conf,
                                                   std::string_view database) {
  std::optional<std::vector<std::string>> services;
  size_t pos = 0;
  while (pos < conf.size()) {
    size_t end = conf.find('\n', pos);
    if (end == std::string_view::npos) end = conf.size();
    if (auto on_line = ServicesOnLine(conf.substr(pos, end - pos), database)) {
      if (!services) services.emplace();
      services->insert(services->end(), on_line->begin(), on_line->end());
    }
    pos = end + 1;
  }
  return services;
}

// The services of the databases a login reads its accounts and groups from, in `conf`: a database
// without a line of its own uses the local files, and the group shadow and login group databases
// (which the C library derives from the group database) those of the group database.
std::map<std::string, std::vector<std::string>> LoginServices(std::string_view conf) {
  const std::vector<std::string> files = {"files"};
  std::map<std::string, std::vector<std::string>> services;
  services["passwd"] = ServicesOf(conf, "passwd").value_or(files);
  services["group"] = ServicesOf(conf, "group").value_or(files);
  services["gshadow"] = ServicesOf(conf, "gshadow").value_or(services["group"]);
  services["initgroups"] = ServicesOf(conf, "initgroups").value_or(services["group"]);
  return services;
}

// The text of the host's name service configuration: empty when it has none (the C library then
// uses the local files), nothing when it cannot be read.
std::optional<std::string> NameServiceConf() {
  UniqueFd fd(::open(std::string(kNameServiceConf).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > (1u << 20)) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Whether the local file of a database can be read, or is absent (no entries). The C library
// takes a local file it cannot open for an empty one.
bool LocalFileReadable(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  return fd.valid() || errno == ENOENT;
}

bool Locked(std::string_view password) {
  // No password (newgrp then asks none of a non-member and refuses it), a disabled one, or the
  // marker that sends the reader to the shadow file: none can be typed.
  return password.empty() || password.front() == '!' || password.front() == '*' ||
         password == "x";
}

void AddOnce(std::vector<uint32_t>& ids, uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void AddUsersNamed(const AccountTables& tables, const std::string& name, std::vector<uid_t>& to) {
  for (const AccountTables::User& user : tables.users) {
    if (user.name == name) AddOnce(to, user.uid);
  }
}

// What a local database file is, as stat tells it: another file, or the same one changed, reads
// differently.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  struct timespec ctime {};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

constexpr std::array<const char*, 4> kStampedFiles = {"/etc/nsswitch.conf", "/etc/passwd",
                                                      "/etc/group", "/etc/gshadow"};

std::array<FileStamp, kStampedFiles.size()> StampsNow() {
  std::array<FileStamp, kStampedFiles.size()> stamps;
  for (size_t i = 0; i < kStampedFiles.size(); ++i) {
    struct stat st {};
    if (::stat(kStampedFiles[i], &st) != 0) continue;
    stamps[i] = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return stamps;
}

// A reading of the databases is taken again for a second at most, and only while none of the
// local files changed: a walk through a folder of another account's meets its accounts once per
// file, and one reading walks every source.
constexpr auto kTablesReuse = std::chrono::seconds(1);

struct TablesSnapshot {
  AccountTables tables;
  std::array<FileStamp, kStampedFiles.size()> stamps;
  std::chrono::steady_clock::time_point read_at;
};

AccountTables CurrentTables() {
  static std::mutex snapshot_mu;
  static std::optional<TablesSnapshot> snapshot;
  const auto stamps = StampsNow();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(snapshot_mu);
    if (snapshot && snapshot->stamps == stamps && now - snapshot->read_at < kTablesReuse) {
      return snapshot->tables;
    }
  }
  AccountTables tables = ReadAccountTables();
  std::lock_guard lock(snapshot_mu);
  snapshot = TablesSnapshot{tables, stamps, now};
  return tables;
}

std::mutex seam_mu;
std::map<gid_t, std::vector<uid_t>>& SeamHolders() {
  static std::map<gid_t, std::vector<uid_t>> holders;
  return holders;
}

std::optional<std::vector<uid_t>> SeamHoldersOf(gid_t gid) {
  std::lock_guard lock(seam_mu);
  auto it = SeamHolders().find(gid);
  if (it == SeamHolders().end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<uid_t> UserIdByName(const std::string& name) {
  return LookUpAccount<passwd>([&](passwd* r, char* b, size_t n,
                                   passwd** out) { return ::getpwnam_r(name.c_str(), r, b, n, out); },
                               [](const passwd& r) { return r.pw_uid; });
}

std::optional<gid_t> GroupIdByName(const std::string& name) {
  return LookUpAccount<group>([&](group* r, char* b, size_t n,
                                  group** out) { return ::getgrnam_r(name.c_str(), r, b, n, out); },
                              [](const group& r) { return r.gr_gid; });
}

bool SourcesListTheirEntries(std::string_view conf) {
  for (const auto& [database, services] : LoginServices(conf)) {
    for (const std::string& service : services) {
      if (service != "files" && service != "systemd") return false;
    }
  }
  return true;
}

AccountTables ReadAccountTables() {
  AccountTables tables;
  const std::optional<std::string> conf = NameServiceConf();
  if (!conf || !SourcesListTheirEntries(*conf)) tables.complete = false;
  const auto services = LoginServices(conf.value_or(""));
  constexpr std::array<std::pair<const char*, const char*>, 3> kLocalFiles = {{
      {"passwd", "/etc/passwd"},
      {"group", "/etc/group"},
      {"gshadow", "/etc/gshadow"},
  }};
  for (const auto& [database, path] : kLocalFiles) {
    const std::vector<std::string>& names = services.at(database);
    if (std::find(names.begin(), names.end(), "files") != names.end() && !LocalFileReadable(path)) {
      tables.complete = false;
    }
  }

  // Each enumeration is one cursor for the whole process: one walk through them at a time.
  static std::mutex enumeration_mu;
  std::lock_guard lock(enumeration_mu);
  ::setgrent();
  const bool groups = Enumerate<group>(::getgrent_r, [&](const group& g) {
    tables.groups.push_back({Text(g.gr_name), g.gr_gid, Text(g.gr_passwd), Names(g.gr_mem)});
  });
  ::endgrent();
  ::setsgent();
  const bool shadows = Enumerate<sgrp>(::getsgent_r, [&](const sgrp& s) {
    tables.shadows.push_back({Text(s.sg_namp), Text(s.sg_passwd), Names(s.sg_adm), Names(s.sg_mem)});
  });
  ::endsgent();
  ::setpwent();
  const bool users = Enumerate<passwd>(::getpwent_r, [&](const passwd& p) {
    tables.users.push_back({Text(p.pw_name), p.pw_uid, p.pw_gid});
  });
  ::endpwent();
  if (!groups || !shadows || !users) tables.complete = false;
  return tables;
}

std::optional<std::vector<uid_t>> HoldersOfGroup(const AccountTables& tables, gid_t gid) {
  if (!tables.complete) return std::nullopt;
  std::vector<uid_t> holders;
  bool entry = false;
  for (const AccountTables::Group& g : tables.groups) {
    if (g.gid != gid) continue;
    entry = true;
    for (const std::string& name : g.members) AddUsersNamed(tables, name, holders);
    // newgrp takes the shadow entry's password over the group entry's when there is one.
    bool shadowed = false;
    for (const AccountTables::GroupShadow& s : tables.shadows) {
      if (s.name != g.name) continue;
      shadowed = true;
      if (!Locked(s.password)) return std::nullopt;
      for (const std::string& name : s.members) AddUsersNamed(tables, name, holders);
      for (const std::string& name : s.administrators) AddUsersNamed(tables, name, holders);
    }
    if (!shadowed && !Locked(g.password)) return std::nullopt;
  }
  if (!entry) return std::nullopt;
  for (const AccountTables::User& user : tables.users) {
    if (user.gid == gid) AddOnce(holders, user.uid);
  }
  return holders;
}

std::optional<std::vector<gid_t>> GroupsOfUser(const AccountTables& tables, uid_t uid) {
  if (!tables.complete) return std::nullopt;
  std::vector<gid_t> groups;
  for (const AccountTables::User& user : tables.users) {
    if (user.uid == uid) AddOnce(groups, user.gid);
  }
  std::set<gid_t> gids;
  for (const AccountTables::Group& g : tables.groups) gids.insert(g.gid);
  for (gid_t gid : gids) {
    const std::optional<std::vector<uid_t>> holders = HoldersOfGroup(tables, gid);
    if (!holders || std::find(holders->begin(), holders->end(), uid) != holders->end()) {
      AddOnce(groups, gid);
    }
  }
  return groups;
}

std::optional<std::vector<uid_t>> HoldersOfGroup(gid_t gid) {
  if (std::optional<std::vector<uid_t>> seam = SeamHoldersOf(gid)) return seam;
  return HoldersOfGroup(CurrentTables(), gid);
}

std::optional<std::vector<gid_t>> GroupsOfUser(uid_t uid) {
  std::optional<std::vector<gid_t>> groups = GroupsOfUser(CurrentTables(), uid);
  if (!groups) return std::nullopt;
  std::lock_guard lock(seam_mu);
  for (const auto& [gid, holders] : SeamHolders()) {
    if (std::find(holders.begin(), holders.end(), uid) != holders.end()) {
      AddOnce(*groups, gid);
    } else {
      std::erase(*groups, gid);
    }
  }
  return groups;
}

std::optional<std::vector<uid_t>> SetGroupHoldersForTesting(
    gid_t gid, std::optional<std::vector<uid_t>> holders) {
  std::lock_guard lock(seam_mu);
  std::optional<std::vector<uid_t>> before;
  if (auto it = SeamHolders().find(gid); it != SeamHolders().end()) {
    before = std::move(it->second);
    SeamHolders().erase(it);
  }
  if (holders) SeamHolders()[gid] = std::move(*holders);
  return before;
}

}  // namespace corvane::platform::host
