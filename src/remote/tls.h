// How an appliance's management certificate is trusted: the four modes of an appliance step
// ("system", "pin", "ca", "insecure"), their form checks, and the HTTP client options each builds.
//
// Pure functions except readCAFile (reads a file) and systemRoots (a replaceable provider set
// by tests before any session is made).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_client.h"

namespace corvane::remote {

struct TLS {
  std::string Verify{};    // "system", "pin", "ca" or "insecure"
  std::string PinSHA256{};  // "pin": 64 hex digits of the management certificate's SHA-256
  std::string CAFile{};    // "ca": absolute path of a PEM bundle of CA certificates
};

// Checks the form of a mode without touching any file or network.
base::Status CheckTLS(const TLS& tls);

// Extra roots (PEM) that mode "system" trusts beside the operating system's store; empty by
// default. Tests fill it with their test CA.
std::function<std::string()>& systemRoots();

// The PEM certificates of the CA bundle at `path`, at most 1 MiB, as one PEM text of certificates.
base::Result<std::string> readCAFile(std::string_view path);

// The verification part of the HTTP client options for `tls`, with `host` as the server name.
// "ca" reads its bundle here.
base::Result<platform::HttpClientOptions> TLSConfig(const TLS& tls, std::string_view host);

}  // namespace corvane::remote
