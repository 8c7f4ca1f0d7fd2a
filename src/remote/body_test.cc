#include "remote/body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/value.h"
#include "remote/answer.h"
#include "remote/wipe.h"

namespace corvane::remote {
namespace {

TEST(JSONBodyTest, Table) {
  using base::json::Value;
  struct Case {
    std::function<void(JSONBody&)> write;
    std::string want;
  } cases[] = {
      {[](JSONBody&) {}, "{}"},
      {[](JSONBody& b) { b.Text("a", "x").Text("b", "y"); }, R"({"a":"x","b":"y"})"},
      {[](JSONBody& b) { b.Text("h<t>", "a&b"); }, R"({"h\u003ct\u003e":"a\u0026b"})"},
      {[](JSONBody& b) { b.Text("bad", "\xff"); }, R"({"bad":"\ufffd"})"},
      {[](JSONBody& b) { b.Secret("password", Bytes("q\"<\x01\\\n\r\t\xff")); },
       "{\"password\":\"q\\\"\\u003c\\u0001\\\\\\n\\r\\t\xff\"}"},
      {[](JSONBody& b) { b.Base64("k", Bytes("")); }, R"({"k":""})"},
      {[](JSONBody& b) { b.Base64("k", Bytes("key?")); }, R"({"k":"a2V5Pw=="})"},
      {[](JSONBody& b) { b.Value("t", Value::Bool(true)).Value("n", Value::Int(3)); },
       R"({"t":true,"n":3})"},
      {[](JSONBody& b) {
         JSONBody inner;
         inner.Text("x", "1");
         b.Object("o", inner);
       },
       R"({"o":{"x":"1"}})"},
  };
  for (const auto& tc : cases) {
    JSONBody b;
    tc.write(b);
    EXPECT_EQ(b.View(), tc.want);
    EXPECT_EQ(b.View(), tc.want) << "a second Bytes adds no second brace";
  }
}

TEST(JSONBodyTest, ObjectEmptiesAClosedInnerAndClearWipesTheWholeBuffer) {
  JSONBody inner;
  inner.Secret("password", Bytes("hunter22"));
  ASSERT_EQ(inner.View(), R"({"password":"hunter22"})");
  std::vector<std::vector<uint8_t>> seen;
  SetWipeHookForTesting([&](std::string_view, std::span<const uint8_t> zeroed) {
    seen.emplace_back(zeroed.begin(), zeroed.end());
  });
  JSONBody outer;
  outer.Object("login", inner);
  EXPECT_EQ(outer.View(), R"({"login":{"password":"hunter22"}})");
  EXPECT_TRUE(inner.Bytes().empty() || inner.View() == "}");
  outer.Clear();
  SetWipeHookForTesting({});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& bytes : seen) {
    EXPECT_GE(bytes.size(), 8192u) << "the whole capacity";
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(WriteJSONStringTest, ByteWise) {
  base::SecretBuffer out;
  writeJSONString(out, Bytes("a\"b\\c<>&\x1f\x7f\xc3\xa9"));
  EXPECT_EQ(out.view(), "\"a\\\"b\\\\c\\u003c\\u003e\\u0026\\u001f\x7f\xc3\xa9\"");
}

TEST(MultipartFileTest, BuildsFieldsAndFilePartWithRandomBoundary) {
  auto a = MultipartFile("file", "cert.p12", Bytes("\x01\x02"), {{"kind", "pkcs12"}});
  auto b = MultipartFile("file", "cert.p12", Bytes("\x01\x02"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(a->content_type.starts_with(prefix));
  const std::string boundary = a->content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_NE(a->content_type, b->content_type);
  EXPECT_EQ(a->body.view(),
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\npkcs12\r\n--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cert.p12\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n\x01\x02\r\n--" +
                boundary + "--\r\n");
}

}  // namespace
}  // namespace corvane::remote
