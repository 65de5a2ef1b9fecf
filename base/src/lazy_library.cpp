/*
 * Finds a symbol in a library opened at run time and never closed, so its address stays valid.
 */
#include "korvel_base/lazy_library.hpp"

#include <dlfcn.h>

namespace korvel_base {

void* lazy_symbol(const char* soname, const char* name) noexcept {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  return library ? ::dlsym(library, name) : nullptr;
}

}  // namespace korvel_base
