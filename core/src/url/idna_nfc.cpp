// Unicode normalisation form C (UAX #15) on the generated tables: full canonical decomposition,
// canonical ordering, then canonical composition. Hangul syllables are handled arithmetically.

#include <algorithm>
#include <string>

#include "url/idna.hpp"
#include "url/idna_tables.hpp"

namespace korvel_sign_core::url::detail::idna {

namespace {

// The trailing base lies one below the first trailing consonant U+11A8, so that index 0 can mean
// "no trailing consonant". The syllables fill 19 * 21 * 28 = 11172 code points, U+AC00 to U+D7A3.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

constexpr bool is_hangul_syllable(char32_t cp) noexcept {
  return cp >= kSBase && cp < kSBase + kSCount;
}
constexpr bool is_hangul_v_or_t(char32_t cp) noexcept {
  return (cp >= kVBase && cp < kVBase + kVCount) || (cp > kTBase && cp < kTBase + kTCount);
}

std::uint8_t ccc(char32_t cp) noexcept {
  return lookup(cp).ccc;
}

// Whether the code point can never take part in a change made by normalisation.
bool is_stable(char32_t cp) noexcept {
  if (cp < 0x300) return true;  // no combining class, decomposition or composition below U+0300
  const Record& r = lookup(cp);
  // A code point that can only be the first half of a composite counts as stable: nothing changes
  // unless a second half follows it, and that one fails this test. Leading Hangul consonants pass
  // for the same reason.
  return r.ccc == 0 && (r.flags & (kFlagDecomposes | kFlagComposesSecond)) == 0 &&
         !is_hangul_syllable(cp) && !is_hangul_v_or_t(cp);
}

void append_decomposition(std::u32string& out, char32_t cp) {
  if (is_hangul_syllable(cp)) {
    const char32_t s = cp - kSBase;
    // U+AC01 gives s = 1, hence leading index 0, vowel index 0 and trailing index 1: U+1100,
    // U+1161, U+11A8. For U+AC00 the remainder is 0 and no third code point is written.
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  if ((lookup(cp).flags & kFlagDecomposes) != 0) {
    const auto table = decompositions();
    const auto it = std::lower_bound(
        table.begin(), table.end(), cp,
        [](const Decomposition& d, char32_t value) { return d.code_point < value; });
    // The search yields the first entry not below cp, which may be a larger code point or the end,
    // so equality has to be tested.
    if (it != table.end() && it->code_point == cp) {
      out += decomposition_of(*it);
      return;
    }
  }
  out.push_back(cp);
}

// The primary composite of two code points, or 0.
char32_t compose(char32_t first, char32_t second) noexcept {
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase &&
      second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  }
  // Only a syllable without a trailing consonant, a multiple of 28 from the base, can take one.
  // U+1100 with U+1161 makes U+AC00 above, and that with U+11A8 makes U+AC01 here.
  if (is_hangul_syllable(first) && (first - kSBase) % kTCount == 0 && second > kTBase &&
      second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  // The flag spares the binary search for a code point that is no second half of a composite.
  if ((lookup(second).flags & kFlagComposesSecond) == 0) return 0;
  const auto table = compositions();
  const auto it =
      std::lower_bound(table.begin(), table.end(), Composition{first, second, 0},
                       [](const Composition& a, const Composition& b) {
                         return a.first != b.first ? a.first < b.first : a.second < b.second;
                       });
  if (it != table.end() && it->first == first && it->second == second) return it->composite;
  return 0;
}

}  // namespace

void normalize_nfc(std::u32string& text) {
  if (std::all_of(text.begin(), text.end(), is_stable)) return;

  std::u32string buffer;
  buffer.reserve(text.size() + 8);
  for (char32_t cp : text) append_decomposition(buffer, cp);

  // Canonical ordering: a stable sort of every run of non-starters by combining class.
  for (std::size_t i = 0; i < buffer.size();) {
    if (ccc(buffer[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < buffer.size() && ccc(buffer[end]) != 0) ++end;
    // Stability matters because marks of equal class must keep their order. U+0301 (class 230)
    // before U+0323 (class 220) is swapped, while two marks of class 230 stay as they are.
    std::stable_sort(buffer.begin() + static_cast<std::ptrdiff_t>(i),
                     buffer.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return ccc(a) < ccc(b); });
    i = end;
  }

  // Canonical composition.
  text.clear();
  if (buffer.empty()) return;
  std::size_t starter = 0;
  bool have_starter = ccc(buffer[0]) == 0;
  int last_class = have_starter ? 0 : 256;
  text.push_back(buffer[0]);
  for (std::size_t i = 1; i < buffer.size(); ++i) {
    const char32_t cp = buffer[i];
    const int cls = ccc(cp);
    // A code point may join the starter if it directly follows it (last_class 0) or if the last
    // one kept in between has a lower class. An equal or higher class there blocks it.
    if (have_starter && (last_class < cls || last_class == 0)) {
      const char32_t composite = compose(text[starter], cp);
      if (composite != 0) {
        text[starter] = composite;
        // The joined code point is gone from the output, so last_class stays as it was and the
        // next one can join the new composite. This is how a Hangul vowel and then a trailing
        // consonant merge into one syllable.
        continue;
      }
    }
    if (cls == 0) {
      starter = text.size();
      have_starter = true;
    }
    last_class = cls;
    text.push_back(cp);
  }
}

}  // namespace korvel_sign_core::url::detail::idna
