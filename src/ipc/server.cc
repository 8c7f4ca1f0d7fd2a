// The server's connections: accepted and kept on the serving thread's poller until their first
// bytes (or their header deadline), then served on a pool thread each (request_pool.h), one
// request at a time. One
// thread both accepts and polls, so that a request waits for as few thread wake-ups as can be;
// it never identifies a caller (which reads the peer's process entry and the account
// directory), so that no slow answer there holds up other connections. It only learns the
// peer's account from the credentials recorded at connect, to bound each account's waiting
// connections.
#include "ipc/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ipc/admission.h"
#include "ipc/caller.h"
#include "ipc/envelope.h"
#include "ipc/http_wire.h"
#include "ipc/request_pool.h"
#include "platform/connection_poller.h"
#include "platform/identity.h"
#include "platform/peer_identity.h"

namespace corvane::ipc {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCommandPath = "/v1/command";
// Requests running at once (fixed, not an option).
constexpr int kRequestSlots = 16;
// Connections served at once on threads of their own.
constexpr int kConnectionThreads = 16;
// With identification, further threads for connections whose callers are being identified and
// admitted (admission keeps the admitted ones within kConnectionThreads), and more again for
// connections of the system account and the service's own account.
constexpr int kIdentifyingThreads = 16;
constexpr int kPrivilegedThreads = 16;
// How long a serving thread with nothing to do is kept for the next connection.
constexpr std::chrono::seconds kIdleThreadLifetime{10};
// Connections waiting for their first bytes; further ones are closed when accepted. With
// identification the bound holds for ordinary accounts together, and each account may hold at
// most kMaxWaitingPerCaller of them: the system account and the service's own account always
// find a place, and accounts the channel refuses anyway (system accounts, nobody) none.
constexpr size_t kMaxWaiting = 256;
constexpr int kMaxWaitingPerCaller = 16;
// The waiting key of a peer whose account could not be learnt.
constexpr std::string_view kUnknownPeer = "unidentified";

constexpr base::Duration kDefaultHandlerTimeout = std::chrono::seconds(30);
constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(35);
constexpr base::Duration kDefaultHeaderTimeout = std::chrono::seconds(2);
constexpr base::Duration kDefaultReadTimeout = std::chrono::seconds(10);
constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(5);

base::Duration OrDefault(base::Duration d, base::Duration fallback) {
  return d > base::Duration() ? d : fallback;
}

SteadyClock::time_point After(SteadyClock::time_point t, base::Duration d) {
  const auto wait = d.Chrono();
  if (wait >= SteadyClock::time_point::max() - t) return SteadyClock::time_point::max();
  return t + std::chrono::duration_cast<SteadyClock::duration>(wait);
}

struct CallerValue {
  Caller caller;
};

// One accepted connection. `connection` is the admission wrapper when callers are identified.
struct Served {
  Served(std::unique_ptr<platform::Connection> c, admissionConn* a, platform::PollTarget t)
      : connection(std::move(c)), admission(a), target(t), reader(*connection) {}
  ~Served() { (void)connection->Close(); }

  const std::unique_ptr<platform::Connection> connection;
  admissionConn* const admission;  // null without identification
  const platform::PollTarget target;
  wire::RequestReader reader;
  SteadyClock::time_point header_deadline;
  SteadyClock::time_point request_deadline;
  // With identification: the peer's account while waiting (empty for a privileged one, which is
  // not counted), and whether it is the system account or the service's own.
  std::string waiting_key;
  bool privileged = false;
};

// What one request is answered with.
struct Answer {
  int status = 200;
  std::string body;
  bool keep_alive = false;

  static Answer Plain(int status, std::string_view text) {
    return Answer{.status = status, .body = std::string(text) + "\n", .keep_alive = false};
  }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const base::Context& ctx, Handler handler, ServeOptions options,
         std::unique_ptr<platform::ConnectionPoller> poller)
      : ctx_(ctx),
        handler_(std::move(handler)),
        options_(std::move(options)),
        poller_(std::move(poller)) {
    options_.HandlerTimeout = OrDefault(options_.HandlerTimeout, kDefaultHandlerTimeout);
    options_.WriteTimeout = OrDefault(options_.WriteTimeout, kDefaultWriteTimeout);
    options_.headerTimeout = OrDefault(options_.headerTimeout, kDefaultHeaderTimeout);
    options_.readTimeout = OrDefault(options_.readTimeout, kDefaultReadTimeout);
    options_.idleTimeout = OrDefault(options_.idleTimeout, kDefaultIdleTimeout);
    if (options_.Identify) {
      admission_ = newConnectionAdmission(options_.connectionLimit, options_.privilegedReserve,
                                          options_.perCallerLimit);
      // Looked up once: the accepting thread asks no account directory.
      service_sid_ = platform::agentServiceSID();
    }
  }

  // The serving thread's loop: accepts, and waits for first bytes, deadlines and hang-ups, until
  // stopped or the listener fails (its error); then closes the listener and every connection.
  base::Status Serve(platform::LocalListener& listener);
  // From any thread, without blocking: ends the serving loop.
  void RequestStop() {
    stop_requested_.store(true);
    poller_->Wake();
  }
  // Waits for every connection to be served to its end, then ends the serving threads.
  void WaitForThreads() {
    {
      std::unique_lock lock(mu_);
      threads_done_.wait(lock, [&] { return threads_ == 0; });
    }
    pool_.Stop();
  }

 private:
  struct Waiting {
    std::unique_ptr<Served> served;
    SteadyClock::time_point deadline;
  };
  struct HangUpWatch {
    platform::PollTarget target;
    base::CancelFunc cancel;
  };

  // Takes newly accepted connections into the poller, closing those past the waiting limits.
  base::Status AcceptAll(platform::LocalListener& listener);
  // Whether a waiting place is left for `served`, and takes it; its key is set before.
  bool TakeWaitingPlaceLocked(const Served& served);
  // Removes a waiting connection and gives its place back.
  std::unique_ptr<Served> TakeWaitingLocked(std::map<uint64_t, Waiting>::iterator it);
  void CloseAll(platform::LocalListener& listener);
  // The first data of a waiting connection: admission, then a thread.
  void Admit(std::unique_ptr<Served> served);
  void ServeConnection(Served& served);
  // Serves one request whose first byte has arrived; whether the connection stays open.
  bool ServeRequest(Served& served);
  Answer Exchange(Served& served, const wire::RequestHead& head);
  Answer Run(Served& served, const Caller& caller, Request request);

  uint64_t WatchHangUp(platform::PollTarget target, base::CancelFunc cancel);
  void Unwatch(uint64_t id);

  const base::Context ctx_;
  const Handler handler_;
  ServeOptions options_;  // defaults applied; not changed after construction
  std::shared_ptr<connectionAdmission> admission_;
  std::string service_sid_;  // the service's own account, with identification; set once
  const std::unique_ptr<platform::ConnectionPoller> poller_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> slots_{0};

  // Lock order: mu_ before any connection's own lock.
  std::mutex mu_;
  bool stopped_ = false;                     // guarded by mu_
  uint64_t next_id_ = 1;                     // guarded by mu_
  std::map<uint64_t, Waiting> waiting_;      // guarded by mu_
  std::map<std::string, int> waiting_by_caller_;  // guarded by mu_; no key with a count of 0
  size_t waiting_ordinary_ = 0;                   // guarded by mu_
  std::map<uint64_t, HangUpWatch> watches_;  // guarded by mu_
  std::set<platform::Connection*> active_;   // guarded by mu_; owned by their threads
  int threads_ = 0;                          // guarded by mu_; connections on pool threads
  std::condition_variable threads_done_;
  // Lock order: mu_ before the pool's lock; the pool calls back with no lock held.
  RequestPool pool_{kConnectionThreads + kIdentifyingThreads + kPrivilegedThreads,
                    kIdleThreadLifetime};
};

base::Status Server::AcceptAll(platform::LocalListener& listener) {
  for (;;) {
    auto accepted = listener.TryAccept();
    if (!accepted) return base::Fail(accepted.error());
    if (*accepted == nullptr) return base::Ok();
    std::unique_ptr<platform::LocalConnection> local = std::move(*accepted);
    const auto now = SteadyClock::now();
    const platform::PollTarget target = platform::ConnectionPoller::Target(*local);
    std::unique_ptr<Served> served;
    if (admission_) {
      auto wrapped =
          std::make_unique<admissionConn>(std::move(local), options_.Identify, admission_);
      admissionConn* admission = wrapped.get();
      served = std::make_unique<Served>(std::move(wrapped), admission, target);
    } else {
      served = std::make_unique<Served>(std::move(local), nullptr, target);
    }
    served->header_deadline = After(now, options_.headerTimeout);
    served->request_deadline = After(now, options_.readTimeout);
    served->connection->SetReadDeadline(
        std::min(served->header_deadline, served->request_deadline));
    if (admission_) {
      const auto* host = dynamic_cast<const platform::LocalConnection*>(
          &served->admission->wrapped());
      auto account = host != nullptr ? platform::PeerAccountSID(*host)
                                     : base::Result<std::string>(std::string(kUnknownPeer));
      std::string key = account ? std::move(*account) : std::string(kUnknownPeer);
      served->privileged =
          key == platform::kSystemSID || (!service_sid_.empty() && key == service_sid_);
      // An account the channel refuses whatever it sends holds nothing.
      if (!served->privileged && platform::ServiceAccountSID(key)) continue;
      if (!served->privileged) served->waiting_key = std::move(key);
    }
    std::lock_guard lock(mu_);
    if (!TakeWaitingPlaceLocked(*served)) continue;  // closed as `served` goes
    const SteadyClock::time_point deadline = served->header_deadline;
    waiting_.emplace(next_id_++, Waiting{std::move(served), deadline});
  }
}

bool Server::TakeWaitingPlaceLocked(const Served& served) {
  if (!admission_) return waiting_.size() < kMaxWaiting;
  if (served.privileged) return true;
  if (waiting_ordinary_ >= kMaxWaiting) return false;
  int& count = waiting_by_caller_[served.waiting_key];
  if (count >= kMaxWaitingPerCaller) return false;  // the key holds places, so count > 0
  count++;
  waiting_ordinary_++;
  return true;
}

std::unique_ptr<Served> Server::TakeWaitingLocked(std::map<uint64_t, Waiting>::iterator it) {
  std::unique_ptr<Served> served = std::move(it->second.served);
  waiting_.erase(it);
  if (admission_ && !served->privileged) {
    waiting_ordinary_--;
    auto counted = waiting_by_caller_.find(served->waiting_key);
    if (counted != waiting_by_caller_.end() && --counted->second == 0) {
      waiting_by_caller_.erase(counted);
    }
  }
  return served;
}

base::Status Server::Serve(platform::LocalListener& listener) {
  // Entry 0 of each wait is the listener; ids of connections and watches start at 1.
  constexpr uint64_t kListenerId = 0;
  base::Status result = base::Ok();
  std::vector<platform::PollWatch> watches;
  std::vector<uint64_t> ids;
  while (!stop_requested_.load()) {
    platform::IoDeadline deadline;
    watches.clear();
    ids.clear();
    watches.push_back({.target = platform::ConnectionPoller::Target(listener),
                       .interest = platform::PollInterest::kReadable,
                       .ready = false});
    ids.push_back(kListenerId);
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, w] : waiting_) {
        watches.push_back({.target = w.served->target,
                           .interest = platform::PollInterest::kReadable,
                           .ready = false});
        ids.push_back(id);
        if (!deadline || w.deadline < *deadline) deadline = w.deadline;
      }
      for (const auto& [id, w] : watches_) {
        watches.push_back(
            {.target = w.target, .interest = platform::PollInterest::kHangUp, .ready = false});
        ids.push_back(id);
      }
    }
    if (auto ok = poller_->Wait(watches, deadline); !ok) {
      result = base::Fail(ok.error());
      break;
    }

    std::vector<std::unique_ptr<Served>> ready;
    std::vector<std::unique_ptr<Served>> expired;
    std::vector<base::CancelFunc> hung_up;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < watches.size(); i++) {
        if (!watches[i].ready) continue;
        if (auto w = waiting_.find(ids[i]); w != waiting_.end()) {
          ready.push_back(TakeWaitingLocked(w));
        } else if (auto h = watches_.find(ids[i]); h != watches_.end()) {
          hung_up.push_back(std::move(h->second.cancel));
          watches_.erase(h);
        }
      }
      const auto now = SteadyClock::now();
      for (auto w = waiting_.begin(); w != waiting_.end();) {
        if (w->second.deadline > now) {
          ++w;
          continue;
        }
        auto next = std::next(w);
        expired.push_back(TakeWaitingLocked(w));
        w = next;
      }
    }
    expired.clear();  // closes them
    for (const base::CancelFunc& cancel : hung_up) cancel();
    for (auto& served : ready) Admit(std::move(served));
    if (watches[0].ready) {
      if (auto ok = AcceptAll(listener); !ok) {
        // A listener closed by its owner ends serving like the end of the context.
        if (!ok.error().Is(platform::kErrClosed)) result = base::Fail(ok.error());
        break;
      }
    }
  }
  CloseAll(listener);
  return result;
}

void Server::CloseAll(platform::LocalListener& listener) {
  listener.Close();
  std::map<uint64_t, Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting.swap(waiting_);
    waiting_by_caller_.clear();
    waiting_ordinary_ = 0;
    // Their threads notice and finish; the handlers' contexts end with ctx_.
    for (platform::Connection* c : active_) (void)c->Close();
  }
}

void Server::Admit(std::unique_ptr<Served> served) {
  // The connection is readable, so its first read does not wait. Through admission that read
  // identifies the caller and takes its places, or closes a refused connection: it runs on the
  // connection's own thread. Without identification it is a plain read, taken here.
  const bool identifying = admission_ != nullptr;
  if (!identifying) {
    auto n = served->reader.Fill();
    if (!n || *n == 0) return;
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const int limit = !identifying      ? kConnectionThreads
                      : served->privileged ? kConnectionThreads + kIdentifyingThreads +
                                               kPrivilegedThreads
                                         : kConnectionThreads + kIdentifyingThreads;
    if (threads_ < limit) {
      platform::Connection* connection = served->connection.get();
      auto shared = std::make_shared<std::unique_ptr<Served>>(std::move(served));
      auto work = [this, shared, identifying] {
        Served& s = **shared;
        if (identifying) {
          auto n = s.reader.Fill();
          if (n && *n > 0) ServeConnection(s);
        } else {
          ServeConnection(s);
        }
      };
      // The thread and the connection's places are given back together, before the client can
      // see the connection end: a client that saw it may connect again at once.
      auto done = [self = shared_from_this(), shared] {
        std::lock_guard lock(self->mu_);
        self->active_.erase((*shared)->connection.get());
        shared->reset();
        if (--self->threads_ == 0) self->threads_done_.notify_all();
      };
      // The pool's bound is the largest of the limits above, so it refuses only when no thread
      // can be had (the host's limits): the connection is then closed unanswered.
      if (!pool_.TryRun(std::move(work), std::move(done))) return;
      threads_++;
      active_.insert(connection);
      return;
    }
  }
  // Every connection thread is taken (with identification only while many callers are being
  // identified at once: admission keeps the admitted connections below the threads). The answer
  // fits the socket's buffer: it is written without waiting, and the request is left unread.
  served->connection->SetWriteDeadline(SteadyClock::now());
  const Answer busy = Answer::Plain(503, "busy");
  (void)wire::WriteAnswer(*served->connection, busy.status, "text/plain; charset=utf-8", busy.body,
                          false);
}

void Server::ServeConnection(Served& served) {
  // The first request's clocks started at the accept and its first bytes are read.
  while (ServeRequest(served)) {
    if (!served.reader.Buffered()) {
      served.connection->SetReadDeadline(After(SteadyClock::now(), options_.idleTimeout));
      auto n = served.reader.Fill();
      if (!n || *n == 0) return;
    }
    const auto now = SteadyClock::now();
    served.header_deadline = After(now, options_.headerTimeout);
    served.request_deadline = After(now, options_.readTimeout);
  }
}

bool Server::ServeRequest(Served& served) {
  platform::Connection& connection = *served.connection;
  connection.SetReadDeadline(std::min(served.header_deadline, served.request_deadline));
  auto head = served.reader.ReadHead();
  if (!head) {
    // A head cut by its deadline or by the client's end is not answered.
    std::optional<Answer> answer;
    if (head.error().Is(wire::kErrHeadTooLarge)) {
      answer = Answer::Plain(431, "request header fields too large");
    } else if (head.error().Is(wire::kErrMalformed)) {
      answer = Answer::Plain(400, "bad request");
    }
    if (answer) {
      connection.SetWriteDeadline(After(SteadyClock::now(), options_.WriteTimeout));
      (void)wire::WriteAnswer(connection, answer->status, "text/plain; charset=utf-8",
                              std::move(answer->body), false);
    }
    return false;
  }
  connection.SetReadDeadline(served.request_deadline);
  const SteadyClock::time_point write_deadline = After(SteadyClock::now(), options_.WriteTimeout);
  connection.SetWriteDeadline(write_deadline);
  Answer answer = Exchange(served, *head);
  struct AnsweredHook {
    const std::function<void()>& hook;
    ~AnsweredHook() {
      if (hook) hook();
    }
  } answered{options_.Answered};
  // The deadline bounds the whole exchange: an answer that is ready after it is not written,
  // even when the socket could take it at once. Nor is one once the server is stopping: its
  // requests in progress are cut off.
  if (SteadyClock::now() >= write_deadline || ctx_.Done()) return false;
  const bool keep_alive = answer.keep_alive;
  const std::string_view type =
      answer.status == 200 ? "application/json" : "text/plain; charset=utf-8";
  auto written =
      wire::WriteAnswer(connection, answer.status, type, std::move(answer.body), keep_alive);
  return written && keep_alive;
}

Answer Server::Exchange(Served& served, const wire::RequestHead& head) {
  if (head.method != "POST" || head.target != kCommandPath) return Answer::Plain(404, "not found");
  Caller caller;
  if (served.admission != nullptr) {
    auto identified = served.admission->identifiedCaller();
    if (!identified) return Answer::Plain(403, "caller not permitted");
    caller = std::move(*identified);
  }
  if (slots_.fetch_add(1) >= kRequestSlots) {
    slots_.fetch_sub(1);
    return Answer::Plain(503, "busy");
  }
  struct SlotGuard {
    std::atomic<int>& slots;
    ~SlotGuard() { slots.fetch_sub(1); }
  } slot{slots_};

  auto body = served.reader.ReadBody(MaxMessage);
  if (!body) return Answer::Plain(413, "request too large");
  auto request = DecodeRequest(body->view());
  if (!request || request->version != 1) return Answer::Plain(400, "invalid protocol request");
  body->Clear();

  Answer answer = Run(served, caller, std::move(*request));
  answer.keep_alive = answer.status == 200 && head.keep_alive;
  return answer;
}

Answer Server::Run(Served& served, const Caller& caller, Request request) {
  const bool identified = served.admission != nullptr;
  auto [handler_ctx, cancel] = base::WithTimeout(ctx_, options_.HandlerTimeout);
  if (identified) handler_ctx = WithCaller(handler_ctx, caller);
  // The audit hook sees the request as it came; the handler takes its own.
  std::optional<Request> audited;
  if (identified && options_.Audit) {
    audited = Request{request.version, request.command, request.payload.Clone()};
  }

  std::optional<Response> response;
  if (identified && options_.Authorize) response = options_.Authorize(caller, request);
  if (!response) {
    const uint64_t watch = WatchHangUp(served.target, cancel);
    try {
      response = handler_(handler_ctx, std::move(request));
    } catch (...) {
      // Exceptions stay inside the handler's package; one that escapes is a failed answer.
    }
    Unwatch(watch);
  }
  cancel();
  if (!response) return Answer::Plain(500, "response unavailable");
  if (audited) options_.Audit(caller, *audited, *response);

  std::string encoded = EncodeResponse(*response);
  if (encoded.size() > kMaxAnswer) return Answer::Plain(500, "response unavailable");
  return Answer{.status = 200, .body = std::move(encoded), .keep_alive = false};
}

uint64_t Server::WatchHangUp(platform::PollTarget target, base::CancelFunc cancel) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    watches_.emplace(id, HangUpWatch{target, std::move(cancel)});
  }
  poller_->Wake();
  return id;
}

void Server::Unwatch(uint64_t id) {
  // The poller drops the watch on its next round; until then a stale readiness finds no entry.
  std::lock_guard lock(mu_);
  watches_.erase(id);
}

}  // namespace

ServeOptions ServiceOptions(
    std::function<void(const Caller&, const Request&, const Response&)> audit) {
  ServeOptions options;
  options.Identify = [](platform::Connection& connection) { return IdentifyCaller(connection); };
  options.Authorize = [](const Caller& caller, const Request& request) {
    return Authorize(caller, request);
  };
  options.Audit = std::move(audit);
  return options;
}

base::Status ServeWithOptions(const base::Context& ctx, platform::LocalListener& listener,
                              Handler handler, ServeOptions options) {
  auto poller = platform::ConnectionPoller::Create();
  if (!poller) return base::Fail(poller.error());
  auto server =
      std::make_shared<Server>(ctx, std::move(handler), std::move(options), std::move(*poller));
  base::CancelRegistration on_end = ctx.OnCancel([server] { server->RequestStop(); });
  base::Status result = server->Serve(listener);
  server->WaitForThreads();
  if (ctx.Done()) return base::Ok();
  return result;
}

base::Context WithCaller(const base::Context& ctx, Caller caller) {
  return base::WithValue(ctx, CallerValue{std::move(caller)});
}

Caller CallerFrom(const base::Context& ctx) {
  const CallerValue* value = ctx.Value<CallerValue>();
  return value != nullptr ? value->caller : Caller{};
}

std::optional<Caller> FindCaller(const base::Context& ctx) {
  const CallerValue* value = ctx.Value<CallerValue>();
  if (value == nullptr) return std::nullopt;
  return value->caller;
}

}  // namespace corvane::ipc
