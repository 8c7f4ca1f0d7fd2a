/*
 * Exercises a secret field through a small record rather than through its codec directly, covering
 * strict decoding, binding from a parsed tree, copying and writing. The record's table marks the
 * secret optional, which lets the tests check both a missing key on input and an empty secret on
 * output.
 */
#include "base/json/secret_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/bind.h"

namespace corvane::base::json {
namespace {

struct WithSecret {
  std::string name;
  SecretText value;

  static const Table<WithSecret>& JsonTable() {
    static const Table<WithSecret> table{
        Field("name", &WithSecret::name),
        Optional("value", &WithSecret::value),
    };
    return table;
  }
};

TEST(SecretTextTest, StrictDecodingFillsTheBuffer) {
  WithSecret r;
  // The escapes make the raw and decoded texts differ, so the check below passes only if the
  // buffer received decoded bytes.
  ASSERT_TRUE(Strict(R"({"name":"n","value":"p\u0061ss\"word"})", r, 1024));
  EXPECT_EQ(r.value.view(), "pass\"word");
  ASSERT_TRUE(Strict(R"({"name":"n"})", r, 1024));
  EXPECT_EQ(r.value.view(), "pass\"word");  // a missing key leaves the field
}

TEST(SecretTextTest, WrongKindNamesTheField) {
  WithSecret r;
  base::Status s = Strict(R"({"value":12})", r, 1024);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("value cannot be number"), std::string::npos)
      << s.error().message();
  base::Status tree = Bind(*Parse(R"({"value":true})"), r);
  EXPECT_FALSE(tree);
}

TEST(SecretTextTest, CopiesOwnTheirBytes) {
  SecretText a("secret");
  SecretText b = a;
  // Clearing the source after the copy would empty `b` too if the two shared a buffer.
  a.Clear();
  EXPECT_EQ(b.view(), "secret");
  EXPECT_TRUE(a.empty());
  const SecretText& same = b;
  b = same;  // self-assignment keeps the value
  EXPECT_EQ(b.view(), "secret");
}

TEST(SecretTextTest, WritesItsTextAndIsOptionalWhenEmpty) {
  EXPECT_EQ(Marshal(WithSecret{.name = "n", .value = SecretText("v")}),
            R"({"name":"n","value":"v"})");
  EXPECT_EQ(Marshal(WithSecret{.name = "n", .value = SecretText()}), R"({"name":"n"})");
  WithSecret r;
  ASSERT_TRUE(Bind(*Parse(R"({"value":"tree"})"), r));
  EXPECT_EQ(r.value.view(), "tree");
}

}  // namespace
}  // namespace corvane::base::json
