/*
 * Simulates certificate import and settings on a firewall's REST API, with two maps behind one
 * mutex. Certificates are keyed by vdom and name, settings by scope and attribute, and both can be
 * filled from a test or by requests. Serve checks the bearer token first and then tries the
 * certificate routes before the settings routes, so what a client wrote is what its next GET
 * returns.
 */
#include "testing/fake_fortigate.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::testing {
namespace {

// The vdom of a query "vdom=X" (form-decoded: "+" is a blank).
std::string Vdom(const std::string& query) {
  // Reads only a query that begins with "vdom=" and takes all the text after it: "vdom=my+lab"
  // gives "my lab". Other queries give an empty vdom.
  if (!query.starts_with("vdom=")) return "";
  std::string v = query.substr(5);
  for (auto& c : v) {
    if (c == '+') c = ' ';
  }
  return v;
}

}  // namespace

FakeFortiGate::FakeFortiGate(FakeApplianceOptions options) : appliance_(std::move(options)) {
  appliance_.Fallback([this](const ApplianceRequest& r) { return Serve(r); });
}

void FakeFortiGate::Install(const std::string& vdom, const std::string& name,
                            const std::string& pem) {
  std::lock_guard lock(mu_);
  // Must match the key that Serve builds for look-ups and imports: vdom "root" and name "web" give
  // "root/web".
  certs_[vdom + "/" + name] = pem;
}

void FakeFortiGate::Set(const std::string& scope, const std::string& attribute,
                        const std::string& value) {
  std::lock_guard lock(mu_);
  settings_[scope + "/" + attribute] = value;
}

FakeAnswer FakeFortiGate::Serve(const ApplianceRequest& r) {
  std::lock_guard lock(mu_);
  if (r.Header("Authorization") != "Bearer " + std::string(kToken)) {
    return JSONAnswer(R"({"status":"error","http_status":401})", 401);
  }
  const std::string vdom = Vdom(r.query);
  const std::string local = "/api/v2/cmdb/vpn.certificate/local/";
  if (r.method == "GET" && r.path.starts_with(local)) {
    auto it = certs_.find(vdom + "/" + r.path.substr(local.size()));
    if (it == certs_.end()) return JSONAnswer(R"({"status":"error","http_status":404})", 404);
    return JSONAnswer(fmt::format(R"({{"http_method":"GET","results":[{{"name":{},"certificate":{}}}],"vdom":{}}})",
                            JSONQuote(r.path.substr(local.size())), JSONQuote(it->second), JSONQuote(vdom)));
  }
  if (r.method == "POST" && r.path == "/api/v2/monitor/vpn-certificate/local/import") {
    auto body = base::json::Parse(r.body);
    if (!body || JSONField(&*body, "type") != "regular" || JSONField(&*body, "scope") != "vdom") {
      return JSONAnswer(R"({"status":"error","http_status":400})", 400);
    }
    auto pem = base::DecodeBase64(JSONField(&*body, "file_content"), base::Base64Alphabet::kStandard,
                                  base::Base64Padding::kPadded);
    auto key = base::DecodeBase64(JSONField(&*body, "key_file_content"),
                                  base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
    // The key has to decode and be non-empty, but it is not stored; only the certificate can be
    // read back.
    if (!pem || !key || key->empty()) return JSONAnswer(R"({"status":"error","http_status":400})", 400);
    certs_[vdom + "/" + JSONField(&*body, "certname")] = std::string(pem->view());
    return JSONAnswer(R"({"status":"success","http_status":200})");
  }
  std::string scope;
  if (r.path == "/api/v2/cmdb/system/global") scope = "global";
  // SSL VPN settings are kept per vdom, as in "sslvpn:root", while the global scope ignores the
  // vdom. An empty scope means that the path is neither of the two.
  if (r.path == "/api/v2/cmdb/vpn.ssl/settings") scope = "sslvpn:" + vdom;
  if (!scope.empty() && r.method == "PUT") {
    auto body = base::json::Parse(r.body);
    if (!body || !body->is_object()) return JSONAnswer(R"({"status":"error","http_status":400})", 400);
    // Merges into what is stored: attributes that the body does not name keep their values.
    for (const auto& m : body->object().members()) settings_[scope + "/" + m.key] = m.value.text();
    return JSONAnswer(R"({"status":"success","http_status":200})");
  }
  if (!scope.empty() && r.method == "GET") {
    std::string results;
    for (const auto& [k, v] : settings_) {
      // The slash in the prefix keeps scopes apart whose names begin alike: "sslvpn:a/" does not
      // match keys of "sslvpn:ab". A scope with nothing set yields an empty results object.
      if (!k.starts_with(scope + "/")) continue;
      if (!results.empty()) results += ',';
      results += JSONQuote(k.substr(scope.size() + 1)) + ":" + JSONQuote(v);
    }
    return JSONAnswer(R"({"http_method":"GET","results":{)" + results + "}}");
  }
  // Also reached by known paths with a method that has no branch above, such as DELETE on a
  // certificate.
  return JSONAnswer(R"({"status":"error","http_status":404})", 404);
}

}  // namespace corvane::testing
