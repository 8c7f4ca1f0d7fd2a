// Boost.Beast's HTTP/1.1 parsers and serializer, fed and drained by hand. Nothing of Asio's I/O is
// used: reads and writes are the connection's own.
#include "ipc/http_wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <limits>
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.

namespace corvane::ipc::wire {
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace {

// One read's worth of buffer; a whole request head (kMaxRequestHead) always fits.
constexpr size_t kBufferSize = 64 * 1024;
static_assert(kBufferSize > 2 * kMaxRequestHead);

// Beast 1.74 has its own string view type.
beast::string_view View(std::string_view s) { return beast::string_view(s.data(), s.size()); }

constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

// A body kept in a wiping buffer.
struct SecretBody {
  using value_type = base::SecretBuffer;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    // The parser has checked a declared length against the body limit before this.
    void init(const boost::optional<uint64_t>& length, beast::error_code& ec) {
      if (length) body_.Reserve(static_cast<size_t>(*length));
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.Append(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Bytes read from a connection and not yet parsed: [start, end) of a fixed wiping buffer.
class InputBuffer {
 public:
  // The buffer is made on the first read: connections that never send anything cost nothing.
  explicit InputBuffer(platform::Connection& connection) : connection_(connection) {}

  std::string_view pending() const { return bytes_.view().substr(start_, end_ - start_); }
  void consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // One read after the pending bytes; 0 at the end of the stream.
  base::Result<size_t> Fill() {
    if (bytes_.empty()) bytes_.Resize(kBufferSize);
    if (end_ - start_ == bytes_.size()) return base::Fail(kErrMalformed);
    if (end_ == bytes_.size()) {
      // Parsers consume what they can, so only a head can be pending here, and heads are far
      // smaller than the buffer.
      std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
      base::Cleanse(bytes_.data() + (end_ - start_), start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = connection_.Read(
        std::span<char>(reinterpret_cast<char*>(bytes_.data()) + end_, bytes_.size() - end_));
    if (n) end_ += *n;
    return n;
  }

 private:
  platform::Connection& connection_;
  base::SecretBuffer bytes_;
  size_t start_ = 0;
  size_t end_ = 0;
};

base::Error ParseError(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return kErrHeadTooLarge;
  if (ec == http::error::body_limit) return kErrBodyTooLarge;
  return kErrMalformed;
}

// Feeds `parser` until `done` holds: the pending bytes first, then reads. At the end of the stream
// the parser learns of it (a body read to the end is complete then); a parser that still wants
// more has met a cut message: platform::kErrClosed when it had seen nothing, else kErrMalformed.
template <class Parser, class Done>
base::Status Feed(Parser& parser, InputBuffer& input, Done done) {
  bool seen = false;
  while (!done()) {
    const std::string_view pending = input.pending();
    if (!pending.empty()) {
      seen = true;
      beast::error_code ec;
      const size_t n = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      input.consume(n);
      if (ec && ec != http::error::need_more) return base::Fail(ParseError(ec));
      // Progress, or the parser is done: look again. Otherwise it needs more bytes.
      if (!ec && (n > 0 || done())) continue;
    }
    auto n = input.Fill();
    if (!n) return base::Fail(n.error());
    if (*n > 0) continue;
    if (!seen && !parser.got_some()) return base::Fail(platform::kErrClosed);
    beast::error_code ec;
    parser.put_eof(ec);
    if (ec) return base::Fail(ParseError(ec));
    if (!done()) return base::Fail(kErrMalformed);
  }
  return base::Ok();
}

// The head of a message as text.
template <bool isRequest>
std::string HeadText(http::message<isRequest, http::empty_body>& message) {
  http::serializer<isRequest, http::empty_body> serializer(message);
  std::string out;
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      serializer.consume(n);
    });
  }
  return out;
}

// Small answers go out in one write.
constexpr size_t kCoalesceLimit = 64 * 1024;

base::Status WriteMessage(platform::Connection& connection, std::string head,
                          std::string_view body) {
  if (body.size() <= kCoalesceLimit) {
    head.append(body);
    return connection.Write(head);
  }
  if (auto ok = connection.Write(head); !ok) return ok;
  return connection.Write(body);
}

}  // namespace

struct RequestReader::Impl {
  explicit Impl(platform::Connection& connection) : input(connection) {}
  InputBuffer input;
  std::optional<http::request_parser<SecretBody>> parser;
};

RequestReader::RequestReader(platform::Connection& connection)
    : impl_(std::make_unique<Impl>(connection)) {}
RequestReader::~RequestReader() = default;

base::Result<size_t> RequestReader::Fill() { return impl_->input.Fill(); }

bool RequestReader::Buffered() const { return !impl_->input.pending().empty(); }

base::Result<RequestHead> RequestReader::ReadHead() {
  auto& parser = impl_->parser.emplace();
  parser.header_limit(kMaxRequestHead);
  // The body's limit is checked once the head is known (ReadBody); an absent limit would refuse
  // every body in this version of the parser.
  parser.body_limit(kNoBodyLimit);
  if (auto ok = Feed(parser, impl_->input, [&] { return parser.is_header_done(); }); !ok) {
    return base::Fail(ok.error());
  }
  const auto& message = parser.get();
  return RequestHead{
      .method = std::string(message.method_string()),
      .target = std::string(message.target()),
      .keep_alive = parser.keep_alive(),
  };
}

base::Result<base::SecretBuffer> RequestReader::ReadBody(size_t limit) {
  auto& parser = *impl_->parser;
  const boost::optional<uint64_t> length = parser.content_length();
  if (length && *length > limit) return base::Fail(kErrBodyTooLarge);
  parser.body_limit(limit);
  parser.eager(true);
  if (auto ok = Feed(parser, impl_->input, [&] { return parser.is_done(); }); !ok) {
    return base::Fail(ok.error());
  }
  base::SecretBuffer body = std::move(parser.get().body());
  impl_->parser.reset();
  return body;
}

base::Status WriteAnswer(platform::Connection& connection, int status,
                         std::string_view content_type, std::string body, bool keep_alive) {
  http::response<http::empty_body> head(static_cast<http::status>(status), 11);
  head.set(http::field::content_type, View(content_type));
  head.set(http::field::cache_control, "no-store");
  head.content_length(body.size());
  head.keep_alive(keep_alive);
  return WriteMessage(connection, HeadText(head), body);
}

base::Status WriteRequest(platform::Connection& connection, std::string_view host,
                          std::string_view target, const base::SecretBuffer& body) {
  http::request<http::empty_body> head(http::verb::post, View(target), 11);
  head.set(http::field::host, View(host));
  head.set(http::field::content_type, "application/json");
  head.content_length(body.size());
  head.keep_alive(false);
  // One write, so that a server that answers before reading everything (a refusal) does not
  // meet a second write of ours on a closed connection.
  const std::string text = HeadText(head);
  base::SecretBuffer message;
  message.Reserve(text.size() + body.size());
  message.Append(text);
  message.Append(body.view());
  return connection.Write(message.view());
}

struct ResponseReader::Impl {
  explicit Impl(platform::Connection& connection) : input(connection) {}
  InputBuffer input;
  http::response_parser<http::string_body> parser;
};

ResponseReader::ResponseReader(platform::Connection& connection)
    : impl_(std::make_unique<Impl>(connection)) {}
ResponseReader::~ResponseReader() = default;

base::Result<int> ResponseReader::ReadHead() {
  auto& parser = impl_->parser;
  parser.body_limit(kNoBodyLimit);
  if (auto ok = Feed(parser, impl_->input, [&] { return parser.is_header_done(); }); !ok) {
    return base::Fail(ok.error());
  }
  return static_cast<int>(parser.get().result_int());
}

base::Result<std::string> ResponseReader::ReadBody(size_t limit) {
  auto& parser = impl_->parser;
  const boost::optional<uint64_t> length = parser.content_length();
  if (length && *length > limit) return base::Fail(kErrBodyTooLarge);
  parser.body_limit(limit);
  parser.eager(true);
  if (auto ok = Feed(parser, impl_->input, [&] { return parser.is_done(); }); !ok) {
    return base::Fail(ok.error());
  }
  return std::move(parser.get().body());
}

}  // namespace corvane::ipc::wire
