// OpenSSL's reading of one PEM block, for the readers of certificate chains and private keys.
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"

namespace corvane::certificates {

// One PEM block of text.
struct PEMBlock {
  std::string type;         // the label: "CERTIFICATE" for "-----BEGIN CERTIFICATE-----"
  base::SecretBuffer data;  // the decoded bytes; wiped when destroyed, as a block may hold a key
  size_t unread = 0;        // bytes of the text left after the block's END line
};

// The first block of `text` that OpenSSL's PEM reader accepts; lines before its BEGIN line are
// skipped. Empty when there is none, or when the reader stops at a malformed block. The decoded
// bytes are held only in memory that is wiped when freed (OpenSSL's secure heap, then `data`).
std::optional<PEMBlock> ReadPEMBlock(std::string_view text);

}  // namespace corvane::certificates
