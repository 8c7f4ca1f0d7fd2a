/*
 * Walks small JSON texts with a Decoder and checks what it reports on the way. A step-by-step walk
 * runs Start, then Peek before each value to learn its kind, then the read, skip or build call for
 * that value. NextMember and NextItem set `more` to false at the end of a container, and Finish
 * closes the document. The tests also check the text and depth that SkipText gives, that a failed
 * walk stays failed, and that a recorded rejection leaves the walk usable.
 */
#include "base/json/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::base::json {
namespace {

TEST(DecoderTest, WalksValueByValue) {
  // The offsets checked below index this text: the leading space puts the object at 1 and the
  // quote of its first key at 2.
  const std::string_view text = R"( {"a": [1.5, "x\ny", true, null], "B\u0041": {}} )";
  Decoder d(text, Decoder::StrictLimits(kCollectionLimit));
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.Peek());
  EXPECT_EQ(d.kind(), Kind::kObject);
  EXPECT_EQ(d.value_offset(), 1u);
  ASSERT_TRUE(d.BeginObject());

  std::string_view key;
  bool more = false;
  ASSERT_TRUE(d.NextMember(key, more));
  ASSERT_TRUE(more);
  EXPECT_EQ(key, "a");
  EXPECT_EQ(d.key_offset(), 2u);
  ASSERT_TRUE(d.Peek());
  ASSERT_EQ(d.kind(), Kind::kArray);
  ASSERT_TRUE(d.BeginArray());

  // The return value tells whether the text was accepted, `more` whether an item is there, so both
  // must hold before Peek.
  ASSERT_TRUE(d.NextItem(more) && more);
  ASSERT_TRUE(d.Peek());
  ASSERT_EQ(d.kind(), Kind::kNumber);
  std::string_view number;
  ASSERT_TRUE(d.ReadNumber(number));
  EXPECT_EQ(number, "1.5");

  ASSERT_TRUE(d.NextItem(more) && more);
  ASSERT_TRUE(d.Peek());
  ASSERT_EQ(d.kind(), Kind::kString);
  std::string_view s;
  ASSERT_TRUE(d.ReadString(s));
  // The raw literal holds a backslash and an n, which decode to one newline byte.
  EXPECT_EQ(s, "x\ny");

  ASSERT_TRUE(d.NextItem(more) && more);
  ASSERT_TRUE(d.Peek());
  ASSERT_EQ(d.kind(), Kind::kBool);
  bool b = false;
  ASSERT_TRUE(d.ReadBool(b));
  EXPECT_TRUE(b);

  ASSERT_TRUE(d.NextItem(more) && more);
  ASSERT_TRUE(d.Peek());
  ASSERT_EQ(d.kind(), Kind::kNull);
  ASSERT_TRUE(d.ReadNull());
  ASSERT_TRUE(d.NextItem(more));
  EXPECT_FALSE(more);

  ASSERT_TRUE(d.NextMember(key, more) && more);
  EXPECT_EQ(key, "BA");
  ASSERT_TRUE(d.Peek());
  Value empty;
  ASSERT_TRUE(d.Build(empty));
  EXPECT_TRUE(empty.is_object());
  // Offsets count source bytes, so the escape in the key takes six: the key's quotes are at 34 and
  // 42, and after the colon and a space the brace is at 45.
  EXPECT_EQ(empty.offset(), 45u);
  ASSERT_TRUE(d.NextMember(key, more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(d.Finish());
}

// SkipText gives a value's text as it stands, white space around it left out, and how deep below
// it its deepest value lies; it refuses what a Build refuses.
TEST(DecoderTest, SkipTextGivesTheValuesText) {
  struct Case {
    std::string_view text;
    std::string_view value;  // empty: refused
    size_t nesting = 0;
  };
  // An inner empty array lies one level down, so `[[]]` gives 1; a scalar inside it is a level of
  // its own, so `[[0]]` gives 2.
  const Case cases[] = {
      {R"(  {"a" : [1, "x\"y"], "b":{}}  )", R"({"a" : [1, "x\"y"], "b":{}})", 2},
      {R"( "s\u00e9" )", R"("s\u00e9")", 0},
      {" -1.5e3 ", "-1.5e3", 0},
      {"null", "null", 0},
      {"{}", "{}", 0},
      {"[[]]", "[[]]", 1},
      {"[[0]]", "[[0]]", 2},
      {R"([[],{"a":[{}]},0])", R"([[],{"a":[{}]},0])", 3},
      {R"({"a":1,"A":2})", ""},  // keys unique regardless of case
      {R"({"a":[1,2)", ""},
      {"\"\x01\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoder d(c.text, Decoder::StrictLimits(kCollectionLimit));
    std::string_view value;
    // No case expects this number, so even a nesting of 0 must have been written by SkipText.
    size_t nesting = 99;
    const bool read = d.Start() && d.Peek() && d.SkipText(value, &nesting) && d.Finish();
    EXPECT_EQ(read, !c.value.empty());
    if (read) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(nesting, c.nesting);
      EXPECT_EQ(d.deepest(), c.nesting);
    }
  }

  // Inside a document: the nesting counts from the value, the document's deepest from the top.
  Decoder d(R"({"a":[[0]],"b":[0]})", Decoder::StrictLimits(kCollectionLimit));
  std::string_view key;
  std::string_view value;
  bool more = false;
  size_t a = 0;
  size_t b = 0;
  ASSERT_TRUE(d.Start() && d.Peek() && d.BeginObject() && d.NextMember(key, more));
  ASSERT_TRUE(d.Peek() && d.SkipText(value, &a) && d.NextMember(key, more));
  ASSERT_TRUE(d.Peek() && d.SkipText(value, &b) && d.NextMember(key, more) && d.Finish());
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 1u);
  // The value of `a` starts one level below the top and reaches two further, giving 3; that of `b`
  // reaches only 1 + 1 = 2 and leaves the maximum alone.
  EXPECT_EQ(d.deepest(), 3u);
}

TEST(DecoderTest, AFailureIsFinal) {
  Decoder d(R"({"a":1,"A":2,"b":3})", Decoder::StrictLimits(kCollectionLimit));
  ASSERT_TRUE(d.Start() && d.Peek() && d.BeginObject());
  std::string_view key;
  bool more = false;
  ASSERT_TRUE(d.NextMember(key, more));
  ASSERT_TRUE(d.Peek() && d.Skip());
  // The 1 has been consumed, so the next key read is `A`, which equals `a` regardless of case.
  EXPECT_FALSE(d.NextMember(key, more));
  EXPECT_EQ(d.error().message(), "duplicate or invalid JSON key");
  EXPECT_NE(d.error().As<strictError>(), nullptr);
  // Nothing reads past the failure, and its description stays.
  EXPECT_FALSE(d.Peek());
  EXPECT_FALSE(d.Finish() && d.Skip());
  EXPECT_EQ(d.error().message(), "duplicate or invalid JSON key");
}

TEST(DecoderTest, KeepsTheFirstRejection) {
  Decoder d("[1,2]", Decoder::LenientLimits());
  EXPECT_FALSE(d.rejected());
  d.Reject(Error("first"));
  d.Reject(Error("second"));
  ASSERT_TRUE(d.rejected());
  EXPECT_EQ(d.TakeRejection().message(), "first");
  // A rejection is not a failure of the text: the walk goes on.
  EXPECT_TRUE(d.Document(nullptr));
}

}  // namespace
}  // namespace corvane::base::json
