#pragma once

// Overwriting secrets (the PIN and the texts that carry it) before their memory is freed.

#include <cstddef>
#include <string>

namespace korvel_base {

// Overwrites `size` bytes at `data` in a way the compiler does not optimise away.
void wipe(void* data, std::size_t size) noexcept;

// Overwrites every byte of the string's buffer, not just its current text, then empties it.
void wipe(std::string& text) noexcept;

}  // namespace korvel_base
