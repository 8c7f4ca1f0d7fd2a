// The test program's entry does what the executable's does first: a test that starts the decoder
// child starts this very program with the hidden flag, so the real child path is what runs.
#include <gtest/gtest.h>

#include "discovery/pkcs12.h"

int main(int argc, char** argv) {
  if (auto code = corvane::discovery::RunPKCS12DecoderEntry(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
