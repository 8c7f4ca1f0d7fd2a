/*
 * Makes X25519 sealing keys and turns a sealed blob back into a checked Credential. A delivery
 * passes through two calls: Open derives the key from the private key and the binding text of
 * SealingInfo and returns the plaintext, and ParsePlaintext then reads that JSON. Inside
 * ParsePlaintext, ReadDocument collects the members into a Document that keeps secret fields as
 * raw JSON, the plain members and the expiry are compared, and only then does unquote decode the
 * fields. No state outlives a call. The binding must be byte for byte the one used for sealing.
 */
#include "remote/sealing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "base/base64.h"
#include "base/build_settings.h"
#include "base/format.h"
#include "base/json/masked.h"
#include "base/json/value.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/random.h"
#include "remote/hpke.h"
#include "remote/wipe.h"

namespace corvane::remote {
namespace {

namespace json = base::json;

constexpr std::string_view kNotDocument = "the opened credential is not the expected document";

// The offset just past the top-level object that opens `text`, so that data after it is not
// examined; the whole text when it does not open with an object or the object is cut short (the
// parser then refuses it).
size_t ObjectEnd(std::string_view text) {
  // Braces and brackets share one counter, since the parser checks later that they match. For
  // `{"a":"}"}x` the brace inside the string is skipped and the result is 9, which leaves out the
  // x.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r')) {
    i++;
  }
  if (i == text.size() || text[i] != '{') return text.size();
  size_t depth = 0;
  for (; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      for (i++; i < text.size() && text[i] != '"'; i++) {
        // An escaped character is stepped over, so `\"` does not end the string. This can push `i`
        // past the end on cut-off text; both loops then stop and the whole length is returned.
        if (text[i] == '\\') i++;
      }
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      // The scan starts on '{', so depth is at least 1 here and cannot wrap below zero.
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// The opened document. The raw field values are wiped when it goes away, on every path.
struct Document {
  // Stays 0 when the member is absent or null, which the check for schema 1 then refuses.
  int64_t schema = 0;
  std::string credential_id;
  std::string delivery_id;
  std::string kind;
  std::string expires_at;
  // Distinct names in first-seen order; a repeated name replaces the earlier value.
  std::vector<std::pair<std::string, base::SecretBuffer>> fields;

  Document() = default;
  // Not copyable, and so not movable either: the raw secrets have one owner, and ReadDocument
  // fills the caller's object in place.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    for (auto& [name, raw] : fields) Wipe(raw, "field value");
  }

  // The pointer goes into `fields`, so a later SetField may invalidate it. ParsePlaintext looks
  // fields up only after reading is finished.
  const base::SecretBuffer* Field(std::string_view name) const {
    for (const auto& [n, raw] : fields) {
      if (n == name) return &raw;
    }
    return nullptr;
  }
  // Replacing in place keeps one entry per name, which ParsePlaintext relies on when it compares
  // the number of fields. Names are compared exactly here, unlike the top-level members.
  void SetField(std::string name, base::SecretBuffer raw) {
    for (auto& [n, old] : fields) {
      if (n == name) {
        Wipe(old, "field value");
        old = std::move(raw);
        return;
      }
    }
    fields.emplace_back(std::move(name), std::move(raw));
  }
};

// The raw JSON of one field value, as written: a string keeps its quotes and escapes; any other
// kind is kept as nothing, which unquote refuses as it refuses every value that is not a string.
base::SecretBuffer RawField(std::string_view text, const json::Value& v) {
  if (!v.is_string()) return {};
  const std::string_view literal = json::LiteralAt(text, v);
  base::SecretBuffer raw;
  // Room for the two quotes added around the literal, so the appends need not grow the buffer and
  // leave a copy behind.
  raw.Reserve(literal.size() + 2);
  raw.Append("\"");
  raw.Append(literal);
  raw.Append("\"");
  return raw;
}

// Reads `plaintext` into `doc` with the lenient rules: member names match without regard to
// case, a repeated member overrides the earlier one, and only the six members are allowed.
bool ReadDocument(std::string_view plaintext, Document& doc) {
  // StringAt and LiteralAt take the text together with a parsed value, so they must get this same
  // trimmed view and not `plaintext`.
  const std::string_view text = plaintext.substr(0, ObjectEnd(plaintext));
  base::Result<json::Value> tree = json::ParseMasked(text);
  if (!tree || !tree->is_object()) return false;
  for (const json::Member& m : tree->object().members()) {
    const std::string name = json::FoldKey(m.key);
    const json::Value& v = m.value;
    if (name == "schema") {
      // Null leaves the member as it was: `"schema":1,"schema":null` still reads as 1.
      if (v.is_null()) continue;
      if (!v.is_number()) return false;
      base::Result<int64_t> n = v.AsInt64();
      if (!n) return false;
      doc.schema = *n;
    } else if (name == "credential_id" || name == "delivery_id" || name == "kind" ||
               name == "expires_at") {
      if (v.is_null()) continue;
      base::Result<std::string> s = json::StringAt(text, v);
      if (!s) return false;
      // The enclosing condition admits four names, so the last branch can only be expires_at.
      std::string& target = name == "credential_id" ? doc.credential_id
                            : name == "delivery_id" ? doc.delivery_id
                            : name == "kind"        ? doc.kind
                                                    : doc.expires_at;
      target = std::move(*s);
    } else if (name == "fields") {
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      // A second "fields" object adds to the first and overrides equal names; it does not discard
      // the earlier ones.
      for (const json::Member& f : v.object().members()) {
        doc.SetField(f.key, RawField(text, f.value));
      }
    } else {
      return false;
    }
  }
  return true;
}

// Wipes all three buffers whether or not they were filled, so callers need not track how far they
// got.
std::unexpected<base::Error> Failed(std::string text, Credential& credential) {
  Wipe(credential.Username, "credential");
  Wipe(credential.Password, "credential");
  Wipe(credential.Token, "credential");
  return base::Fail(std::move(text));
}

}  // namespace

base::Result<SealingKey> GenerateSealingKey() {
  SealingKey key;
  // Sized first so that the random bytes land directly in the wiping buffer, with no plain copy on
  // the way.
  key.Private = base::SecretBuffer(hpke::kKeyBytes);
  if (!platform::RandomBytes(key.Private.span())) {
    return base::Fail("the sealing key could not be generated");
  }
  base::Result<std::vector<uint8_t>> pub = hpke::X25519Public(key.Private.span());
  if (!pub) return base::Fail("the sealing key could not be generated");
  key.PublicKey = std::move(*pub);
  key.KeyID = SealingKeyID(key.PublicKey);
  return key;
}

std::string SealingKeyID(std::span<const uint8_t> public_key) {
  const std::array<uint8_t, 32> digest = base::SHA256Digest(public_key);
  // Derived from the public key alone, so the ID can be recomputed from a stored private key
  // through PublicFromPrivate.
  return base::Hex(std::span<const uint8_t>(digest.data(), 8));
}

base::Result<std::vector<uint8_t>> PublicFromPrivate(std::span<const uint8_t> private_key) {
  base::Result<std::vector<uint8_t>> pub = hpke::X25519Public(private_key);
  if (!pub) return base::Fail("the stored sealing key is invalid");
  return pub;
}

std::string EncodePublicKey(std::span<const uint8_t> public_key) {
  // 32 bytes become 43 characters without padding.
  return base::EncodeBase64(public_key, base::Base64Alphabet::kURL,
                            base::Base64Padding::kUnpadded);
}

std::string SealingInfo(std::string_view organization_id, std::string_view assignment_id,
                        std::string_view credential_id, std::string_view delivery_id,
                        std::string_view key_id, std::string_view expires_at) {
  std::string info(build::kSealedCredentialLabel);
  for (std::string_view part :
       {organization_id, assignment_id, credential_id, delivery_id, key_id, expires_at}) {
    // The NUL keeps neighbouring values apart: "ab","c" and "a","bc" would otherwise give the same
    // text. This needs values that hold no NUL themselves. The order of the parts is part of the
    // protocol.
    info.push_back('\0');
    info.append(part);
  }
  return info;
}

base::Result<base::SecretBuffer> Open(std::span<const uint8_t> private_key,
                                      std::string_view info, std::span<const uint8_t> blob) {
  // Computed first because it both checks the private key and is an input of the shared secret
  // below. A bad key is therefore reported even when the blob is bad too.
  base::Result<std::vector<uint8_t>> recipient = hpke::X25519Public(private_key);
  if (!recipient) return base::Fail("the sealing key is invalid");
  // The least is a 32-byte encapsulated key and a 16-byte tag: 47 bytes are refused, while 48
  // could hold an empty message.
  if (blob.size() < hpke::kKeyBytes + hpke::kTagBytes) {
    return base::Fail(std::string(kSealedDoesNotOpen));
  }
  const std::span<const uint8_t> enc = blob.first(hpke::kKeyBytes);
  base::Result<base::SecretBuffer> dh = hpke::X25519(private_key, enc);
  if (!dh) return base::Fail(std::string(kSealedDoesNotOpen));
  base::Result<base::SecretBuffer> shared = hpke::SharedSecret(dh->span(), enc, *recipient);
  if (!shared) return base::Fail(std::string(kSealedDoesNotOpen));
  // The binding is not compared anywhere; it is mixed into the key and nonce here, so another
  // binding makes the tag check in AEADOpen fail.
  base::Result<hpke::KeySchedule> schedule =
      hpke::BaseKeySchedule(shared->span(), hpke::Bytes(info));
  if (!schedule) return base::Fail(std::string(kSealedDoesNotOpen));
  // Single-shot: the first and only message uses the base nonce unchanged.
  base::Result<base::SecretBuffer> plaintext = hpke::AEADOpen(
      schedule->key.span(), schedule->base_nonce.span(), {}, blob.subspan(hpke::kKeyBytes));
  if (!plaintext) return base::Fail(std::string(kSealedDoesNotOpen));
  return plaintext;
}

base::Status CheckExpiry(std::string_view expires_at, base::Time now) {
  base::Result<base::Time> at = base::ParseTime(expires_at);
  // The suffix test refuses numeric offsets, even +00:00, which names the same instant as Z.
  if (!at || !expires_at.ends_with('Z')) {
    return base::Fail("the delivery expiry is not an RFC 3339 UTC time");
  }
  // Both ends are exact: at 12:00:00 an expiry of 12:00:00 has already passed, and one of 12:20:00
  // is still accepted.
  if (!at->After(now)) return base::Fail("the platform credential delivery has expired");
  if (at->Sub(now) > kMaxDeliveryLifetime) {
    return base::Fail("the platform credential delivery expiry is too far in the future");
  }
  return base::Ok();
}

base::Result<Credential> ParsePlaintext(std::span<const uint8_t> plaintext,
                                        std::string_view credential_id,
                                        std::string_view delivery_id, std::string_view kind,
                                        std::string_view expires_at, base::Time now) {
  // Its destructor wipes the raw fields on every return below.
  Document doc;
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  if (!ReadDocument(text, doc)) return base::Fail(std::string(kNotDocument));
  if (doc.schema != 1) {
    return base::Fail(fmt::format("the opened credential has schema {}, not 1", doc.schema));
  }
  if (doc.credential_id != credential_id) {
    return base::Fail("the opened credential is for another credential id");
  }
  if (doc.delivery_id != delivery_id) {
    return base::Fail("the opened credential is for another delivery");
  }
  if (doc.kind != kind) {
    return base::Fail(
        fmt::format("the opened credential is a {} credential, not {}", doc.kind, kind));
  }
  // Compared as text, not as instants: "12:10:00.0Z" does not match "12:10:00Z".
  if (doc.expires_at != expires_at) {
    return base::Fail("the opened credential's expiry differs from the delivery");
  }
  if (base::Status fresh = CheckExpiry(doc.expires_at, now); !fresh) return base::Fail(fresh.error());

  // Any kind other than kUsernamePassword takes the token branch.
  const bool login = kind == kUsernamePassword;
  const std::vector<std::string_view> names =
      login ? std::vector<std::string_view>{"username", "password"}
            : std::vector<std::string_view>{"token"};
  // Names in the document are distinct, so an equal count plus finding each expected name below
  // proves there are no extra fields. A lone "tok" passes this test and fails the lookup of
  // "token".
  if (doc.fields.size() != names.size()) {
    return base::Fail(
        fmt::format("the opened credential fields are not {}", fmt::join(names, ", ")));
  }
  Credential credential;
  credential.Kind = std::string(kind);
  for (std::string_view name : names) {
    const base::SecretBuffer* raw = doc.Field(name);
    if (raw == nullptr) {
      return Failed(fmt::format("the opened credential has no {}", name), credential);
    }
    // A value that was not a JSON string was stored as an empty buffer, so it fails here like a
    // malformed string does.
    base::Result<base::SecretBuffer> value = unquote(raw->view());
    if (!value) {
      return Failed(fmt::format("the opened credential's {} is not text", name), credential);
    }
    base::SecretBuffer& target = name == "username"   ? credential.Username
                                 : name == "password" ? credential.Password
                                                      : credential.Token;
    target = std::move(*value);
  }
  // Runs on the decoded values, so an escaped `\n` is judged as the line break it stands for.
  if (base::Status valid = Validate(&credential); !valid) {
    return Failed(valid.error().message(), credential);
  }
  return credential;
}

base::Result<base::SecretBuffer> unquote(std::string_view raw) {
  raw = base::TrimSpace(raw);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return base::Fail("not a string");
  }
  const std::string_view body = raw.substr(1, raw.size() - 2);
  // Decoding never lengthens the text, so the buffer never moves and no partial copy is left.
  base::SecretBuffer out;
  out.Reserve(body.size());
  std::array<char, 4> rune{};
  const auto fail = [&out, &rune](std::string_view text) -> base::Result<base::SecretBuffer> {
    // `rune` holds decoded secret bytes too, so it is cleared along with the output.
    base::Cleanse(rune.data(), rune.size());
    Wipe(out, "unquote");
    return base::Fail(std::string(text));
  };
  // The code point of the four hex digits at `at`, or -1.
  const auto hex4 = [&body](size_t at) -> int32_t {
    if (at + 4 > body.size()) return -1;
    int32_t r = 0;
    for (size_t k = 0; k < 4; k++) {
      if (!base::IsHexDigit(body[at + k])) return -1;
      r = r * 16 + base::HexValue(body[at + k]);
    }
    return r;
  };
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and
    // wrongly refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return fail("invalid string");
    if (c != '\\') {
      out.Append(body.substr(i, 1));
      i++;
      continue;
    }
    if (i + 1 >= body.size()) return fail("invalid escape");
    char simple = 0;
    switch (body[i + 1]) {
      case '"': simple = '"'; break;
      case '/': simple = '/'; break;
      case '\\': simple = '\\'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    if (simple != 0) {
      out.Append(std::string_view(&simple, 1));
      i += 2;
      continue;
    }
    int32_t r = hex4(i + 2);
    if (r < 0) return fail("invalid escape");
    i += 6;
    if (r >= 0xD800 && r <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' &&
        body[i + 1] == 'u') {
      const int32_t low = hex4(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    // A surrogate left unpaired reaches EncodeRune as it is and comes back as the three bytes of
    // U+FFFD.
    const size_t n = base::EncodeRune(static_cast<char32_t>(r), rune);
    out.Append(std::string_view(rune.data(), n));
  }
  base::Cleanse(rune.data(), rune.size());
  return out;
}

}  // namespace corvane::remote
