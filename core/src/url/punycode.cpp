// Punycode (RFC 3492), the encoding of the labels of internationalised domain names.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/idna.hpp"

namespace korvel_sign_core::url::detail::idna {

namespace {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;
// The largest integer the arithmetic allows; larger values are overflow, as in ICU and the
// Punycode reference code with 31-bit integers.
constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) noexcept {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) noexcept {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

char digit_char(std::uint32_t d) noexcept {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The value of a Punycode digit, or kBase when the character is none.
std::uint32_t digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return kBase;
}

// A Fenwick tree of counts over positions, which keeps both directions of Punycode at
// O(n log n): the encoder counts the smaller code points before each position, the decoder finds
// the final place of every insertion. (The textbook loops are quadratic in the label's length, and
// labels are not length-limited here.)
class Counts {
 public:
  explicit Counts(std::size_t size) : tree_(size + 1, 0) {}

  void add(std::size_t pos, int value) noexcept {
    for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += value;
  }

  // The sum over positions [0, end).
  std::uint32_t prefix(std::size_t end) const noexcept {
    int sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return static_cast<std::uint32_t>(sum);
  }

  // The position at which the prefix sum reaches `k` (k >= 1, at most the total).
  std::size_t find(std::uint32_t k) const noexcept {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    auto remaining = static_cast<int>(k);
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] < remaining) {
        pos += step;
        remaining -= tree_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<int> tree_;
};

}  // namespace

bool punycode_decode(std::string_view in, std::u32string& out) {
  out.clear();
  // Every code point with the index at which it is inserted; the basic ones come first, in order.
  std::vector<std::pair<std::uint32_t, char32_t>> insertions;
  const auto delimiter = in.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return false;
      insertions.emplace_back(static_cast<std::uint32_t>(i), static_cast<unsigned char>(in[i]));
    }
    pos = delimiter + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return false;
      const std::uint32_t digit = digit_value(in[pos++]);
      if (digit >= kBase) return false;
      if (digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(insertions.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMaxInt - n) return false;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    insertions.emplace_back(i, static_cast<char32_t>(n));
    ++i;
  }
  // Later insertions push earlier ones right: placed from the last, each code point takes the
  // free slot whose rank among the free slots is its insertion index.
  out.assign(insertions.size(), U'\0');
  Counts free_slots(insertions.size());
  for (std::size_t slot = 0; slot < insertions.size(); ++slot) free_slots.add(slot, 1);
  for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
    const std::size_t slot = free_slots.find(it->first + 1);
    out[slot] = it->second;
    free_slots.add(slot, -1);
  }
  return true;
}

bool punycode_encode(std::u32string_view in, std::string& out) {
  // The non-basic code points by value, then position; `smaller` counts, per position, the code
  // points below the value being encoded.
  std::vector<std::pair<char32_t, std::size_t>> order;
  Counts smaller(in.size());
  std::uint32_t basic = 0;
  for (std::size_t p = 0; p < in.size(); ++p) {
    if (in[p] < 0x80) {
      out.push_back(static_cast<char>(in[p]));
      smaller.add(p, 1);
      ++basic;
    } else {
      order.emplace_back(in[p], p);
    }
  }
  std::sort(order.begin(), order.end());
  if (basic > 0) out.push_back('-');

  std::uint32_t handled = basic, n = kInitialN, bias = kInitialBias;
  std::uint64_t delta = 0;
  for (std::size_t first = 0; first < order.size();) {
    const char32_t m = order[first].first;
    std::size_t last = first;
    while (last < order.size() && order[last].first == m) ++last;
    delta += std::uint64_t{m - n} * (handled + 1);
    std::size_t from = 0;  // counting resumes here
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t p = order[k].second;
      delta += smaller.prefix(p) - smaller.prefix(from);
      if (delta > kMaxInt) return false;
      auto q = static_cast<std::uint32_t>(delta);
      for (std::uint32_t base = kBase;; base += kBase) {
        const std::uint32_t t = threshold(base, bias);
        if (q < t) break;
        out.push_back(digit_char(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit_char(q));
      bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
      from = p + 1;
    }
    delta += smaller.prefix(in.size()) - smaller.prefix(from) + 1;
    if (delta > kMaxInt) return false;
    for (std::size_t k = first; k < last; ++k) smaller.add(order[k].second, 1);
    n = m + 1;
    first = last;
  }
  return true;
}

}  // namespace korvel_sign_core::url::detail::idna
