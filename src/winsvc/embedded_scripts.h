// The binding scripts carried inside the program: the prelude "common.ps1" and one script per
// service, exactly as they are in the source folder scripts/. The set is fixed when the program is
// built; the bytes are static and may be read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace corvane::winsvc {

struct EmbeddedScript {
  std::string_view name;   // file name in scripts/
  std::string_view bytes;  // the file's bytes
};

std::span<const EmbeddedScript> embeddedScripts();

}  // namespace corvane::winsvc
