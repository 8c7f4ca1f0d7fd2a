// The connection pool of the HTTP client: bounds the connections open to each scheme, host and
// port, and keeps idle ones for reuse. Generic over the connection so that its bookkeeping can be
// tested without sockets and with a clock the test moves.
//
// Thread safety: every member may be called from any thread. Connections are closed (their last
// reference dropped) outside the pool's lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace corvane::platform {

template <typename Conn>
class ConnectionPool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A new connection; null when it cannot be made.
  using MakeFunc = std::function<std::shared_ptr<Conn>()>;
  using NowFunc = std::function<TimePoint()>;

  // A connection idle for longer than `idle_lifetime` is closed when the pool is next touched (or
  // by CloseIdle); at most `max_idle` idle connections are kept across all hosts.
  ConnectionPool(int per_host, size_t max_idle, std::chrono::nanoseconds idle_lifetime,
                 MakeFunc make, NowFunc now = &std::chrono::steady_clock::now)
      : per_host_(std::max(1, per_host)),
        max_idle_(max_idle),
        idle_lifetime_(idle_lifetime),
        make_(std::move(make)),
        now_(std::move(now)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Waits for a free slot for `key` within the context; then the most recently used idle
  // connection to that key, or a new one.
  base::Result<std::shared_ptr<Conn>> Acquire(const base::Context& ctx, const std::string& key) {
    // Registered before taking mu_: a context that is already done runs the callback at once.
    base::CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::vector<std::shared_ptr<Conn>> expired;
    std::shared_ptr<Conn> conn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || hosts_[key].active < per_host_; });
      if (ctx.Done()) {
        DropHostIfUnusedLocked(key);
        lock.unlock();
        reg.Reset();
        return base::Fail(ctx.Err().error());
      }
      Host& host = hosts_[key];
      host.active++;
      if (!host.idle.empty()) {
        conn = std::move(host.idle.back().conn);
        host.idle.pop_back();
        idle_count_--;
      }
      expired = TakeExpiredLocked();
    }
    reg.Reset();
    expired.clear();
    if (!conn) conn = make_();
    if (!conn) {
      Release(nullptr, key);
      return base::Fail(
          base::Error::Wrapping("HTTP transport failed: out of memory", kErrHttpTransport));
    }
    return conn;
  }

  // Gives the slot back; a connection that may be reused (not null) goes to the idle list.
  void Release(std::shared_ptr<Conn> conn, const std::string& key) {
    std::vector<std::shared_ptr<Conn>> expired;
    {
      std::lock_guard lock(mu_);
      Host& host = hosts_[key];
      host.active--;
      if (conn) {
        host.idle.push_back({std::move(conn), now_()});
        idle_count_++;
      }
      expired = TakeExpiredLocked();
      DropHostIfUnusedLocked(key);
    }
    cv_.notify_all();
  }

  // Takes every idle connection out of the pool; they close once the caller drops them. The
  // connections in use stay and go back to the idle list when released.
  std::vector<std::shared_ptr<Conn>> TakeIdle() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu_);
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      for (auto& idle : it->second.idle) out.push_back(std::move(idle.conn));
      it->second.idle.clear();
      it = it->second.active == 0 ? hosts_.erase(it) : std::next(it);
    }
    idle_count_ = 0;
    return out;
  }

  size_t IdleCount() const {
    std::lock_guard lock(mu_);
    return idle_count_;
  }

 private:
  struct Idle {
    std::shared_ptr<Conn> conn;
    TimePoint since;
  };
  struct Host {
    int active = 0;
    std::vector<Idle> idle;  // oldest first
  };

  std::vector<std::shared_ptr<Conn>> TakeExpiredLocked() {
    std::vector<std::shared_ptr<Conn>> out;
    const TimePoint now = now_();
    for (auto& [key, host] : hosts_) {
      auto& idle = host.idle;
      // Oldest first, so the expired ones are a prefix.
      auto keep = std::find_if(idle.begin(), idle.end(),
                               [&](const Idle& c) { return now - c.since < idle_lifetime_; });
      for (auto it = idle.begin(); it != keep; ++it) out.push_back(std::move(it->conn));
      idle.erase(idle.begin(), keep);
    }
    idle_count_ -= out.size();
    while (idle_count_ > max_idle_) {
      Host* oldest = nullptr;
      for (auto& [key, host] : hosts_) {
        if (!host.idle.empty() &&
            (oldest == nullptr || host.idle.front().since < oldest->idle.front().since)) {
          oldest = &host;
        }
      }
      if (oldest == nullptr) break;
      out.push_back(std::move(oldest->idle.front().conn));
      oldest->idle.erase(oldest->idle.begin());
      idle_count_--;
    }
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      it = (it->second.active == 0 && it->second.idle.empty()) ? hosts_.erase(it) : std::next(it);
    }
    return out;
  }

  void DropHostIfUnusedLocked(const std::string& key) {
    auto it = hosts_.find(key);
    if (it != hosts_.end() && it->second.active == 0 && it->second.idle.empty()) hosts_.erase(it);
  }

  const int per_host_;
  const size_t max_idle_;
  const std::chrono::nanoseconds idle_lifetime_;
  const MakeFunc make_;
  const NowFunc now_;
  // Lock order: mu_ is a leaf lock; nothing else is taken while it is held.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Host> hosts_;  // guarded by mu_
  size_t idle_count_ = 0;              // guarded by mu_
};

}  // namespace corvane::platform
