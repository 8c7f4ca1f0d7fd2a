/*
 * Turns a resolver configuration file into a list of nameserver addresses, in file order with
 * duplicates kept. AdapterDNSServers loads the file under a size cap, splits each line into fields
 * and passes the second field of a nameserver line to ServerText. A value rejected there is
 * dropped silently, so a file without usable servers gives an empty list, not an error.
 */
#include "platform/adapter_dns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace corvane::platform {
namespace {

// The server text of one "nameserver" value, or nothing for a value to skip: not an address,
// a site-local IPv6 address, or a zone that names no interface.
std::optional<std::string> ServerText(std::string_view value) {
  const std::string_view literal = value.substr(0, value.find('%'));
  const std::string text(literal);
  in_addr v4{};
  if (value.find('%') == std::string_view::npos && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  // Matches fec0::/10: for feff::1, 0xff & 0xc0 is 0xc0, while fe80::1 gives 0x80 and is kept.
  if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0xc0) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  std::string server(inet_ntop(AF_INET6, &v6, out, sizeof out));
  if (const size_t pct = value.find('%'); pct != std::string_view::npos) {
    const std::string zone(value.substr(pct + 1));
    unsigned index = if_nametoindex(zone.c_str());
    // An interface name wins over a number. At most nine digits fit in 32 bits, so stoul cannot
    // throw.
    if (index == 0 && !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos &&
        zone.size() <= 9) {
      index = static_cast<unsigned>(std::stoul(zone));
    }
    if (index == 0) return std::nullopt;
    server += "%" + std::to_string(index);
  }
  return server;
}

}  // namespace

base::Result<std::vector<std::string>> AdapterDNSServers(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    return base::Fail(base::Errorf("cannot open {}", path));
  }
  std::string text;
  // The extra byte tells a file exactly at the cap from a longer one.
  text.resize(kMaxResolverConfigBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file sets eofbit and failbit, which is normal here; only badbit means a failed read.
  if (in.bad()) return base::Fail(base::Errorf("cannot read {}", path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxResolverConfigBytes) {
    return base::Fail(base::Errorf("{} exceeds size limit", path));
  }

  std::vector<std::string> servers;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (const size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    std::vector<std::string_view> fields;
    while (true) {
      const size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = line.find_first_of(" \t\r");
      fields.push_back(line.substr(0, end));
      if (end == std::string_view::npos) break;
      line.remove_prefix(end);
    }
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    if (std::optional<std::string> server = ServerText(fields[1])) {
      servers.push_back(std::move(*server));
    }
  }
  return servers;
}

}  // namespace corvane::platform
