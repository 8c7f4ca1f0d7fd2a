/*
 * Checks that secrets move between strings and buffers intact and that the source string is wiped,
 * including bytes beyond its current size.
 */
#include "base/secret_buffer.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(SecretBufferTest, TakeWipesTheString) {
  std::string password = "correct horse battery staple";
  SecretBuffer secret = SecretBuffer::Take(password);
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(secret.view(), "correct horse battery staple");
}

TEST(SecretBufferTest, ClearAndMove) {
  SecretBuffer a(std::string_view("key"));
  SecretBuffer b = std::move(a);
  EXPECT_EQ(b.view(), "key");
  SecretBuffer c = b.Clone();
  EXPECT_TRUE(b == c);
  // Appending to the clone must leave b alone, which shows that the two own separate bytes.
  c.Append(std::string_view("!"));
  EXPECT_FALSE(b == c);
  b.Clear();
  EXPECT_TRUE(b.empty());
}

TEST(SecretBufferTest, CleanseStringWipesCapacity) {
  std::string s(64, 'x');
  // Shrinking keeps the allocation, so old 'x' bytes remain past the new size.
  s.resize(3);
  // This pointer stays valid because CleanseString grows the string only to its existing capacity,
  // which does not reallocate.
  const char* data = s.data();
  CleanseString(s);
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 64; i++) EXPECT_NE(data[i], 'x');
}

}  // namespace
}  // namespace corvane::base
