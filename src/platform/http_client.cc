/*
 * Gives request failures their identities, reduces a failure to a short reason, and keeps headers
 * as a list in the order added. Header look-ups scan that list from the front through one shared
 * ASCII case-folding comparison, so repeated names stay separate entries.
 */
#include "platform/http_client.h"

#include <algorithm>

namespace corvane::platform {

const base::Error kErrHttpInvalidRequest = base::Error::Sentinel("invalid HTTP request");
const base::Error kErrHttpTransport = base::Error::Sentinel("HTTP transport failed");
const base::Error kErrHttpResponseBody = base::Error::Sentinel("HTTP response body unreadable");
const base::Error kErrHttpResponseTooLarge =
    base::Error::Sentinel("HTTP response exceeds its size limit");

namespace {

// Texts of different length are unequal; only A to Z fold ('A', 65, becomes 97, 'a'), whatever the
// locale.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string HttpFailureReason(const base::Error& error) {
  // A hook's refusal is carried as the cause of the transport failure.
  const base::Error* cause = error.Cause();
  // Only a cause that ends the chain and is not itself a transport or body failure replaces the
  // error's own text.
  if (cause != nullptr && cause->Cause() == nullptr && !cause->Is(kErrHttpTransport) &&
      !cause->Is(kErrHttpResponseBody)) {
    return cause->message();
  }
  std::string_view text = error.message();
  // These repeat the sentinel texts above and must change with them: "HTTP transport failed:
  // Connection refused" gives "Connection refused".
  for (std::string_view prefix : {"HTTP transport failed: ", "HTTP response body unreadable: "}) {
    if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  }
  return std::string(text);
}

void HttpHeaders::Add(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

// A header with an empty value looks like an absent one here; Has tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers_) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

}  // namespace corvane::platform
