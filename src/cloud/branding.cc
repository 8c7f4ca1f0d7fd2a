/*
 * Fetches the tenant's look and refuses an answer that breaks its rules, so a caller gets either a
 * valid Branding or an error. The body is parsed once and read in two ways: the other members are
 * bound through BrandingAnswer, while the density is copied out raw and judged after the call.
 * Validate then checks the assembled value as a whole.
 */
#include "cloud/branding.h"

#include <re2/re2.h>

#include "base/json/reader.h"
#include "config/identifiers.h"

namespace corvane::cloud {

namespace json = base::json;

namespace {

// The pattern is allocated once and never freed, so it stays usable while other statics are
// destroyed at exit.
const RE2& ColorPattern() {
  static const RE2& re = [] -> const RE2& {
    RE2::Options options;
    options.set_log_errors(false);
    return *new RE2("^#[0-9a-fA-F]{6}$", options);
  }();
  return re;
}

// The answer's members but the density.
struct BrandingAnswer {
  std::string tenant_id{};
  std::string theme{};
  std::optional<BrandingColors> custom_colors{};

  static const json::Table<BrandingAnswer>& JsonTable() {
    static const json::Table<BrandingAnswer> table{
        json::Field("tenant_id", &BrandingAnswer::tenant_id),
        json::Field("theme", &BrandingAnswer::theme),
        json::Field("custom_colors", &BrandingAnswer::custom_colors),
    };
    return table;
  }
};

// A missing colour is valid. The whole text must match, so #ABCD fails for its length, and a line
// break after six digits fails too.
bool ValidColor(const std::optional<std::string>& color) {
  return !color || RE2::FullMatch(*color, ColorPattern());
}

}  // namespace

const json::Table<BrandingColors>& BrandingColors::JsonTable() {
  static const json::Table<BrandingColors> table{
      json::Field("primary", &BrandingColors::Primary),
      json::Field("accent", &BrandingColors::Accent),
  };
  return table;
}

// As a template argument the type needs the word struct, because the function of the same name
// hides its bare name.
const json::Table<struct Branding>& Branding::JsonTable() {
  static const json::Table<struct Branding> table{
      json::Field("tenant_id", &Branding::TenantID),
      json::Field("theme", &Branding::Theme),
      json::Field("custom_colors", &Branding::CustomColors),
      json::Field("density", &Branding::Density),
  };
  return table;
}

base::Status Branding::Validate() const {
  if (!config::ValidUUID(TenantID)) return base::Fail("invalid branding tenant");
  if (Theme != "classic" && Theme != "default" && Theme != "liquid" && Theme != "phosphor") {
    return base::Fail("invalid branding theme");
  }
  if (Density != "compact" && Density != "comfortable") {
    return base::Fail("invalid branding density");
  }
  if (CustomColors && (!ValidColor(CustomColors->Primary) || !ValidColor(CustomColors->Accent))) {
    return base::Fail("invalid branding color");
  }
  return base::Ok();
}

base::Result<struct Branding> Branding(const Client& client, const base::Context& ctx,
                                       std::string_view base, const base::SecretBuffer& key) {
  struct Branding out;
  // A null member reads as a missing one when bound, so the density is taken from the tree, where
  // a present null (refused) can be told from a missing member ("comfortable").
  std::optional<json::Value> density;
  Output decode = Output::Decoder([&out, &density](std::string_view body) -> base::Status {
    base::Result<json::Value> tree = json::Parse(body);
    if (!tree) return base::Fail(tree.error());
    BrandingAnswer answer;
    if (base::Status s = json::Bind(*tree, answer, {.source = body}); !s) return s;
    out.TenantID = std::move(answer.tenant_id);
    out.Theme = std::move(answer.theme);
    out.CustomColors = std::move(answer.custom_colors);
    if (tree->is_object()) {
      // An exact density wins over one spelled in another case, so DENSITY counts only when
      // density is absent.
      const json::Value* raw = tree->Find("density");
      if (raw == nullptr) raw = tree->FindFold("density");
      // The value is copied because the tree lives only as long as this call of the decoder.
      if (raw != nullptr) density = *raw;
    }
    return base::Ok();
  });
  base::Result<base::Time> done =
      client.callLimited(ctx, kBrandingEndpoint.method, API(base, Route(kBrandingEndpoint)), key,
                         Input(), decode, kBrandingEndpoint.retry, kBrandingEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  if (density) {
    // A null is not a string and fails here, whereas with no such member Density keeps its
    // default. Judging this after the call gives the caller this message instead of the client's
    // JSON error.
    if (!density->is_string()) return base::Fail("invalid branding density");
    out.Density = density->text();
  }
  if (base::Status valid = out.Validate(); !valid) return base::Fail(valid.error());
  return out;
}

}  // namespace corvane::cloud
