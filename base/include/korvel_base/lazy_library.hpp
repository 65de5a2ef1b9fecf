#pragma once

// Libraries opened the first time one of their functions is called instead of at the program's
// start: the ones only some of the work needs (libcurl for the network, libarchive for an update's
// install). What the program does not link, the dynamic loader neither loads nor relocates before
// the window shows, and their pages cost nothing until that work comes.
//
// A layer over such a library defines, in one file, each function the program calls with the
// library's own name and signature (its header declares them), hidden from other objects, and
// forwards each call to the library's function through KORVEL_LAZY_FUNCTION. When the library
// cannot be opened, each of these functions answers as the library does when it cannot do the
// work (a null handle, an error code), and the callers' error paths take it from there.

namespace korvel_base {

// The address of `name` in the library `soname`, which is opened (once: the loader counts the
// later opens) with its symbols kept to itself; nullptr when either cannot be had. The library
// stays for the rest of the process.
void* lazy_symbol(const char* soname, const char* name) noexcept;

}  // namespace korvel_base

// The library function `name` (declared by its header) of `soname`, looked up at its first use
// at this place and kept; nullptr when it cannot be had.
#define KORVEL_LAZY_FUNCTION(soname, name)                                                \
  ([]() noexcept {                                                                        \
    static const auto looked_up =                                                         \
        reinterpret_cast<decltype(&::name)>(::korvel_base::lazy_symbol((soname), #name)); \
    return looked_up;                                                                     \
  }())

// Gives the definition that follows the visibility of the program's own code only: it stands in
// for the library's function within the program and is never offered to the libraries it loads.
#define KORVEL_LAZY_STAND_IN __attribute__((visibility("hidden")))
