/*
 * Maps the persisted certificate state and its nested records to JSON and produces the form shown
 * outside the engine. One static table per record names the keys and fixes their order, so editing
 * a table changes the file format. The public form is made in two ways, as a copy with members
 * emptied and as a writer that filters the same members while streaming; both must be changed
 * together when a member is to be hidden. Small helpers make and check run identifiers, name the
 * state file and tell when automatic work must stop.
 */
#include "acmeengine/state.h"

#include <array>
#include <memory>

#include "base/base64.h"
#include "platform/random.h"

namespace corvane::acmeengine {

namespace json = base::json;

namespace {

// DER bytes of a record, kept as standard base64 with padding and left out when empty; a null
// member reads as empty.
template <class R>
class Base64Ops final : public json::FieldDef<R>::Ops {
 public:
  explicit Base64Ops(std::vector<uint8_t> R::*member) : member_(member) {}
  base::Status Read(const json::Value& v, R& r, json::BindState& st) const override {
    // A value of another type is an error of the whole read; nothing is converted. The record's
    // member is assigned only after decoding succeeded, so a failed read leaves it as it was.
    if (!v.is_string()) return base::Fail(st.TypeError(v));
    auto bytes =
        base::DecodeBase64(v.text(), base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
    // The error names the member's path but does not repeat the rejected text.
    if (!bytes) return base::Fail(st.FieldError(st.Path() + " is not valid base64"));
    r.*member_ = std::vector<uint8_t>(bytes->span().begin(), bytes->span().end());
    return base::Ok();
  }
  void Write(const R& r, json::Writer& w) const override {
    w.String(base::EncodeBase64(r.*member_, base::Base64Alphabet::kStandard,
                                base::Base64Padding::kPadded));
  }
  // The codec asks this to decide whether an optional member is written, so an empty request gives
  // no key at all instead of an empty string.
  bool Empty(const R& r) const override { return (r.*member_).empty(); }

 private:
  std::vector<uint8_t> R::*member_;
};

template <class R>
json::FieldDef<R> OptionalBase64(std::string_view key, std::vector<uint8_t> R::*member) {
  return json::FieldDef<R>(key, true, std::make_shared<Base64Ops<R>>(member));
}

}  // namespace

const json::Table<PrivateCAState>& PrivateCAState::JsonTable() {
  // A function-local static is built on first use, and the language makes that initialization
  // thread-safe. It also spares the tables any dependence on the order in which source files are
  // initialized.
  static const json::Table<PrivateCAState> table{
      json::Field("ca_id", &PrivateCAState::CAID),
      json::Optional("ca_label", &PrivateCAState::CALabel),
      json::Optional("ca_fingerprint_sha256", &PrivateCAState::CAFingerprint),
      json::Optional("issued_id", &PrivateCAState::IssuedID),
      json::Optional("serial_hex", &PrivateCAState::Serial),
      json::Optional("fingerprint_sha256", &PrivateCAState::Fingerprint),
      json::Optional("not_after", &PrivateCAState::NotAfter),
      json::Optional("crl_url", &PrivateCAState::CRLURL),
  };
  return table;
}

const json::Table<IssuedRecord>& IssuedRecord::JsonTable() {
  static const json::Table<IssuedRecord> table{
      json::Field("generation", &IssuedRecord::Generation),
      json::Field("key_ref", &IssuedRecord::KeyRef),
      OptionalBase64("csr", &IssuedRecord::CSR),
      json::Optional("order_url", &IssuedRecord::OrderURL),
      json::Field("certificate_file", &IssuedRecord::CertificateFile),
      json::Field("facts", &IssuedRecord::Facts),
      json::Field("next_renewal", &IssuedRecord::NextRenewal),
      json::Optional("private_ca", &IssuedRecord::PrivateCA),
  };
  return table;
}

const json::Table<State>& State::JsonTable() {
  // A new member that must stay inside the engine needs more than a line here: Public() has to
  // empty it, and the key tests used by WritePublicMembers have to cover it. The same goes for the
  // table of the superseded record.
  static const json::Table<State> table{
      json::Field("id", &State::ID),
      json::Optional("run_id", &State::RunID),
      json::Optional("attempt_prepared", &State::AttemptPrepared),
      json::Field("generation", &State::Generation),
      json::Field("policy_hash", &State::PolicyHash),
      json::Field("phase", &State::Phase),
      json::Optional("issuer", &State::Issuer),
      json::Optional("private_ca", &State::PrivateCA),
      json::Optional("order_url", &State::OrderURL),
      OptionalBase64("csr", &State::CSR),
      json::Field("key_ref", &State::KeyRef),
      json::Optional("certificate_file", &State::CertificateFile),
      json::Optional("facts", &State::Facts),
      json::Optional("previous_thumbprint", &State::PreviousThumbprint),
      json::Optional("previous_issued", &State::Previous),
      json::Optional("policy_rejected", &State::PolicyRejected),
      json::Field("next_renewal", &State::NextRenewal),
      json::Field("next_attempt", &State::NextAttempt),
      json::Field("attempts", &State::Attempts),
      json::Optional("error", &State::Error),
      json::Field("updated_at", &State::UpdatedAt),
  };
  return table;
}

namespace {

// Facts as shown to callers outside the engine: the embedded certificate is left out.
void dropCertificate(std::optional<certificates::Facts>& facts) {
  // Changes the facts in place, so it must be handed those of a copy, as Public() does. Absent
  // facts stay absent.
  if (facts.has_value()) facts->CertificateB64.clear();
}

}  // namespace

// Works on a full copy, so the engine's own state keeps its request and key reference. The order
// URL, the chain file name and the private CA record remain visible.
State State::Public() const {
  State out = *this;
  out.CSR.clear();
  out.KeyRef.clear();
  dropCertificate(out.Facts);
  if (out.Previous.has_value()) {
    out.Previous->KeyRef.clear();
    out.Previous->CSR.clear();
    dropCertificate(out.Previous->Facts);
  }
  return out;
}

namespace {

// What Public() empties in a state and in its superseded record, as the codec writes the emptied
// member: the request is left out (the codec leaves an empty one out), the key reference is
// written empty.
bool leftOutOfPublic(std::string_view key) { return key == "csr"; }

// Returns true when it has written the value, which tells the codec not to write the stored one;
// false leaves the member to the codec.
bool writeEmptiedMember(std::string_view key, json::Writer& out) {
  if (key != "key_ref") return false;
  out.String("");
  return true;
}

void writePublicFacts(const certificates::Facts& facts, json::Writer& w) {
  w.BeginObject();
  // The first function takes over no member, so all are written as usual except the one that the
  // second function leaves out.
  json::Codec<certificates::Facts>::WriteMembers(
      facts, w, [](std::string_view, json::Writer&) { return false; },
      [](std::string_view key) { return key == "certificate_b64"; });
  w.EndObject();
}

void writePublicRecord(const IssuedRecord& record, json::Writer& w) {
  w.BeginObject();
  json::Codec<IssuedRecord>::WriteMembers(
      record, w,
      [&record](std::string_view key, json::Writer& out) {
        if (writeEmptiedMember(key, out)) return true;
        // Absent facts are not taken over here; the codec then writes its own null for them.
        if (key == "facts" && record.Facts.has_value()) {
          writePublicFacts(*record.Facts, out);
          return true;
        }
        return false;
      },
      leftOutOfPublic);
  w.EndObject();
}

}  // namespace

void State::WritePublicMembers(
    json::Writer& w, const std::function<bool(std::string_view, json::Writer&)>& write) const {
  json::Codec<State>::WriteMembers(
      *this, w,
      [&](std::string_view key, json::Writer& out) {
        // The caller's function is asked first, so it can replace any member offered to it, the
        // emptied key reference included, and then decides itself what is shown. The test for an
        // empty function is needed because the default argument is one, and calling it would
        // throw.
        if (write && write(key, out)) return true;
        if (writeEmptiedMember(key, out)) return true;
        if (key == "facts" && Facts.has_value()) {
          writePublicFacts(*Facts, out);
          return true;
        }
        // The superseded record carries a key reference, a request and facts of its own, so it
        // needs the same filtering one level down.
        if (key == "previous_issued" && Previous.has_value()) {
          writePublicRecord(*Previous, out);
          return true;
        }
        return false;
      },
      leftOutOfPublic);
}

// The policy flag counts only in the failed phase, while the attempt limit holds in every phase:
// with kAttemptLimit at 12, 11 failures do not hold the certificate and 12 do.
bool HeldForOperator(const State& state) {
  return (state.Phase == kPhaseFailed && state.PolicyRejected) || state.Attempts >= kAttemptLimit;
}

base::Status SystemRandom(std::span<uint8_t> out) { return platform::RandomBytes(out); }

base::Status assignRunID(State& state, const RandomSource& random) {
  // Drawn into a local buffer, so a failing source leaves the old identifier whole. The 32 bytes
  // are 256 bits, which take 43 base64 characters of 6 bits; with the 7 of the prefix that makes
  // kRunIDLength, 50.
  std::array<uint8_t, 32> bytes{};
  if (base::Status s = random(bytes); !s) return s;
  state.RunID = std::string(kRunIDPrefix) + base::EncodeBase64(bytes, base::Base64Alphabet::kURL,
                                                               base::Base64Padding::kUnpadded);
  return base::Ok();
}

bool validRunID(std::string_view value) {
  // Length and prefix are settled first, so the tail below is exactly 43 characters long.
  if (value.size() != kRunIDLength || !value.starts_with(kRunIDPrefix)) return false;
  std::string_view tail = value.substr(kRunIDPrefix.size());
  // The decoder skips line breaks; a run identifier has none.
  if (tail.find_first_of("\r\n") != std::string_view::npos) return false;
  auto bytes = base::DecodeBase64(tail, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  // Both tests are needed: the first rejects characters outside the URL-safe alphabet, and the
  // size may be read only once decoding has succeeded.
  return bytes.has_value() && bytes->size() == 32;
}

std::string orderFile(std::string_view id) { return "order-" + std::string(id) + ".json"; }

std::string EncodeState(const State& state) { return json::Marshal(state); }

}  // namespace corvane::acmeengine
