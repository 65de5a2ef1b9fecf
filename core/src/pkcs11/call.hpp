#pragma once

// Calling into a module's function table. Every failure is first a `Failure` (a return value
// and the function that gave it, or a failure of our own such as a missing table entry or an
// implausible length from the module); `Failure::to_error` is the one place where it becomes an
// `Error`.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"
#include "pkcs11/loader.hpp"

namespace korvel_sign_core::pkcs11::detail {

using Bytes = std::vector<std::uint8_t>;

struct Failure {
  std::optional<CK_RV> rv;  // the return value, when a function gave one
  std::string function;     // the Cryptoki name without "C_", e.g. "GetSlotList"
  std::string text;         // our own description, when there is no return value

  static Failure returned(CK_RV rv, std::string_view function);
  static Failure other(std::string text);

  bool is(CK_RV value) const noexcept { return rv && *rv == value; }
  // The conversion of a PKCS#11 failure into the core's error.
  Error to_error() const;
  // The client's own text of the failure, for logs that show it unconverted.
  std::string describe() const;
};

template <class T>
using Ck = Result<T, Failure>;

// Calls the table entry `member` of the module; a null entry is a failure of its own.
template <class Fn, class... Args>
Ck<CK_RV> invoke(const ModuleContext& module, Fn CK_FUNCTION_LIST::*member,
                 std::string_view function, Args... args) {
  const Fn fn = module.functions().*member;
  if (fn == nullptr) {
    return unexpected(
        Failure::other("the module's function table has no C_" + std::string(function)));
  }
  return fn(args...);
}

// As `invoke`, with every return value other than CKR_OK a failure.
template <class Fn, class... Args>
Ck<void> call(const ModuleContext& module, Fn CK_FUNCTION_LIST::*member, std::string_view function,
              Args... args) {
  auto rv = invoke(module, member, function, args...);
  if (!rv) return unexpected(std::move(rv).error());
  if (*rv != CKR_OK) return unexpected(Failure::returned(*rv, function));
  return {};
}

// The PKCS#11 "ask the size, then fill" pattern. `request(false)` calls the function so that it
// reports the sizes; `make_room()` allocates what they call for and returns false when a size
// is beyond `limit`; `request(true)` calls it again to fill the buffers. A second call answering
// CKR_BUFFER_TOO_SMALL (the data grew in between) starts over, a few times. `accept` says which
// return values count as success.
template <class Request, class MakeRoom, class Accept>
Ck<CK_RV> ask_then_fill(std::string_view function, Request request, MakeRoom make_room,
                        Accept accept) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto asked = request(false);
    if (!asked) return asked;
    if (!accept(*asked)) return unexpected(Failure::returned(*asked, function));
    if (!make_room()) {
      return unexpected(
          Failure::other("C_" + std::string(function) + " reported an implausible length"));
    }
    auto filled = request(true);
    if (!filled) return filled;
    if (*filled == CKR_BUFFER_TOO_SMALL && !accept(*filled)) continue;
    if (!accept(*filled)) return unexpected(Failure::returned(*filled, function));
    return *filled;
  }
  return unexpected(Failure::returned(CKR_BUFFER_TOO_SMALL, function));
}

// The common case of one list whose length the function reports: `fill(data, &length)`.
template <class T, class Fill>
Ck<std::vector<T>> fetch_list(std::string_view function, std::size_t limit, Fill fill) {
  std::vector<T> out;
  CK_ULONG length = 0;
  auto done = ask_then_fill(
      function,
      [&](bool filling) -> Ck<CK_RV> {
        if (!filling) return fill(static_cast<T*>(nullptr), &length);
        CK_ULONG room = static_cast<CK_ULONG>(out.size());
        length = room;
        auto rv = fill(out.empty() ? nullptr : out.data(), &length);
        if (rv && *rv == CKR_OK && length > room) {
          return unexpected(
              Failure::other("C_" + std::string(function) + " wrote past the buffer it was given"));
        }
        return rv;
      },
      [&] {
        if (length == CK_UNAVAILABLE_INFORMATION || length > limit) return false;
        out.assign(length, T{});
        return true;
      },
      [](CK_RV rv) { return rv == CKR_OK; });
  if (!done) return unexpected(std::move(done).error());
  out.resize(length);
  return out;
}

}  // namespace korvel_sign_core::pkcs11::detail
