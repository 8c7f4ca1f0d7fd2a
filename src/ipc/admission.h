// Connection admission: when the server identifies its callers, no local account can exhaust it.
// Of the open connections (16), some places (4) are kept for administrators and the system
// account, and an ordinary account (below administrator) may hold only a few (8) at once.
// Internal to the package.
//
// A connection is identified and admitted when its first bytes arrive, not when it is accepted, so
// a connection that never sends anything holds no place (the server's header deadline ends it).
// A refused connection is closed at once, and its read fails with errIPCCapacity. A connection
// whose identification failed is admitted under the one key "unidentified", so that such callers
// share one account's allowance; the server answers their requests 403.
//
// Threads: acquire, releaseCaller, release functions and Close may run concurrently from any
// thread; one connection's Read is called by one thread at a time. Identify runs outside every
// lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "base/error.h"
#include "ipc/roles.h"
#include "platform/local_socket.h"

namespace corvane::ipc {

inline constexpr int maxIPCConnections = 16;
inline constexpr int privilegedConnectionReserve = 4;
inline constexpr int maxIPCConnectionsPerCaller = 8;

// The server's identification hook: who is at the other end of a host connection.
using IdentifyFunc = std::function<base::Result<Caller>(platform::Connection&)>;

// The counters of admitted connections, shared by every connection of one server.
class connectionAdmission : public std::enable_shared_from_this<connectionAdmission> {
 public:
  // Gives a connection's places back; acts once however often it is called.
  using ReleaseFunc = std::function<void()>;

  // Use newConnectionAdmission.
  connectionAdmission(int total, int ordinary, int per_caller);

  // Places for one connection of `caller`, or nothing when it is refused. Never waits.
  std::optional<ReleaseFunc> acquire(const Caller& caller);
  // One connection of `key` ends.
  void releaseCaller(const std::string& key);

 private:
  std::counting_semaphore<> total_;
  std::counting_semaphore<> ordinary_;
  const int perCaller_;
  std::mutex mu_;
  std::map<std::string, int> callers_;  // guarded by mu_; no key with a count of 0
};

// Admission with the given limits; a total below 2 is 16, a reserve of 0 or below is 4 (and one
// not below the total leaves one ordinary place), a per-caller limit of 0 or below is 8.
std::shared_ptr<connectionAdmission> newConnectionAdmission(int total, int reserve, int per_caller);

// A connection that identifies its caller and asks for admission on its first data. Writes and
// deadlines pass straight to the wrapped connection.
class admissionConn final : public platform::Connection {
 public:
  admissionConn(std::unique_ptr<platform::Connection> wrapped, IdentifyFunc identify,
                std::shared_ptr<connectionAdmission> admission);
  ~admissionConn() override;

  // Reads from the wrapped connection; the first read that returns data runs initialize, and a
  // refused connection's read fails with its admission error.
  base::Result<size_t> Read(std::span<char> buffer) override;
  base::Status Write(std::string_view data) override { return wrapped_->Write(data); }
  void SetReadDeadline(platform::IoDeadline deadline) override {
    wrapped_->SetReadDeadline(deadline);
  }
  void SetWriteDeadline(platform::IoDeadline deadline) override {
    wrapped_->SetWriteDeadline(deadline);
  }
  // Gives the places back (once) and closes the wrapped connection.
  base::Status Close() override;

  // Identification and admission; runs at most once per connection.
  void initialize();
  // The identified caller: errUntrustedCaller before initialisation, else the admission error or
  // the identification error when there is one.
  base::Result<Caller> identifiedCaller() const;

  platform::Connection& wrapped() { return *wrapped_; }

 private:
  void initializeOnce();

  const std::unique_ptr<platform::Connection> wrapped_;
  const IdentifyFunc identify_;
  const std::shared_ptr<connectionAdmission> admission_;
  std::once_flag once_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  Caller caller_;
  bool initialized_ = false;
  std::optional<base::Error> identifyErr_;
  std::optional<base::Error> admissionErr_;
  connectionAdmission::ReleaseFunc release_;
  bool closed_ = false;
};

// Accepts connections of a host listener as admissionConn.
class admissionListener {
 public:
  admissionListener(platform::LocalListener& listener, IdentifyFunc identify,
                    std::shared_ptr<connectionAdmission> admission)
      : listener_(listener), identify_(std::move(identify)), admission_(std::move(admission)) {}

  // The next connection, wrapped; the listener's error unchanged.
  base::Result<std::unique_ptr<admissionConn>> Accept();

 private:
  platform::LocalListener& listener_;
  const IdentifyFunc identify_;
  const std::shared_ptr<connectionAdmission> admission_;
};

}  // namespace corvane::ipc
