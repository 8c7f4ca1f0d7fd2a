/*
 * Reads and writes PEM text. On the reading side NextPEMBlock marks out a candidate range by its
 * BEGIN and END lines, and DecodeBlock passes that range to ReadPEMBlock, where OpenSSL does the
 * decoding. A caller walks a longer text by giving the `end` of one result as the next `from`. On
 * the writing side PEM and SecretPEM share AppendPEM and differ in the buffer and the base64
 * encoder they give it. Nothing is kept between calls.
 */
#include "certificates/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "certificates/ossl.h"

namespace corvane::certificates {
namespace {

// Memory that OpenSSL allocated on its secure heap; freeing it wipes it.
struct SecureFree {
  void operator()(char* p) const { OPENSSL_secure_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_secure_free(p); }
};

// A multiple of 3, so a full line encodes without padding and `=` can appear on the last line
// alone.
constexpr size_t kPEMLineBytes = 48;  // 64 base64 characters

// `encode_line` must itself append to `out`: the line feed put after it has to land behind the
// encoded text. 100 bytes of `der` are passed on as 48, 48 and 4; empty `der` gives a BEGIN line
// directly followed by the END line.
template <class Buffer>
void AppendPEM(Buffer& out, std::string_view type, std::span<const uint8_t> der,
               auto&& encode_line) {
  auto put = [&out](std::string_view text) { out.Append(text); };
  put("-----BEGIN ");
  put(type);
  put("-----\n");
  for (size_t i = 0; i < der.size(); i += kPEMLineBytes) {
    encode_line(der.subspan(i, std::min(kPEMLineBytes, der.size() - i)));
    put("\n");
  }
  put("-----END ");
  put(type);
  put("-----\n");
}

struct StringSink {
  std::string text;
  void Append(std::string_view more) { text.append(more); }
};

constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";

// The first line at or after `from` (itself a line start) that begins with `prefix`.
size_t FindLine(std::string_view data, size_t from, std::string_view prefix) {
  if (from >= data.size()) return std::string_view::npos;
  if (data.substr(from).starts_with(prefix)) return from;
  // The needle starts with a line feed, so a match at `from` itself needs the test above; adding 1
  // to the hit steps over that line feed.
  const std::string needle = "\n" + std::string(prefix);
  const size_t i = data.find(needle, from);
  return i == std::string_view::npos ? i : i + 1;
}

// The start of the line after the one containing `pos`.
size_t NextLine(std::string_view data, size_t pos) {
  const size_t nl = data.find('\n', pos);
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

// Decodes the candidate block data[begin, end); empty when OpenSSL finds it malformed or stops
// before its END line.
std::optional<PEMBlock> DecodeBlock(std::string_view data, size_t begin, size_t end,
                                    std::string_view keep_type) {
  std::optional<DecodedPEM> pem = ReadPEMBlock(data.substr(begin, end - begin));
  // Unread bytes mean the reader finished before the end of the range, so the range and the block
  // it decoded disagree.
  if (!pem || pem->unread != 0) return std::nullopt;
  PEMBlock block;
  block.type = std::move(pem->type);
  // Only the wanted type's bytes are kept; those of any other block (a key) are wiped with `pem`.
  if (block.type == keep_type) block.der.assign(pem->data.span().begin(), pem->data.span().end());
  block.end = end;
  return block;
}

}  // namespace

std::optional<PEMBlock> NextPEMBlock(std::string_view data, size_t from,
                                     std::string_view keep_type) {
  size_t begin = FindLine(data, from, kBeginLine);
  size_t end_line = std::string_view::npos;
  while (begin != std::string_view::npos) {
    const size_t body = NextLine(data, begin);
    const size_t next_begin = FindLine(data, body, kBeginLine);
    // An END line still ahead of `body` is reused for the next candidate; searching anew for each
    // of many BEGIN lines would rescan the same text.
    if (end_line == std::string_view::npos || end_line < body) {
      end_line = FindLine(data, body, kEndLine);
    }
    if (end_line == std::string_view::npos) return std::nullopt;  // no block can end
    if (next_begin == std::string_view::npos || next_begin > end_line) {
      if (auto block = DecodeBlock(data, begin, NextLine(data, end_line), keep_type)) return block;
    }
    begin = next_begin;
  }
  return std::nullopt;
}

std::optional<DecodedPEM> ReadPEMBlock(std::string_view text) {
  // BIO_new_mem_buf takes an int, and a negative length would make it call strlen on text that
  // need not end in a NUL.
  if (text.size() > INT_MAX) return std::nullopt;
  internal::BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long length = 0;
  const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &bytes, &length,
                                 PEM_FLAG_EAY_COMPATIBLE | PEM_FLAG_SECURE);
  std::unique_ptr<char, SecureFree> owned_name(name);
  std::unique_ptr<char, SecureFree> owned_header(header);
  std::unique_ptr<unsigned char, SecureFree> owned_bytes(bytes);
  if (ok != 1 || name == nullptr || length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  DecodedPEM block;
  block.type = name;
  block.data = base::SecretBuffer(std::span<const uint8_t>(bytes, static_cast<size_t>(length)));
  block.unread = BIO_ctrl_pending(bio.get());
  return block;
}

std::string PEM(std::string_view type, std::span<const uint8_t> der) {
  StringSink out;
  AppendPEM(out, type, der, [&out](std::span<const uint8_t> line) {
    out.Append(
        base::EncodeBase64(line, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded));
  });
  return std::move(out.text);
}

base::SecretBuffer SecretPEM(std::string_view type, std::span<const uint8_t> der) {
  base::SecretBuffer out;
  AppendPEM(out, type, der, [&out](std::span<const uint8_t> line) {
    // The encoded line is as secret as the key bytes, so it too goes through a SecretBuffer rather
    // than a std::string.
    base::SecretBuffer text = base::EncodeBase64Secret(line, base::Base64Alphabet::kStandard,
                                                       base::Base64Padding::kPadded);
    out.Append(text.view());
  });
  return out;
}

}  // namespace corvane::certificates
