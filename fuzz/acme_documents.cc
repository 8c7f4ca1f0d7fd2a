// The resource documents a certificate authority answers with: the directory, accounts, orders,
// authorizations, challenges and renewal information.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/parse.h"
#include "fuzz/fuzz.h"

namespace acme = corvane::acme::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = corvane::fuzz::Text(data, size);
  (void)acme::ParseDirectory(body);
  (void)acme::ParseAccount(body);
  (void)acme::ParseOrder(body);
  (void)acme::ParseAuthorization(body);
  (void)acme::ParseChallenge(body);
  (void)acme::ParseRenewalInfo(body);
  return 0;
}
