// The test program's entry does what the agent's does first: an inspection of a PKCS#12 file
// starts this very program as the decoder child, so the real child path is what runs.
#include <gtest/gtest.h>

#include "discovery/pkcs12.h"

int main(int argc, char** argv) {
  if (auto code = corvane::discovery::RunPKCS12DecoderEntry(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
