/*
 * Answers the REST calls of a certificate deployment from three maps guarded by one mutex. A
 * client logs in for a token, uploads files, installs them as named objects and points a profile
 * at one; look-ups then read the same maps back. Except for the login, each route needs the token.
 * Serve is the appliance's fallback handler and holds the lock for the whole request, so requests
 * take effect one after another.
 */
#include "testing/fake_f5.h"

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/strings.h"
#include "remote/certificate.h"

namespace corvane::testing {
namespace {

// "~P~name" -> "/P/name"
std::string FullPath(std::string_view tilde) {
  // Turns "~Common~web.crt" from a URL into "/Common/web.crt", the form in which objects_ and
  // profiles_ are keyed.
  std::string out(tilde);
  for (auto& c : out) {
    if (c == '~') c = '/';
  }
  return out;
}

}  // namespace

// The handler uses `this`. appliance_ is the last member, so it is built after the mutex and maps
// that Serve needs and destroyed before them.
FakeF5::FakeF5(FakeApplianceOptions options) : appliance_(std::move(options)) {
  appliance_.Fallback([this](const ApplianceRequest& r) { return Serve(r); });
}

void FakeF5::Install(const std::string& full_path, const std::string& pem) {
  std::lock_guard lock(mu_);
  objects_[full_path] = pem;
}

void FakeF5::SetProfile(const std::string& profile, const std::string& cert) {
  std::lock_guard lock(mu_);
  profiles_[profile] = cert;
}

std::map<std::string, std::string> FakeF5::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::map<std::string, std::string> FakeF5::Objects() const {
  std::lock_guard lock(mu_);
  return objects_;
}

FakeAnswer FakeF5::Serve(const ApplianceRequest& r) {
  std::lock_guard lock(mu_);
  // Login has to come before the token check, as the client has no token yet. Each successful
  // login returns the same constant token.
  if (r.method == "POST" && r.path == "/mgmt/shared/authn/login") {
    auto body = base::json::Parse(r.body);
    if (!body || JSONField(&*body, "username") != kUser || JSONField(&*body, "password") != kPassword ||
        JSONField(&*body, "loginProviderName") != "tmos") {
      return JSONAnswer(R"({"code":401,"message":"Authentication failed."})", 401);
    }
    return JSONAnswer(fmt::format(R"({{"username":"admin","token":{{"token":"{}","timeout":1200}}}})",
                            kToken));
  }
  if (r.Header("X-F5-Auth-Token") != kToken) {
    return JSONAnswer(R"({"code":401,"message":"X-F5-Auth-Token does not exist."})", 401);
  }
  const std::string uploads = "/mgmt/shared/file-transfer/uploads/";
  if (r.method == "POST" && r.path.starts_with(uploads)) {
    const std::string name = r.path.substr(uploads.size());
    // The whole file must arrive in one request: a body of 5 bytes needs the range "0-4/5". An
    // upload under an existing name replaces it.
    if (r.Header("Content-Range") != fmt::format("0-{}/{}", r.body.size() - 1, r.body.size())) {
      return JSONAnswer(R"({"code":400,"message":"bad Content-Range"})", 400);
    }
    uploads_[name] = r.body;
    return JSONAnswer(fmt::format(R"({{"remainingByteCount":0,"localFilePath":"/var/config/rest/downloads/{}"}})", name));
  }
  if (r.method == "POST" &&
      (r.path == "/mgmt/tm/sys/crypto/key" || r.path == "/mgmt/tm/sys/crypto/cert")) {
    auto body = base::json::Parse(r.body);
    // The install names the file by its path on the device: "/var/config/rest/downloads/web.crt"
    // finds the upload "web.crt".
    const std::string from = body ? JSONField(&*body, "from-local-file") : "";
    const std::string prefix = "/var/config/rest/downloads/";
    auto it = uploads_.find(from.starts_with(prefix) ? from.substr(prefix.size()) : "");
    if (!body || JSONField(&*body, "command") != "install" || it == uploads_.end()) {
      return JSONAnswer(R"({"code":400,"message":"no such file"})", 400);
    }
    // The content is copied, so removing the upload later leaves the object in place. Keys and
    // certificates share this map and need different names, or the later install replaces the
    // earlier one.
    objects_["/" + JSONField(&*body, "partition") + "/" + JSONField(&*body, "name")] = it->second;
    return JSONAnswer("{}");
  }
  const std::string certs = "/mgmt/tm/sys/crypto/cert/";
  if (r.method == "GET" && r.path.starts_with(certs)) {
    auto it = objects_.find(FullPath(r.path.substr(certs.size())));
    if (it == objects_.end()) return JSONAnswer(R"({"code":404,"message":"not found"})", 404);
    auto fp = remote::FingerprintPEM(it->second);
    std::string pairs;
    // Formats the hex fingerprint as upper-case pairs, "ab12" becoming "AB:12"; the inner loop
    // raises the two characters just added. When no fingerprint can be computed, the loop is
    // skipped and the answer holds only "SHA256/".
    for (size_t i = 0; fp && i < fp->size(); i += 2) {
      if (!pairs.empty()) pairs += ':';
      pairs += base::ToLowerASCII(fp->substr(i, 2));
      for (size_t k = pairs.size() - 2; k < pairs.size(); k++) {
        pairs[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(pairs[k])));
      }
    }
    return JSONAnswer(fmt::format(R"({{"kind":"tm:sys:crypto:cert:certstate","fingerprint":"SHA256/{}"}})",
                            pairs));
  }
  const std::string profiles = "/mgmt/tm/ltm/profile/client-ssl/";
  // PATCH changes the profile; other methods with this path read it.
  if (r.path.starts_with(profiles)) {
    const std::string profile = FullPath(r.path.substr(profiles.size()));
    if (r.method == "PATCH") {
      auto body = base::json::Parse(r.body);
      const base::json::Value* chain = body ? body->Find("certKeyChain") : nullptr;
      if (chain == nullptr || !chain->is_array() || chain->items().empty()) {
        return JSONAnswer(R"({"code":400,"message":"bad profile"})", 400);
      }
      // Only the first chain entry's "cert" is kept. The profile is created if it is new, and the
      // name is not checked against objects_.
      profiles_[profile] = JSONField(&chain->items()[0], "cert");
      return JSONAnswer("{}");
    }
    auto it = profiles_.find(profile);
    if (it == profiles_.end()) return JSONAnswer(R"({"code":404,"message":"not found"})", 404);
    return JSONAnswer(fmt::format(R"({{"certKeyChain":[{{"name":"default","cert":"{}"}}]}})", it->second));
  }
  if (r.method == "POST" && r.path == "/mgmt/tm/util/unix-rm") {
    auto body = base::json::Parse(r.body);
    const std::string arg = body ? JSONField(&*body, "utilCmdArgs") : "";
    // Cuts the directory off by its length, so "/var/config/rest/downloads/web.crt" erases
    // "web.crt"; a shorter argument is used whole. A name that was not uploaded erases nothing and
    // still gets a success answer.
    uploads_.erase(arg.substr(std::string("/var/config/rest/downloads/").size() <= arg.size()
                                  ? std::string("/var/config/rest/downloads/").size()
                                  : 0));
    return JSONAnswer("{}");
  }
  // Acknowledges the logout without changing state; the constant token is still accepted
  // afterwards.
  if (r.method == "DELETE" && r.path == "/mgmt/shared/authz/tokens/" + std::string(kToken)) {
    return JSONAnswer("{}");
  }
  return JSONAnswer(R"({"code":404,"message":"no such route"})", 404);
}

}  // namespace corvane::testing
