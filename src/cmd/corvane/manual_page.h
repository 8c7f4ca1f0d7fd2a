// The manual page corvane(1), made from the client's own tables: the command forms with their
// descriptions, the global options and the exit codes; and the sections of the configuration
// document, with where their full description is installed. The build writes it with the program
// corvane-manual-page (a program of the build alone, never installed), so the page lists exactly
// the commands the client accepts and says of each what `corvane help` says.
//
// Stateless; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::cli {

// What the page says that the build decides.
struct ManualFacts {
  // The page's date, as "YYYY-MM-DD": the date of the package's latest changelog entry, so the
  // same source makes the same page.
  std::string_view date;
  // Where the service's unit file is installed.
  std::string_view unit_path;
  // Where the description of the configuration document is installed.
  std::string_view configuration_path;
};

// The page as roff source for the man macros. Fails only when the host's default data directory
// or command channel socket cannot be named.
base::Result<std::string> manualPage(const ManualFacts& facts);

}  // namespace corvane::cli
