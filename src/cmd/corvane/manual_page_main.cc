// corvane-manual-page OUTPUT DATE UNIT-PATH CONFIGURATION-PATH: writes the manual page corvane(1)
// to OUTPUT. The build runs it and compresses and installs what it writes
// (packaging/CMakeLists.txt); the program itself is never installed.
#include <fstream>
#include <iostream>

#include "cmd/corvane/manual_page.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: corvane-manual-page OUTPUT DATE UNIT-PATH CONFIGURATION-PATH\n";
    return 2;
  }
  auto page = corvane::cli::manualPage(
      {.date = argv[2], .unit_path = argv[3], .configuration_path = argv[4]});
  if (!page) {
    std::cerr << "corvane-manual-page: " << page.error().message() << '\n';
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *page;
  out.close();
  if (!out) {
    std::cerr << "corvane-manual-page: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
