/*
 * Compares hex digests with known values and checks that the text, byte and raw-digest forms
 * agree.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/format.h"

namespace corvane::base {
namespace {

TEST(SHA256Test, KnownDigests) {
  // A default string_view has a null data pointer and size 0, so this also covers hashing no
  // input.
  EXPECT_EQ(SHA256Hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<uint8_t> bytes = {'a', 'b', 'c'};
  EXPECT_EQ(SHA256Hex(bytes), SHA256Hex("abc"));
  EXPECT_EQ(Hex(SHA256Digest("abc")), SHA256Hex("abc"));
}

}  // namespace
}  // namespace corvane::base
