// ResolveHost on getaddrinfo, which consults the hosts file and DNS as the system is set up to.
#include "platform/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace corvane::platform {

// getaddrinfo blocks and takes no context, so a cancellation cannot interrupt it; the context is
// checked before and again after the call. The result holds numeric addresses in the order the
// resolver gave them, without duplicates, and is never empty on success.
base::Result<std::vector<std::string>> ResolveHost(const base::Context& ctx,
                                                   std::string_view host_view) {
  if (auto live = ctx.Err(); !live) return base::Fail(live.error());
  std::string host(host_view);
  // An IPv6 literal may come in URL form: "[::1]" becomes "::1", and "[]" becomes empty and is
  // refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    return base::Fail("lookup: invalid host name");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Cancellation wins over the lookup's own outcome, and a list already returned must be freed on
  // this path.
  if (auto live = ctx.Err(); !live) {
    if (list != nullptr) ::freeaddrinfo(list);
    return base::Fail(live.error());
  }
  if (rc != 0) return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) {
      where = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      where = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(a->ai_family, where, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return base::Fail(base::Errorf("lookup {}: no address", host));
  return out;
}

}  // namespace corvane::platform
