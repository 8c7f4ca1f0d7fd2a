// DNS messages as the lookups see them: the header flags, the question and the answer section's
// records of the types the DNS-01 checks read. Building and reading the wire form is done with
// ldns inside message.cc; nothing else of the package touches the wire.
//
// Plain values; every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::dns01 {

// Record types the lookups ask for and read.
enum class RRType : uint16_t { A = 1, NS = 2, CNAME = 5, TXT = 16, AAAA = 28 };

// Response codes with a name of their own in the checks' errors.
inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNXDomain = 3;

// One answer record. `name` is the owner, fully qualified with a trailing dot, as sent. By type:
// NS and CNAME put the target name (fully qualified) in `data`; A and AAAA the address text; TXT
// its character strings in `strings`. Records of other types keep only `name` and `type`.
struct Record {
  std::string name;
  uint16_t type = 0;
  std::string data;
  std::vector<std::string> strings;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  int rcode = kRcodeNoError;
  // The first question; empty name when the message has none.
  std::string question_name;
  uint16_t question_type = 0;
  std::vector<Record> answer;
};

// A standard query: one question for `name` (a trailing dot is added when missing), class IN,
// the given type and recursion-desired flag, no EDNS record.
Message Query(std::string_view name, RRType type, bool recursive);

// The wire form of a query: the header (identifier, recursion-desired flag) and the question of
// `message`; its answer records are not written. Fails for a name that is not a valid DNS name.
base::Result<std::string> EncodeQuery(const Message& message);

// Reads a wire message; fails for anything that is not a complete, well-formed DNS message.
base::Result<Message> Decode(std::string_view wire);

// The standard mnemonic of a response code ("SERVFAIL", "REFUSED", ...); empty text for a code
// without one.
std::string_view RcodeName(int rcode);

// `name` with a trailing dot.
std::string Qualified(std::string_view name);

// Two DNS names are equal: ASCII letter case ignored.
bool SameName(std::string_view a, std::string_view b);

}  // namespace corvane::dns01
