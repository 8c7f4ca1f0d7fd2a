// The client's output edge on its own: written in chunks of any size, what reaches the sink is the
// visible form of the whole, no character is split between two writes to the sink, and a flush
// reaches the sink at once.
#include "cmd/corvane/visible_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/corvane/test_visible.h"

namespace corvane::cli {
namespace {

using testing::IsVisibleText;

// The sink: each write it receives and each flush.
class SinkRecord final : public std::streambuf {
 public:
  std::vector<std::string> writes;
  int flushes = 0;

  std::string text() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      writes.emplace_back(1, traits_type::to_char_type(ch));
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    ++flushes;
    return 0;
  }
};

// `chunks` written one after the other through a VisibleOutput, which is then destroyed.
SinkRecord WriteThrough(const std::vector<std::string>& chunks) {
  SinkRecord record;
  std::ostream sink(&record);
  {
    VisibleOutput edge(sink);
    std::ostream out(&edge);
    for (const std::string& chunk : chunks) out << chunk;
  }
  return record;
}

// Every kind of character the edge treats apart, readable ones around them.
const std::string kMixed =
    "Root \xc3\xa9t\xc3\xa9\t\xf0\x9f\x94\x92\n\x1b]0;title\x07 \xc2\x9b"
    "2J \x7f \xef\xbf\xbe \xf0\x9f\xbf\xbe \xe2\x80\xae \xff\xc3( \xed\xa0\x80 \xe2\x82 end";

TEST(VisibleOutputTest, ChunksAsTheWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"a character split across writes", {"caf\xc3", "\xa9 ok"}, "caf\xc3\xa9 ok"},
      {"four bytes in four writes", {"\xf0", "\x9f", "\x94", "\x92"}, "\xf0\x9f\x94\x92"},
      {"C1 control split", {"a\xc2", "\x9b"}, R"(a\u009b)"},
      {"escape sequence split", {"a\x1b", "[2J"}, R"(a\x1b[2J)"},
      {"incomplete at the end", {"ok \xe2\x82"}, R"(ok \xe2\x82)"},
      {"a start the next write does not complete", {"\xe2\x82", "A"}, R"(\xe2\x82A)"},
      {"a lead byte no character begins with", {"x\xc0", "\x80"}, R"(x\xc0\x80)"},
      {"a surrogate's start", {"\xed", "\xa0\x80"}, R"(\xed\xa0\x80)"},
      {"continuation bytes alone", {"\x80\xbf"}, R"(\x80\xbf)"},
      {"lines and columns kept", {"a\tb\n", "c\n"}, "a\tb\nc\n"},
      {"nothing", {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SinkRecord record = WriteThrough(c.chunks);
    EXPECT_EQ(record.text(), c.want);
    for (const std::string& w : record.writes) EXPECT_TRUE(IsVisibleText(w));
  }
}

// Wherever a text is cut, and also byte by byte, the sink gets what one write of the whole gives.
TEST(VisibleOutputTest, AnyCutGivesTheSameText) {
  const std::string whole = base::Visible(kMixed, {.line_breaks = true});
  EXPECT_TRUE(IsVisibleText(whole));
  for (size_t cut = 0; cut <= kMixed.size(); ++cut) {
    const SinkRecord record = WriteThrough({kMixed.substr(0, cut), kMixed.substr(cut)});
    EXPECT_EQ(record.text(), whole) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (const char c : kMixed) bytes.emplace_back(1, c);
  const SinkRecord record = WriteThrough(bytes);
  EXPECT_EQ(record.text(), whole);
  for (const std::string& w : record.writes) EXPECT_TRUE(IsVisibleText(w)) << base::Quote(w);

  // Single characters put one at a time take the stream's other path.
  SinkRecord put;
  std::ostream sink(&put);
  {
    VisibleOutput edge(sink);
    std::ostream out(&edge);
    for (const char c : kMixed) out.put(c);
  }
  EXPECT_EQ(put.text(), whole);
}

// A prompt is flushed before the answer is read: the flush reaches the sink with the text before
// it, and only a character still waiting for its other bytes stays behind.
TEST(VisibleOutputTest, FlushReachesTheSink) {
  SinkRecord record;
  std::ostream sink(&record);
  VisibleOutput edge(sink);
  std::ostream out(&edge);

  out << "Install this root? [y/N] " << std::flush;
  EXPECT_EQ(record.text(), "Install this root? [y/N] ");
  EXPECT_EQ(record.flushes, 1);

  out << "\xe2\x9c" << std::flush;
  EXPECT_EQ(record.text(), "Install this root? [y/N] ");
  EXPECT_EQ(record.flushes, 2);
  out << "\x93 yes\n";
  EXPECT_EQ(record.text(), "Install this root? [y/N] \xe2\x9c\x93 yes\n");
}

TEST(VisibleOutputTest, LargeOutput) {
  // A status answer's size: mostly plain JSON, some accents, now and then a control character.
  std::string large;
  while (large.size() < (8u << 20)) {
    large += R"({"subject":"www.example.test","issuer":"Caf)"
             "\xc3\xa9"
             R"( CA","note":"a)"
             "\x1b"
             R"([2J"})"
             "\n";
  }
  const std::string whole = base::Visible(large, {.line_breaks = true});
  EXPECT_EQ(WriteThrough({large}).text(), whole);

  // The same in the chunks a stream of many small writes makes, cut anywhere.
  std::vector<std::string> chunks;
  for (size_t at = 0; at < large.size(); at += 4093) chunks.push_back(large.substr(at, 4093));
  EXPECT_EQ(WriteThrough(chunks).text(), whole);
}

}  // namespace
}  // namespace corvane::cli
