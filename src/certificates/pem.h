// The agent's one scanner of PEM text: finds well-formed blocks one after the other, skipping
// text before a block and malformed blocks. Readers of PEM certificate chains and of PEM CRLs sit
// on it.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"

namespace corvane::certificates {

// One PEM block as OpenSSL's reader decodes it.
struct DecodedPEM {
  std::string type;         // the label: "CERTIFICATE" for "-----BEGIN CERTIFICATE-----"
  base::SecretBuffer data;  // the decoded bytes; wiped when destroyed, as a block may hold a key
  size_t unread = 0;        // bytes of the text left after the block's END line
};

// The first block of `text` that OpenSSL's PEM reader accepts; lines before its BEGIN line are
// skipped. Empty when there is none, or when the reader stops at a malformed block. The decoded
// bytes are held only in memory that is wiped when freed (OpenSSL's secure heap, then `data`).
std::optional<DecodedPEM> ReadPEMBlock(std::string_view text);

struct PEMBlock {
  std::string type;          // the label of the BEGIN line: "CERTIFICATE", "X509 CRL"
  std::vector<uint8_t> der;  // the decoded bytes; only for a block of the wanted type
  size_t end = 0;            // offset just past the block's END line
};

// The next well-formed PEM block at or after `from` (a line start), or nothing. A candidate runs
// from a BEGIN line to the first END line after it; a candidate that contains another BEGIN line
// is malformed, so candidates never overlap and the search stays linear in the input however many
// malformed blocks it holds. Bytes of blocks of any type but `keep_type` are wiped, never
// returned (a private key block among certificates stays in the secure heap).
std::optional<PEMBlock> NextPEMBlock(std::string_view data, size_t from,
                                     std::string_view keep_type);

// One PEM block of `type`: base64 in lines of 64 characters, each ending in a line feed.
std::string PEM(std::string_view type, std::span<const uint8_t> der);
// The same, written straight into a wiping buffer, for private keys.
base::SecretBuffer SecretPEM(std::string_view type, std::span<const uint8_t> der);

}  // namespace corvane::certificates
