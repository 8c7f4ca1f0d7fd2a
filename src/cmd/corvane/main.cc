// The executable's entry. The hidden PKCS#12 decoder mode is tested before anything else, so in
// that mode no option is parsed, nothing is logged and no service state is touched.
#include <fmt/format.h>

#include "discovery/pkcs12.h"

int main(int argc, char** argv) {
  if (auto code = corvane::discovery::RunPKCS12DecoderEntry(argc, argv)) return *code;
  fmt::print(stderr, "usage: corvane <command> [options]\n");
  return 2;
}
