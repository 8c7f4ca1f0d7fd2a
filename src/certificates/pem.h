// The agent's one scanner of PEM text: finds well-formed blocks one after the other, skipping
// text before a block and malformed blocks. Readers of PEM certificate chains and of PEM CRLs sit
// on it.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::certificates {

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

}  // namespace corvane::certificates
