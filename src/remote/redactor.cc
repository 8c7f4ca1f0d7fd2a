#include "remote/redactor.h"

#include <algorithm>
#include <numeric>

#include "base/base64.h"
#include "redact/occurrences.h"
#include "remote/escape.h"

namespace corvane::remote {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void Redactor::AddForm(std::span<const uint8_t> form, bool unless_held) {
  if (unless_held) {
    const bool held = std::any_of(forms_.begin(), forms_.end(), [&](const base::SecretBuffer& f) {
      return std::equal(f.span().begin(), f.span().end(), form.begin(), form.end());
    });
    if (held) return;
  }
  forms_.emplace_back(form);
}

void Redactor::Add(std::span<const uint8_t> value) {
  if (value.size() < 4) return;
  AddForm(value, true);
  using base::Base64Alphabet;
  using base::Base64Padding;
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
    for (auto padding : {Base64Padding::kPadded, Base64Padding::kUnpadded}) {
      base::SecretBuffer encoded = base::EncodeBase64Secret(value, alphabet, padding);
      AddForm(encoded.span(), false);
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  auto add_derived = [&](std::string form) {
    if (form != text) AddForm(Bytes(form), true);
    base::CleanseString(form);
  };
  std::string json;
  json.reserve(text.size() * 6);
  AppendJSONStringContent(json, text, true);
  add_derived(std::move(json));
  json.clear();
  json.reserve(text.size() * 6);
  AppendJSONStringContent(json, text, false);
  add_derived(std::move(json));
  add_derived(QueryEscape(text));
}

void Redactor::Add(std::string_view value) { Add(Bytes(value)); }

std::string Redactor::Scrub(std::string_view text, bool* replaced) const {
  if (replaced != nullptr) *replaced = false;
  if (forms_.empty() || text.empty()) return std::string(text);
  // Longest first, so a form that contains another (user:password holds the password) is
  // replaced whole; equal lengths keep the order of adding.
  std::vector<size_t> order(forms_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return forms_[a].size() > forms_[b].size(); });
  std::string out(text);
  bool any = false;
  for (size_t i : order) {
    if (redact::ReplaceOccurrences(out, forms_[i].view(), kRedacted)) any = true;
  }
  if (replaced != nullptr) *replaced = any;
  return out;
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
