#include "platform/linux/account_reading.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <span>
#include <unordered_set>

#include "base/strings.h"
#include "platform/linux/account_sources.h"
#include "platform/linux/host.h"

namespace corvane::platform::host {
namespace {

// The folders nss-systemd reads drop-in records from, in its order of precedence (the last is
// the same folder as the one before it where /lib is a link to /usr/lib).
constexpr std::array<std::string_view, 6> kRecordFolders = {
    "/etc/userdb",           "/run/userdb",     "/run/host/userdb",
    "/usr/local/lib/userdb", "/usr/lib/userdb", "/lib/userdb"};
constexpr std::string_view kRecordServices = "/run/systemd/userdb";
// The record services that answer only from what is read here: the drop-in records, the name
// service (whose sources nsswitch.conf names), their multiplexer, and the service manager's
// dynamic service accounts (read from its folder below).
constexpr std::array<std::string_view, 4> kReadRecordServices = {
    "io.systemd.DropIn", "io.systemd.DynamicUser", "io.systemd.Multiplexer",
    "io.systemd.NameServiceSwitch"};
constexpr std::string_view kDynamicAccounts = "/run/systemd/dynamic-uid";
constexpr gid_t kFirstDynamicId = 61184, kLastDynamicId = 65519;
constexpr uid_t kNobodyId = 65534;

constexpr std::string_view kNameServiceConf = "/etc/nsswitch.conf";
constexpr std::string_view kPasswd = "/etc/passwd";
constexpr std::string_view kGroup = "/etc/group";
constexpr std::string_view kGroupShadow = "/etc/gshadow";
constexpr std::string_view kGroupRules = "/etc/security/group.conf";

constexpr size_t kMaxAccountFile = size_t(256) << 20;
constexpr size_t kMaxRecord = size_t(1) << 20;

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Calls `each` with every line of `text` and its number, counting from 1.
template <class Each>
void ForEachLine(std::string_view text, Each each) {
  uint32_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(pos, end - pos), ++number);
    pos = end + 1;
  }
}

}  // namespace

std::vector<uid_t> GroupHolders::uids() const {
  std::vector<uid_t> out;
  out.reserve(holders.size());
  for (const GroupHolder& h : holders) out.push_back(h.uid);
  return out;
}

AccountReading::Stamp AccountReading::Stamp::Of(std::string path) {
  Stamp stamp;
  stamp.path = std::move(path);
  struct stat st {};
  if (::stat(stamp.path.c_str(), &st) == 0) {
    stamp.present = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
  }
  return stamp;
}

bool AccountReading::Stamp::operator==(const Stamp& o) const {
  return path == o.path && present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

// Makes one reading: every source into accounts, named grants and reasons, then the names
// resolved to accounts and groups, then the indexes. Each step is linear in what it reads; names
// are views of the texts read, which the builder keeps until the grants are made.
class ReadingBuilder {
 public:
  explicit ReadingBuilder(AccountReading& r) : r_(r) {}

  void Build() {
    ReadConfiguration();
    if (files_passwd_) ReadPasswd();
    if (files_group_) ReadGroup();
    if (files_gshadow_) ReadGroupShadow();
    if (systemd_) {
      AddBuiltInAccounts();
      ReadRecordFolders();
      ReadRecordServices();
      ReadDynamicAccounts();
    }
    ReadGroupRules();
    IndexNames();
    CheckGroupPasswords();
    ResolvePending();
    ApplyGroupRules();
    IndexGrants();
  }

 private:
  using Way = AccountReading::Way;
  using Kind = Way::Kind;
  using Gids = std::span<const std::pair<std::string_view, gid_t>>;

  // A grant named in a source: to the accounts named `member`, of the group `gid` or of every
  // group named `group`.
  struct Pending {
    gid_t gid = 0;
    std::string_view group;  // a group's name; empty when `gid` is the group
    std::string_view member;
    Way way;
    bool login = false;
  };

  // A view of `text` that lives as long as the builder.
  std::string_view Keep(std::string text) { return kept_.emplace_back(std::move(text)); }

  std::string HostPath(std::string_view path) const { return r_.options_.root + std::string(path); }

  uint32_t FileIndex(std::string_view path) {
    auto [it, added] = file_index_.try_emplace(std::string(path), uint32_t(r_.files_.size()));
    if (added) r_.files_.emplace_back(path);
    return it->second;
  }

  void Unlist(std::string reason) {
    if (r_.unlisted_.empty()) r_.unlisted_ = std::move(reason);
  }
  void UnlistGroup(gid_t gid, std::string reason) { r_.unlisted_gids_.try_emplace(gid, reason); }

  // Notes what `path` is now (following links), so that a later change shows.
  void StampPath(std::string_view path) {
    r_.stamps_.push_back(AccountReading::Stamp::Of(HostPath(path)));
  }

  // The whole text of the file `path`, read as the programs that use it read it (following
  // links); nothing when it is absent (`absent` set) or cannot be read (the reading is then
  // unlisted, with why). An empty file or a link to /dev/null reads as empty.
  std::optional<std::string> ReadText(std::string_view path, size_t limit, bool& absent) {
    absent = false;
    StampPath(path);
    UniqueFd fd(::open(HostPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      if (errno == ENOENT) {
        absent = true;
        return std::nullopt;
      }
      Unlist(fmt::format("{} cannot be read: {}", path, std::strerror(errno)));
      return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      Unlist(fmt::format("{} cannot be read: {}", path, std::strerror(errno)));
      return std::nullopt;
    }
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return std::string();
    if (!S_ISREG(st.st_mode)) {
      Unlist(fmt::format("{} cannot be read: it is not a regular file", path));
      return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Unlist(fmt::format("{} cannot be read: {}", path, std::strerror(errno)));
        return std::nullopt;
      }
      if (n == 0) return text;
      if (text.size() + size_t(n) > limit) {
        Unlist(fmt::format("{} cannot be read: it is larger than {} bytes", path, limit));
        return std::nullopt;
      }
      text.append(buffer, size_t(n));
    }
  }

  // The entry names of the folder `path` in byte order, with the folder's device and inode;
  // nothing when it is absent or cannot be read (the reading is then unlisted).
  struct Folder {
    std::vector<std::string> names;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::optional<Folder> ReadFolder(std::string_view path) {
    StampPath(path);
    DIR* dir = ::opendir(HostPath(path).c_str());
    if (dir == nullptr) {
      if (errno != ENOENT && errno != ENOTDIR) {
        Unlist(fmt::format("{} cannot be read: {}", path, std::strerror(errno)));
      }
      return std::nullopt;
    }
    Folder folder;
    struct stat st {};
    if (::fstat(::dirfd(dir), &st) == 0) {
      folder.dev = st.st_dev;
      folder.ino = st.st_ino;
    }
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") folder.names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
      Unlist(fmt::format("{} cannot be read: {}", path, std::strerror(error)));
      return std::nullopt;
    }
    std::sort(folder.names.begin(), folder.names.end());
    return folder;
  }

  void ReadConfiguration() {
    bool absent = false;
    const std::optional<std::string> text = ReadText(kNameServiceConf, kMaxRecord, absent);
    if (!text && !absent) {
      r_.login_by_host_ = true;
      return;
    }
    const NameServiceConf conf = ParseNameServiceConf(text.value_or(""));
    if (!conf.invalid.empty()) {
      Unlist(fmt::format("{} has a line the C library refuses, and with it the whole file: {}",
                         kNameServiceConf, conf.invalid));
      r_.login_by_host_ = true;
    }
    std::vector<std::string> all;
    for (std::string_view database : {"passwd", "group", "gshadow", "initgroups"}) {
      const std::vector<std::string> sources = conf.PossibleSources(database);
      for (const std::string& source : sources) {
        if (source != "files" && source != "systemd") {
          Unlist(
              fmt::format("{} names the source {} for {}, which answers for accounts it need "
                          "not list",
                          kNameServiceConf, source, database));
        }
        all.push_back(source);
      }
      if (database == "passwd") files_passwd_ = Contains(sources, "files");
      if (database == "gshadow") files_gshadow_ = Contains(sources, "files");
      if ((database == "group" || database == "initgroups") && Contains(sources, "files")) {
        files_group_ = true;
      }
    }
    systemd_ = Contains(all, "systemd");
    // A module the C library cannot load answers nothing at a login, whatever its files say: what
    // it would give counts as a holder, but not as what a login surely gives.
    systemd_loadable_ = !r_.options_.loadable || r_.options_.loadable("systemd");

    // How a login takes its groups: an initgroups line ends the search at the first source that
    // finds any; without one, every source of the group line adds its own.
    std::optional<NameServiceConf::Line> login = conf.TakenLine("initgroups");
    r_.login_first_found_ = login.has_value();
    if (!login) login = conf.TakenLine("group");
    if (!login) login = NameServiceConf::Line{{"files"}, false, true};
    const std::optional<NameServiceConf::Line> passwd = conf.TakenLine("passwd");
    // A login finds an account of systemd's records only where the passwd line names it.
    systemd_accounts_ = systemd_loadable_ && passwd && Contains(passwd->sources, "systemd");
    if (conf.Ambiguous("initgroups") || (!r_.login_first_found_ && conf.Ambiguous("group")) ||
        conf.Ambiguous("passwd") || login->actions || (passwd && passwd->actions)) {
      r_.login_by_host_ = true;
    }
    r_.login_sources_ = login->sources;
  }

  void AddAccount(std::string name, uid_t uid, gid_t gid, Way where, bool clear) {
    r_.accounts_.push_back({std::move(name), uid, gid, where, clear});
  }

  void AddGroupName(std::string_view name, gid_t gid) {
    group_names_.emplace_back(name, gid);
    r_.entry_gids_.push_back(gid);
  }

  // Calls `each` with every line of the local database file `path`, its number and the file's
  // index; returns the index, or nothing when the file is absent or cannot be read.
  template <class Each>
  std::optional<uint32_t> ForEachLineOf(std::string_view path, Each each) {
    bool absent = false;
    std::optional<std::string> read = ReadText(path, kMaxAccountFile, absent);
    if (!read) return std::nullopt;
    const std::string_view text = Keep(std::move(*read));
    const uint32_t file = FileIndex(path);
    ForEachLine(text, [&](std::string_view line, uint32_t number) { each(line, number, file); });
    return file;
  }

  void ReadPasswd() {
    ForEachLineOf(kPasswd, [&](std::string_view line, uint32_t number, uint32_t file) {
      const std::optional<std::string_view> listed = LookupLine(line);
      if (!listed) return;
      const std::optional<PasswdLine> entry = ParsePasswdLine(*listed);
      if (!entry) return;
      AddAccount(std::string(entry->name), entry->uid, entry->gid, {Kind::kPrimary, file, number},
                 true);
    });
  }

  void ReadGroup() {
    const std::optional<uint32_t> read =
        ForEachLineOf(kGroup, [&](std::string_view line, uint32_t number, uint32_t file) {
          // The login groups read every line; look-ups (newgrp, sg, names) only the listed ones.
          const std::optional<GroupLine> entry = ParseGroupLine(line);
          if (!entry) return;
          r_.entry_gids_.push_back(entry->gid);
          for (std::string_view member : entry->members) {
            pending_.push_back({entry->gid, {}, member, {Kind::kListed, file, number}, true});
          }
          // A look-up parses the line without its leading white space: the same entry, its name
          // without that white space.
          if (!LookupLine(line)) return;
          std::string_view name = entry->name;
          while (!name.empty() && CSpace(name.front())) name.remove_prefix(1);
          if (name.empty() || name[0] == '+' || name[0] == '-') return;
          AddGroupName(name, entry->gid);
          group_lines_.push_back({name, entry->password, entry->gid, number});
        });
    if (read) r_.group_file_ = *read;
  }

  void ReadGroupShadow() {
    ForEachLineOf(kGroupShadow, [&](std::string_view line, uint32_t number, uint32_t file) {
      const std::optional<std::string_view> listed = LookupLine(line);
      if (!listed) return;
      const std::optional<GroupShadowLine> entry = ParseGroupShadowLine(*listed);
      if (!entry || entry->name.empty() || entry->name[0] == '+' || entry->name[0] == '-') return;
      // newgrp takes the members (and gpasswd lets the administrators add themselves) of the
      // group of that name.
      for (std::string_view member : entry->members) {
        pending_.push_back({0, entry->name, member, {Kind::kShadowMember, file, number}});
      }
      for (std::string_view administrator : entry->administrators) {
        pending_.push_back(
            {0, entry->name, administrator, {Kind::kShadowAdministrator, file, number}});
      }
      shadow_lines_.push_back({entry->name, entry->password, number});
    });
  }

  void AddBuiltInAccounts() {
    const uint32_t file = FileIndex("nss-systemd");
    AddAccount("root", 0, 0, {Kind::kBuiltIn, file, 0}, systemd_accounts_);
    AddAccount("nobody", kNobodyId, kNobodyId, {Kind::kBuiltIn, file, 0}, systemd_accounts_);
    AddGroupName("root", 0);
    AddGroupName("nobody", kNobodyId);
    AddGroupName("nogroup", kNobodyId);
  }

  // Whether the record file `path` is masked: empty, or a device (a link to /dev/null). Such a file
  // grants nothing and hides files of its name in later folders; one that cannot be looked at or
  // is no regular file is passed over.
  bool Masked(const std::string& path) const {
    struct stat st {};
    if (::stat(HostPath(path).c_str(), &st) != 0) return true;
    return !S_ISREG(st.st_mode) || st.st_size == 0;
  }

  void ReadRecordFolders() {
    std::set<std::pair<dev_t, ino_t>> seen_folders;
    std::set<std::string> seen_names;  // the first folder holding a name is the one read for it
    for (std::string_view folder_path : kRecordFolders) {
      const std::optional<Folder> folder = ReadFolder(folder_path);
      if (!folder || !seen_folders.insert({folder->dev, folder->ino}).second) continue;
      for (const std::string& name : folder->names) {
        const std::string path = std::string(folder_path) + "/" + name;
        const bool winning = seen_names.insert(name).second;
        if (EndsWith(name, ".membership")) {
          AddMembership(name, path, winning);
        } else if (EndsWith(name, ".user")) {
          ReadUserRecord(path);
        } else if (EndsWith(name, ".group")) {
          ReadGroupRecord(path);
        } else if (EndsWith(name, ".group-privileged")) {
          ReadGroupPrivileged(name, path);
        }
      }
    }
  }

  void AddMembership(std::string_view name, const std::string& path, bool winning) {
    const std::string_view stem =
        name.substr(0, name.size() - std::string_view(".membership").size());
    const size_t colon = stem.find(':');
    if (colon == std::string_view::npos) return;
    StampPath(path);
    if (Masked(path)) return;
    const std::string_view user = Keep(std::string(stem.substr(0, colon)));
    const std::string_view group = Keep(std::string(stem.substr(colon + 1)));
    // A login reads only the first folder's file of a name; a later one counts as a holder all
    // the same, since which folder comes first is the host's to change.
    const bool login = winning && systemd_loadable_ && SystemdUserName(group);
    pending_.push_back({0, group, user, {Kind::kMembership, FileIndex(path), 0}, login});
  }

  void ReadUserRecord(const std::string& path) {
    bool absent = false;
    const std::optional<std::string> text = ReadText(path, kMaxRecord, absent);
    if (!text || text->empty()) return;  // absent meanwhile, unreadable, or masked
    std::optional<UserRecord> record = ParseUserRecord(*text);
    if (!record) {
      Unlist(fmt::format("{} cannot be read as a user record", path));
      return;
    }
    const uint32_t file = FileIndex(path);
    for (uid_t uid : record->uids) {
      for (gid_t gid : record->gids) {
        AddAccount(record->name, uid, gid, {Kind::kPrimary, file, 0},
                   record->simple && systemd_accounts_);
      }
    }
    const std::string_view name = Keep(record->name);
    for (std::string& group : record->member_of) {
      pending_.push_back({0, Keep(std::move(group)), name, {Kind::kMemberOf, file, 0}});
    }
  }

  void ReadGroupRecord(const std::string& path) {
    bool absent = false;
    const std::optional<std::string> text = ReadText(path, kMaxRecord, absent);
    if (!text || text->empty()) return;
    std::optional<GroupRecord> record = ParseGroupRecord(*text);
    if (!record) {
      Unlist(fmt::format("{} cannot be read as a group record", path));
      return;
    }
    const uint32_t file = FileIndex(path);
    const std::string_view name = Keep(record->name);
    std::vector<std::string_view> members, administrators;
    for (std::string& member : record->members) members.push_back(Keep(std::move(member)));
    for (std::string& administrator : record->administrators) {
      administrators.push_back(Keep(std::move(administrator)));
    }
    for (gid_t gid : record->gids) {
      AddGroupName(name, gid);
      if (record->password) {
        UnlistGroup(gid, fmt::format("group {} has a password in {}: anyone who knows it may "
                                     "take the group",
                                     record->name, path));
      }
      for (std::string_view member : members) {
        pending_.push_back({gid, {}, member, {Kind::kRecordMember, file, 0}});
      }
      for (std::string_view administrator : administrators) {
        pending_.push_back({gid, {}, administrator, {Kind::kRecordAdministrator, file, 0}});
      }
    }
  }

  // A group record's privileged part, stored beside it under the group's name or gid.
  void ReadGroupPrivileged(std::string_view name, const std::string& path) {
    bool absent = false;
    const std::optional<std::string> text = ReadText(path, kMaxRecord, absent);
    if (!text || text->empty() || !RecordHasGroupPassword(*text)) return;
    const std::string stem(
        name.substr(0, name.size() - std::string_view(".group-privileged").size()));
    privileged_.push_back({stem, path});
  }

  void ReadRecordServices() {
    const std::optional<Folder> folder = ReadFolder(kRecordServices);
    if (!folder) return;
    for (const std::string& name : folder->names) {
      if (name == "io.systemd.DynamicUser") r_.dynamic_groups_unlisted_ = true;
      if (std::find(kReadRecordServices.begin(), kReadRecordServices.end(), name) !=
          kReadRecordServices.end()) {
        continue;
      }
      Unlist(fmt::format("the record service {}/{} answers for accounts that no file here lists",
                         kRecordServices, name));
    }
  }

  // The service manager's dynamic service accounts: each has a link "direct:UID" to its name,
  // and a group of the same name and id.
  void ReadDynamicAccounts() {
    const std::optional<Folder> folder = ReadFolder(kDynamicAccounts);
    if (!folder) return;
    const uint32_t file = FileIndex(kDynamicAccounts);
    for (const std::string& entry : folder->names) {
      const std::string_view id = std::string_view(entry).substr(std::min<size_t>(7, entry.size()));
      if (!entry.starts_with("direct:") || id.empty() || !base::AllDigits(id) || id.size() > 9)
        continue;
      char target[256];
      const std::string path = HostPath(std::string(kDynamicAccounts) + "/" + entry);
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n <= 0 || size_t(n) >= sizeof target) continue;
      const uid_t uid = uid_t(std::stoul(std::string(id)));
      const std::string account(target, size_t(n));
      AddAccount(account, uid, uid, {Kind::kDynamic, file, 0}, systemd_accounts_);
      AddGroupName(Keep(account), uid);
    }
  }

  void ReadGroupRules() {
    bool absent = false;
    const std::optional<std::string> text = ReadText(kGroupRules, kMaxRecord, absent);
    if (!text) return;
    rules_ = ParseGroupRules(*text);
    if (!rules_.unreadable.empty()) {
      Unlist(fmt::format("{} cannot be read as pam_group reads it: {}", kGroupRules,
                         rules_.unreadable));
      rules_.rules.clear();
    }
    rules_file_ = FileIndex(kGroupRules);
  }

  // The name indexes: group names in order (one entry per name and gid), and the accounts of each
  // name as a chain through next_named_.
  void IndexNames() {
    std::sort(group_names_.begin(), group_names_.end());
    group_names_.erase(std::unique(group_names_.begin(), group_names_.end()), group_names_.end());
    const auto& accounts = r_.accounts_;
    r_.next_named_.assign(accounts.size(), AccountReading::kNoAccount);
    r_.first_named_.reserve(accounts.size());
    for (uint32_t i = uint32_t(accounts.size()); i-- > 0;) {
      auto [it, added] = r_.first_named_.try_emplace(accounts[i].name, i);
      if (!added) {
        r_.next_named_[i] = it->second;
        it->second = i;
      }
    }
  }

  // Every gid of a group named `name`, in order.
  Gids GroupsNamed(std::string_view name) const {
    const auto found = std::ranges::equal_range(group_names_, name, {},
                                                &std::pair<std::string_view, gid_t>::first);
    return Gids(found.begin(), found.end());
  }

  // newgrp lets anyone who knows a group's password take it: the group shadow entry's password
  // where the group has one, else the group line's.
  void CheckGroupPasswords() {
    std::set<std::string_view> shadowed;
    for (const ShadowLine& s : shadow_lines_) {
      shadowed.insert(s.name);
      if (LockedGroupPassword(s.password)) continue;
      for (const auto& [name, gid] : GroupsNamed(s.name)) {
        UnlistGroup(gid, fmt::format("group {} has a password on line {} of {}: anyone who knows "
                                     "it may take the group",
                                     s.name, s.line, kGroupShadow));
      }
    }
    for (const GroupLineInfo& g : group_lines_) {
      if (shadowed.count(g.name) != 0 || LockedGroupPassword(g.password)) continue;
      UnlistGroup(g.gid, fmt::format("group {} has a password on line {} of {}: anyone who knows "
                                     "it may take the group",
                                     g.name, g.line, kGroup));
    }
  }

  void AddGrant(gid_t gid, uint32_t account, Way way, bool login) {
    r_.grants_.push_back({gid, r_.accounts_[account].uid, account, way, login});
  }

  void ResolvePending() {
    r_.grants_.reserve(r_.accounts_.size() + pending_.size());
    for (uint32_t i = 0; i < r_.accounts_.size(); ++i) {
      AddGrant(r_.accounts_[i].gid, i, r_.accounts_[i].where, false);
    }
    for (const Pending& p : pending_) {
      const uint32_t first = r_.FirstNamed(p.member);
      if (first == AccountReading::kNoAccount) continue;  // no account has the name
      const std::pair<std::string_view, gid_t> one{{}, p.gid};
      const Gids gids = p.group.empty() ? Gids(&one, 1) : GroupsNamed(p.group);
      // A membership is a login group only where its group's name means one group.
      const bool login = p.login && gids.size() == 1;
      for (const auto& [name, gid] : gids) {
        for (uint32_t a = first; a != AccountReading::kNoAccount; a = r_.next_named_[a]) {
          AddGrant(gid, a, p.way, login);
        }
      }
    }
    pending_ = {};
    for (const auto& [stem, path] : privileged_) {
      std::vector<gid_t> gids;
      if (!stem.empty() && base::AllDigits(stem) && stem.size() <= 10) {
        const unsigned long long id = std::stoull(stem);
        if (id < 0xffffffffull) gids.push_back(gid_t(id));
      }
      for (const auto& [name, gid] : GroupsNamed(stem)) gids.push_back(gid);
      for (gid_t gid : gids) {
        UnlistGroup(gid, fmt::format("a group password in {}: anyone who knows it may take the "
                                     "group",
                                     path));
      }
    }
  }

  // Each rule's groups to the accounts it names. An account a rule gives a group to that an earlier
  // rule gave it already is not given it again: every rule for everyone costs the accounts once
  // per group, however many rules there are.
  void ApplyGroupRules() {
    // pam_group's "%group" asks whether the group's entry lists the account or it is the
    // account's primary group: every account given one of its groups before the rules.
    std::unordered_map<gid_t, std::vector<uint32_t>> members;
    for (const GroupRule& rule : rules_.rules) {
      const RuleUsers users = ParseRuleUsers(rule.users);
      if (users.kind != RuleUsers::Kind::kGroupMembers) continue;
      for (const auto& [name, gid] : GroupsNamed(users.group)) members.try_emplace(gid);
    }
    if (!members.empty()) {
      for (const AccountReading::Grant& g : r_.grants_) {
        if (auto it = members.find(g.gid); it != members.end()) it->second.push_back(g.account);
      }
    }
    std::unordered_set<uint64_t> given;  // gid << 32 | account
    for (const GroupRule& rule : rules_.rules) {
      std::vector<gid_t> gids;
      for (const std::string& group : rule.groups) {
        for (const auto& [name, gid] : GroupsNamed(group)) gids.push_back(gid);
      }
      if (gids.empty()) continue;
      const Way way{Kind::kRule, rules_file_, uint32_t(rule.number)};
      const RuleUsers users = ParseRuleUsers(rule.users);
      std::vector<uint32_t> accounts;
      switch (users.kind) {
        case RuleUsers::Kind::kNetgroup:
          for (gid_t gid : gids) {
            UnlistGroup(gid, fmt::format("rule {} of {} gives it to the netgroup @{}, which only "
                                         "a directory service lists",
                                         rule.number, kGroupRules, users.group));
          }
          continue;
        case RuleUsers::Kind::kEveryAccount:
          for (uint32_t i = 0; i < r_.accounts_.size(); ++i) accounts.push_back(i);
          break;
        case RuleUsers::Kind::kNames:
          for (const std::string& name : users.names) {
            for (uint32_t a = r_.FirstNamed(name); a != AccountReading::kNoAccount;
                 a = r_.next_named_[a]) {
              accounts.push_back(a);
            }
          }
          for (const std::string& pattern : users.patterns) {
            for (uint32_t i = 0; i < r_.accounts_.size(); ++i) {
              if (RuleNameMatches(pattern, r_.accounts_[i].name)) accounts.push_back(i);
            }
          }
          break;
        case RuleUsers::Kind::kGroupMembers:
          for (const auto& [name, gid] : GroupsNamed(users.group)) {
            const std::vector<uint32_t>& of = members[gid];
            accounts.insert(accounts.end(), of.begin(), of.end());
          }
          break;
      }
      for (gid_t gid : gids) {
        for (uint32_t account : accounts) {
          if (given.insert(uint64_t(gid) << 32 | account).second) {
            AddGrant(gid, account, way, false);
          }
        }
      }
    }
  }

  // The grants in order of gid, each once, and an index of them by uid with each account's range.
  void IndexGrants() {
    auto& g = r_.grants_;
    auto key = [](const AccountReading::Grant& a) {
      return std::make_tuple(a.gid, a.uid, a.account, uint8_t(a.way.kind), a.way.file, a.way.line,
                             a.login);
    };
    std::sort(g.begin(), g.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    g.erase(std::unique(g.begin(), g.end(),
                        [&](const auto& a, const auto& b) { return key(a) == key(b); }),
            g.end());
    // A copy ordered by uid, so that an account's grants lie together.
    auto& by_uid = r_.grants_by_uid_;
    by_uid = g;
    std::stable_sort(by_uid.begin(), by_uid.end(),
                     [](const auto& a, const auto& b) { return a.uid < b.uid; });
    r_.uid_ranges_.reserve(r_.accounts_.size());
    for (uint32_t i = 0; i < by_uid.size();) {
      uint32_t end = i;
      while (end < by_uid.size() && by_uid[end].uid == by_uid[i].uid) ++end;
      r_.uid_ranges_.emplace(by_uid[i].uid, std::make_pair(i, end));
      i = end;
    }
    auto& gids = r_.entry_gids_;
    std::sort(gids.begin(), gids.end());
    gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
  }

  struct GroupLineInfo {
    std::string_view name;
    std::string_view password;
    gid_t gid = 0;
    uint32_t line = 0;
  };
  struct ShadowLine {
    std::string_view name;
    std::string_view password;
    uint32_t line = 0;
  };

  AccountReading& r_;
  bool files_passwd_ = false, files_group_ = false, files_gshadow_ = false, systemd_ = false;
  bool systemd_loadable_ = true;
  bool systemd_accounts_ = false;  // a login may find an account in systemd's records
  std::deque<std::string> kept_;   // the texts the names below are views of
  std::vector<Pending> pending_;
  std::unordered_map<std::string, uint32_t> file_index_;
  std::vector<std::pair<std::string_view, gid_t>> group_names_;  // ordered once read
  std::vector<GroupLineInfo> group_lines_;
  std::vector<ShadowLine> shadow_lines_;
  std::vector<std::pair<std::string, std::string>> privileged_;  // (name or gid, path)
  GroupRules rules_;
  uint32_t rules_file_ = 0;
};

std::shared_ptr<const AccountReading> AccountReading::Read(const Options& options) {
  auto reading = std::shared_ptr<AccountReading>(new AccountReading());
  reading->options_ = options;
  ReadingBuilder(*reading).Build();
  return reading;
}

bool AccountReading::Unchanged() const {
  return std::all_of(stamps_.begin(), stamps_.end(),
                     [](const Stamp& before) { return Stamp::Of(before.path) == before; });
}

std::string_view AccountReading::Unlisted(gid_t gid) const {
  if (!unlisted_.empty()) return unlisted_;
  if (auto it = unlisted_gids_.find(gid); it != unlisted_gids_.end()) return it->second;
  if (dynamic_groups_unlisted_ && gid >= kFirstDynamicId && gid <= kLastDynamicId) {
    static const std::string kDynamic =
        "the service manager gives its dynamic service accounts groups in this range, and no file "
        "lists who holds them";
    return kDynamic;
  }
  if (!std::binary_search(entry_gids_.begin(), entry_gids_.end(), gid)) {
    static const std::string kNoEntry = "no group entry has this gid";
    return kNoEntry;
  }
  return {};
}

std::string AccountReading::WayText(const Way& way) const {
  const std::string& file = files_[way.file];
  switch (way.kind) {
    case Way::Kind::kListed:
      return fmt::format("listed on line {} of {}", way.line, file);
    case Way::Kind::kPrimary:
      if (way.line != 0) return fmt::format("its primary group, on line {} of {}", way.line, file);
      return fmt::format("its primary group, in {}", file);
    case Way::Kind::kShadowMember:
      return fmt::format("a member on line {} of {}", way.line, file);
    case Way::Kind::kShadowAdministrator:
      return fmt::format("an administrator on line {} of {}, who may add itself", way.line, file);
    case Way::Kind::kMembership:
      return fmt::format("the membership record {}", file);
    case Way::Kind::kRecordMember:
      return fmt::format("a member in {}", file);
    case Way::Kind::kRecordAdministrator:
      return fmt::format("an administrator in {}", file);
    case Way::Kind::kMemberOf:
      return fmt::format("a group its record {} names", file);
    case Way::Kind::kRule:
      return fmt::format("rule {} of {}, at a login through pam_group", way.line, file);
    case Way::Kind::kDynamic:
      return fmt::format("its own group as a dynamic service account ({})", file);
    case Way::Kind::kBuiltIn:
      return "its primary group, built into nss-systemd";
  }
  return file;
}

GroupHolders AccountReading::HoldersOf(gid_t gid, bool ways) const {
  GroupHolders out;
  out.unlisted = std::string(Unlisted(gid));
  if (!out.listed()) return out;
  auto first = std::lower_bound(grants_.begin(), grants_.end(), gid,
                                [](const Grant& g, gid_t v) { return g.gid < v; });
  for (auto it = first; it != grants_.end() && it->gid == gid; ++it) {
    if (out.holders.empty() || out.holders.back().uid != it->uid) {
      out.holders.push_back({it->uid, accounts_[it->account].name, {}});
    }
    if (!ways) continue;
    std::string way = WayText(it->way);
    std::vector<std::string>& said = out.holders.back().ways;
    if (std::find(said.begin(), said.end(), way) == said.end()) said.push_back(std::move(way));
  }
  return out;
}

uint32_t AccountReading::FirstNamed(std::string_view name) const {
  const auto it = first_named_.find(name);
  return it == first_named_.end() ? kNoAccount : it->second;
}

std::span<const AccountReading::Grant> AccountReading::GrantsOf(uid_t uid) const {
  const auto it = uid_ranges_.find(uid);
  if (it == uid_ranges_.end()) return {};
  return std::span<const Grant>(grants_by_uid_)
      .subspan(it->second.first, it->second.second - it->second.first);
}

std::vector<gid_t> AccountReading::ListedGroupsOf(uid_t uid) const {
  std::vector<gid_t> gids;
  for (const Grant& g : GrantsOf(uid)) gids.push_back(g.gid);
  std::sort(gids.begin(), gids.end());
  gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
  return gids;
}

// The groups a login of `name` as the account `uid` is given; `known` false when they cannot be
// told. Empty and known when the name logs in as another account.
std::vector<gid_t> AccountReading::LoginGroupsOf(const std::string& name, uid_t uid,
                                                 bool& known) const {
  known = true;
  const uint32_t named = FirstNamed(name);
  bool clear = !login_by_host_ && named != kNoAccount;
  for (uint32_t i = named; clear && i != kNoAccount; i = next_named_[i]) {
    const Account& a = accounts_[i];
    if (!a.clear || a.uid != accounts_[named].uid || a.gid != accounts_[named].gid) clear = false;
  }
  if (!clear) {
    // An account defined more than once, or a configuration whose actions decide which source
    // answers: only the host can say which definition a login takes.
    const std::optional<std::pair<uid_t, gid_t>> looked_up =
        options_.look_up ? options_.look_up(name) : std::nullopt;
    if (!looked_up) {
      known = false;
      return {};
    }
    if (looked_up->first != uid) return {};
    std::optional<std::vector<gid_t>> groups =
        options_.login_groups ? options_.login_groups(name, looked_up->second) : std::nullopt;
    if (!groups) {
      known = false;
      return {};
    }
    std::sort(groups->begin(), groups->end());
    return *groups;
  }
  const Account& account = accounts_[named];
  if (account.uid != uid) return {};
  const gid_t primary = account.gid;
  std::vector<gid_t> groups{primary};
  const std::span<const Grant> grants = GrantsOf(uid);
  for (const std::string& source : login_sources_) {
    std::vector<gid_t> part;
    const bool files = source == "files";
    const bool systemd =
        source == "systemd" && name != "root" && name != "nobody" && SystemdUserName(name);
    if (!files && !systemd && source != "systemd") {
      // A source this reading cannot answer for: where the first to find any ends the search,
      // it may end it here.
      if (login_first_found_) break;
      continue;
    }
    for (const Grant& g : grants) {
      if (!g.login || g.gid == primary || accounts_[g.account].name != name) continue;
      const bool from_files = g.way.kind == Way::Kind::kListed && g.way.file == group_file_;
      const bool from_systemd = g.way.kind == Way::Kind::kMembership;
      if ((files && from_files) || (systemd && from_systemd)) part.push_back(g.gid);
    }
    groups.insert(groups.end(), part.begin(), part.end());
    if (login_first_found_ && !part.empty()) break;
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

std::vector<gid_t> AccountReading::SureGroupsOf(uid_t uid) const {
  {
    std::lock_guard lock(sure_mu_);
    if (auto it = sure_.find(uid); it != sure_.end()) return it->second;
  }
  // Every name the account logs in by gives it its own groups: only those all of them give are
  // sure.
  std::set<std::string_view> names;
  for (const Grant& g : GrantsOf(uid)) names.insert(accounts_[g.account].name);
  std::optional<std::vector<gid_t>> sure;
  for (std::string_view name : names) {
    bool known = true;
    std::vector<gid_t> groups = LoginGroupsOf(std::string(name), uid, known);
    if (!known) {
      sure = std::vector<gid_t>{};
      break;
    }
    if (groups.empty()) continue;  // the name logs in as another account
    if (!sure) {
      sure = std::move(groups);
      continue;
    }
    std::vector<gid_t> both;
    std::set_intersection(sure->begin(), sure->end(), groups.begin(), groups.end(),
                          std::back_inserter(both));
    sure = std::move(both);
  }
  std::vector<gid_t> result = sure.value_or(std::vector<gid_t>{});
  std::lock_guard lock(sure_mu_);
  sure_.emplace(uid, result);
  return result;
}

}  // namespace corvane::platform::host
