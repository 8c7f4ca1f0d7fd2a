// Reading one CRL from a local file or an http(s) URL under fixed limits: at most kMaxCRLBytes,
// one deadline per read (Timeout, 30 s), at most 4 redirects, each checked again.
//
// Two ways of reading:
// - Read, for sources an administrator configured locally: any file path or http/https URL.
// - ReadPlatform, for sources the platform assigns: only absolute local paths, and URLs whose
//   host resolves only to routable addresses, dialled directly (never through a proxy) to exactly
//   the addresses that were checked.
//
// Ownership and threads: the agent makes one Reader at start (NewReader) and keeps it for the
// life of the service; the CRL scan and the crl.revoked command read through it at the same time
// from different threads. Its fields are set before the first read and not changed afterwards.
// The restricted client for platform reads is made once, on the first platform read, and shared.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/http_client.h"

namespace corvane::crl {

// Source kinds.
inline constexpr std::string_view kKindURL = "url";
inline constexpr std::string_view kKindFile = "file";

class Reader {
 public:
  // Reads a locally configured source with `http`.
  base::Result<std::string> Read(const base::Context& ctx, std::string_view source,
                                 std::string_view kind) const;
  // Reads a platform-assigned source: CheckPlatformSource first (its error returned unchanged),
  // then the restricted client (or `http` when allow_local_targets is set).
  base::Result<std::string> ReadPlatform(const base::Context& ctx, std::string_view source,
                                         std::string_view kind) const;

  // The client for locally configured sources: the proxy of the environment, response headers
  // within 20 s, at most 4 connections per host, plain http allowed.
  std::shared_ptr<platform::HttpClient> http;
  // Sent as the User-Agent header when not empty.
  std::string user_agent;
  // Deadline of one read of a URL; zero or negative means 30 s.
  base::Duration timeout = base::kSecond * 30;
  // Platform reads use `http` instead of the restricted client. The agent leaves it false.
  bool allow_local_targets = false;
  // Name resolution of platform reads: every address of a host, checked before any connection.
  platform::ResolveFunc resolve;
  // Tests only: replaces the addresses that passed the checks by those actually dialled, so that
  // a host "resolving" to a routable address can be served on loopback.
  std::function<std::vector<std::string>(std::vector<std::string>)> dial_override_for_testing;

 private:
  base::Result<std::string> read(const base::Context& ctx, std::string_view source,
                                 std::string_view kind, platform::HttpClient& client) const;
  platform::HttpClient& restrictedClient() const;

  mutable std::once_flag restricted_once_;
  mutable std::unique_ptr<platform::HttpClient> restricted_;
};

// A reader with its `http` client, the system resolver and Timeout 30 s. `user_agent` is
// "CorvaneAgent/" followed by the agent's version.
base::Result<std::unique_ptr<Reader>> NewReader(std::string user_agent);

// The rules for platform-assigned sources; every refusal wraps ErrSourceRefused. Kind "url": an
// absolute URL with a host, no credentials, scheme http, https, ldap or ldaps. Kind "file": an
// absolute local path ("/" and a character that is not "/"), not a network, namespace or device
// path (beginning with "//" or "\\").
base::Status CheckPlatformSource(std::string_view source, std::string_view kind);

// Whether a platform source may be dialled at the address `ip` (literal text): false for loopback,
// unspecified, link-local, multicast, and IPv4 addresses (also IPv4-mapped IPv6) whose first
// octet is 0 or 255; true for everything else, private ranges included.
bool PlatformTarget(std::string_view ip);

// The redirect rule of both clients: `next` is the URL a redirect leads to, `chain` the URLs
// requested so far (the first one first). An error refuses the redirect.
base::Status checkRedirect(std::string_view next, const std::vector<std::string>& chain);

}  // namespace corvane::crl
