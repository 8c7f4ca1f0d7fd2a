// What every appliance driver is given and what it returns: the management endpoint, the request
// of one deployment, its result, and the interface the built-in drivers implement.
//
// Drivers are stateless values shared by the whole process; Deploy may run on any thread, and
// each call works only on the Request it is given (its Session belongs to that one call).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "remote/certificate.h"
#include "remote/credential.h"
#include "remote/tls.h"

namespace corvane::remote {

class Session;

// A driver's options: the step's `options` object, text values trimmed.
using Options = base::json::Object;

// Where an appliance's management API listens.
struct Target {
  std::string Host{};  // a DNS name or an IP address
  int Port = 443;
  remote::TLS TLS{};

  // "host:port", the host in square brackets when it holds a colon (an IPv6 address).
  std::string Address() const;
};

// What Deploy receives. Everything is owned by the caller, who wipes the credential and the key
// and closes the session after Deploy returns.
struct Request {
  remote::Target Target{};
  const remote::Credential* Credential = nullptr;
  const remote::Certificate* Certificate = nullptr;
  remote::Options Options{};
  remote::Session* Session = nullptr;
};

// What Deploy reports, as far as it got.
struct Result {
  std::string Object{};            // the certificate object's name on the appliance
  std::string Bound{};             // what now uses the certificate; empty for an upload only
  std::string FingerprintSHA256{};  // lower-case hex SHA-256 of the certificate read back
  bool Verified = false;          // whether that is the issued certificate
};

class Driver {
 public:
  virtual ~Driver() = default;

  // Checks the options' keys and values; literal values only where a value holds no "${".
  virtual base::Status CheckOptions(const Options& options) const = 0;
  // kUsernamePassword or kAPIToken: the credential Deploy logs in with.
  virtual std::string_view CredentialKind() const = 0;
  // Puts the request's certificate onto the appliance. `result` is filled as far as the
  // deployment got, also when an error is returned.
  virtual base::Status Deploy(const base::Context& ctx, const Request& request,
                              Result& result) const = 0;
  // The driver's name in the step's `driver` input.
  virtual std::string_view Name() const = 0;
};

}  // namespace corvane::remote
