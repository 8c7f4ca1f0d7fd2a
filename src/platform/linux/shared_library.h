// Libraries that only rare paths need (the installer database reader, the HTTPS client) are opened
// on first use rather than linked: a process that never takes those paths (the command-line
// client, the broker, the deployment worker) then neither loads nor relocates them nor what they
// pull in, which is most of a start's cost and of an idle process's library data. Internal to the
// Linux implementation of the platform layer.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "base/error.h"

namespace corvane::platform::host {

// An opened library. It stays loaded for the life of the process (its functions may be running
// on any thread at any time), so a handle is never closed. Copies share the one load.
class SharedLibrary {
 public:
  // Opens the library by its versioned file name, resolving every symbol now. The error names the
  // library and the loader's reason (on a host where its package is not installed: "... cannot be
  // loaded: ...: cannot open shared object file: No such file or directory").
  static base::Result<SharedLibrary> Open(const std::string& soname);

  // One function to resolve, of the library or of a library it depends on: its name and where
  // its address goes. Bind makes one for `slot`, a pointer of the function's own type
  // (decltype(&::name)).
  struct Binding {
    const char* name;
    std::function<void(void*)> assign;
  };
  template <class F>
  static Binding Bind(const char* name, F& slot) {
    return {name, [&slot](void* address) { slot = reinterpret_cast<F>(address); }};
  }
  // Resolves every binding, in order; the error of the first function missing.
  base::Status ResolveAll(std::initializer_list<Binding> bindings) const;

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  base::Result<void*> Lookup(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace corvane::platform::host
