// The test program's entry does what the executable's does first: a scan test that reads a
// PKCS#12 file starts this very program as the decoder child, so the real child path runs.
#include <gtest/gtest.h>

#include "discovery/pkcs12.h"

int main(int argc, char** argv) {
  if (auto code = corvane::discovery::RunPKCS12DecoderEntry(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
