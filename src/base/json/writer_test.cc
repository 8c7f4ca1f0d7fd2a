#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"

namespace corvane::base::json {
namespace {

struct EscapeCase {
  std::string name;
  std::string input;
  std::string quoted;
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, QuotesLikeGo) {
  std::string out;
  AppendQuoted(out, GetParam().input);
  EXPECT_EQ(out, GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(All, EscapeTest,
                         testing::ValuesIn(std::vector<EscapeCase>{
                             {"Plain", "abc", R"("abc")"},
                             {"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
                             {"SlashKept", "a/b", R"("a/b")"},
                             {"HTMLCharacters", "<a href=\"x\">&</a>",
                              R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
                             {"ShortEscapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
                             {"OtherControls", std::string("\x00\x01\x1f\x0b", 4),
                              R"("\u0000\u0001\u001f\u000b")"},
                             {"DelKept", "\x7f", "\"\x7f\""},
                             {"LineSeparators",
                              "a\xE2\x80\xA8"
                              "b\xE2\x80\xA9",
                              R"("a\u2028b\u2029")"},
                             {"UnicodeKept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                              "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                             {"InvalidByte", "a\xFFz", R"("a\ufffdz")"},
                             {"CutSequence", "\xE2\x82", R"("\ufffd\ufffd")"},
                             {"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                             {"ReplacementCharacterKept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
                         }),
                         [](const auto& info) { return info.param.name; });

// Lines for readers that take DEL or a C1 control for binary data: those are escaped too, at
// every place of a long string, and read back to the same text; the rest is escaped as always.
TEST(WriterTest, AllControlsEscapedWhenAsked) {
  const WriteOptions all{.escape_all_controls = true};
  struct Case {
    const char* name;
    std::string input;
    std::string quoted;
  };
  const Case cases[] = {
      {"Del", "\x7f", R"("\u007f")"},
      {"FirstC1", "\xC2\x80", R"("\u0080")"},
      {"LastC1", "\xC2\x9F", R"("\u009f")"},
      {"NoBreakSpaceKept", "\xC2\xA0", "\"\xC2\xA0\""},
      {"C0AndHTMLAsAlways", std::string("\x01<\n", 3), R"("\u0001\u003c\n")"},
      {"InvalidAsAlways", "\x85", R"("\ufffd")"},
      {"LineSeparatorAsAlways", "\xE2\x80\xA8", R"("\u2028")"},
      {"NoncharacterFFFE", "\xEF\xBF\xBE", R"("\ufffe")"},
      {"NoncharacterFDD0", "\xEF\xB7\x90", R"("\ufdd0")"},
      {"NoncharacterOfAPlane", "\xF0\x9F\xBF\xBF", R"("\ud83f\udfff")"},
      {"LastNoncharacter", "\xF4\x8F\xBF\xBE", R"("\udbff\udffe")"},
      {"ReplacementCharacterKept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"EmojiKept", "\xF0\x9F\x94\x92", "\"\xF0\x9F\x94\x92\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.input, all);
    EXPECT_EQ(out, c.quoted) << c.name;
  }
  for (const auto& [control, escaped] : {std::pair<std::string, std::string>{"\x7f", "\\u007f"},
                                         {"\xC2\x85", "\\u0085"},
                                         {"\xEF\xBF\xBE", "\\ufffe"},
                                         {"\xF0\x9F\xBF\xBE", "\\ud83f\\udffe"}}) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string before(at, '%');
      const std::string after(39 - at, '?');
      std::string out;
      AppendQuoted(out, before + control + after, all);
      EXPECT_EQ(out, "\"" + before + escaped + after + "\"") << escaped << " at " << at;
      Result<Value> read = ParseStrict(out, 1024, 10);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->text(), before + control + after);
    }
  }
  Writer w(all);
  w.BeginObject();
  w.Key("k\x7f");
  w.String("v\xC2\x9F");
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"k\u007f":"v\u009f"})");
}

// Long strings are scanned sixteen, then eight bytes at a time, by the writer and the reader
// alike: every byte, at every place in the first and second block of sixteen and in the rest, is
// escaped exactly as it is on its own, and every ASCII byte's escape reads back to that byte.
TEST(WriterTest, EveryByteEscapedAndReadTheSameAnywhereInALongString) {
  constexpr size_t kLength = 41;
  for (int c = 0; c < 0x100; ++c) {
    std::string alone;
    AppendQuoted(alone, std::string(1, static_cast<char>(c)));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at < kLength; ++at) {
      const std::string before(at, '%');
      const std::string after(kLength - 1 - at, '?');
      const std::string plain = before + static_cast<char>(c) + after;
      const std::string quoted = "\"" + before + escaped + after + "\"";
      std::string out;
      AppendQuoted(out, plain);
      EXPECT_EQ(out, quoted) << "byte " << c << " at " << at;
      if (c >= 0x80) continue;  // alone, not UTF-8: written as U+FFFD
      Result<Value> read = ParseStrict(quoted, 1024, 10);
      ASSERT_TRUE(read.has_value()) << "byte " << c << " at " << at;
      EXPECT_EQ(read->text(), plain) << "byte " << c << " at " << at;
      // Unescaped, a control byte is refused wherever it stands.
      if (c < 0x20) {
        EXPECT_FALSE(ParseStrict("\"" + plain + "\"", 1024, 10).has_value());
      }
    }
  }
}

TEST(WriterTest, IndentedLayoutMatchesMarshalIndent) {
  Writer w({.indent = true});
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("n");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"n\": null\n"
            "}");
}

TEST(WriterTest, CompactHasNoSpaces) {
  Result<Value> v = Parse(R"( { "a" : [ 1 , true , null , "s" ] , "b" : { } } )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v), R"({"a":[1,true,null,"s"],"b":{}})");
}

TEST(WriterTest, FreeValuesRoundTripUnchanged) {
  const std::string text =
      "{\n"
      "  \"z\": 1.10,\n"
      "  \"big\": 123456789012345678901234567890,\n"
      "  \"exp\": [\n"
      "    1e2,\n"
      "    1E+2,\n"
      "    -0,\n"
      "    -0.0e-0\n"
      "  ],\n"
      "  \"nested\": {\n"
      "    \"b\": {\n"
      "      \"y\": \"\\u003ctag\\u003e\",\n"
      "      \"x\": false\n"
      "    },\n"
      "    \"a\": []\n"
      "  },\n"
      "  \"nil\": null,\n"
      "  \"t\": true\n"
      "}";
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Write(*v, {.indent = true}), text);
  Result<Value> again = Parse(Write(*v));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *v);
}

// An encoded value goes into a compact document as it stands; writers that lay out or sort, and
// tree writers, read it and write the value their way.
TEST(WriterTest, EncodedValuesTakeTheWritersForm) {
  const std::string encoded = R"({"b":[1.10,"\u003c"],"a":null})";
  auto write = [&](Writer w) {
    w.BeginArray();
    w.Encoded(encoded);
    w.Encoded("7");
    w.EndArray();
    return w;
  };
  EXPECT_EQ(write(Writer()).text(), "[" + encoded + ",7]");
  EXPECT_EQ(write(Writer({.sort_keys = true})).text(), R"([{"a":null,"b":[1.10,"\u003c"]},7])");
  EXPECT_EQ(write(Writer({.indent = true})).text(),
            "[\n  {\n    \"b\": [\n      1.10,\n      \"\\u003c\"\n    ],\n"
            "    \"a\": null\n  },\n  7\n]");
  Writer tree = write(Writer::Tree());
  const Value built = tree.TakeValue();
  ASSERT_EQ(built.items().size(), 2u);
  EXPECT_EQ(Write(built.items()[0]), encoded);
  EXPECT_EQ(built.items()[1].text(), "7");
}

// A splicing writer leaves long values where their owners keep them, with stand-ins that read to
// the same depth; any other writer writes them as Encoded does.
TEST(WriterTest, ASplicingWriterLeavesLongValuesWhereTheyAre) {
  const auto kept = std::make_shared<const std::string>(R"({"log":")" + std::string(300, 'x') +
                                                        R"(","n":[[1]]})");
  const std::string& long_value = *kept;  // its deepest value, the 1, three levels down
  const std::string short_value = R"({"n":[1]})";
  auto write = [&](Writer w) {
    w.BeginObject();
    w.Key("a");
    w.Splice(long_value, 3, kept);
    w.Key("b");
    w.Splice(short_value, 2, nullptr);
    w.Key("c");
    w.Splice(long_value, 3, kept);
    w.EndObject();
    return w;
  };
  const std::string whole =
      R"({"a":)" + long_value + R"(,"b":)" + short_value + R"(,"c":)" + long_value + "}";
  EXPECT_EQ(write(Writer()).text(), whole);
  EXPECT_EQ(Write(write(Writer::Tree()).TakeValue()), whole);

  const SplicedText doc = write(Writer::Splicing()).TakeSpliced();
  EXPECT_EQ(doc.text(), R"({"a":[[[0]]],"b":{"n":[1]},"c":[[[0]]]})");
  EXPECT_EQ(doc.size(), whole.size());
  EXPECT_EQ(doc.Joined(), whole);
  const std::vector<std::string_view> pieces = doc.Pieces();
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[1].data(), long_value.data()) << "not copied";
  EXPECT_EQ(pieces[2], R"(,"b":{"n":[1]},"c":)");
  EXPECT_EQ(*CheckStrictNesting(doc.text(), 1000), *CheckStrictNesting(whole, 1000));

  EXPECT_TRUE(doc.Matches(whole));
  std::string changed = whole;
  changed[changed.size() - 20] = 'y';
  for (const std::string& other : {changed, whole + " ", whole.substr(1)}) {
    EXPECT_FALSE(doc.Matches(other)) << other;
  }

  // A document that is one spliced value; a reused writer drops what it spliced before.
  Writer w = Writer::Splicing();
  w.Splice(long_value, 3, kept);
  SplicedText alone = w.TakeSpliced();
  EXPECT_EQ(alone.Pieces(), std::vector<std::string_view>{long_value});
  w.Splice(long_value, 3, kept);
  w.Reuse(alone.TakeStorage());
  w.Int(1);
  const SplicedText one = w.TakeSpliced();
  EXPECT_EQ(one.Joined(), "1");
  EXPECT_EQ(one.size(), 1u);
}

// A writer used again starts a new document in its old storage, even after one left open.
TEST(WriterTest, AReusedWriterStartsAfresh) {
  Writer w;
  w.BeginArray();
  w.String(std::string(100, 'x'));
  const size_t capacity = w.text().capacity();
  w.Reuse(w.Take());
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":1})");
  EXPECT_GE(w.text().capacity(), capacity);
}

TEST(WriterTest, SortedKeysAtEveryLevel) {
  Result<Value> v = Parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2},"B":0,"_":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v, {.sort_keys = true}),
            R"({"B":0,"_":3,"a":{"c":2,"d":[{"y":2,"z":1}]},"b":1})");
  // The tree itself keeps its order.
  EXPECT_EQ(v->object().members()[0].key, "b");
}

TEST(WriterTest, StringsReadBackToTheSameText) {
  const std::string odd = "<&>\x01\n\xE2\x80\xA8\xC3\xA9\"\\";
  std::string quoted;
  AppendQuoted(quoted, odd);
  Result<Value> v = Parse(quoted);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text(), odd);
}

}  // namespace
}  // namespace corvane::base::json
