#include "safeio/cursor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"

namespace corvane::safeio {
namespace {

std::string Compress(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

std::string Base64URL(std::string_view bytes) {
  return base::EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                            base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
}

// A cursor text holding `json` as the service would have packed it.
std::string Pack(std::string_view json) { return Base64URL(Compress(json)); }

std::string Unpack(std::string_view cursor) {
  auto bytes =
      base::DecodeBase64(cursor, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  if (!bytes) return "<not base64>";
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, bytes->data(),
                 static_cast<uLong>(bytes->size())) != Z_OK) {
    return "<not zlib>";
  }
  out.resize(size);
  return out;
}

std::string RandomText(size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::mt19937 rng(7);
  std::string s(n, ' ');
  for (char& c : s) c = kAlphabet[rng() % kAlphabet.size()];
  return s;
}

TEST(LogCursorTest, EncodesCompactJSONInZlibAndUnpaddedBase64URL) {
  const logCursor state{
      .debug = true,
      .resource = "web",
      .normal = {{"activity-normal-2026-03-10.jsonl", 120},
                 {"activity-normal-2026-03-09.jsonl", 0}},
      .verbose = {{"activity-debug-2026-03-10.jsonl", 7}},
  };
  auto text = encodeLogCursor(state);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(
      text->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
      std::string::npos);
  EXPECT_EQ(
      Unpack(*text),
      R"({"debug":true,"resource":"web","normal":[{"name":"activity-normal-2026-03-10.jsonl","offset":120},)"
      R"({"name":"activity-normal-2026-03-09.jsonl","offset":0}],)"
      R"("verbose":[{"name":"activity-debug-2026-03-10.jsonl","offset":7}]})"
      "\n");

  auto back = decodeLogCursor(*text, true, "web");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->normal.size(), 2u);
  EXPECT_EQ(back->normal[0].name, "activity-normal-2026-03-10.jsonl");
  EXPECT_EQ(back->normal[0].offset, 120);
  ASSERT_EQ(back->verbose.size(), 1u);
  EXPECT_EQ(back->verbose[0].offset, 7);

  auto plain = encodeLogCursor(logCursor{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Unpack(*plain), "{\"debug\":false,\"normal\":[],\"verbose\":[]}\n");
}

TEST(LogCursorTest, RefusesACursorTooLongToSend) {
  logCursor state;
  state.resource = RandomText(90'000);
  auto text = encodeLogCursor(state);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "log history cursor exceeds request limit");
}

struct DecodeCase {
  std::string name;
  std::string cursor;
  bool debug = false;
  std::string resource;
  std::string error;  // empty: accepted
};

TEST(LogCursorTest, Decode) {
  const std::string good = Pack(
      R"({"debug":true,"resource":"web","normal":[{"name":"activity-normal-2026-03-10.jsonl","offset":5}],"verbose":[]})"
      "\n");
  const std::string minimal = R"({"debug":false,"normal":[],"verbose":[]})";
  std::string tampered = good;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const std::string big_resource = RandomText(70'000);
  const std::string oversized =
      Pack(R"({"debug":false,"resource":")" + big_resource + R"(","normal":[],"verbose":[]})");
  std::string exactly_limit = minimal;
  exactly_limit += std::string(kMaxLogCursorJSON - minimal.size(), ' ');
  const std::string inflates_past_limit = exactly_limit + " ";
  const std::string trailing = Base64URL(Compress(minimal) + "x");

  const std::vector<DecodeCase> cases = {
      {"round trip", good, true, "web", ""},
      {"unknown keys are ignored", Pack(R"({"debug":false,"extra":1,"normal":[],"verbose":[]})"),
       false, "", ""},
      {"inflates to exactly the limit", Pack(exactly_limit), false, "", ""},
      {"not base64", "%%%%", true, "web", "invalid log history cursor"},
      {"padded", Base64URL("ab") + "==", false, "", "invalid log history cursor"},
      {"standard alphabet", "a+b/", false, "", "invalid log history cursor"},
      {"base64 but not zlib", Base64URL("hello, world"), false, "", "invalid log history cursor"},
      {"truncated", good.substr(0, good.size() - 6), true, "web", "invalid log history cursor"},
      {"tampered", tampered, true, "web", "invalid log history cursor"},
      {"data after the stream", trailing, false, "", "invalid log history cursor"},
      {"longer than 65536 characters", oversized, false, big_resource,
       "invalid log history cursor"},
      {"inflates past the limit", Pack(inflates_past_limit), false, "",
       "invalid log history cursor"},
      {"not an object", Pack("[]"), false, "", "invalid log history cursor"},
      {"not JSON", Pack("{debug}"), false, "", "invalid log history cursor"},
      {"debug of the wrong kind", Pack(R"({"debug":"true"})"), true, "",
       "invalid log history cursor"},
      {"made for the debug stream", good, false, "web", "invalid log history cursor"},
      {"made for another resource", good, true, "api", "invalid log history cursor"},
      {"made without a resource", Pack(minimal), false, "web", "invalid log history cursor"},
      {"made with a resource", good, true, "", "invalid log history cursor"},
      {"debug positions while debug is off",
       Pack(R"({"debug":false,"verbose":[{"name":"activity-debug-2026-03-10.jsonl","offset":1}]})"),
       false, "", "invalid debug history cursor"},
      {"debug file in the normal list",
       Pack(R"({"debug":true,"normal":[{"name":"activity-debug-2026-03-10.jsonl","offset":1}]})"),
       true, "", "invalid log history position"},
      {"normal file in the debug list",
       Pack(R"({"debug":true,"verbose":[{"name":"activity-normal-2026-03-10.jsonl","offset":1}]})"),
       true, "", "invalid log history position"},
      {"negative offset",
       Pack(
           R"({"debug":false,"normal":[{"name":"activity-normal-2026-03-10.jsonl","offset":-1}]})"),
       false, "", "invalid log history position"},
      {"not a journal file", Pack(R"({"normal":[{"name":"config.json","offset":1}]})"), false, "",
       "invalid log history position"},
      {"outside the store",
       Pack(R"({"normal":[{"name":"../activity-normal-2026-03-10.jsonl","offset":1}]})"), false, "",
       "invalid log history position"},
      {"missing name", Pack(R"({"normal":[{"offset":1}]})"), false, "",
       "invalid log history position"},
  };
  ASSERT_GT(oversized.size(), kMaxLogCursorText);
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = decodeLogCursor(c.cursor, c.debug, c.resource);
    if (c.error.empty()) {
      EXPECT_TRUE(state.has_value()) << state.error().message();
    } else {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::safeio
