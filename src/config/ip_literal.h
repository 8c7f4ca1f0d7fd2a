// Literal IP addresses as they appear in host names: dotted-quad IPv4 and RFC 4291 IPv6 text.
// Parsing is strict (no leading zeros in IPv4 fields, no zone), so a text is either exactly one
// address or not an address at all; the canonical form is the one used wherever an address is
// written back (IPv6 after RFC 5952, IPv4-mapped IPv6 as dotted quad).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

struct IPAddress {
  // IPv4 addresses are held in their IPv4-mapped IPv6 form (::ffff:a.b.c.d).
  std::array<uint8_t, 16> bytes{};

  // True for an IPv4 address, written as one or as IPv4-mapped IPv6.
  bool Is4() const;
  // The canonical text: dotted quad for IPv4, RFC 5952 lower-case compressed form for IPv6.
  std::string String() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// The address written in `text`, or nothing when `text` is not exactly one literal address.
// A zone ("fe80::1%eth0") is not accepted.
std::optional<IPAddress> ParseIPLiteral(std::string_view text);

}  // namespace corvane::config
