// Who holds a group on the host: the one reading of the account files and its answers at 1,000,
// 10,000 and 50,000 accounts, and a file monitor's scan through folders owned by 200 accounts on
// hosts of 1,000 and 20,000 accounts.
//
// Each host is generated as the tools that add accounts leave one: every account with its own
// group, listed in 2 of 300 shared groups (on their group and group shadow lines), one group of
// 1,000 members, the local files and systemd as sources.
//
//   - Read: AccountReading::Read of a host root against the C library's own parsers reading the
//     same three files (fgetpwent_r, fgetgrent_r, fgetsgent_r): what reading them costs at all.
//     The reading is linear; ours/peer should stay flat from one size to the next.
//   - Answer: HoldersOf of the 1,000-member group, SureGroupsOf and ListedGroupsOf of accounts not
//     yet asked (SureGroupsOf keeps its answers), on a reading of N accounts against the same
//     answers on one of 1,000: an answer should cost what it holds, so ours/peer should stay near
//     1 at every size.
//   - Scan: a file monitor's pattern over 200 folders, each owned by another account, read as the
//     service reads it (discovery::CertificateFiles through the guarded walk, which asks the
//     groups of each folder's owner), on a host of 20,000 accounts against one of 1,000. Each
//     scan follows a change of the account files, so it takes a new reading, as a periodic scan
//     does. The goal is ours/peer at most 3.
//
// The scan needs the host's /etc/passwd, /etc/group and /etc/gshadow to be the generated ones:
// run as root, the program moves into a mount namespace of its own at start and binds the
// generated files over them there, which the rest of the host never sees and which ends with the
// process. Otherwise the scan is skipped with the reason.
//
//   accounts_bench [--benchmark_filter=Scan]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/secret_buffer.h"
#include "config/config.h"
#include "discovery/files.h"
#include "interleaved.h"
#include "platform/linux/account_reading.h"
#include "platform/linux/accounts.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::bench {
namespace {

namespace host = platform::host;
using platform::testing::TempDir;

// Account i has the uid kFirstId + i and a private group of the same gid and name.
constexpr uint32_t kFirstId = 100000;
// The shared groups: each account is listed in 2 of them.
constexpr gid_t kFirstShared = 50000;
constexpr int kShared = 300;
// The group whose line lists the first 1,000 accounts.
constexpr gid_t kCrowdGid = 49999;
constexpr int kCrowd = 1000;

std::string AccountName(int i) { return fmt::format("acct{}", i); }

// Two different shared groups for every account (7i + 13 and i never meet modulo 300).
std::array<int, 2> SharedOf(int i) { return {i % kShared, (7 * i + 13) % kShared}; }

// The groups every login of account i is given, ordered.
std::vector<gid_t> GroupsOf(int i) {
  const std::array<int, 2> shared = SharedOf(i);
  std::vector<gid_t> gids = {kFirstShared + gid_t(shared[0]), kFirstShared + gid_t(shared[1]),
                             gid_t(kFirstId + i)};
  if (i < kCrowd) gids.push_back(kCrowdGid);
  std::sort(gids.begin(), gids.end());
  return gids;
}

void Fail(const std::string& why) {
  std::fprintf(stderr, "accounts_bench: %s\n", why.c_str());
  std::exit(1);
}

void Write(const std::string& path, const std::string& text) {
  if (!platform::testing::WriteFile(path, text)) Fail("cannot write " + path);
}

// A folder standing for "/" with the account files of `accounts` accounts below it.
class HostFiles {
 public:
  explicit HostFiles(int accounts) : accounts_(accounts) {
    if (!platform::testing::MakeDirectory(dir_.Join("etc"))) Fail("cannot make " + dir_.path());
    std::vector<std::string> members(kShared);
    std::string crowd;
    std::string users = "root:x:0:0:root:/root:/bin/bash\n";
    for (int i = 0; i < accounts; ++i) {
      const std::string name = AccountName(i);
      fmt::format_to(std::back_inserter(users), "{0}:x:{1}:{1}:{0}:/home/{0}:/usr/sbin/nologin\n",
                     name, kFirstId + i);
      for (int shared : SharedOf(i)) {
        if (!members[shared].empty()) members[shared] += ',';
        members[shared] += name;
      }
      if (i < kCrowd) crowd += (crowd.empty() ? "" : ",") + name;
    }
    // Groups in the order the tools write them: the system's and the shared ones first, each
    // account's own as it was added; the shadow file line for line with the group file.
    std::string groups = "root:x:0:\n";
    std::string shadow = "root:*::\n";
    const auto add = [&](const std::string& name, gid_t gid, const std::string& listed) {
      fmt::format_to(std::back_inserter(groups), "{}:x:{}:{}\n", name, gid, listed);
      fmt::format_to(std::back_inserter(shadow), "{}:!::{}\n", name, listed);
    };
    add("crowd", kCrowdGid, crowd);
    for (int s = 0; s < kShared; ++s) add(fmt::format("shared{}", s), kFirstShared + s, members[s]);
    for (int i = 0; i < accounts; ++i) add(AccountName(i), kFirstId + i, "");
    Write(Path("etc/passwd"), users);
    Write(Path("etc/group"), groups);
    Write(Path("etc/gshadow"), shadow);
    Write(Path("etc/nsswitch.conf"),
          "passwd: files systemd\ngroup: files systemd\ngshadow: files\n");
  }

  int accounts() const { return accounts_; }
  const std::string& root() const { return dir_.path(); }
  std::string Path(std::string_view below) const { return dir_.Join(below); }

  std::shared_ptr<const host::AccountReading> Read() const {
    return host::AccountReading::Read(
        {.root = root(), .login_groups = {}, .look_up = {}, .loadable = {}});
  }

 private:
  TempDir dir_;
  int accounts_;
};

// Hosts are made once per size and kept to the end: the larger take seconds to write.
const HostFiles& Host(int accounts) {
  static std::map<int, std::unique_ptr<HostFiles>> hosts;
  std::unique_ptr<HostFiles>& h = hosts[accounts];
  if (!h) h = std::make_unique<HostFiles>(accounts);
  return *h;
}

// Why a reading of `h` does not answer as the generated files say; empty when it does. Checked
// before timing, so that no figure is of a reading that gave up early (an unlisted source).
std::string Mismatch(const HostFiles& h) {
  const auto reading = h.Read();
  const host::GroupHolders crowd = reading->HoldersOf(kCrowdGid);
  if (!crowd.listed()) return "the crowd group is unlisted: " + crowd.unlisted;
  if (crowd.holders.size() != size_t(std::min(kCrowd, h.accounts()))) {
    return fmt::format("the crowd group has {} holders", crowd.holders.size());
  }
  const int last = h.accounts() - 1;
  if (reading->HoldersOf(kFirstId + last).uids() != std::vector<uid_t>{kFirstId + last}) {
    return "the last account's own group is not its alone";
  }
  for (int i : {0, last}) {
    if (reading->SureGroupsOf(kFirstId + i) != GroupsOf(i)) {
      return fmt::format("account {} is not sure of its groups", i);
    }
    if (reading->ListedGroupsOf(kFirstId + i) != GroupsOf(i)) {
      return fmt::format("account {} is not listed in its groups", i);
    }
  }
  return "";
}

// The three account files read through the C library's own parsers, every field touched.
bool LibcRead(const HostFiles& h) {
  // Room for the 1,000-member line in one go.
  static std::vector<char> buffer(size_t(1) << 20);
  size_t seen = 0;
  const auto each = [&](const std::string& path, auto next) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    int rc = 0;
    while ((rc = next(f)) == 0) ++seen;
    std::fclose(f);
    return rc == ENOENT;
  };
  const bool ok = each(h.Path("etc/passwd"),
                       [&](FILE* f) {
                         passwd pw{};
                         passwd* out = nullptr;
                         const int rc = ::fgetpwent_r(f, &pw, buffer.data(), buffer.size(), &out);
                         if (rc == 0) seen += pw.pw_uid + pw.pw_gid + std::strlen(pw.pw_name);
                         return rc;
                       }) &&
                  each(h.Path("etc/group"),
                       [&](FILE* f) {
                         group gr{};
                         group* out = nullptr;
                         const int rc = ::fgetgrent_r(f, &gr, buffer.data(), buffer.size(), &out);
                         if (rc == 0) {
                           seen += gr.gr_gid;
                           for (char** m = gr.gr_mem; *m != nullptr; ++m) seen += std::strlen(*m);
                         }
                         return rc;
                       }) &&
                  each(h.Path("etc/gshadow"), [&](FILE* f) {
                    sgrp sg{};
                    sgrp* out = nullptr;
                    const int rc = ::fgetsgent_r(f, &sg, buffer.data(), buffer.size(), &out);
                    if (rc == 0) {
                      for (char** m = sg.sg_mem; *m != nullptr; ++m) seen += std::strlen(*m);
                      for (char** a = sg.sg_adm; *a != nullptr; ++a) seen += std::strlen(*a);
                    }
                    return rc;
                  });
  benchmark::DoNotOptimize(seen);
  return ok;
}

void BM_Read(benchmark::State& state) {
  const HostFiles& h = Host(int(state.range(0)));
  if (const std::string why = Mismatch(h); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Interleaved pairs;
  std::shared_ptr<const host::AccountReading> kept;
  for (auto _ : state) {
    // A reading is let go outside the timed part: the peer keeps nothing to free either.
    kept.reset();
    pairs.Pair(
        state,
        [&] {
          kept = h.Read();
          return kept != nullptr;
        },
        [&] { return LibcRead(h); });
  }
  pairs.Report(state);
}

enum Answer : int64_t { kHolders, kSure, kListed };

// Accounts a reading was not yet asked about, so that each SureGroupsOf is worked out rather than
// remembered: a new reading once every account was asked.
class Asker {
 public:
  explicit Asker(const HostFiles& h) : h_(h), reading_(h.Read()) {}

  const host::AccountReading& reading() const { return *reading_; }

  std::vector<uid_t> Next(size_t count) {
    if (next_ + count > size_t(h_.accounts())) {
      reading_ = h_.Read();
      next_ = 0;
    }
    std::vector<uid_t> uids;
    // A stride through the accounts, as a walk meets the owners of folders.
    for (size_t k = 0; k < count; ++k, ++next_) {
      uids.push_back(kFirstId + uid_t((next_ * 7919) % size_t(h_.accounts())));
    }
    return uids;
  }

 private:
  const HostFiles& h_;
  std::shared_ptr<const host::AccountReading> reading_;
  size_t next_ = 0;
};

// One run of `answer` over `uids` (HoldersOf asks about the crowd group once).
bool Ask(Answer answer, const host::AccountReading& reading, const std::vector<uid_t>& uids,
         int accounts) {
  if (answer == kHolders) {
    const host::GroupHolders holders = reading.HoldersOf(kCrowdGid);
    return holders.holders.size() == size_t(std::min(kCrowd, accounts));
  }
  size_t held = 0;
  for (uid_t uid : uids) {
    held += (answer == kSure ? reading.SureGroupsOf(uid) : reading.ListedGroupsOf(uid)).size();
  }
  return held >= 3 * uids.size();
}

void BM_Answer(benchmark::State& state) {
  const auto answer = Answer(state.range(0));
  const HostFiles& ours = Host(int(state.range(1)));
  const HostFiles& peer = Host(1000);
  for (const HostFiles* h : {&ours, &peer}) {
    if (const std::string why = Mismatch(*h); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  const size_t per_run = answer == kHolders ? 1 : 100;
  Asker ours_asker(ours), peer_asker(peer);
  Interleaved pairs;
  for (auto _ : state) {
    const std::vector<uid_t> ours_uids = ours_asker.Next(per_run);
    const std::vector<uid_t> peer_uids = peer_asker.Next(per_run);
    pairs.Pair(
        state, [&] { return Ask(answer, ours_asker.reading(), ours_uids, ours.accounts()); },
        [&] { return Ask(answer, peer_asker.reading(), peer_uids, peer.accounts()); });
  }
  pairs.Report(state);
  state.SetLabel(answer == kHolders ? "HoldersOf 1,000 holders"
                 : answer == kSure  ? "SureGroupsOf x100"
                                    : "ListedGroupsOf x100");
}

// The scan's world: the files it binds over the host's, and the folders it scans.

constexpr int kSites = 200;
constexpr std::array<std::string_view, 3> kBound = {"etc/passwd", "etc/group", "etc/gshadow"};

// Why the scan cannot run; empty once the process has a mount namespace of its own.
std::string& NoNamespace() {
  static std::string why = "not started";
  return why;
}

void EnterOwnMountNamespace() {
  if (::geteuid() != 0) {
    NoNamespace() = "needs root, to bind account files over the host's in a mount namespace";
    return;
  }
  // Before any thread starts: the namespace is the calling thread's, and every benchmark runs on
  // this one.
  if (::unshare(CLONE_NEWNS) != 0) {
    NoNamespace() = fmt::format("cannot make a mount namespace: {}", std::strerror(errno));
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    NoNamespace() = fmt::format("cannot make the mounts private: {}", std::strerror(errno));
    return;
  }
  NoNamespace().clear();
}

// The generated account files of one host bound over the host's own, in this namespace only.
class Bound {
 public:
  ~Bound() { Unbind(); }

  // Makes `h` the host's account files, changed since any reading was taken: another file now
  // stands at each path, or when `h` was bound already, its passwd file has a later time. A scan
  // then takes a new reading, as one does that runs minutes after the last.
  base::Status Present(const HostFiles& h) {
    if (bound_ == &h) {
      const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                        {.tv_sec = ++changes_, .tv_nsec = 0}};
      if (::utimensat(AT_FDCWD, h.Path("etc/passwd").c_str(), times, 0) != 0) {
        return base::Fail(fmt::format("touch {}: {}", h.Path("etc/passwd"), std::strerror(errno)));
      }
      return base::Ok();
    }
    Unbind();
    for (std::string_view file : kBound) {
      const std::string target = "/" + std::string(file);
      if (::mount(h.Path(file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return base::Fail(fmt::format("bind over {}: {}", target, std::strerror(errno)));
      }
      bound_ = &h;
    }
    // What the process now reads is the host it claims.
    for (std::string_view file : kBound) {
      struct stat seen {};
      struct stat made {};
      if (::stat(("/" + std::string(file)).c_str(), &seen) != 0 ||
          ::stat(h.Path(file).c_str(), &made) != 0 || seen.st_ino != made.st_ino ||
          seen.st_dev != made.st_dev) {
        return base::Fail(fmt::format("/{} is not the generated file after the bind", file));
      }
    }
    return base::Ok();
  }

  void Unbind() {
    if (bound_ == nullptr) return;
    for (std::string_view file : kBound) {
      ::umount2(("/" + std::string(file)).c_str(), MNT_DETACH);
    }
    bound_ = nullptr;
  }

 private:
  const HostFiles* bound_ = nullptr;
  time_t changes_ = 0;  // the seconds of the last time given to a passwd file
};

// site-N/cert.pem for N below kSites, each folder (0755) and file (0644) owned by account N.
class Sites {
 public:
  Sites() {
    const std::string pem = testing::MakeCert({.subject = {{"CN", "site.test"}}}).PEM();
    const std::string sites = dir_.Join("sites");
    if (!platform::testing::MakeDirectory(sites)) Fail("cannot make " + sites);
    for (int i = 0; i < kSites; ++i) {
      const std::string folder = fmt::format("{}/site-{}", sites, i);
      const std::string file = folder + "/cert.pem";
      const std::string user = fmt::format("S-1-22-1-{}", kFirstId + i);
      const std::string group = fmt::format("S-1-22-2-{}", kFirstId + i);
      if (!platform::testing::MakeDirectory(folder) || !platform::testing::WriteFile(file, pem) ||
          !platform::testing::ChangeMode(folder, 0755) ||
          !platform::testing::ChangeMode(file, 0644) ||
          !platform::testing::ChangeOwner(folder, user, group) ||
          !platform::testing::ChangeOwner(file, user, group)) {
        Fail("cannot make " + folder);
      }
    }
    pattern_ = sites + "/site-*/cert.pem";
  }

  const std::string& pattern() const { return pattern_; }

 private:
  TempDir dir_;
  std::string pattern_;
};

// The monitor's scan as the service runs it; true when every site's certificate was read.
bool Scan(const std::string& pattern) {
  config::FileMonitor monitor;
  monitor.id = "sites";
  monitor.path = pattern;
  monitor.enabled = true;
  const base::SecretBuffer password;
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), base::kSecond * 300);
  const std::vector<discovery::Observation> rows =
      discovery::CertificateFiles(limited, password, monitor);
  cancel();
  if (rows.size() != size_t(kSites)) return false;
  return std::all_of(rows.begin(), rows.end(), [](const discovery::Observation& row) {
    return row.error.empty() && row.certificate.has_value();
  });
}

// Why the service's own answers are not those of `h`'s files, empty when they are: the holders
// of the last account's own group (which the smaller host lacks) and of the first's. Asked right
// after a scan, they come from the reading the scan took while the files stay as they are (for up
// to a second; after that, from a new reading of the same files).
std::string ServiceMismatch(const HostFiles& h, int larger) {
  const int last = larger - 1;
  const host::GroupHolders lasts = host::HoldersOfGroup(kFirstId + last);
  const bool has_last = h.accounts() > last;
  if (has_last != (lasts.listed() && lasts.uids() == std::vector<uid_t>{kFirstId + last})) {
    return fmt::format("the service's reading is not of the host of {} accounts", h.accounts());
  }
  if (host::HoldersOfGroup(kFirstId).uids() != std::vector<uid_t>{kFirstId}) {
    return "the service's reading does not give the first account its own group";
  }
  return "";
}

// The scan on a host of `ours` accounts against the same scan on one of 1,000, in turns. The
// account files change between the two runs of a pair, outside the timing, so the pairs are timed
// here and handed to Interleaved.
void BM_Scan(benchmark::State& state) {
  if (!NoNamespace().empty()) {
    state.SkipWithError(NoNamespace().c_str());
    return;
  }
  const HostFiles& ours = Host(int(state.range(0)));
  const HostFiles& peer = Host(1000);
  static const Sites sites;
  Bound bound;
  Interleaved pairs;
  // Binds the host's files, scans, and checks that the scan's reading was of that host.
  const auto run = [&](const HostFiles& h, double& took) {
    if (auto s = bound.Present(h); !s) {
      state.SkipWithError(s.error().message().c_str());
      return false;
    }
    bool ok = true;
    took = TimeOnce([&] { return Scan(sites.pattern()); }, ok);
    if (!ok) {
      state.SkipWithError("the scan did not read every site's certificate");
      return false;
    }
    if (const std::string why = ServiceMismatch(h, ours.accounts()); !why.empty()) {
      state.SkipWithError(why.c_str());
      return false;
    }
    return true;
  };
  for (auto _ : state) {
    double o = 0, p = 0;
    const bool ours_first = pairs.OursFirst();
    if (!run(ours_first ? ours : peer, ours_first ? o : p) ||
        !run(ours_first ? peer : ours, ours_first ? p : o)) {
      break;
    }
    pairs.Add(state, o, p);
  }
  pairs.Report(state);
}

BENCHMARK(BM_Read)
    ->ArgName("accounts")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseManualTime()
    ->MinTime(1.5)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Answer)
    ->ArgNames({"answer", "accounts"})
    ->ArgsProduct({{kHolders, kSure, kListed}, {1000, 10000, 50000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Scan)
    ->ArgName("accounts")
    ->Arg(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  corvane::bench::EnterOwnMountNamespace();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!corvane::bench::NoNamespace().empty()) {
    std::fprintf(stderr, "accounts_bench: the scan is skipped: %s\n",
                 corvane::bench::NoNamespace().c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
