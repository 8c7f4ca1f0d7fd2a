#include "remote/redactor.h"

#include "redact/values.h"

namespace corvane::remote {

void Redactor::Add(std::span<const uint8_t> value) {
  if (value.size() < 4) return;
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  for (base::SecretBuffer& form : redact::Forms(std::span(&text, 1))) {
    redact::AddForm(forms_, std::move(form));
  }
}

void Redactor::Add(std::string_view value) {
  Add(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

redact::Redacted Redactor::Scrub(std::string_view text) const {
  if (forms_.empty() || text.empty()) return {.text = std::string(text)};
  return redact::ReplaceForms(text, forms_, kRedacted);
}

void Redactor::Clear() {
  for (auto& form : forms_) form.Clear();
  forms_.clear();
}

Redactor NewRedactor(const Credential* credential) {
  Redactor r;
  if (credential == nullptr) return r;
  r.Add(credential->Username.span());
  r.Add(credential->Password.span());
  r.Add(credential->Token.span());
  if (!credential->Username.empty() && !credential->Password.empty()) {
    base::SecretBuffer joined;
    joined.Reserve(credential->Username.size() + 1 + credential->Password.size());
    joined.Append(credential->Username.span());
    joined.Append(std::string_view(":"));
    joined.Append(credential->Password.span());
    r.Add(joined.span());
    joined.Clear();
  }
  return r;
}

}  // namespace corvane::remote
