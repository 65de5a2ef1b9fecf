#pragma once

// The Unicode data of domain to ASCII, generated at build time by tools/idna_gen from the pinned
// Unicode data (see tools/idna_gen/README.md): per code point its UTS #46 status and mapping, bidi
// class, joining type, canonical combining class and mark flag, plus the canonical decompositions
// and compositions that NFC needs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel_sign_core::url::detail::idna {

// UTS #46 status of a code point (IDNA mapping table).
enum class Status : std::uint8_t { kValid, kMapped, kDeviation, kIgnored, kDisallowed };

// The bidi classes that the bidi rule (RFC 5893) names; every other class is kOther.
enum class Bidi : std::uint8_t { kOther, kL, kR, kAL, kAN, kEN, kES, kCS, kET, kON, kBN, kNSM };

// The joining types that the zero-width non-joiner rule (RFC 5892, appendix A.1) names.
enum class Joining : std::uint8_t { kOther, kT, kL, kR, kD };

inline constexpr std::uint8_t kFlagMark = 1;        // General_Category=Mark
inline constexpr std::uint8_t kFlagDecomposes = 2;  // has a canonical decomposition (not Hangul)
inline constexpr std::uint8_t kFlagComposesSecond = 4;  // second half of a primary composite

inline constexpr std::uint8_t kCccVirama = 9;

struct Record {
  std::uint16_t mapping_offset;
  std::uint8_t mapping_length;
  std::uint8_t status;
  std::uint8_t bidi;
  std::uint8_t joining;
  std::uint8_t ccc;
  std::uint8_t flags;

  constexpr Status status_value() const noexcept { return static_cast<Status>(status); }
  constexpr Bidi bidi_class() const noexcept { return static_cast<Bidi>(bidi); }
  constexpr Joining joining_type() const noexcept { return static_cast<Joining>(joining); }
  constexpr bool is_mark() const noexcept { return (flags & kFlagMark) != 0; }
};

struct Decomposition {
  char32_t code_point;
  std::uint16_t offset;
  std::uint16_t length;
};

struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

// Two-stage lookup: blocks of 2^kBlockShift code points share their record lists.
inline constexpr unsigned kBlockShift = 7;

// The record of a code point; anything past U+10FFFF gets a disallowed one.
const Record& lookup(char32_t cp) noexcept;

// The code points a mapped code point maps to.
std::u32string_view mapping_of(const Record& record) noexcept;

// The full canonical decompositions, sorted by code point.
std::span<const Decomposition> decompositions() noexcept;
std::u32string_view decomposition_of(const Decomposition& entry) noexcept;

// The primary composites, sorted by (first, second).
std::span<const Composition> compositions() noexcept;

}  // namespace korvel_sign_core::url::detail::idna
