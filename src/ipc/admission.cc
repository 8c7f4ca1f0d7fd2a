/*
 * Counts open connections and ties each one's places to its lifetime. A wrapped connection
 * identifies its caller on the first read that returns data, then acquires places from shared
 * counters; the release function it gets back is stored, and Close runs it. Ordinary callers pass
 * three counters (their key's, the ordinary places and the total), while callers from
 * administrator up pass only the total. One mutex guards the per-key counts, and another in each
 * connection guards the outcome of its admission.
 */
#include "ipc/admission.h"

#include <atomic>
#include <utility>

namespace corvane::ipc {
namespace {

constexpr std::string_view kUnidentified = "unidentified";

std::string CallerKey(const Caller& caller) {
  return caller.user_sid.empty() ? std::string(kUnidentified) : caller.user_sid;
}

}  // namespace

connectionAdmission::connectionAdmission(int total, int ordinary, int per_caller)
    : total_(total), ordinary_(ordinary), perCaller_(per_caller) {}

std::shared_ptr<connectionAdmission> newConnectionAdmission(int total, int reserve,
                                                            int per_caller) {
  if (total < 2) total = maxIPCConnections;
  if (reserve <= 0) reserve = privilegedConnectionReserve;
  // Clamped last, against the settled total, so that at least one ordinary place remains: total 3
  // with reserve 0 gives reserve 4, then 2, and so 1 ordinary place.
  if (reserve >= total) reserve = total - 1;
  if (per_caller <= 0) per_caller = maxIPCConnectionsPerCaller;
  return std::make_shared<connectionAdmission>(total, total - reserve, per_caller);
}

std::optional<connectionAdmission::ReleaseFunc> connectionAdmission::acquire(const Caller& caller) {
  const std::string key = CallerKey(caller);
  const bool ordinary = caller.role < RoleAdmin;
  if (ordinary) {
    {
      std::lock_guard lock(mu_);
      int& count = callers_[key];
      if (count >= perCaller_) return std::nullopt;  // the key holds places, so count > 0
      count++;
    }
    // The key's count is already raised, so a refusal from here on has to undo it. mu_ must be
    // free by now, because releaseCaller locks it again.
    if (!ordinary_.try_acquire()) {
      releaseCaller(key);
      return std::nullopt;
    }
  }
  if (!total_.try_acquire()) {
    if (ordinary) {
      ordinary_.release();
      releaseCaller(key);
    }
    return std::nullopt;
  }
  // Copies of the release function share this flag, so the exchange lets one call through even
  // when copies race. The captured self keeps the counters alive as long as a copy exists.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [self = shared_from_this(), key, ordinary, released] {
    if (released->exchange(true)) return;
    self->total_.release();
    if (ordinary) {
      self->ordinary_.release();
      self->releaseCaller(key);
    }
  };
}

void connectionAdmission::releaseCaller(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = callers_.find(key);
  if (it == callers_.end()) return;
  if (it->second > 1) {
    it->second--;
  } else {
    // Dropping the key with its last place keeps the map from growing with each account seen.
    callers_.erase(it);
  }
}

admissionConn::admissionConn(std::unique_ptr<platform::Connection> wrapped, IdentifyFunc identify,
                             std::shared_ptr<connectionAdmission> admission)
    : wrapped_(std::move(wrapped)),
      identify_(std::move(identify)),
      admission_(std::move(admission)) {}

admissionConn::~admissionConn() { (void)Close(); }

base::Result<size_t> admissionConn::Read(std::span<char> buffer) {
  auto n = wrapped_->Read(buffer);
  if (!n || *n == 0) return n;
  initialize();
  std::lock_guard lock(mu_);
  if (admissionErr_) return base::Fail(*admissionErr_);
  return n;
}

void admissionConn::initialize() {
  std::call_once(once_, [this] { initializeOnce(); });
}

void admissionConn::initializeOnce() {
  Caller caller;
  std::optional<base::Error> identify_err;
  if (auto identified = identify_(*wrapped_)) {
    caller = std::move(*identified);
  } else {
    identify_err = std::move(identified.error());
  }
  // A caller that could not be identified is admitted as the zero caller: an ordinary one, under
  // the shared key.
  std::optional<connectionAdmission::ReleaseFunc> release =
      admission_->acquire(identify_err ? Caller{} : caller);
  connectionAdmission::ReleaseFunc give_back;
  {
    // Close sets closed_ and takes release_ under this same lock. If it ran during identification
    // it found release_ empty, so the places must be handed back here; if it comes later, it finds
    // release_ set.
    std::lock_guard lock(mu_);
    initialized_ = true;
    if (!release) {
      admissionErr_ = errIPCCapacity;
    } else if (closed_) {
      admissionErr_ = platform::kErrClosed;
      give_back = std::move(*release);
    } else {
      caller_ = std::move(caller);
      identifyErr_ = std::move(identify_err);
      release_ = std::move(*release);
    }
  }
  if (give_back) give_back();
  if (!release) (void)wrapped_->Close();
}

base::Result<Caller> admissionConn::identifiedCaller() const {
  std::lock_guard lock(mu_);
  if (!initialized_) return base::Fail(errUntrustedCaller);
  if (admissionErr_) return base::Fail(*admissionErr_);
  if (identifyErr_) return base::Fail(*identifyErr_);
  return caller_;
}

base::Status admissionConn::Close() {
  connectionAdmission::ReleaseFunc release;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Leaves release_ empty, so a second Close, or the destructor after Close, has no places to
    // give back.
    release = std::exchange(release_, nullptr);
  }
  if (release) release();
  return wrapped_->Close();
}

base::Result<std::unique_ptr<admissionConn>> admissionListener::Accept() {
  auto connection = listener_.Accept();
  if (!connection) return base::Fail(connection.error());
  return std::make_unique<admissionConn>(std::move(*connection), identify_, admission_);
}

}  // namespace corvane::ipc
