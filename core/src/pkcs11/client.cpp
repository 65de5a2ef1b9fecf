/*
 * Turns raw PKCS#11 calls into functions that return either a value or a Failure, so callers
 * handle no return codes or C buffers. Slot and token queries need just a loaded module; searches,
 * attribute reads and signing work on an open session and reach the module through it. Searching
 * and signing are stateful in the session: an Init call has to succeed before results can be asked
 * for. Sizes and counts that come back from the module are checked before they are used to copy or
 * trim data.
 */
#include "pkcs11/client.hpp"

#include <fmt/format.h>

#include <utility>

#include "korvel_base/scope_exit.hpp"

namespace korvel_sign_core::pkcs11::detail {
namespace {

// Bounds on what a module may ask us to allocate.
constexpr std::size_t kMaxSlots = 4096;
// Applies to one attribute, not to their sum; a length of exactly 1,048,576 bytes is still
// accepted.
constexpr std::size_t kMaxAttributeBytes = 1 << 20;
constexpr std::size_t kMaxSignatureBytes = 64 * 1024;
// Tested after a batch is added: 10,000 full batches of 10 reach 100,000 and pass, and the next
// handle fails the search.
constexpr std::size_t kMaxObjects = 100000;
constexpr CK_ULONG kHandlesPerCall = 10;

// Return codes after which the lengths in the template can still be read. C_GetAttributeValue goes
// through the whole template even when one attribute is sensitive, unknown or too long, and marks
// that one with CK_UNAVAILABLE_INFORMATION, so these codes must not discard the others.
bool attribute_absent(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
         rv == CKR_BUFFER_TOO_SMALL;
}

}  // namespace

Ck<std::vector<CK_SLOT_ID>> slots_with_token(const ModuleContext& module) {
  return fetch_list<CK_SLOT_ID>("GetSlotList", kMaxSlots, [&](CK_SLOT_ID* slots, CK_ULONG* count) {
    return invoke(module, &CK_FUNCTION_LIST::C_GetSlotList, "GetSlotList", CK_BBOOL{CK_TRUE}, slots,
                  count);
  });
}

Ck<CK_TOKEN_INFO> token_info(const ModuleContext& module, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  auto done = call(module, &CK_FUNCTION_LIST::C_GetTokenInfo, "GetTokenInfo", slot, &info);
  if (!done) return unexpected(std::move(done).error());
  return info;
}

// Keeps the module's slot order. One token whose information cannot be read fails the whole call,
// not just its slot.
Ck<std::vector<CK_SLOT_ID>> slots_with_initialized_token(const ModuleContext& module) {
  auto slots = slots_with_token(module);
  if (!slots) return slots;
  std::vector<CK_SLOT_ID> out;
  for (CK_SLOT_ID slot : *slots) {
    auto info = token_info(module, slot);
    if (!info) return unexpected(std::move(info).error());
    if (info->flags & CKF_TOKEN_INITIALIZED) out.push_back(slot);
  }
  return out;
}

Ck<std::vector<CK_OBJECT_HANDLE>> find_objects(const Session& session,
                                               std::span<CK_ATTRIBUTE> match) {
  const ModuleContext& module = session.module();
  auto started = call(module, &CK_FUNCTION_LIST::C_FindObjectsInit, "FindObjectsInit",
                      session.handle(), match.data(), static_cast<CK_ULONG>(match.size()));
  // Returning here is possible without C_FindObjectsFinal because no search was started.
  if (!started) return unexpected(std::move(started).error());
  // The search is ended on every path once it has begun.
  const korvel_base::ScopeExit ended{[&session] {
    if (auto end = session.module().functions().C_FindObjectsFinal) end(session.handle());
  }};

  std::vector<CK_OBJECT_HANDLE> found;
  for (;;) {
    // The array and the maximum passed to C_FindObjects share one constant; a larger maximum would
    // let the module write past the array.
    CK_OBJECT_HANDLE batch[kHandlesPerCall];
    CK_ULONG count = 0;
    auto done = call(module, &CK_FUNCTION_LIST::C_FindObjects, "FindObjects", session.handle(),
                     batch, kHandlesPerCall, &count);
    if (!done) return unexpected(std::move(done).error());
    // A count of zero is how the module signals the end; a short batch, say 3 of 10, does not stop
    // the loop.
    if (count == 0) break;
    // Must come before the insert, which would otherwise read beyond the batch array.
    if (count > kHandlesPerCall) {
      return unexpected(Failure::other("C_FindObjects returned more handles than asked for"));
    }
    found.insert(found.end(), batch, batch + count);
    if (found.size() > kMaxObjects) {
      return unexpected(Failure::other("C_FindObjects returned an implausible number of objects"));
    }
  }
  return found;
}

Ck<std::vector<std::optional<Bytes>>> attributes(const Session& session, CK_OBJECT_HANDLE object,
                                                 std::span<const CK_ATTRIBUTE_TYPE> types) {
  std::vector<CK_ATTRIBUTE> query(types.size());
  std::vector<std::optional<Bytes>> values(types.size());
  auto done = ask_then_fill(
      "GetAttributeValue",
      [&](bool filling) {
        for (std::size_t i = 0; i < query.size(); ++i) {
          // Null on the length request and for an attribute already found unavailable; a null
          // pValue makes the module report a length instead of copying.
          Bytes* room = filling && values[i] ? &*values[i] : nullptr;
          query[i].type = types[i];
          query[i].pValue = room != nullptr && !room->empty() ? room->data() : nullptr;
          query[i].ulValueLen = room != nullptr ? static_cast<CK_ULONG>(room->size()) : 0;
        }
        return invoke(session.module(), &CK_FUNCTION_LIST::C_GetAttributeValue, "GetAttributeValue",
                      session.handle(), object, query.data(), static_cast<CK_ULONG>(query.size()));
      },
      [&] {
        for (std::size_t i = 0; i < query.size(); ++i) {
          const CK_ULONG length = query[i].ulValueLen;
          if (length == CK_UNAVAILABLE_INFORMATION) {
            values[i].reset();
          } else if (length > kMaxAttributeBytes) {
            return false;
          } else {
            // A length of 0 gives an empty value, which stays distinct from nullopt.
            values[i].emplace(length);
          }
        }
        return true;
      },
      attribute_absent);
  if (!done) return unexpected(std::move(done).error());
  // The fill request may report other lengths than the first one. With 256 bytes reserved and 250
  // reported, the value is cut to 250; 257 is an error, and an attribute that has become
  // unavailable turns into nullopt.
  for (std::size_t i = 0; i < query.size(); ++i) {
    const CK_ULONG length = query[i].ulValueLen;
    if (!values[i] || length == CK_UNAVAILABLE_INFORMATION) {
      values[i].reset();
    } else if (length > values[i]->size()) {
      return unexpected(Failure::other("C_GetAttributeValue wrote past the buffer it was given"));
    } else {
      values[i]->resize(length);
    }
  }
  return values;
}

Ck<Bytes> sign_data(const Session& session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                    std::span<const std::uint8_t> data) {
  const ModuleContext& module = session.module();
  CK_MECHANISM mech{mechanism, nullptr, 0};
  auto started =
      call(module, &CK_FUNCTION_LIST::C_SignInit, "SignInit", session.handle(), &mech, key);
  if (!started) return unexpected(std::move(started).error());
  // The token only reads the data; the interface is not const-correct. Empty data still goes out
  // as a valid pointer, which modules require.
  CK_BYTE none = 0;
  // The length passed to C_Sign remains 0 in this case, so the placeholder byte is not part of
  // what is signed.
  auto* input = data.empty() ? &none : const_cast<CK_BYTE*>(data.data());
  auto signature =
      fetch_list<CK_BYTE>("Sign", kMaxSignatureBytes, [&](CK_BYTE* out, CK_ULONG* length) {
        return invoke(module, &CK_FUNCTION_LIST::C_Sign, "Sign", session.handle(), input,
                      static_cast<CK_ULONG>(data.size()), out, length);
      });
  if (!signature) return signature;
  if (signature->empty()) return unexpected(Failure::other("C_Sign produced an empty signature"));
  return signature;
}

}  // namespace korvel_sign_core::pkcs11::detail
