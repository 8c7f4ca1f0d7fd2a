/*
 * Answers NITRO requests from in-memory maps. The constructor registers Serve as the appliance's
 * fallback; a request then goes through the login branch, the session cookie check and a chain of
 * method and path tests that ends in a 404. An upload fills files_, and a pair request is accepted
 * only if the files it names are already there, so a client logs in, uploads, then adds or updates
 * the pair. Tests seed the same maps with PutFile and PutPair. One mutex guards them and is held
 * for the whole of Serve.
 */
#include "testing/fake_netscaler.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::testing {
namespace {

const base::json::Value* Obj(const base::json::Value* v, std::string_view key) {
  // Null passes through, so a body that did not parse, or lacks the object, gives null here
  // instead of a dereference.
  return v != nullptr && v->is_object() ? v->Find(key) : nullptr;
}

constexpr std::string_view kNotFound = R"({"errorcode":258,"message":"No such resource","severity":"ERROR"})";

}  // namespace

// The callback captures this. appliance_ is the last member, so the lock and maps that Serve uses
// are built before it and destroyed after it.
FakeNetScaler::FakeNetScaler(FakeApplianceOptions options) : appliance_(std::move(options)) {
  appliance_.Fallback([this](const ApplianceRequest& r) { return Serve(r); });
}

void FakeNetScaler::PutFile(const std::string& name, const std::string& content) {
  std::lock_guard lock(mu_);
  files_[name] = content;
}

void FakeNetScaler::PutPair(const std::string& certkey, const std::string& cert,
                            const std::string& key) {
  // Does not check that the files exist and records no body, so PairBody stays empty for a seeded
  // pair until a request updates it.
  std::lock_guard lock(mu_);
  pairs_[certkey] = {cert, key};
}

std::string FakeNetScaler::PairBody(const std::string& certkey) const {
  std::lock_guard lock(mu_);
  auto it = pair_bodies_.find(certkey);
  return it == pair_bodies_.end() ? "" : it->second;
}

FakeAnswer FakeNetScaler::Serve(const ApplianceRequest& r) {
  std::lock_guard lock(mu_);
  auto body = base::json::Parse(r.body);
  // Points into body, which therefore has to live until Serve returns.
  const base::json::Value* doc = body ? &*body : nullptr;
  if (r.method == "POST" && r.path == "/nitro/v1/config/login") {
    const base::json::Value* login = Obj(doc, "login");
    if (JSONField(login, "username") != kUser || JSONField(login, "password") != kPassword) {
      return JSONAnswer(R"({"errorcode":354,"message":"Invalid username or password","severity":"ERROR"})", 401);
    }
    return JSONAnswer(fmt::format(R"({{"errorcode":0,"message":"Done","sessionid":"{}"}})", kSession));
  }
  // Everything below needs the cookie; only login is answered before this check.
  if (r.Header("Cookie") != "NITRO_AUTH_TOKEN=" + std::string(kSession)) {
    return JSONAnswer(R"({"errorcode":444,"message":"Invalid session","severity":"ERROR"})", 401);
  }
  if (r.method == "POST" && r.path == "/nitro/v1/config/logout") return JSONAnswer(R"({"errorcode":0})");
  if (r.path == "/nitro/v1/config/systemfile") {
    if (r.method == "POST") {
      const base::json::Value* f = Obj(doc, "systemfile");
      auto content = base::DecodeBase64(JSONField(f, "filecontent"), base::Base64Alphabet::kStandard,
                                        base::Base64Padding::kPadded);
      if (!content || JSONField(f, "filelocation") != "/nsconfig/ssl/" ||
          JSONField(f, "fileencoding") != "BASE64") {
        return JSONAnswer(R"({"errorcode":1,"message":"bad file"})", 400);
      }
      files_[JSONField(f, "filename")] = std::string(content->view());
      return JSONAnswer(R"({"errorcode":0})", 201);
    }
    // args=filename:NAME,filelocation:LOCATION
    const std::string args = FormDecode(r.query.substr(std::string("args=").size()));
    const size_t comma = args.find(",filelocation:");
    // "filename:" is 9 characters and ",filelocation:" is 14, so
    // "filename:a.pem,filelocation:/nsconfig/ssl/" has its comma at 14 and the name is the 5
    // characters from 9.
    const std::string name = args.substr(9, comma - 9);
    auto it = files_.find(name);
    if (comma == std::string::npos || args.substr(comma + 14) != "/nsconfig/ssl/" ||
        it == files_.end()) {
      return JSONAnswer(std::string(kNotFound), 404);
    }
    const std::string b64 = base::EncodeBase64(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()),
        base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
    // JSONQuote supplies the quotes around the name; the base64 text needs no escaping, so its
    // quotes stand in the format.
    return JSONAnswer(fmt::format(R"({{"errorcode":0,"systemfile":[{{"filename":{},"filelocation":"/nsconfig/ssl/","filecontent":"{}"}}]}})",
                            JSONQuote(name), b64));
  }
  const std::string pairs = "/nitro/v1/config/sslcertkey/";
  if (r.method == "GET" && r.path.starts_with(pairs)) {
    auto it = pairs_.find(r.path.substr(pairs.size()));
    if (it == pairs_.end()) return JSONAnswer(std::string(kNotFound), 404);
    return JSONAnswer(fmt::format(R"({{"errorcode":0,"sslcertkey":[{{"certkey":{},"cert":{},"key":{}}}]}})",
                            JSONQuote(it->first), JSONQuote(it->second.first), JSONQuote(it->second.second)));
  }
  if (r.method == "POST" && r.path == "/nitro/v1/config/sslcertkey") {
    const base::json::Value* p = Obj(doc, "sslcertkey");
    const std::string certkey = JSONField(p, "certkey");
    const bool update = r.query == "action=update";
    // An add needs a new name and an update an existing one: adding "web" twice compares false
    // with true the second time and gets 409.
    if (update != (pairs_.count(certkey) == 1) || files_.count(JSONField(p, "cert")) == 0 ||
        files_.count(JSONField(p, "key")) == 0) {
      return JSONAnswer(R"({"errorcode":1,"message":"bad pair"})", 409);
    }
    pairs_[certkey] = {JSONField(p, "cert"), JSONField(p, "key")};
    // Stored only after the checks pass, so a refused request leaves the last accepted body in
    // place.
    pair_bodies_[certkey] = r.body;
    return JSONAnswer(R"({"errorcode":0})", update ? 200 : 201);
  }
  if (r.method == "POST" && r.path == "/nitro/v1/config/nsconfig" && r.query == "action=save") {
    return JSONAnswer(R"({"errorcode":0})");
  }
  return JSONAnswer(std::string(kNotFound), 404);
}

}  // namespace corvane::testing
