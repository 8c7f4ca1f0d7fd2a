// What a certificate authority sends with a refusal: the problem document of the body and the
// headers read beside it. The first input line is the value of the Retry-After and Link headers,
// the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/parse.h"
#include "base/time.h"
#include "fuzz/fuzz.h"
#include "platform/http_client.h"

namespace acme = corvane::acme::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  const size_t newline = text.find('\n');
  const std::string_view header = text.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? "" : text.substr(newline + 1);
  constexpr std::string_view kURL = "https://ca.example/acme/order/1";

  corvane::platform::HttpResponse answer;
  answer.status = 400;
  answer.headers.Add("Retry-After", std::string(header));
  answer.headers.Add("Link", std::string(header));
  answer.body.Append(body);
  const corvane::base::Time now = corvane::base::Time::Unix(1'700'000'000);
  (void)acme::AnswerError(acme::ProblemFromAnswer(answer, "POST", kURL, now));
  (void)acme::LinkTargets(answer.headers, "alternate", kURL);
  (void)acme::ResolveURL(header, kURL);
  (void)acme::ValidNonce(header);
  return 0;
}
