/*
 * Plays the device side of a certificate upload over REST. Serve, registered as the appliance's
 * fallback, checks the Basic credentials, handles login and logout, then demands the session
 * cookie before any other route. Imports, the management setting and commits change state under
 * one mutex, which the test reads through the accessors. These steps are recorded independently:
 * no route checks that an earlier one took place.
 */
#include "testing/fake_sonicwall.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kOK = R"({"status":{"success":true,"info":[{"level":"info","code":"E_OK","message":"Success."}]}})";

}  // namespace

// The handler keeps `this`. appliance_ is declared last in the class and so destroyed first, while
// the mutex and state that Serve uses still exist.
FakeSonicWall::FakeSonicWall(FakeApplianceOptions options) : appliance_(std::move(options)) {
  appliance_.Fallback([this](const ApplianceRequest& r) { return Serve(r); });
}

// Puts a certificate on the device without an entry in Imports; one of the same name is replaced.
void FakeSonicWall::Install(const std::string& name, const std::string& pem) {
  std::lock_guard lock(mu_);
  certs_[name] = pem;
}

void FakeSonicWall::SetImportAnswer(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  import_answer_ = std::move(answer);
}

std::vector<ApplianceImport> FakeSonicWall::Imports() const {
  std::lock_guard lock(mu_);
  return imports_;
}

std::string FakeSonicWall::Management() const {
  std::lock_guard lock(mu_);
  return management_;
}

int FakeSonicWall::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

FakeAnswer FakeSonicWall::Serve(const ApplianceRequest& r) {
  std::lock_guard lock(mu_);
  // The formatted string is a temporary that lives until the end of this statement, long enough
  // for the span over it. The 1 in its length counts the colon.
  const std::string basic = "Basic " + base::EncodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(
                                   fmt::format("{}:{}", kUser, kPassword).data()),
                               kUser.size() + 1 + kPassword.size()),
      base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  if (r.Header("Authorization") != basic) {
    return JSONAnswer(R"({"status":{"success":false,"info":[{"message":"Not authorized."}]}})", 401);
  }
  if (r.path == "/api/sonicos/auth") {
    if (r.method == "POST") {
      // The body is compared byte for byte, so even added white space gets a 400.
      if (r.body != R"({"override":true})") return JSONAnswer(R"({"status":{"success":false}})", 400);
      FakeAnswer a = JSONAnswer(std::string(kOK));
      a.headers.emplace_back("Set-Cookie", std::string(kCookie) + "; Path=/; Secure");
      return a;
    }
    // Logout comes before the cookie check, so Basic credentials are enough for it. It changes no
    // state, and the cookie is still accepted afterwards.
    if (r.method == "DELETE") return JSONAnswer(std::string(kOK));
  }
  // The header must equal the bare name=value pair, without the attributes sent in Set-Cookie.
  if (r.Header("Cookie") != kCookie) {
    return JSONAnswer(R"({"status":{"success":false,"info":[{"message":"No session."}]}})", 401);
  }
  const std::string certs = "/api/sonicos/certificates/name/";
  if (r.method == "GET" && r.path.starts_with(certs)) {
    auto it = certs_.find(r.path.substr(certs.size()));
    if (it == certs_.end()) return JSONAnswer(R"({"certificates":[]})");
    return JSONAnswer(fmt::format(R"({{"certificates":[{{"name":{},"certificate":{}}}]}})",
                            JSONQuote(it->first), JSONQuote(it->second)));
  }
  const std::string import = "/api/sonicos/import/certificates/name/";
  if (r.method == "POST" && r.path.starts_with(import)) {
    // For "site1/password/abc", sep is 5, the name is "site1" and the passphrase starts 10
    // characters later, after "/password/". Without that marker the whole rest is the name and the
    // passphrase is empty.
    const std::string rest = r.path.substr(import.size());
    const size_t sep = rest.find("/password/");
    ApplianceImport imp{.certificate_name = rest.substr(0, sep),
                    .category = "pkcs12",
                    .filename = "",
                    .content = r.body,
                    .passphrase = sep == std::string::npos ? "" : rest.substr(sep + 10),
                    .leaf_pem = ""};
    OpenPKCS12(imp);
    // An empty leaf means the archive yielded no certificate; nothing is stored then.
    if (imp.leaf_pem.empty()) {
      return JSONAnswer(R"({"status":{"success":false,"info":[{"message":"Import failed."}]}})");
    }
    certs_[imp.certificate_name] = imp.leaf_pem;
    imports_.push_back(imp);
    if (import_answer_) return *import_answer_;
    return JSONAnswer(std::string(kOK));
  }
  if (r.method == "PUT" && r.path == "/api/sonicos/administration/web-management") {
    auto body = base::json::Parse(r.body);
    // Unparsable JSON and a missing member at either level all leave `c` null and end in the same
    // 400.
    const base::json::Value* wm = body ? body->Find("web_management") : nullptr;
    const base::json::Value* c = wm != nullptr ? wm->Find("certificate") : nullptr;
    if (c == nullptr) return JSONAnswer(R"({"status":{"success":false,"info":[{"message":"bad"}]}})", 400);
    management_ = c->text();
    return JSONAnswer(std::string(kOK));
  }
  if (r.method == "POST" && r.path == "/api/sonicos/config/pending") {
    commits_++;
    return JSONAnswer(std::string(kOK));
  }
  return JSONAnswer(R"({"status":{"success":false,"info":[{"message":"no such route"}]}})", 404);
}

}  // namespace corvane::testing
