/*
 * Exercises the installed product lookup against real directories of JSON records. The first tests
 * cover matching, versions and an absent directory; the last one starts from a valid directory,
 * spoils one thing at a time and expects the whole lookup to fail. Since the code under test
 * accepts only directories and records owned by uid 0, the successful lookups need the files
 * created here to belong to root.
 */
#include "platform/installed_products.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/msi_database.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

constexpr char kUpgrade[] = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// Values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string Record(const char* product, const char* upgrade, const char* version) {
  return std::string("{\"product_code\":\"") + product + "\",\"upgrade_code\":\"" + upgrade +
         "\",\"version\":\"" + version + "\"}";
}

class InstalledProductsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MakeDirectory(root_));
    // Sets the mode explicitly so that the result does not depend on the umask; a group or world
    // write bit would make each lookup fail.
    ASSERT_TRUE(testing::ChangeMode(root_, 0755));
  }
  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string root_ = dir_.Join("products");
};

TEST_F(InstalledProductsTest, RelatedProductsAndVersions) {
  ASSERT_TRUE(testing::WriteFile(root_ + "/a.json", Record("{11111111-0000-0000-0000-000000000000}", kUpgrade, "1.7.3")));
  // The upgrade code is kUpgrade in lower case, which must still match.
  ASSERT_TRUE(testing::WriteFile(root_ + "/b.json", Record("{22222222-0000-0000-0000-000000000000}", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "1.7.2")));
  ASSERT_TRUE(testing::WriteFile(root_ + "/c.json", Record("{33333333-0000-0000-0000-000000000000}", "{00000000-0000-0000-0000-000000000000}", "9.0.0")));
  auto products = HostInstalledProducts(root_);
  auto related = products->RelatedProducts(kUpgrade);
  ASSERT_TRUE(related.has_value()) << related.error().message();
  // Records come back in readdir order, which is unspecified, so the order is not compared.
  EXPECT_THAT(*related, ::testing::UnorderedElementsAre("{11111111-0000-0000-0000-000000000000}",
                                                        "{22222222-0000-0000-0000-000000000000}"));
  EXPECT_EQ(*products->VersionString("{22222222-0000-0000-0000-000000000000}"), "1.7.2");
  auto unknown = products->VersionString("{44444444-0000-0000-0000-000000000000}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().As<MsiStatus>()->code, 1605);
}

TEST_F(InstalledProductsTest, NothingInstalledWithoutTheDirectory) {
  // Only a directory that does not exist counts as an empty registry; other failures to open it
  // are errors.
  auto related = HostInstalledProducts(dir_.Join("absent"))->RelatedProducts(kUpgrade);
  ASSERT_TRUE(related.has_value());
  EXPECT_TRUE(related->empty());
}

// Only root's records vouch for an installed product.
TEST_F(InstalledProductsTest, RefusesWhatOthersCouldHaveWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
  };
  // The last four cases leave the directory acceptable, so the refusal has to come from a record.
  // The link points at a valid record and is still refused, because records are opened with
  // O_NOFOLLOW. The 4097 spaces are one byte over the record limit.
  const Case cases[] = {
      {"directory writable by others", [](const std::string& r) { ASSERT_TRUE(testing::ChangeMode(r, 0777)); }},
      {"directory of another owner", [](const std::string& r) { ASSERT_TRUE(testing::ChangeOwner(r, testing::kNobodySID)); }},
      {"record writable by others", [](const std::string& r) { ASSERT_TRUE(testing::ChangeMode(r + "/a.json", 0666)); }},
      {"record of another owner", [](const std::string& r) { ASSERT_TRUE(testing::ChangeOwner(r + "/a.json", testing::kNobodySID)); }},
      {"record is a link", [](const std::string& r) {
         ASSERT_TRUE(testing::MakeSymlink(r + "/a.json", r + "/link.json"));
       }},
      {"record does not decode", [](const std::string& r) { ASSERT_TRUE(testing::WriteFile(r + "/bad.json", "{")); }},
      {"record too long", [](const std::string& r) { ASSERT_TRUE(testing::WriteFile(r + "/big.json", std::string(4097, ' '))); }},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one change from causing the failure expected of the
    // next.
    testing::TempDir dir;
    const std::string root = dir.Join("products");
    ASSERT_TRUE(testing::MakeDirectory(root));
    ASSERT_TRUE(testing::ChangeMode(root, 0755));
    ASSERT_TRUE(testing::WriteFile(root + "/a.json", Record("{11111111-0000-0000-0000-000000000000}", kUpgrade, "1.7.3")));
    // Starts from a mode that passes: 0644 has no group or world write bit, while the 0666 set by
    // one of the cases has both.
    ASSERT_TRUE(testing::ChangeMode(root + "/a.json", 0644));
    c.change(root);
    // In the cases that add a second file, a.json is still valid, so these also show that one bad
    // record is enough to fail the query.
    auto related = HostInstalledProducts(root)->RelatedProducts(kUpgrade);
    ASSERT_FALSE(related.has_value()) << c.name;
    EXPECT_EQ(related.error().As<MsiStatus>()->code, 1610) << c.name;
  }
}

}  // namespace
}  // namespace corvane::platform
