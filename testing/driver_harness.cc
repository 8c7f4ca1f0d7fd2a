/*
 * Carries out one driver deployment from start to end and returns its status, result and error
 * text. Deploy() fills the credential, picks the TLS trust, opens a session, runs the driver and
 * closes the session; if no session can be opened, it returns early and the driver is not called.
 * The other functions build test certificates and option objects.
 */
#include "testing/driver_harness.h"

#include "remote/session.h"
#include "remote/tls.h"

namespace corvane::testing {

// The chain member must come before the certificate, whose initializer reads it.
IssuedBundle::IssuedBundle(bool with_chain)
    : chain(MakeChain({.dns_names = {"www.example.test"}})),
      certificate([&] {
        // Kept in a local because the span passed below points into this string.
        const std::string key = chain.leaf.key().PKCS8PEM();
        const std::string pem = with_chain ? ChainPEM({chain.leaf, chain.intermediate})
                                           : ChainPEM({chain.leaf});
        auto c = remote::NewCertificate(
            pem, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
            {});
        return std::move(c.value());
      }()) {}

DriverRun Deploy(const DriverCall& call, std::vector<std::string>* session_headers_after) {
  remote::Credential credential;
  credential.Kind = std::string(call.driver->CredentialKind());
  credential.Username = base::SecretBuffer(std::string_view(call.username));
  credential.Password = base::SecretBuffer(std::string_view(call.password));
  credential.Token = base::SecretBuffer(std::string_view(call.token));
  remote::Redactor redactor = remote::NewRedactor(&credential);
  remote::Target target{.Host = call.appliance->host(), .Port = call.appliance->port()};
  if (call.pin) {
    target.TLS = {.Verify = "pin", .PinSHA256 = call.appliance->LeafSHA256()};
  } else {
    target.TLS = {.Verify = "system"};
    remote::systemRoots() = [root = call.appliance->RootPEM()] { return root; };
  }
  DriverRun run;
  auto session = remote::NewSession(target, &redactor);
  // Cleared before the result is examined, so the early return cannot leave the test root in place
  // for a later session.
  remote::systemRoots() = {};
  if (!session) {
    run.status = base::Fail(session.error());
    run.error = session.error().message();
    return run;
  }
  remote::Request request{.Target = target,
                          .Credential = &credential,
                          .Certificate = call.certificate,
                          .Options = call.options,
                          .Session = session->get()};
  run.status = call.driver->Deploy(call.ctx, request, run.result);
  if (!run.status) run.error = redactor.ScrubString(run.status.error().message());
  if (session_headers_after != nullptr) {
    // Adds only the header names, and does so before the session closes. Names already in the
    // vector stay.
    for (const auto& [name, value] : (*session)->Header.fields()) session_headers_after->push_back(name);
  }
  (*session)->Close();
  return run;
}

// GoogleTest finds this by its name and prints a failing case with it.
void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const auto& [k, v] : c.options) *os << k << "=" << v << " ";
  *os << "-> " << (c.error.empty() ? "passes" : c.error);
}

// Values become JSON strings even when they look like numbers: 443 is stored as "443".
base::json::Object TextOptions(std::vector<std::pair<std::string, std::string>> pairs) {
  base::json::Object o;
  for (auto& [k, v] : pairs) o.Append(k, base::json::Value::String(v));
  return o;
}

}  // namespace corvane::testing
