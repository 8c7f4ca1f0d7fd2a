#include "remote/body.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/json/writer.h"
#include "platform/random.h"
#include "remote/wipe.h"

namespace corvane::remote {
namespace {

constexpr size_t kJSONRoom = 8192;

}  // namespace

JSONBody::JSONBody() {
  buf_.Reserve(kJSONRoom);
  buf_.Append(std::string_view("{"));
}

void JSONBody::BeginMember(std::string_view name) {
  if (count_ > 0) buf_.Append(std::string_view(","));
  count_++;
  std::string quoted;
  base::json::AppendQuoted(quoted, name);
  buf_.Append(quoted);
  buf_.Append(std::string_view(":"));
}

JSONBody& JSONBody::Text(std::string_view name, std::string_view value) {
  BeginMember(name);
  std::string quoted;
  base::json::AppendQuoted(quoted, value);
  buf_.Append(quoted);
  return *this;
}

JSONBody& JSONBody::Secret(std::string_view name, std::span<const uint8_t> value) {
  BeginMember(name);
  writeJSONString(buf_, value);
  return *this;
}

JSONBody& JSONBody::Base64(std::string_view name, std::span<const uint8_t> value) {
  BeginMember(name);
  base::SecretBuffer encoded = base::EncodeBase64Secret(value, base::Base64Alphabet::kStandard,
                                                        base::Base64Padding::kPadded);
  buf_.Append(std::string_view("\""));
  buf_.Append(encoded.span());
  buf_.Append(std::string_view("\""));
  return *this;
}

JSONBody& JSONBody::Value(std::string_view name, const base::json::Value& value) {
  BeginMember(name);
  buf_.Append(base::json::Write(value));
  return *this;
}

JSONBody& JSONBody::Object(std::string_view name, JSONBody& inner) {
  BeginMember(name);
  buf_.Append(inner.Bytes());
  inner.Clear();
  return *this;
}

std::span<const uint8_t> JSONBody::Bytes() {
  if (!closed_) {
    buf_.Append(std::string_view("}"));
    closed_ = true;
  }
  return buf_.span();
}

void JSONBody::Clear() { Wipe(buf_, "request body"); }

void writeJSONString(base::SecretBuffer& buffer, std::span<const uint8_t> value) {
  static constexpr char kHex[] = "0123456789abcdef";
  buffer.Append(std::string_view("\""));
  for (uint8_t b : value) {
    switch (b) {
      case '"':
        buffer.Append(std::string_view("\\\""));
        break;
      case '\\':
        buffer.Append(std::string_view("\\\\"));
        break;
      case '\n':
        buffer.Append(std::string_view("\\n"));
        break;
      case '\r':
        buffer.Append(std::string_view("\\r"));
        break;
      case '\t':
        buffer.Append(std::string_view("\\t"));
        break;
      default:
        if (b < 0x20 || b == '<' || b == '>' || b == '&') {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          buffer.Append(std::string_view(esc, 6));
        } else {
          const uint8_t one[1] = {b};
          buffer.Append(std::span<const uint8_t>(one, 1));
        }
    }
  }
  buffer.Append(std::string_view("\""));
}

base::Result<MultipartBody> MultipartFile(
    std::string_view field, std::string_view filename, std::span<const uint8_t> content,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  uint8_t random[30];
  if (auto ok = platform::RandomBytes(random); !ok) {
    return base::Fail(ok.error().Wrap("multipart boundary"));
  }
  const std::string boundary = base::Hex(random);
  MultipartBody out;
  out.body.Reserve(content.size() + 1024);
  auto add = [&](std::string_view s) { out.body.Append(s); };
  for (const auto& [name, value] : fields) {
    add("--" + boundary + "\r\n");
    add("Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
    add(value);
    add("\r\n");
  }
  add("--" + boundary + "\r\n");
  add("Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
      std::string(filename) + "\"\r\n");
  add("Content-Type: application/octet-stream\r\n\r\n");
  out.body.Append(content);
  add("\r\n--" + boundary + "--\r\n");
  out.content_type = "multipart/form-data; boundary=" + boundary;
  return out;
}

}  // namespace corvane::remote
