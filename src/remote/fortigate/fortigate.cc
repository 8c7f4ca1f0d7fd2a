/*
 * Puts an issued certificate on a FortiGate over its REST API: look the name up, import if it is
 * absent, write the binding setting, then read both back. Deploy keeps its state in locals and
 * builds the authorization header once; the helpers borrow it and clone it when they send a body.
 * The same fingerprint lookup serves before and after the import, so a repeat run with the same
 * certificate skips the import but still writes the binding. A failure returns at once and leaves
 * the earlier steps in place on the device.
 */
#include "remote/fortigate/fortigate.h"

#include "base/format.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "remote/answer.h"
#include "remote/body.h"
#include "remote/escape.h"
#include "remote/options.h"
#include "remote/session.h"

namespace corvane::remote::fortigate {
namespace {

constexpr int kNameLimit = 35;
constexpr std::string_view kGlobal = "/api/v2/cmdb/system/global";
constexpr std::string_view kSSLVPN = "/api/v2/cmdb/vpn.ssl/settings";

// The certificate's fingerprint at `path`, "" when absent.
base::Result<std::string> installed(const base::Context& ctx, Session& session,
                                    const HeaderMap& auth, const std::string& path) {
  auto r = session.Do(ctx, "FortiGate certificate lookup", "GET", path, &auth);
  if (!r) {
    // A 404 means the name is free, so it becomes an empty fingerprint and Deploy goes on to
    // import. Other errors stop the run.
    if (IsStatus(r.error(), 404)) return std::string();
    return base::Fail(r.error());
  }
  auto doc = ReadJSON(r->Text());
  r->Clear();
  if (!doc || !doc->is_object()) {
    return base::Fail("FortiGate certificate lookup: the answer is not FortiOS JSON");
  }
  const base::json::Value* results = Member(&*doc, "results");
  if (results == nullptr || !results->is_array() || results->items().empty()) return std::string();
  const std::string pem(base::TrimSpace(MemberText(&results->items()[0], "certificate")));
  // An entry without its PEM must not come back as "", because "" means absent and would start an
  // import over a name that is taken.
  if (pem.empty()) {
    return base::Fail(
        "FortiGate certificate lookup: the device returned the entry without its certificate");
  }
  return FingerprintPEM(pem);
}

// Sends a JSON object with one member, such as {"servercert":"web-1a2b3c4d"}. The answer's body is
// not looked at; checkSetting later shows whether the value took.
base::Status put(const base::Context& ctx, Session& session, const HeaderMap& auth,
                 std::string_view operation, const std::string& path, std::string_view attribute,
                 std::string_view value) {
  // A clone keeps Content-Type out of the shared header, which the later GETs send without a body.
  HeaderMap header = auth.Clone();
  header.Set("Content-Type", "application/json");
  JSONBody body;
  body.Text(attribute, value);
  auto r = session.Do(ctx, operation, "PUT", path, &header, body.Bytes());
  body.Clear();
  if (!r) return base::Fail(r.error());
  r->Clear();
  return base::Ok();
}

// Compares the stored value with `want` exactly. Here `results` is an object, not the array of the
// certificate lookup, so an array is refused.
base::Status checkSetting(const base::Context& ctx, Session& session, const HeaderMap& auth,
                          const std::string& path, std::string_view attribute,
                          std::string_view want) {
  auto r = session.Do(ctx, "FortiGate binding check", "GET", path, &auth);
  if (!r) return base::Fail(r.error());
  auto doc = ReadJSON(r->Text());
  r->Clear();
  const base::json::Value* results = doc ? Member(&*doc, "results") : nullptr;
  if (!doc || !doc->is_object() || (results != nullptr && !results->is_object())) {
    return base::Fail("FortiGate binding check: the answer is not FortiOS JSON");
  }
  const std::string found = MemberText(results, attribute);
  if (found != want) {
    return base::Fail(base::Errorf("FortiGate binding check: {} is {}, not {}", attribute,
                                   base::Quote(found), base::Quote(want)));
  }
  return base::Ok();
}

}  // namespace

// Unknown keys are reported before a missing name, and a missing name before a bad `bind`.
base::Status Driver::CheckOptions(const Options& options) const {
  if (auto ok = CheckOptionKeys(options, {"vdom", "certificate_name", "bind"}); !ok) return ok;
  if (OptionText(options, "certificate_name").empty()) {
    return base::Fail("option certificate_name is required");
  }
  return CheckChoiceOption(options, "bind", {"none", "admin", "sslvpn"});
}

base::Status Driver::Deploy(const base::Context& ctx, const Request& request,
                            Result& result) const {
  if (auto ok = CheckOptions(request.Options); !ok) return ok;
  Session& session = *request.Session;
  const Certificate& cert = *request.Certificate;
  std::string vdom = OptionText(request.Options, "vdom");
  // The default makes the query explicit: without the option the requests carry ?vdom=root.
  if (vdom.empty()) vdom = "root";
  std::string bind = OptionText(request.Options, "bind");
  if (bind.empty()) bind = "none";
  base::SecretBuffer bearer;
  bearer.Append(std::string_view("Bearer "));
  bearer.Append(request.Credential->Token.span());
  HeaderMap auth;
  auth.Set("Authorization", std::move(bearer));
  auth.Set("Accept", "application/json");
  // The name depends on the certificate as well as on the option, so a renewed certificate gets an
  // object of its own beside the old one.
  const std::string name =
      ObjectName(OptionText(request.Options, "certificate_name"), cert, kNameLimit);
  const std::string query = "?vdom=" + QueryEscape(vdom);
  const std::string local = "/api/v2/cmdb/vpn.certificate/local/" + PathEscape(name) + query;
  // Set before the first request, so that a failed run still reports which object it was about.
  result.Object = name;

  auto found = installed(ctx, session, auth, local);
  if (!found) return base::Fail(found.error());
  // The same fingerprint falls through and skips the import; a different one stops here, before
  // anything is written.
  if (!found->empty() && *found != cert.FingerprintSHA256) {
    return base::Fail(base::Errorf(
        "FortiGate already holds a different certificate named {}; remove it or choose another "
        "certificate name",
        name));
  }
  if (found->empty()) {
    base::SecretBuffer pem;
    pem.Append(cert.CertificatePEM);
    pem.Append(cert.ChainPEM);
    JSONBody body;
    body.Text("type", "regular")
        .Text("certname", name)
        .Text("scope", "vdom")
        .Base64("file_content", pem.span())
        .Base64("key_file_content", cert.PrivateKeyPEM.span());
    HeaderMap header = auth.Clone();
    header.Set("Content-Type", "application/json");
    auto r = session.Do(ctx, "FortiGate certificate import", "POST",
                        "/api/v2/monitor/vpn-certificate/local/import" + query, &header,
                        body.Bytes());
    // The body holds the private key, so both buffers are cleared before the outcome is checked,
    // on failure as well.
    body.Clear();
    pem.Clear();
    if (!r) return base::Fail(r.error());
    r->Clear();
  }

  // Both stay empty for bind "none", which is how the end of the method knows there is no setting
  // to check.
  std::string path;
  std::string attribute;
  if (bind == "admin") {
    path = std::string(kGlobal);
    attribute = "admin-server-cert";
    if (auto ok = put(ctx, session, auth, "FortiGate administrator certificate", path, attribute,
                      name);
        !ok) {
      return ok;
    }
    result.Bound = "administrator interface";
  } else if (bind == "sslvpn") {
    // The SSL VPN settings belong to a VDOM and need the query; the global settings above go
    // without it.
    path = std::string(kSSLVPN) + query;
    attribute = "servercert";
    if (auto ok = put(ctx, session, auth, "FortiGate SSL VPN certificate", path, attribute, name);
        !ok) {
      return ok;
    }
    result.Bound = "SSL VPN (VDOM " + vdom + ")";
  }

  // A fresh lookup, so the verdict rests on what the device now holds and not on the import's
  // answer.
  auto actual = installed(ctx, session, auth, local);
  if (!actual) return base::Fail(actual.error());
  if (actual->empty()) {
    return base::Fail(
        base::Errorf("FortiGate does not list certificate {} after the import", name));
  }
  if (auto ok = Verify(result, cert, *actual); !ok) return ok;
  if (!path.empty()) return checkSetting(ctx, session, auth, path, attribute, name);
  return base::Ok();
}

}  // namespace corvane::remote::fortigate
