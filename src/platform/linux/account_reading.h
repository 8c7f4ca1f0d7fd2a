// Internal to the Linux platform layer: one reading of every source through which the host gives
// an account a group, and the answers taken from it (accounts.h is their user).
//
// Sources read, each whole and directly from its files, so that an answer never rests on a
// listing that may have ended early:
//   - /etc/nsswitch.conf, read as the C library reads it; any source other than the local files
//     and systemd's user database makes the answer unlisted, since it answers look-ups for
//     accounts it need not list;
//   - with the local files: /etc/passwd and /etc/gshadow as the C library's look-ups read them,
//     and /etc/group as its login groups read it, every line, "#" or not;
//   - with systemd: the user database's drop-in records (users and groups stored under their name
//     or id, membership records) in every folder nss-systemd reads, its root and nobody, the
//     service manager's dynamic service accounts, and the record services running under
//     /run/systemd/userdb (any but those that serve the above makes the answer unlisted);
//   - pam_group's rules in /etc/security/group.conf.
// A reading is immutable once made and safe to share between threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::platform::host {

struct GroupHolder {
  uid_t uid = 0;
  std::string name;  // the account's name
  std::vector<std::string>
      ways;  // how the host gives it the group ("listed on line 3 of /etc/group")
};

// Who can hold a group: every account the host may give it to, or why they cannot be listed.
struct GroupHolders {
  std::vector<GroupHolder> holders;  // ordered by uid, each account once
  std::string unlisted;              // why the accounts cannot be listed; empty when they can

  bool listed() const { return unlisted.empty(); }
  std::vector<uid_t> uids() const;
};

class AccountReading {
 public:
  struct Options {
    // Prepended to every path read: a test's folder standing for "/". Messages name host paths.
    std::string root;
    // The host's login groups of an account name with its primary group (getgrouplist), nothing
    // when it cannot answer; asked where the configuration leaves the reading's own answer
    // uncertain (actions in nsswitch.conf, an account defined twice).
    std::function<std::optional<std::vector<gid_t>>(const std::string& name, gid_t primary)>
        login_groups;
    // The host's look-up of an account name: its uid and primary group (getpwnam).
    std::function<std::optional<std::pair<uid_t, gid_t>>(const std::string& name)> look_up;
    // Whether the C library can load the name service module of a source ("systemd"); every
    // module when not given.
    std::function<bool(std::string_view source)> loadable;
  };

  // Reads the host's sources. Never fails: what cannot be read makes answers unlisted.
  static std::shared_ptr<const AccountReading> Read(const Options& options);

  // Every account the host may give the group `gid`, or why they cannot be listed; with `ways`,
  // how the host gives it to each.
  GroupHolders HoldersOf(gid_t gid, bool ways = true) const;
  // Why the holders of `gid` cannot be listed; empty when they can.
  std::string_view Unlisted(gid_t gid) const;
  // The groups every login of the account `uid` is given (under each of its names): the primary
  // group and the login groups of the C library's sources. Ordered. Memoized per reading.
  std::vector<gid_t> SureGroupsOf(uid_t uid) const;
  // The groups whose listed holders include `uid`, ordered.
  std::vector<gid_t> ListedGroupsOf(uid_t uid) const;

  // Whether every file and folder the reading looked at is as it was then.
  bool Unchanged() const;

  struct Way {
    enum class Kind : uint8_t {
      kListed,               // a member on a line of /etc/group
      kPrimary,              // the account's primary group
      kShadowMember,         // a member on a line of /etc/gshadow
      kShadowAdministrator,  // an administrator on a line of /etc/gshadow
      kMembership,           // a membership record
      kRecordMember,         // a member in a group record
      kRecordAdministrator,  // an administrator in a group record
      kMemberOf,             // a group a user record names
      kRule,                 // a pam_group rule
      kDynamic,              // a dynamic service account's own group
      kBuiltIn,              // nss-systemd's own root and nobody
    };
    Kind kind = Kind::kListed;
    uint32_t file = 0;  // index into files_
    uint32_t line = 0;  // line or rule number, 0 for none
  };

 private:
  friend class ReadingBuilder;

  struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    Way where;
    bool clear = true;  // read from a source whose answer a login takes as it stands
  };
  struct Grant {
    gid_t gid = 0;
    uid_t uid = 0;
    uint32_t account = 0;  // index into accounts_: the name the grant names
    Way way;
    bool login = false;  // what the C library's login groups give that name (files, systemd)
  };
  struct Stamp {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    // What `path` is now, following links.
    static Stamp Of(std::string path);
    bool operator==(const Stamp& o) const;
  };

  static constexpr uint32_t kNoAccount = UINT32_MAX;

  std::string WayText(const Way& way) const;
  std::vector<gid_t> LoginGroupsOf(const std::string& name, uid_t uid, bool& known) const;
  // The first account named `name` (the others follow through next_named_), or kNoAccount.
  uint32_t FirstNamed(std::string_view name) const;
  // The grants to `uid`.
  std::span<const Grant> GrantsOf(uid_t uid) const;

  Options options_;
  std::vector<std::string> files_;  // host paths named by ways
  std::vector<Account> accounts_;
  // Names are views of accounts_, which does not change once read.
  std::unordered_map<std::string_view, uint32_t> first_named_;
  std::vector<uint32_t> next_named_;  // the next account of the same name, or kNoAccount
  std::vector<Grant> grants_;         // ordered by gid, then uid
  std::vector<Grant> grants_by_uid_;  // the same, ordered by uid, then gid
  std::unordered_map<uid_t, std::pair<uint32_t, uint32_t>> uid_ranges_;  // of grants_by_uid_
  std::vector<gid_t> entry_gids_;  // ordered: gids some group entry has
  std::unordered_map<gid_t, std::string> unlisted_gids_;
  std::string unlisted_;                  // why no group's holders can be listed
  bool dynamic_groups_unlisted_ = false;  // the service manager gives dynamic groups
  // How logins take their groups from the sources: the sources in order, whether the first that
  // finds any ends the search (an initgroups line), or whether only the host can say.
  std::vector<std::string> login_sources_;
  bool login_first_found_ = false;
  bool login_by_host_ = false;
  uint32_t group_file_ = UINT32_MAX;  // index in files_ of /etc/group
  std::vector<Stamp> stamps_;

  mutable std::mutex sure_mu_;
  mutable std::unordered_map<uid_t, std::vector<gid_t>> sure_;  // guarded by sure_mu_
};

}  // namespace corvane::platform::host
