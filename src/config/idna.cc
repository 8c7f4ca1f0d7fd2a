#include "config/idna.h"

#include <unicode/uidna.h>

#include <memory>

namespace corvane::config {
namespace {

struct UIDNACloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* LookupProcessor() {
  // Created once; a UTS #46 instance is immutable and safe to share between threads.
  static const std::unique_ptr<UIDNA, UIDNACloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) p = nullptr;
    return std::unique_ptr<UIDNA, UIDNACloser>(p);
  }();
  return idna.get();
}

// Conditions that the callers judge themselves on the ASCII form, with their own messages.
constexpr uint32_t kLengthsLeftToCaller =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
constexpr uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

std::optional<std::string> ToASCIILookup(std::string_view name, Hyphens hyphens) {
  const uint32_t ignored =
      kLengthsLeftToCaller | (hyphens == Hyphens::kLeftToCaller ? kHyphenErrors : 0);
  const UIDNA* idna = LookupProcessor();
  if (idna == nullptr || name.size() > kMaxIDNAInputBytes) return std::nullopt;
  // Mapping can lengthen a name (ligatures, Punycode); retry once with the size ICU asks for.
  std::string out(name.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace corvane::config
