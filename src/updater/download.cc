/*
 * Downloads a release package into the store and hashes it on the way, without holding the whole
 * body in memory. A transfer thread pushes the answer into a BodyPipe, while the calling thread
 * pulls it out through a HashingSource as the store writes. The caller first waits for the head,
 * judges status and size, and then lets the body flow with Decide. DownloadPackage returns the
 * digest without comparing it to anything.
 */
#include "updater/download.h"

#include <openssl/evp.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "updater/manager.h"

namespace corvane::updater {
namespace {

// How much of the body may wait between the transfer and the store.
constexpr size_t kMaxBuffered = 4 << 20;
const base::Duration kDownloadLimit = base::kSecond * 300;

// The bridge between the client, which pushes the body, and the store, which pulls it. Guarded by
// mu_; the transfer thread waits in Begin for the installing thread's decision and in Write while
// the buffer is full.
class BodyPipe final : public platform::HttpBodySink, public safeio::ByteSource {
 public:
  struct Head {
    int status = 0;
    std::string content_length;
  };

  // --- transfer thread ---
  bool Begin(int status, const platform::HttpHeaders& headers) override {
    std::unique_lock lock(mu_);
    head_ = Head{status, headers.Get("Content-Length")};
    cv_.notify_all();
    // Holds the transfer before any body byte is taken until the other thread has judged the head.
    // Returning false refuses the body.
    cv_.wait(lock, [&] { return decided_ || abandoned_; });
    return accepted_ && !abandoned_;
  }
  bool Write(std::span<const uint8_t> bytes) override {
    std::unique_lock lock(mu_);
    // Room is tested before the chunk is added, so the buffer may overshoot by less than one
    // chunk. In return, a chunk larger than the limit still gets through once there is room,
    // instead of waiting forever.
    cv_.wait(lock, [&] { return buffered_ < kMaxBuffered || abandoned_; });
    if (abandoned_) return false;
    chunks_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    buffered_ += bytes.size();
    cv_.notify_all();
    return true;
  }
  // Has to run however the transfer ends, even if Begin was never called, because WaitHead and
  // Read wait for `finished_`.
  void Finish(base::Status outcome) {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (!outcome) outcome_ = outcome.error();
    cv_.notify_all();
  }

  // --- installing thread ---
  // The answer's head, or nothing when the transfer ended without one (the error then).
  std::optional<Head> WaitHead(std::optional<base::Error>& error) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return head_.has_value() || finished_; });
    if (!head_) error = outcome_;
    return head_;
  }
  void Decide(bool accept) {
    std::lock_guard lock(mu_);
    decided_ = true;
    accepted_ = accept;
    cv_.notify_all();
  }
  // Stops the transfer at its next step.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  // Chunks already queued are handed out before a transfer error is reported. Zero bytes without
  // an error means the end of the body.
  base::Result<size_t> Read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) {
      if (outcome_) return base::Fail(*outcome_);
      return size_t{0};
    }
    std::string& front = chunks_.front();
    // Gives at most what is left of the first chunk. With a chunk of 10 bytes and a buffer of 6,
    // the first call returns 6 and the next 4, after which the chunk is dropped.
    const size_t n = std::min(buffer.size(), front.size() - offset_);
    std::copy_n(front.data() + offset_, n, buffer.data());
    offset_ += n;
    if (offset_ == front.size()) {
      // Space is given back only when a whole chunk is used up, and that wakes a Write waiting for
      // room.
      buffered_ -= front.size();
      chunks_.pop_front();
      offset_ = 0;
      cv_.notify_all();
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Head> head_;
  bool decided_ = false;
  bool accepted_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  std::optional<base::Error> outcome_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // into chunks_.front()
  size_t buffered_ = 0;
};

// Feeds every byte the store reads into a SHA-256.
class HashingSource final : public safeio::ByteSource {
 public:
  explicit HashingSource(safeio::ByteSource& inner) : inner_(inner), md_(EVP_MD_CTX_new()) {
    if (md_) EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  base::Result<size_t> Read(std::span<char> buffer) override {
    auto n = inner_.Read(buffer);
    if (n && *n > 0) EVP_DigestUpdate(md_.get(), buffer.data(), *n);
    return n;
  }
  // Finalises the digest, so call it once, after the last Read. A failure gives an empty string.
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md_ || EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) return {};
    return base::Hex(std::span<const uint8_t>(digest, len));
  }

 private:
  safeio::ByteSource& inner_;
  std::unique_ptr<EVP_MD_CTX, base::OpenSSLDeleter<EVP_MD_CTX_free>> md_;
};

}  // namespace

// The digit check comes first because from_chars would accept a minus sign. A number too large for
// int64_t, such as 99999999999999999999, gives nothing rather than a cut-off value.
std::optional<int64_t> ParseContentLength(std::string_view text) {
  int64_t value = 0;
  if (text.empty() || !base::AllDigits(text)) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<StagedPackage> DownloadPackage(const base::Context& parent,
                                            platform::HttpClient& http, std::string_view url,
                                            int64_t size, safeio::Store& files,
                                            std::string_view name) {
  auto [ctx, cancel] = base::WithTimeout(parent, kDownloadLimit);
  BodyPipe pipe;
  platform::HttpRequest request{
      .method = "GET",
      .url = std::string(url),
      // Above every acceptable size: the declared length is judged against the release below,
      // and the store's bounded write refuses a body longer than the release's size.
      .response_limit = static_cast<size_t>(kMaxPackageBytes) + 1,
      .body_sink = &pipe,
  };
  std::thread transfer([&] {
    auto answer = http.Do(ctx, request);
    pipe.Finish(answer ? base::Ok() : base::Status(base::Fail(answer.error())));
  });
  // Declared after the pipe, the thread and the cancel function, so it is destroyed before them on
  // every return. It wakes a transfer waiting in Begin or Write, cancels the request, and only
  // then joins; joining first could wait on a blocked thread.
  struct Joiner {
    BodyPipe& pipe;
    std::thread& thread;
    base::CancelFunc& cancel;
    ~Joiner() {
      pipe.Abandon();
      pipe.Decide(false);
      cancel();
      thread.join();
    }
  } joiner{pipe, transfer, cancel};

  std::optional<base::Error> failure;
  auto head = pipe.WaitHead(failure);
  if (!head) {
    if (failure && failure->Is(platform::kErrHttpInvalidRequest)) {
      return base::Fail("release package request is invalid");
    }
    return base::Fail("release package download failed");
  }
  if (head->status != 200) {
    pipe.Decide(false);
    return base::Fail(base::Errorf("release package server returned HTTP {}", head->status));
  }
  const bool length_ok =
      head->content_length.empty() || ParseContentLength(head->content_length) == size;
  if (!length_ok || size < 1 || size > kMaxPackageBytes) {
    pipe.Decide(false);
    return base::Fail("release package size is invalid");
  }
  pipe.Decide(true);
  HashingSource source(pipe);
  // The hash covers exactly the bytes the store pulled. A transfer that breaks off reaches the
  // store as a Read error.
  auto written = files.WriteFrom(name, source, size);
  if (!written) return base::Fail("release package could not be staged safely");
  return StagedPackage{*written, source.HexDigest()};
}

}  // namespace corvane::updater
