/*
 * Serves scripted answers to GET requests from a table of handlers keyed by exact path. The
 * constructor binds, starts the listening thread and returns once the loop runs. For each request,
 * Serve records it and looks up its handler under one lock, then runs the handler and turns its
 * HttpAnswer into the httplib response. Tests add routes and read the record through the same
 * mutex, so both work while the server runs.
 */
#include "testing/http_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace corvane::testing {

struct LoopbackHttpServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, std::function<HttpAnswer(const HttpSeen&)>> routes;  // guarded by mu
  std::vector<HttpSeen> seen;                                                // guarded by mu

  void Serve(const httplib::Request& req, httplib::Response& res) {
    HttpSeen s{.path = req.path, .headers = {}};
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;  // httplib adds these to what it received
      }
      // The map holds one value per name, so a header sent twice keeps just the later one.
      s.headers[base::ToLowerASCII(name)] = value;
    }
    // The handler is copied out and called after the lock is released, so it may itself call
    // Handle, Answer or Requests without deadlock, and replacing its route meanwhile cannot
    // destroy it while it runs. A request without a route is recorded too, then gets the 404.
    std::function<HttpAnswer(const HttpSeen&)> handler;
    {
      std::lock_guard lock(mu);
      seen.push_back(s);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = it->second;
    }
    HttpAnswer a = handler ? handler(s) : HttpAnswer{.status = 404, .body = "no route"};
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (!a.location.empty()) res.set_header("Location", a.location);
    if (a.declared_length_only) {
      res.set_content_provider(*a.declared_length_only, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(a.body, "application/octet-stream");
  }
};

LoopbackHttpServer::LoopbackHttpServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server.set_tcp_nodelay(true);
  s.server.Get(".*",
               [&s](const httplib::Request& req, httplib::Response& res) { s.Serve(req, res); });
  // Set before the thread starts and not changed afterwards, which is why port() and URL() read it
  // without the lock.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) {
    std::fprintf(stderr, "testing/http_server: cannot bind a loopback port\n");
    std::abort();
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() has no effect before the server loop runs, so the destructor could not end it.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The join must finish before state_ is destroyed, because the thread and the route callback
  // hold a reference to it.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void LoopbackHttpServer::Answer(const std::string& path, HttpAnswer answer) {
  Handle(path, [answer = std::move(answer)](const HttpSeen&) { return answer; });
}

void LoopbackHttpServer::Handle(const std::string& path,
                                std::function<HttpAnswer(const HttpSeen&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->routes[path] = std::move(handler);
}

int LoopbackHttpServer::port() const { return state_->port; }

std::string LoopbackHttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

std::vector<HttpSeen> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

}  // namespace corvane::testing
