/*
 * Answers questions about groups from one shared AccountReading, while look-ups of a name go
 * straight to the C library. CurrentReading builds that reading, handing it the Host functions as
 * its way to ask the host, and reuses it until it is a second old or its files change.
 * HoldersOfGroup and GroupsOfAccount also consult the seam that tests set, and its answer wins
 * over the reading's. The reading and the seam each have a mutex, and CurrentReading is called
 * without the seam's held.
 */
#include "platform/linux/accounts.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace corvane::platform::host {
namespace {

// A reading is taken again at the latest after this long, whatever its stamps say: a change the
// file system's times miss counts soon all the same.
constexpr auto kReadingReuse = std::chrono::seconds(1);

// The host's own login groups for `name` with its primary group `primary`.
std::optional<std::vector<gid_t>> HostLoginGroups(const std::string& name, gid_t primary) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 8; ++tries) {
    // Going in, count is the room in the buffer; coming out, the number of groups. With 100 groups
    // the first call fails and sets 100, and the second fits unless the list grew meanwhile, hence
    // the loop.
    int count = int(groups.size());
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(size_t(count));
      return groups;
    }
    // A failure that asks for no more room would only repeat, so it ends here without an answer.
    if (count <= int(groups.size())) return std::nullopt;
    groups.resize(size_t(count));
  }
  return std::nullopt;
}

std::optional<std::pair<uid_t, gid_t>> HostLookUp(const std::string& name) {
  return LookUpAccount<passwd>(
      [&](passwd* r, char* b, size_t n, passwd** out) {
        return ::getpwnam_r(name.c_str(), r, b, n, out);
      },
      [](const passwd& r) { return std::make_pair(r.pw_uid, r.pw_gid); });
}

bool HostModuleLoadable(std::string_view source) {
  const std::string module = "libnss_" + std::string(source) + ".so.2";
  void* handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

std::shared_ptr<const AccountReading> CurrentReading() {
  static std::mutex mu;
  static std::shared_ptr<const AccountReading> reading;
  static std::chrono::steady_clock::time_point read_at;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (reading && now - read_at < kReadingReuse && reading->Unchanged()) return reading;
  }
  // The sources are read without the lock, so other callers may read them at the same time; the
  // last to finish leaves its reading.
  std::shared_ptr<const AccountReading> fresh =
      AccountReading::Read({.root = "",
                            .login_groups = HostLoginGroups,
                            .look_up = HostLookUp,
                            .loadable = HostModuleLoadable});
  std::lock_guard lock(mu);
  reading = fresh;
  // now was taken before the reading began, so the time spent reading counts towards its age.
  read_at = now;
  return fresh;
}

// Guards the map that Seam() returns; hold it around each use of the map.
std::mutex seam_mu;
std::map<gid_t, GroupHolders>& Seam() {
  static std::map<gid_t, GroupHolders> seam;
  return seam;
}

// `ordered` must be ascending, or the binary search may miss the gid.
bool OrderedHas(const std::vector<gid_t>& ordered, gid_t gid) {
  return std::binary_search(ordered.begin(), ordered.end(), gid);
}

}  // namespace

std::optional<uid_t> UserIdByName(const std::string& name) {
  return LookUpAccount<passwd>(
      [&](passwd* r, char* b, size_t n, passwd** out) {
        return ::getpwnam_r(name.c_str(), r, b, n, out);
      },
      [](const passwd& r) { return r.pw_uid; });
}

std::optional<gid_t> GroupIdByName(const std::string& name) {
  return LookUpAccount<group>([&](group* r, char* b, size_t n,
                                  group** out) { return ::getgrnam_r(name.c_str(), r, b, n, out); },
                              [](const group& r) { return r.gr_gid; });
}

GroupHolders HoldersOfGroup(gid_t gid, bool ways) {
  {
    std::lock_guard lock(seam_mu);
    if (auto it = Seam().find(gid); it != Seam().end()) return it->second;
  }
  return CurrentReading()->HoldersOf(gid, ways);
}

AccountGroups GroupsOfAccount(uid_t uid) {
  AccountGroups groups;
  groups.uid_ = uid;
  // sure_ and listed_ both come from this one reading, so they cannot describe two different
  // readings of the files.
  groups.reading_ = CurrentReading();
  groups.sure_ = groups.reading_->SureGroupsOf(uid);
  groups.listed_ = groups.reading_->ListedGroupsOf(uid);
  std::lock_guard lock(seam_mu);
  for (const auto& [gid, holders] : Seam()) {
    const std::vector<uid_t> uids = holders.uids();
    const bool holds = std::find(uids.begin(), uids.end(), uid) != uids.end();
    groups.seam_.push_back({gid, holds, holders.listed()});
  }
  return groups;
}

const AccountGroups::Seam* AccountGroups::SeamOf(gid_t gid) const {
  for (const Seam& s : seam_) {
    if (s.gid == gid) return &s;
  }
  return nullptr;
}

bool AccountGroups::Surely(gid_t gid) const {
  if (const Seam* s = SeamOf(gid)) return s->listed && s->holds;
  return OrderedHas(sure_, gid);
}

bool AccountGroups::Maybe(gid_t gid) const {
  if (const Seam* s = SeamOf(gid)) return !s->listed || s->holds;
  // An AccountGroups that was never filled in has no reading: nothing is sure and everything is
  // possible.
  if (reading_ == nullptr) return true;
  return OrderedHas(sure_, gid) || OrderedHas(listed_, gid) || !reading_->Unlisted(gid).empty();
}

std::optional<GroupHolders> SetGroupHoldersForTesting(gid_t gid,
                                                      std::optional<GroupHolders> holders) {
  std::lock_guard lock(seam_mu);
  std::optional<GroupHolders> before;
  if (auto it = Seam().find(gid); it != Seam().end()) {
    before = std::move(it->second);
    // The old entry is erased first because emplace would not replace it.
    Seam().erase(it);
  }
  if (holders) Seam().emplace(gid, std::move(*holders));
  return before;
}

}  // namespace corvane::platform::host
