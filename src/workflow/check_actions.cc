/*
 * Builds the check kinds as basicAction objects: a constructor fills in the definition, the
 * execute function and, where some input is mandatory, a validate function. Execute passes the
 * run's inputs to a helper in the unnamed namespace, which reads them, probes or compares, and
 * returns an output Map or a failure. Some failures carry outputs through failWithOutputs, and
 * failedOutputs reads them back. The helpers share no mutable state; what they need beyond the
 * inputs is captured when the action is built. The keys written by `facts` must match the names
 * declared by `certificateFields`.
 */
#include "workflow/check_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "config/config.h"
#include "discovery/tls.h"
#include "platform/tls_probe.h"
#include "workflow/inputs.h"

namespace corvane::workflow {

namespace {

// Used twice: as the request timeout of healthCheckClient and as the context limit in CheckHTTP,
// so a client from another factory is bounded as well.
const base::Duration kHttpCheckLimit = base::kSecond * 30;
constexpr std::string_view kInvalidPort = "invalid TCP port";
constexpr std::string_view kNeedsHttpURL = "HTTP check requires an HTTP or HTTPS URL";

// A port read with `integer`: 1 to 65535, else "invalid TCP port".
base::Result<uint16_t> Port(const Map& inputs, int64_t fallback) {
  // The fallback applies when no port is given. CheckTCP passes 0, which the range check refuses,
  // so the port is mandatory there; InspectEndpoint passes 443.
  auto port = integer(inputs, "port", fallback);
  if (!port || *port < 1 || *port > 65535) return base::Fail(std::string(kInvalidPort));
  // The range check has to come first: cast to 16 bits, 65536 would turn into 0.
  return static_cast<uint16_t>(*port);
}

// Reads host and port, tries one connection and reports `reachable` as true. An unreachable port
// is a failed step and not an output of false.
base::Result<Map> CheckTCP(const base::Context& ctx, const ActionContext&, const Map& inputs) {
  auto host = text(inputs, "host");
  if (!host) return base::Fail(host.error());
  auto port = Port(inputs, 0);
  if (!port) return base::Fail(port.error());
  // The platform's reason stays out of the step's error: the check answers only whether.
  if (!platform::DialTCP(ctx, *host, *port)) return base::Fail("TCP connection failed");
  return Map{{"reachable", Value::Bool(true)}};
}

// Checks the URL's scheme, makes a client for this run, sends one request and compares status and
// body. A response that arrives but does not match still hands its status to the caller.
base::Result<Map> CheckHTTP(const HttpClientFactory& clients, const base::Context& ctx,
                            const Map& inputs) {
  auto url = text(inputs, "url");
  if (!url || !(url->starts_with("https://") || url->starts_with("http://"))) {
    return base::Fail(std::string(kNeedsHttpURL));
  }
  auto client = clients();
  if (!client) return base::Fail("HTTP request failed");
  auto [request_ctx, cancel] = base::WithTimeout(ctx, kHttpCheckLimit);
  auto response = (*client)->Do(
      request_ctx, platform::HttpRequest{.url = *url, .response_limit = kHttpCheckBodyLimit});
  // The limit covers the request alone; status and body are read from the finished response below.
  cancel();
  if (!response) {
    const base::Error& err = response.error();
    if (err.Is(platform::kErrHttpInvalidRequest)) return base::Fail("invalid HTTP URL");
    if (err.Is(platform::kErrHttpResponseTooLarge) || err.Is(platform::kErrHttpResponseBody)) {
      return base::Fail("HTTP response too large");
    }
    return base::Fail("HTTP request failed");
  }
  // Defaults to 200. A value that cannot be read as an integer, such as "two hundred", is not
  // reported by itself: `expected` is then an error and `matched` becomes false.
  auto expected = integer(inputs, "expected_status", 200);
  const std::string wanted_text = textOrEmpty(inputs, "body_contains");
  // The status must be equal, and a nonempty text must occur in the body with the same case. An
  // empty text skips the body test.
  const bool matched =
      expected && response->status == *expected &&
      (wanted_text.empty() || response->body.view().find(wanted_text) != std::string_view::npos);
  // Built before the decision because both results use it; it is moved away only on the failing
  // path.
  Map outputs{{"status", Value::Integer(response->status)}, {"matched", Value::Bool(matched)}};
  if (!matched) {
    return base::Fail(
        failWithOutputs("HTTP health check did not match expectations", std::move(outputs)));
  }
  return outputs;
}

// Observes the endpoint once and joins three groups of outputs: where and when it looked, the
// certificate's facts, and whether the chain was trusted.
base::Result<Map> InspectEndpoint(const discovery::ProbeOptions& options, const base::Context& ctx,
                                  const Map& inputs) {
  auto host = text(inputs, "host");
  if (!host) return base::Fail(host.error());
  auto port = Port(inputs, 443);
  if (!port) return base::Fail(port.error());
  discovery::Observation seen = discovery::TLS(ctx, *host, *port, options);
  // Filled before the observation is judged, so a failed step still says which host and port it
  // looked at and when.
  Map outputs{{"host", Value::Text(*host)},
              {"port", Value::Integer(*port)},
              {"observedAt", Value::Time(seen.observed_at)}};
  // Covers two cases: the observation reports an error, or it reports none but brought no
  // certificate. The second gets the fixed kNoPeerCertificate text.
  if (!seen.error.empty() || !seen.certificate) {
    std::string message =
        seen.error.empty() ? std::string(discovery::kNoPeerCertificate) : std::move(seen.error);
    return base::Fail(failWithOutputs(std::move(message), std::move(outputs)));
  }
  // `facts` has no key called host, port or observedAt, so the merge neither loses nor replaces
  // anything.
  outputs.merge(facts(*seen.certificate, options.clock->Now()));
  // An untrusted certificate is an output, not a failure: an expired one still gives a successful
  // step, with trusted false and daysRemaining below zero. A workflow that needs trust has to test
  // this value.
  outputs["trusted"] = Value::Bool(seen.trusted);
  return outputs;
}

// Describes the file as a FileMonitor and lets the discovery code read it. The password travels
// separately from the monitor.
base::Result<Map> InspectFile(const discovery::ProbeOptions& options, const base::Context& ctx,
                              const Map& inputs) {
  auto path = absolute(inputs, "path");
  if (!path) return base::Fail(path.error());
  config::FileMonitor monitor;
  monitor.path = *path;
  monitor.keytool = textOrEmpty(inputs, "keytool");
  monitor.alias = textOrEmpty(inputs, "alias");
  const Value* password = findInput(inputs, "password");
  // An absent or non-text password becomes an empty one here and is no error by itself.
  const base::SecretBuffer secret(password != nullptr && password->is_text() ? password->text()
                                                                             : std::string_view());
  discovery::Observation seen = discovery::CertificateFile(ctx, secret, monitor, options);
  if (!seen.error.empty() || !seen.certificate) {
    // Unlike InspectEndpoint, this failure carries no outputs.
    return base::Fail(seen.error.empty() ? std::string("certificate file contains no certificates")
                                         : seen.error);
  }
  return facts(*seen.certificate, options.clock->Now());
}

// Runs up to three checks in order: thumbprint, expiry date, names. The first mismatch ends the
// comparison. A check runs only if its expected or old value is given, so no inputs at all gives
// matches true.
base::Result<Map> Compare(const Map& inputs) {
  // Attaches matches=false to the failure, so a step that continues after it can still read the
  // result.
  auto mismatch = [](std::string message) {
    return base::Fail(failWithOutputs(std::move(message), Map{{"matches", Value::Bool(false)}}));
  };
  // An empty expected value skips the check. An absent actual value reads as empty and therefore
  // differs from any expected one.
  if (const std::string expected = textOrEmpty(inputs, "expected_thumbprint"); !expected.empty()) {
    if (!base::EqualFoldASCII(expected, textOrEmpty(inputs, "actual_thumbprint"))) {
      return mismatch("certificate thumbprints do not match");
    }
  }
  // The old date switches this check on; null counts as absent. A new date alone is ignored.
  if (const Value* old_date = findInput(inputs, "old_not_after");
      old_date != nullptr && !old_date->is_null()) {
    auto old_time = timeInput(old_date);
    auto new_time = timeInput(findInput(inputs, "new_not_after"));
    // The new date must be strictly later, so equal dates fail, and so does either date if it
    // cannot be read. One second is enough: 2026-01-01T00:00:01 passes against
    // 2026-01-01T00:00:00.
    if (!old_time || !new_time || !(*new_time > *old_time)) {
      return mismatch("new certificate is not newer");
    }
  }
  auto expected = stringsInput(inputs, "expected_sans");
  auto actual = stringsInput(inputs, "actual_sans");
  std::vector<std::string> present;
  // If the actual names are not a usable list, `present` stays empty and the first expected name
  // is reported as missing.
  if (actual) {
    for (const std::string& name : *actual) present.push_back(base::ToLowerUnicode(name));
  }
  // Expected names that are not a list, such as one plain string, leave nothing to look for.
  if (expected) {
    for (const std::string& name : *expected) {
      if (std::find(present.begin(), present.end(), base::ToLowerUnicode(name)) == present.end()) {
        return mismatch(fmt::format("certificate is missing SAN {}", name));
      }
    }
  }
  return Map{{"matches", Value::Bool(true)}};
}

}  // namespace

base::Result<std::unique_ptr<platform::HttpClient>> healthCheckClient() {
  return platform::NewHttpClient(platform::HttpClientOptions{
      .request_timeout = kHttpCheckLimit, .use_environment_proxy = true, .allow_plain_http = true});
}

std::shared_ptr<const Action> tcpAction() {
  auto a = std::make_shared<basicAction>();
  a->definition =
      builtInDefinition("tcp.check", "Check TCP port", "Connect to a TCP host and port.",
                        {field("host", "string", true), field("port", "integer", true)},
                        {field("reachable", "boolean", true)});
  // Validate answers "port is required" when the port is absent; Execute with the same inputs
  // would answer "invalid TCP port".
  a->validate = required({"host", "port"});
  a->execute = CheckTCP;
  return a;
}

std::shared_ptr<const Action> httpAction(HttpClientFactory clients) {
  auto a = std::make_shared<basicAction>();
  a->definition =
      builtInDefinition("http.check", "Check HTTP endpoint",
                        "Request an HTTP(S) URL and verify its status and optional body text.",
                        {field("url", "url", true), field("expected_status", "integer", false),
                         field("body_contains", "string", false)},
                        {field("status", "integer", true), field("matched", "boolean", true)});
  a->validate = required({"url"});
  // The action owns its copy of the factory and calls it anew in each execution, possibly from
  // several runs at once.
  a->execute = [clients = std::move(clients)](const base::Context& ctx, const ActionContext&,
                                              const Map& inputs) {
    return CheckHTTP(clients, ctx, inputs);
  };
  return a;
}

// The names must match the keys of `facts`, and the order is part of what the tests fix.
std::vector<Field> certificateFields() {
  return {field("thumbprint", "string", true),      field("sha256", "string", true),
          field("publicKeySHA256", "string", true), field("serial", "string", true),
          field("subject", "string", true),         field("issuer", "string", true),
          field("sans", "string[]", true),          field("notBefore", "datetime", true),
          field("notAfter", "datetime", true),      field("daysRemaining", "number", true),
          field("source", "string", true),          field("location", "string", true)};
}

Map facts(const certificates::Facts& f, base::Time now) {
  // A fraction that is not rounded and turns negative after expiry: 36 hours left is 129600 /
  // 86400 = 1.5, and 12 hours past is -0.5.
  const double days = f.NotAfter.Sub(now).SecondsF() / 86400;
  return Map{{"thumbprint", Value::Text(f.Thumbprint)},
             {"sha256", Value::Text(f.SHA256)},
             {"publicKeySHA256", Value::Text(f.PublicKeySHA256)},
             {"serial", Value::Text(f.SerialNumber)},
             {"subject", Value::Text(f.Subject)},
             {"issuer", Value::Text(f.Issuer)},
             {"sans", Value::Texts(f.SANs)},
             {"notBefore", Value::Time(f.NotBefore)},
             {"notAfter", Value::Time(f.NotAfter)},
             {"daysRemaining", Value::Number(days)},
             {"source", Value::Text(f.Source)},
             {"location", Value::Text(f.Location)}};
}

std::shared_ptr<const Action> inspectEndpointAction(discovery::ProbeOptions options) {
  auto a = std::make_shared<basicAction>();
  std::vector<Field> outputs = certificateFields();
  // `f` is a copy on purpose: the elements of the braced list are const and could not be moved
  // from.
  for (Field f : {field("host", "string", true), field("port", "integer", true),
                  field("trusted", "boolean", true), field("observedAt", "datetime", true)}) {
    outputs.push_back(std::move(f));
  }
  // The port is declared optional because InspectEndpoint falls back to 443.
  a->definition = builtInDefinition(
      "certificate.inspect_endpoint", "Inspect TLS endpoint",
      "Read public certificate metadata from a TLS endpoint.",
      {field("host", "string", true), field("port", "integer", false)}, std::move(outputs));
  a->validate = required({"host"});
  a->execute = [options = std::move(options)](const base::Context& ctx, const ActionContext&,
                                              const Map& inputs) {
    return InspectEndpoint(options, ctx, inputs);
  };
  return a;
}

std::shared_ptr<const Action> inspectFileAction(discovery::ProbeOptions options) {
  auto a = std::make_shared<basicAction>();
  Field password = field("password", "secret", false);
  // Marked as sensitive in addition to its "secret" type; both are set before the field is moved
  // into the definition.
  password.sensitive = true;
  password.description.clear();
  a->definition = builtInDefinition(
      "certificate.inspect_file", "Inspect certificate file",
      "Read public certificate metadata from a PEM, DER, PFX/P12, P7B or JKS file.",
      {field("path", "path", true), std::move(password), field("keytool", "path", false),
       field("alias", "string", false)},
      certificateFields());
  a->validate = required({"path"});
  a->execute = [options = std::move(options)](const base::Context& ctx, const ActionContext&,
                                              const Map& inputs) {
    return InspectFile(options, ctx, inputs);
  };
  return a;
}

// Sets no validate function, since no single input is mandatory: Compare decides from the values
// present which checks to run.
std::shared_ptr<const Action> compareAction() {
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "certificate.compare", "Compare certificates",
      "Assert certificate thumbprints, expiration or expected SAN values.",
      {field("expected_thumbprint", "string", false), field("actual_thumbprint", "string", false),
       field("old_not_after", "datetime", false), field("new_not_after", "datetime", false),
       field("expected_sans", "string[]", false), field("actual_sans", "string[]", false)},
      {field("matches", "boolean", true)});
  a->execute = [](const base::Context&, const ActionContext&, const Map& inputs) {
    return Compare(inputs);
  };
  return a;
}

}  // namespace corvane::workflow
