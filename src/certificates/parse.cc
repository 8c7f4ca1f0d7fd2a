#include "certificates/parse.h"

#include <optional>
#include <string>
#include <utility>

#include "certificates/pem_block.h"

namespace corvane::certificates {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The first line at or after `from` (itself a line start) that begins with `prefix`.
size_t FindLine(std::string_view data, size_t from, std::string_view prefix) {
  if (from >= data.size()) return std::string_view::npos;
  if (data.substr(from).starts_with(prefix)) return from;
  const std::string needle = "\n" + std::string(prefix);
  const size_t i = data.find(needle, from);
  return i == std::string_view::npos ? i : i + 1;
}

// The start of the line after the one containing `pos`.
size_t NextLine(std::string_view data, size_t pos) {
  const size_t nl = data.find('\n', pos);
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

struct Block {
  std::string type;
  std::vector<uint8_t> der;
  size_t end = 0;  // offset just past the block's END line
};

// Decodes the candidate block data[begin, end); empty when OpenSSL finds it malformed or stops
// before its END line.
std::optional<Block> DecodeBlock(std::string_view data, size_t begin, size_t end) {
  std::optional<PEMBlock> pem = ReadPEMBlock(data.substr(begin, end - begin));
  if (!pem || pem->unread != 0) return std::nullopt;
  Block block;
  block.type = std::move(pem->type);
  // Only a certificate's bytes are kept; those of any other block (a key) are wiped with `pem`.
  if (block.type == "CERTIFICATE")
    block.der.assign(pem->data.span().begin(), pem->data.span().end());
  block.end = end;
  return block;
}

// The next well-formed PEM block at or after `from` (a line start). A candidate runs from a BEGIN
// line to the first END line after it; a candidate that contains another BEGIN line is malformed,
// so candidates never overlap and the search stays linear in the input however many malformed
// blocks it holds.
std::optional<Block> NextBlock(std::string_view data, size_t from) {
  size_t begin = FindLine(data, from, kBeginLine);
  size_t end_line = std::string_view::npos;
  while (begin != std::string_view::npos) {
    const size_t body = NextLine(data, begin);
    const size_t next_begin = FindLine(data, body, kBeginLine);
    if (end_line == std::string_view::npos || end_line < body) {
      end_line = FindLine(data, body, kEndLine);
    }
    if (end_line == std::string_view::npos) return std::nullopt;  // no block can end
    if (next_begin == std::string_view::npos || next_begin > end_line) {
      if (auto block = DecodeBlock(data, begin, NextLine(data, end_line))) return block;
    }
    begin = next_begin;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Certificate>> Parse(std::string_view data) {
  if (data.size() > kMaxPEMInputBytes) return base::Fail("certificate input too large");
  std::vector<Certificate> certs;
  size_t pos = 0;
  for (;;) {
    if (IsBlank(data.substr(pos))) {
      if (certs.empty()) return base::Fail("no certificate");
      return certs;
    }
    auto block = NextBlock(data, pos);
    if (!block) return base::Fail("invalid PEM certificate");
    if (block->type != "CERTIFICATE") return base::Fail("expected public certificate PEM only");
    auto cert = Certificate::FromDER(block->der);
    if (!cert) return base::Fail(cert.error());
    certs.push_back(std::move(*cert));
    if (certs.size() > kMaxChainCertificates) return base::Fail("chain limit");
    pos = block->end;
  }
}

}  // namespace corvane::certificates
