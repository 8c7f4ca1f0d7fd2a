/*
 * Checks the wire conversion from both ends: encoded queries are inspected byte by byte and
 * decoded again, and damaged messages and invalid names must be refused. The remaining cases cover
 * the response code table and the name helpers at their edges. They need no network, since the
 * bytes come from EncodeQuery or are written out in the test.
 */
#include "dns01/message.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::dns01 {
namespace {

TEST(Message, QueryWireHasOneQuestionAndNoEDNS) {
  Message query = Query("Example.org", RRType::TXT, true);
  query.id = 0xBEEF;
  base::Result<std::string> wire = EncodeQuery(query);
  ASSERT_TRUE(wire) << wire.error().message();
  ASSERT_GE(wire->size(), 12u);
  // Goes through unsigned char, because a byte such as 0xBE would be negative where char is signed
  // and the comparisons would fail.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>((*wire)[i]); };
  EXPECT_EQ(byte(0), 0xBE);
  EXPECT_EQ(byte(1), 0xEF);
  EXPECT_EQ(byte(2) & 0x01, 0x01);           // recursion desired
  EXPECT_EQ((byte(4) << 8) | byte(5), 1);    // one question
  EXPECT_EQ((byte(10) << 8) | byte(11), 0);  // no additional record: no EDNS
  base::Result<Message> back = Decode(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->question_name, "Example.org.");
  EXPECT_EQ(back->question_type, 16);
  EXPECT_FALSE(back->response);

  // Same message with only the flag changed, which shows that the bit follows the field and is not
  // a fixed default.
  query.recursion_desired = false;
  wire = EncodeQuery(query);
  ASSERT_TRUE(wire);
  EXPECT_EQ(static_cast<unsigned char>((*wire)[2]) & 0x01, 0);
}

TEST(Message, MalformedWireRefused) {
  Message query = Query("example.org", RRType::A, true);
  base::Result<std::string> wire = EncodeQuery(query);
  ASSERT_TRUE(wire);
  // A query ends with two bytes of type and two of class, so cutting off three leaves the question
  // incomplete. In the self-pointing name, 0xc00c refers to offset 12, the very place where the
  // pointer stands.
  const std::vector<std::string> inputs = {
      "", std::string(5, '\0'), wire->substr(0, wire->size() - 3),
      // A header announcing 200 answers that are not there.
      std::string("\x12\x34\x81\x80\x00\x00\x00\xc8\x00\x00\x00\x00", 12),
      // A name whose compression pointer points at itself.
      std::string("\x12\x34\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01", 18),
      std::string(70000, 'x')};
  for (const std::string& input : inputs) {
    EXPECT_FALSE(Decode(input)) << input.size();
  }
}

TEST(Message, InvalidNameNotEncoded) {
  // 300 letters without a dot exceed the 63 bytes a DNS label may have.
  EXPECT_FALSE(EncodeQuery(Query(std::string(300, 'a'), RRType::A, true)));
  // The name already ends with a dot, so Qualified leaves it alone and its empty label reaches
  // ldns.
  EXPECT_FALSE(EncodeQuery(Query("a..", RRType::A, true)));
}

TEST(Message, RcodeNames) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "NOERROR"}, {1, "FORMERR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"},
      {4, "NOTIMP"},  {5, "REFUSED"}, {9, "NOTAUTH"},  {10, "NOTZONE"},
      {12, ""},       {15, ""},       {-1, ""},        {4096, ""}};
  for (const auto& [code, name] : cases) EXPECT_EQ(RcodeName(code), name) << code;
}

TEST(Message, NamesCompareWithoutCase) {
  EXPECT_TRUE(SameName("ABC.example.", "abc.EXAMPLE."));
  EXPECT_FALSE(SameName("abc.example.", "abc.example"));
  EXPECT_EQ(Qualified("a.b"), "a.b.");
  EXPECT_EQ(Qualified("a.b."), "a.b.");
}

}  // namespace
}  // namespace corvane::dns01
