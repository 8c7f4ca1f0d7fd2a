// The platform's sealed credential delivery for tests, served by a FakePlatform: the route
// POST /api/v1/agents/platform-credentials/<id>/deliveries of one credential. Each request gets a
// new delivery ID and a blob sealed with HPKE to the public key the test hands it, under the
// binding of the organization, the assignment ID the request names, the credential, the delivery,
// the key ID and the expiry. Every way the agent must refuse a delivery has a knob.
//
// Thread safety: every method may be called from any thread while the platform runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_platform.h"

namespace corvane::testing {

struct FakeCredentialDeliveryOptions {
  std::string credential_id{};  // the route's credential (a UUID)
  std::string kind = "api-token";
  std::string organization_id{};
  std::vector<uint8_t> public_key{};  // the agent's sealing key, raw
  std::string key_id{};               // its key ID
  std::string expires_at{};           // sent as the delivery's expiry and sealed inside
  // The secret members of "fields", in order (name, JSON string contents as written).
  std::vector<std::pair<std::string, std::string>> fields = {{"token", "tok-123"}};

  // Knobs; each changes one thing of an otherwise correct delivery.
  std::optional<std::string> answer_credential_id{};  // another credential ID in the answer
  std::optional<std::string> answer_kind{};           // another kind in the answer
  int64_t schema = 1;
  std::optional<std::string> suite{};         // another suite
  std::optional<std::string> answer_key_id{};  // another key ID in the answer
  bool tamper = false;                         // one byte of the sealed blob changed
  std::optional<std::string> binding_assignment_id{};  // sealed under another binding
  int refuse_status = 0;      // a refusal: 403, 404, 409 or 429 with `refuse_code`
  std::string refuse_code{};
  int server_error = 0;       // a 5xx answer
  std::optional<std::string> plaintext{};  // sealed instead of the document built from above
  // Called on the server thread with each request before it is answered (a test's own step,
  // such as losing a secret while the agent waits).
  std::function<void(const FakeRequest&)> on_request{};
};

class FakeCredentialDelivery {
 public:
  // Installs the route on `platform`, which must outlive this object's use.
  FakeCredentialDelivery(FakePlatform& platform, FakeCredentialDeliveryOptions options);
  ~FakeCredentialDelivery();
  FakeCredentialDelivery(const FakeCredentialDelivery&) = delete;
  FakeCredentialDelivery& operator=(const FakeCredentialDelivery&) = delete;

  std::string Path() const;
  FakeCredentialDeliveryOptions options() const;
  void SetOptions(FakeCredentialDeliveryOptions options);
  // The delivery ID of the last answered delivery (empty before the first).
  std::string LastDeliveryID() const;
  // The plaintext document a correct delivery seals.
  static std::string Document(const FakeCredentialDeliveryOptions& options,
                              std::string_view delivery_id);

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakePlatform& platform_;
};

}  // namespace corvane::testing
