// A stand-in for a network appliance's management API in tests: an HTTPS server on loopback (port
// chosen by the system) whose certificate can be made valid, expired, for another name or
// self-signed, with answers scripted per route or computed by handlers, per-request faults, and a
// log of every request. The vendor fakes (fake_<vendor>.h) keep device state on top of it.
//
// Typical use:
//   testing::FakeAppliance appliance;
//   appliance.Answer("GET", "/api/thing", {.body = R"({"ok":true})"});
//   ... a session to appliance.host():appliance.port() trusting appliance.RootPEM()
//   EXPECT_EQ(appliance.Requests().size(), 1u);
//
// Destroy the fake after the clients that talk to it. Thread safety: every method may be called
// from any thread while the server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/time.h"
#include "testing/fake_platform.h"

namespace corvane::testing {

enum class ApplianceLeaf {
  kValid,       // issued by the fake's CA for localhost, 127.0.0.1 and ::1
  kExpired,     // the same names, expired a day ago
  kWrongName,   // issued by the CA for "other.test" only
  kSelfSigned,  // valid names, signed by its own key
};

struct FakeApplianceOptions {
  ApplianceLeaf leaf = ApplianceLeaf::kValid;
  std::string listen = "127.0.0.1";  // or "::1"
};

// One part of a multipart/form-data body (the server takes such bodies apart; `body` is then
// empty).
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One request as the server received it; `target` is the raw request target (path and query).
struct ApplianceRequest : FakeRequest {
  std::string target;
  std::vector<FormPart> parts;
};

// A certificate or archive a fake received, as the vendor fakes record it.
struct ApplianceImport {
  std::string certificate_name{};
  std::string category{};    // "keypair", "certificate" or "pkcs12"
  std::string filename{};
  std::string content{};     // the uploaded file
  std::string passphrase{};  // archives only
  std::string leaf_pem{};    // archives: the certificate inside
  bool key_matches = false;  // archives: the key belongs to that certificate
  int extra_certificates = 0;  // archives: certificates besides the leaf
};

// Helpers of the vendor fakes: a JSON answer, a JSON string literal, the text of a string member
// of an object (exact name; "" when absent or not text), and a form or query component decoded
// ("+" as a blank, %XX escapes).
FakeAnswer JSONAnswer(std::string body, int status = 200);
std::string JSONQuote(std::string_view s);
std::string JSONField(const base::json::Value* object, std::string_view key);
std::string FormDecode(std::string_view s);

// Opens `import.content` as a PKCS#12 archive with `import.passphrase`, filling leaf_pem,
// key_matches and extra_certificates (left empty when it does not open).
void OpenPKCS12(ApplianceImport& import);

class FakeAppliance {
 public:
  explicit FakeAppliance(FakeApplianceOptions options = {});
  ~FakeAppliance();
  FakeAppliance(const FakeAppliance&) = delete;
  FakeAppliance& operator=(const FakeAppliance&) = delete;

  const std::string& host() const;  // the listening address as written ("127.0.0.1", "::1")
  int port() const;
  const std::string& RootPEM() const;  // the fake's CA
  std::vector<uint8_t> LeafDER() const;
  std::string LeafSHA256() const;  // lower-case hex of the leaf's DER

  // Every request to `method` `path` (decoded path, query ignored) gets `answer`.
  void Answer(std::string method, std::string path, FakeAnswer answer);
  using Handler = std::function<FakeAnswer(const ApplianceRequest&)>;
  void Handle(std::string method, std::string path, Handler handler);
  // Requests no route matches go to this handler (a vendor fake's dispatcher); else 404.
  void Fallback(Handler handler);
  // A fault: the next `times` requests to `method` `path` (all of them when times < 0) get
  // `answer` instead of their route's.
  void Fault(std::string method, std::string path, FakeAnswer answer, int times = -1);
  void ClearFaults();

  std::vector<ApplianceRequest> Requests() const;
  // "METHOD target" of every request, in order.
  std::vector<std::string> RequestLines() const;
  void ClearRequests();
  // TLS handshakes the server has seen.
  size_t Handshakes() const;

  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
