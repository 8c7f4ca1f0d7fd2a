// Ours against a peer in one benchmark run: each iteration times one run of ours and one of the
// peer, in an order that alternates from one iteration to the next, so that a drift of the
// machine's speed during the run weighs on both alike. The figure is ours/peer taken pair by
// pair, reported as min, median and max (lower means ours is faster), beside both medians.
// Header only.
//
// Use: a benchmark registered with UseManualTime() calls Pair() once per iteration and Report()
// after its loop; the iteration time Google Benchmark prints is ours alone.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::bench {

// Seconds taken by one call of `f`; `ok` becomes false when `f` returns false.
template <class F>
double TimeOnce(F&& f, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  const bool done = f();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ok = ok && done;
  return took.count();
}

// Runs `argv` (argv[0] an absolute path) to its end with the bench's environment, standard input
// and both outputs on /dev/null, and tells whether it exited with 0. Both sides of a pair are
// started this way, so the start-up costs the same on each.
inline bool RunToEnd(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Interleaved {
 public:
  // Times one run of each; false when either failed (the pair is then not counted).
  template <class Ours, class Peer>
  bool Pair(benchmark::State& state, Ours&& ours, Peer&& peer) {
    bool ok = true;
    double o = 0;
    double p = 0;
    if (OursFirst()) {
      o = TimeOnce(ours, ok);
      p = TimeOnce(peer, ok);
    } else {
      p = TimeOnce(peer, ok);
      o = TimeOnce(ours, ok);
    }
    if (!ok) return false;
    Add(state, o, p);
    return true;
  }

  // For a pair timed by the caller, with steps between its runs that are not timed: which side
  // runs first this time, and the seconds each took.
  bool OursFirst() const { return ours_.size() % 2 == 0; }
  void Add(benchmark::State& state, double ours_seconds, double peer_seconds) {
    ours_.push_back(ours_seconds);
    peer_.push_back(peer_seconds);
    ratios_.push_back(ours_seconds / peer_seconds);
    state.SetIterationTime(ours_seconds);
  }

  // Adds the counters: ours/peer min, median and max, and the median milliseconds of each side.
  void Report(benchmark::State& state) const {
    if (ratios_.empty()) return;
    state.counters["ours/peer_min"] = Sorted(ratios_).front();
    state.counters["ours/peer_med"] = Median(ratios_);
    state.counters["ours/peer_max"] = Sorted(ratios_).back();
    state.counters["ours_ms"] = Median(ours_) * 1000;
    state.counters["peer_ms"] = Median(peer_) * 1000;
  }

 private:
  static std::vector<double> Sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static double Median(const std::vector<double>& v) {
    const std::vector<double> s = Sorted(v);
    const size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }

  std::vector<double> ours_;
  std::vector<double> peer_;
  std::vector<double> ratios_;
};

}  // namespace corvane::bench
