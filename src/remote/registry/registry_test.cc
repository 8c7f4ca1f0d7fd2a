/*
 * Checks sorting, exact look-up and the test override, first on hand-made lists through NamesOf
 * and LookupIn, then on the real registry. Look-up results are compared by address, so a test
 * driver must outlive the list that points to it.
 */
#include "remote/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::remote::registry {
namespace {

using ::testing::ElementsAre;

// Only the name varies; the other overrides give fixed answers, enough to make the class concrete.
class TestDriver final : public Driver {
 public:
  explicit TestDriver(std::string name) : name_(std::move(name)) {}
  base::Status CheckOptions(const Options&) const override { return base::Ok(); }
  std::string_view CredentialKind() const override { return kAPIToken; }
  base::Status Deploy(const base::Context&, const Request&, Result&) const override {
    return base::Ok();
  }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(RegistryTest, NamesAreSortedWithScriptLastAndLookupIsExact) {
  const TestDriver zeta("zeta"), alpha("alpha"), mid("Mid");
  const Driver* const drivers[] = {&zeta, &alpha, &mid};
  std::vector<std::string> names = NamesOf(drivers);
  // Byte order puts "Mid" first, as capital M (0x4D) comes before small a (0x61).
  EXPECT_THAT(names, ElementsAre("Mid", "alpha", "zeta", "script"));
  names.clear();  // the caller's copy; the next call is unaffected
  EXPECT_THAT(NamesOf(drivers), ElementsAre("Mid", "alpha", "zeta", "script"));
  struct Case {
    std::string name;
    const Driver* want;
  } cases[] = {
      {"alpha", &alpha}, {"Mid", &mid}, {"ALPHA", nullptr}, {"mid", nullptr},
      {"script", nullptr}, {"", nullptr},
  };
  // "script" is null here because NamesOf adds that name without a driver behind it.
  for (const auto& tc : cases) EXPECT_EQ(LookupIn(drivers, tc.name), tc.want) << tc.name;
}

TEST(RegistryTest, FirstMatchWins) {
  const TestDriver a("same"), b("same");
  const Driver* const drivers[] = {&a, &b};
  EXPECT_EQ(LookupIn(drivers, "same"), &a);
}

TEST(RegistryTest, BuiltInLookupsAgree) {
  EXPECT_THAT(Names(), ElementsAre("f5-bigip", "fortigate", "netscaler-adc", "paloalto-panos",
                                   "sonicwall", "script"));
  std::vector<std::string_view> order;
  // Registry order differs from sorted order: "paloalto-panos" comes before "netscaler-adc" here
  // and after it in Names.
  for (const Driver* d : builtIn()) order.push_back(d->Name());
  EXPECT_THAT(order, ElementsAre("f5-bigip", "fortigate", "paloalto-panos", "netscaler-adc",
                                 "sonicwall"));
  std::vector<std::string_view> kinds;
  for (const Driver* d : builtIn()) kinds.push_back(d->CredentialKind());
  EXPECT_THAT(kinds, ElementsAre(kUsernamePassword, kAPIToken, kAPIToken, kUsernamePassword,
                                 kUsernamePassword));
  // Holds only while the built-in names differ, since a look-up stops at the first match.
  for (const Driver* d : builtIn()) EXPECT_EQ(Lookup(d->Name()), d);
  EXPECT_EQ(Lookup("script"), nullptr);
}

TEST(RegistryTest, TestDriversReplaceTheBuiltInListWhileInScope) {
  const TestDriver probe("probe");
  {
    ScopedDriversForTesting scoped({&probe});
    EXPECT_THAT(Names(), ElementsAre("probe", "script"));
    EXPECT_EQ(Lookup("probe"), &probe);
    EXPECT_EQ(Lookup("f5-bigip"), nullptr);
  }
  // The scope has ended, so the look-ups are back on the built-in list.
  EXPECT_EQ(Lookup("probe"), nullptr);
  EXPECT_NE(Lookup("f5-bigip"), nullptr);
}

}  // namespace
}  // namespace corvane::remote::registry
