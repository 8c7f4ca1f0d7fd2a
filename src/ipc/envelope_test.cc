/*
 * Checks the envelope functions against literal JSON, so a change in key order, escaping or
 * spacing shows up as a failure. Requests are decoded from a table of accepted and refused bodies,
 * then tried on both sides of the size limit in each direction. Encoded requests and responses are
 * also decoded again, to show that the two halves agree.
 */
#include "ipc/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/writer.h"

namespace corvane::ipc {
namespace {

TEST(DecodeRequestTest, Envelopes) {
  struct Case {
    std::string body;
    int64_t version;
    std::string command;
    std::string payload;  // the kept text
    // Accepted rows leave this out. In refused rows the expected values before it are fillers that
    // are not compared.
    bool ok = true;
  };
  // The payload column tells a missing key (empty) from an explicit null (the text "null"),
  // whereas a version that is missing or null reads as 0 either way. Payloads with odd spacing,
  // escapes or number forms must come back character for character.
  const Case cases[] = {
      {R"({"version":1,"command":"status"})", 1, "status", ""},
      {R"({"version":1,"command":"status","payload":null})", 1, "status", "null"},
      {R"({"version":1,"command":"x","payload":{"a": [1.50, "}\"]"], "b":{}}})", 1, "x",
       R"({"a": [1.50, "}\"]"], "b":{}})"},
      {R"({"payload" : "s3cr\u0065t" , "version":1,"command":"x"})", 1, "x", R"("s3cr\u0065t")"},
      {R"({"version":1,"command":"x","payload":-0.5e3})", 1, "x", "-0.5e3"},
      {R"({"version":1,"command":"x","payload":true} )", 1, "x", "true"},
      {"\xEF\xBB\xBF"
       R"({"version":1,"command":"x","payload":[]})",
       1, "x", "[]"},
      {R"({"Version":2,"COMMAND":"x"})", 2, "x", ""},
      {R"({"version":null,"command":"x"})", 0, "x", ""},
      {R"({"command":"x"})", 0, "x", ""},
      {R"({"version":1,"command":"x","other":1})", 0, "", "", false},
      {R"({"version":1,"command":"x","Command":"y"})", 0, "", "", false},
      {R"({"version":1,"command":"x"}{})", 0, "", "", false},
      {R"({"version":"1","command":"x"})", 0, "", "", false},
      {R"({"version":1.5,"command":"x"})", 0, "", "", false},
      {R"({"version":1,"command":7})", 0, "", "", false},
      {R"([])", 0, "", "", false},
      {"", 0, "", "", false},
  };
  for (const Case& c : cases) {
    auto request = DecodeRequest(c.body);
    if (!c.ok) {
      EXPECT_FALSE(request.has_value()) << c.body;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.body << ": " << request.error().message();
    EXPECT_EQ(request->version, c.version) << c.body;
    EXPECT_EQ(request->command, c.command) << c.body;
    EXPECT_EQ(request->payload.view(), c.payload) << c.body;
  }
}

TEST(DecodeRequestTest, Limits) {
  std::string wide = R"({"version":1,"command":"x","payload":[)";
  // 4097 elements, one more than an array may hold. Each adds a trailing comma, and the last comma
  // is then overwritten by the closing bracket.
  for (int i = 0; i < 4097; i++) wide += "0,";
  wide.back() = ']';
  wide += "}";
  EXPECT_FALSE(DecodeRequest(wide).has_value());
  std::string big = R"({"version":1,"command":"x"})";
  // Trailing spaces are valid JSON, so they bring the body to exactly MaxMessage + 1 bytes without
  // changing its meaning. Removing one lands on the limit itself, which must still be accepted;
  // the length alone decides.
  big.append(MaxMessage + 1 - big.size(), ' ');
  EXPECT_FALSE(DecodeRequest(big).has_value());
  big.pop_back();
  EXPECT_TRUE(DecodeRequest(big).has_value());
}

TEST(EncodeRequestTest, Envelope) {
  auto null = EncodeRequest("status", base::SecretBuffer());
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->view(), R"({"version":1,"command":"status","payload":null})");
  // The command is escaped, angle brackets included, but the payload is inserted as it stands.
  auto quoted = EncodeRequest("a\"<b>", base::SecretBuffer(std::string_view(R"({"k":1})")));
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->view(), R"({"version":1,"command":"a\"\u003cb\u003e","payload":{"k":1}})");
  // Decoding gives back what was encoded.
  auto round = DecodeRequest(quoted->view());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->command, "a\"<b>");
  EXPECT_EQ(round->payload.view(), R"({"k":1})");

  // The envelope above is 47 bytes, so 43 remain without "null". A payload of MaxMessage - 43
  // bytes therefore fills the message exactly, and one more space makes it too large. The 1
  // followed by spaces is still a valid JSON value.
  const size_t overhead = null->size() - 4;  // around "null"
  std::string fits(MaxMessage - overhead, ' ');
  fits.front() = '1';
  EXPECT_TRUE(EncodeRequest("status", base::SecretBuffer(std::string_view(fits))).has_value());
  fits += " ";
  auto over = EncodeRequest("status", base::SecretBuffer(std::string_view(fits)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "request too large");
}

TEST(ResponseTest, EncodeAndDecode) {
  EXPECT_EQ(EncodeResponse(Response{}), R"({"ok":false})");
  EXPECT_EQ(EncodeResponse(Response{.ok = false, .code = "busy", .message = "m", .data = {}}),
            R"({"ok":false,"code":"busy","message":"m"})");
  // Data that is set to null is written, unlike data that is not set, which the cases above leave
  // out along with the empty strings.
  EXPECT_EQ(EncodeResponse(
                Response{.ok = true, .code = "", .message = "", .data = base::json::Value::Null()}),
            R"({"ok":true,"data":null})");
  // Data written as text goes last, as written, and reads back as data.
  const Response written{
      .ok = true, .code = "c", .message = "", .data = {}, .data_text = R"({"a":[1,"\u003c"]})"};
  EXPECT_EQ(EncodeResponse(written), R"({"ok":true,"code":"c","data":{"a":[1,"\u003c"]}})");
  auto read = DecodeResponse(EncodeResponse(written));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Reading turns the escape into a plain character, and the writer escapes it again, so the text
  // matches the original.
  EXPECT_EQ(base::json::Write(*read->data), R"({"a":[1,"\u003c"]})");

  auto decoded = DecodeResponse(R"({"OK":true,"Code":"c","data":{"x":[1,2]},"unknown":{}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(decoded->ok);
  EXPECT_EQ(decoded->code, "c");
  ASSERT_TRUE(decoded->data.has_value());
  EXPECT_EQ(base::json::Write(*decoded->data), R"({"x":[1,2]})");
  // Lenient reading forgives the case of keys and unknown keys, but not a value of the wrong type
  // or text that is not JSON.
  EXPECT_FALSE(DecodeResponse(R"({"ok":"yes"})").has_value());
  EXPECT_FALSE(DecodeResponse("ok").has_value());
}

}  // namespace
}  // namespace corvane::ipc
