#include "testing/fake_netscaler.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::testing {
namespace {

FakeAnswer JSON(std::string body, int status = 200) {
  return FakeAnswer{.status = status, .body = std::move(body)};
}

const base::json::Value* Obj(const base::json::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->Find(key) : nullptr;
}

std::string Field(const base::json::Value* v, std::string_view key) {
  const base::json::Value* m = Obj(v, key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

constexpr std::string_view kNotFound = R"({"errorcode":258,"message":"No such resource","severity":"ERROR"})";

}  // namespace

FakeNetScaler::FakeNetScaler(FakeApplianceOptions options) : appliance_(std::move(options)) {
  appliance_.Fallback([this](const ApplianceRequest& r) { return Serve(r); });
}

void FakeNetScaler::PutFile(const std::string& name, const std::string& content) {
  std::lock_guard lock(mu_);
  files_[name] = content;
}

void FakeNetScaler::PutPair(const std::string& certkey, const std::string& cert,
                            const std::string& key) {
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
  const base::json::Value* doc = body ? &*body : nullptr;
  if (r.method == "POST" && r.path == "/nitro/v1/config/login") {
    const base::json::Value* login = Obj(doc, "login");
    if (Field(login, "username") != kUser || Field(login, "password") != kPassword) {
      return JSON(R"({"errorcode":354,"message":"Invalid username or password","severity":"ERROR"})", 401);
    }
    return JSON(fmt::format(R"({{"errorcode":0,"message":"Done","sessionid":"{}"}})", kSession));
  }
  if (r.Header("Cookie") != "NITRO_AUTH_TOKEN=" + std::string(kSession)) {
    return JSON(R"({"errorcode":444,"message":"Invalid session","severity":"ERROR"})", 401);
  }
  if (r.method == "POST" && r.path == "/nitro/v1/config/logout") return JSON(R"({"errorcode":0})");
  if (r.path == "/nitro/v1/config/systemfile") {
    if (r.method == "POST") {
      const base::json::Value* f = Obj(doc, "systemfile");
      auto content = base::DecodeBase64(Field(f, "filecontent"), base::Base64Alphabet::kStandard,
                                        base::Base64Padding::kPadded);
      if (!content || Field(f, "filelocation") != "/nsconfig/ssl/" ||
          Field(f, "fileencoding") != "BASE64") {
        return JSON(R"({"errorcode":1,"message":"bad file"})", 400);
      }
      files_[Field(f, "filename")] = std::string(content->view());
      return JSON(R"({"errorcode":0})", 201);
    }
    // args=filename:NAME,filelocation:LOCATION
    const std::string args = Unescape(r.query.substr(std::string("args=").size()));
    const size_t comma = args.find(",filelocation:");
    const std::string name = args.substr(9, comma - 9);
    auto it = files_.find(name);
    if (comma == std::string::npos || args.substr(comma + 14) != "/nsconfig/ssl/" ||
        it == files_.end()) {
      return JSON(std::string(kNotFound), 404);
    }
    const std::string b64 = base::EncodeBase64(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()),
        base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
    return JSON(fmt::format(R"({{"errorcode":0,"systemfile":[{{"filename":{},"filelocation":"/nsconfig/ssl/","filecontent":"{}"}}]}})",
                            Quoted(name), b64));
  }
  const std::string pairs = "/nitro/v1/config/sslcertkey/";
  if (r.method == "GET" && r.path.starts_with(pairs)) {
    auto it = pairs_.find(r.path.substr(pairs.size()));
    if (it == pairs_.end()) return JSON(std::string(kNotFound), 404);
    return JSON(fmt::format(R"({{"errorcode":0,"sslcertkey":[{{"certkey":{},"cert":{},"key":{}}}]}})",
                            Quoted(it->first), Quoted(it->second.first), Quoted(it->second.second)));
  }
  if (r.method == "POST" && r.path == "/nitro/v1/config/sslcertkey") {
    const base::json::Value* p = Obj(doc, "sslcertkey");
    const std::string certkey = Field(p, "certkey");
    const bool update = r.query == "action=update";
    if (update != (pairs_.count(certkey) == 1) || files_.count(Field(p, "cert")) == 0 ||
        files_.count(Field(p, "key")) == 0) {
      return JSON(R"({"errorcode":1,"message":"bad pair"})", 409);
    }
    pairs_[certkey] = {Field(p, "cert"), Field(p, "key")};
    pair_bodies_[certkey] = r.body;
    return JSON(R"({"errorcode":0})", update ? 200 : 201);
  }
  if (r.method == "POST" && r.path == "/nitro/v1/config/nsconfig" && r.query == "action=save") {
    return JSON(R"({"errorcode":0})");
  }
  return JSON(std::string(kNotFound), 404);
}

}  // namespace corvane::testing
