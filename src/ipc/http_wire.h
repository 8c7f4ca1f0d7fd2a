// HTTP/1.1 on a local connection, for the command channel's server and client: the parsers are fed
// by hand from the connection's reads, so every wait is the connection's own (with its
// deadlines) and every size is bounded before anything grows. Internal to the package; the HTTP
// library stays inside http_wire.cc.
//
// Readers are used by one thread at a time. Request bodies are read into wiping buffers, since
// command payloads may hold secrets; so is the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "platform/local_socket.h"

namespace corvane::ipc::wire {

// The largest request head the server reads.
inline constexpr size_t kMaxRequestHead = 8192;

// A request head that does not fit kMaxRequestHead (answered 431), and text that is not HTTP/1.1
// (answered 400).
inline const base::Error kErrHeadTooLarge = base::Error::Sentinel("request header too large");
inline const base::Error kErrMalformed = base::Error::Sentinel("malformed HTTP request");
// A body over its limit.
inline const base::Error kErrBodyTooLarge = base::Error::Sentinel("message body too large");

struct RequestHead {
  std::string method;  // as sent
  std::string target;
  // The client may send another request on this connection after the answer.
  bool keep_alive = false;
};

// Reads the requests of one server-side connection, one after the other. Bytes read past the end
// of one request are kept for the next.
class RequestReader {
 public:
  explicit RequestReader(platform::Connection& connection);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // One read from the connection into the buffer: the count read, 0 at the end of the stream.
  base::Result<size_t> Fill();
  // Bytes of a next request already read.
  bool Buffered() const;

  // Reads and parses the head of the next request. kErrHeadTooLarge, kErrMalformed, the end of
  // the stream before a whole head (kErrMalformed once a byte was read, else the connection's
  // plain end of stream as platform::kErrClosed), or the connection's error.
  base::Result<RequestHead> ReadHead();
  // After ReadHead: reads the whole body, failing with kErrBodyTooLarge past `limit` (before
  // reading it, when the declared length is already over), kErrMalformed or the connection's error.
  base::Result<base::SecretBuffer> ReadBody(size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes one answer with the headers Content-Type, Cache-Control "no-store" and, unless the
// connection stays open, Connection "close".
base::Status WriteAnswer(platform::Connection& connection, int status,
                         std::string_view content_type, std::string body, bool keep_alive);

// Writes a POST of `body` to `target` on host `host`, Content-Type "application/json" and
// Connection "close".
base::Status WriteRequest(platform::Connection& connection, std::string_view host,
                          std::string_view target, const base::SecretBuffer& body);

// Reads the one answer of a client connection.
class ResponseReader {
 public:
  explicit ResponseReader(platform::Connection& connection);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads the head; the status code.
  base::Result<int> ReadHead();
  // After ReadHead: the whole body, kErrBodyTooLarge past `limit`.
  base::Result<std::string> ReadBody(size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ipc::wire
