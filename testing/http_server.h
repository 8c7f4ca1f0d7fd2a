// A plain-HTTP server on 127.0.0.1 with a port the system chooses, for tests of clients that read
// public documents over http (CRL distribution points). Routes answer GET requests with a fixed
// answer or a handler; every request is recorded.
//
// Handlers run on the server's threads; the recorded requests are guarded, so tests may read them
// from their own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct HttpAnswer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent as the Location header when not empty.
  std::string location{};
  // When set, the answer declares this Content-Length, sends its headers and closes the
  // connection without sending any body.
  std::optional<size_t> declared_length_only{};
};

struct HttpSeen {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Answers GET `path` with `answer` from now on (replacing an earlier route).
  void Answer(const std::string& path, HttpAnswer answer);
  void Handle(const std::string& path, std::function<HttpAnswer(const HttpSeen&)> handler);

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path) const;
  std::vector<HttpSeen> Requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
