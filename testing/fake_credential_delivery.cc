/*
 * Answers credential delivery requests on a FakePlatform route with a freshly sealed document, or
 * with the failure the options ask for. The constructor installs a handler that copies the options
 * under the lock, works from that copy, and records the delivery ID once sealing has succeeded.
 * The handler shares State with the object through a weak pointer, so the route may outlive it.
 */
#include "testing/fake_credential_delivery.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "base/json/json.h"
#include "remote/sealing.h"
#include "testing/hpke_sealer.h"

namespace corvane::testing {

struct FakeCredentialDelivery::State {
  mutable std::mutex mu;
  FakeCredentialDeliveryOptions options;
  std::string last_delivery;
};

namespace {

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  // Sets the UUID version 4 and variant bits: in byte 6, 0xAB becomes 0x4B, and in byte 8, 0xFF
  // becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  const std::string h = base::Hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

std::string Quoted(std::string_view text) { return base::json::Marshal(std::string(text)); }

}  // namespace

FakeCredentialDelivery::FakeCredentialDelivery(FakePlatform& platform,
                                               FakeCredentialDeliveryOptions options)
    : state_(std::make_shared<State>()), platform_(platform) {
  state_->options = std::move(options);
  std::weak_ptr<State> weak = state_;
  // The path is fixed here, so the options must already be stored. A later SetOptions with another
  // credential_id changes Path() but not the installed route.
  platform_.Handle("POST", Path(), [weak](const FakeRequest& request) -> FakeAnswer {
    std::shared_ptr<State> state = weak.lock();
    if (!state) return {.status = 404, .body = R"({"detail":"gone"})"};
    FakeCredentialDeliveryOptions o;
    {
      std::lock_guard lock(state->mu);
      // Working from a copy lets on_request call SetOptions without deadlock; the new options
      // apply from the next request on.
      o = state->options;
    }
    if (o.on_request) o.on_request(request);
    // server_error wins over refuse_status, and both answer before the body is parsed, leaving
    // LastDeliveryID() unchanged.
    if (o.server_error != 0) {
      return {.status = o.server_error, .body = R"({"detail":"platform trouble"})"};
    }
    if (o.refuse_status != 0) {
      return {.status = o.refuse_status,
              .body = fmt::format(R"({{"code":{}}})", Quoted(o.refuse_code))};
    }
    base::Result<base::json::Value> body = base::json::Parse(request.body);
    const base::json::Value* assignment = body ? body->Find("assignment_id") : nullptr;
    if (assignment == nullptr || !assignment->is_string()) {
      return {.status = 400, .body = R"({"detail":"no assignment_id"})"};
    }
    const std::string delivery = NewUUID();
    const std::string plaintext = o.plaintext ? *o.plaintext : Document(o, delivery);
    // The binding uses the plain option values, not the answer_* ones, so those knobs make the
    // answer disagree with what was sealed.
    const std::string info = remote::SealingInfo(
        o.organization_id, o.binding_assignment_id.value_or(assignment->text()), o.credential_id,
        delivery, o.key_id, o.expires_at);
    base::Result<std::vector<uint8_t>> blob = HpkeSeal(o.public_key, info, plaintext);
    if (!blob) return {.status = 500, .body = R"({"detail":"sealing failed"})"};
    // Flips the lowest bit of the last byte, so the length stays the same.
    if (o.tamper) blob->back() ^= 0x01;
    {
      std::lock_guard lock(state->mu);
      state->last_delivery = delivery;
    }
    return {.body = fmt::format(
                R"({{"delivery_id":"{}","credential_id":{},"kind":{},"expires_at":{},)"
                R"("sealed":{{"schema":{},"suite":{},"key_id":{},"blob":"{}"}}}})",
                delivery, Quoted(o.answer_credential_id.value_or(o.credential_id)),
                Quoted(o.answer_kind.value_or(o.kind)), Quoted(o.expires_at), o.schema,
                Quoted(o.suite.value_or(std::string(remote::kSealingSuite))),
                Quoted(o.answer_key_id.value_or(o.key_id)),
                base::EncodeBase64(*blob, base::Base64Alphabet::kURL,
                                   base::Base64Padding::kUnpadded))};
  });
}

// A request already being handled holds its own strong reference to State and can finish; later
// ones get the 404.
FakeCredentialDelivery::~FakeCredentialDelivery() = default;

std::string FakeCredentialDelivery::Path() const {
  std::lock_guard lock(state_->mu);
  return "/api/v1/agents/platform-credentials/" + state_->options.credential_id + "/deliveries";
}

FakeCredentialDeliveryOptions FakeCredentialDelivery::options() const {
  std::lock_guard lock(state_->mu);
  return state_->options;
}

void FakeCredentialDelivery::SetOptions(FakeCredentialDeliveryOptions options) {
  std::lock_guard lock(state_->mu);
  state_->options = std::move(options);
}

std::string FakeCredentialDelivery::LastDeliveryID() const {
  std::lock_guard lock(state_->mu);
  return state_->last_delivery;
}

std::string FakeCredentialDelivery::Document(const FakeCredentialDeliveryOptions& o,
                                             std::string_view delivery_id) {
  std::string fields;
  for (const auto& [name, value] : o.fields) {
    if (!fields.empty()) fields += ",";
    // The name is quoted here, but the value goes in as written, so it must already be escaped for
    // JSON. The default field gives "token":"tok-123".
    fields += fmt::format(R"({}:"{}")", Quoted(name), value);
  }
  // The schema inside the document is fixed at 1; the schema option changes only the answer around
  // the blob.
  return fmt::format(
      R"({{"schema":1,"credential_id":{},"delivery_id":"{}","kind":{},"expires_at":{},)"
      R"("fields":{{{}}}}})",
      Quoted(o.credential_id), delivery_id, Quoted(o.kind), Quoted(o.expires_at), fields);
}

}  // namespace corvane::testing
