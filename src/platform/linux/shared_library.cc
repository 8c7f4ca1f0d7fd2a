/*
 * Wraps dlopen and dlsym so that failures come back as errors naming the library. The handle from
 * opening serves every later lookup.
 */
#include "platform/linux/shared_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace corvane::platform::host {

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(
        base::Errorf("{} cannot be loaded: {}", soname, why != nullptr ? why : "unknown reason"));
  }
  return SharedLibrary(soname, handle);
}

base::Result<void*> SharedLibrary::Lookup(const char* name) const {
  (void)::dlerror();
  void* address = ::dlsym(handle_, name);
  // A null address counts as missing, whatever dlerror would say.
  if (address == nullptr) return base::Fail(base::Errorf("{} has no function {}", soname_, name));
  return address;
}

base::Status SharedLibrary::ResolveAll(std::initializer_list<Binding> bindings) const {
  for (const Binding& b : bindings) {
    auto address = Lookup(b.name);
    if (!address) return base::Fail(address.error());
    // Slots are filled as they resolve: if the second of three is missing, the first is already
    // set and the third untouched.
    b.assign(*address);
  }
  return base::Ok();
}

}  // namespace corvane::platform::host
