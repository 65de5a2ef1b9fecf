#pragma once

// The typed PKCS#11 calls the provider makes: slot lists, token information, object searches,
// attribute reads and signatures.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkcs11/call.hpp"
#include "pkcs11/loader.hpp"
#include "pkcs11/session.hpp"

namespace korvel_sign_core::pkcs11::detail {

// The slots with a token present, in the module's order.
Ck<std::vector<CK_SLOT_ID>> slots_with_token(const ModuleContext& module);
Ck<CK_TOKEN_INFO> token_info(const ModuleContext& module, CK_SLOT_ID slot);
// The slots with a token present whose token is initialised.
Ck<std::vector<CK_SLOT_ID>> slots_with_initialized_token(const ModuleContext& module);

// The handles of the objects that match the template, fetched 10 per C_FindObjects call.
Ck<std::vector<CK_OBJECT_HANDLE>> find_objects(const Session& session,
                                               std::span<CK_ATTRIBUTE> match);

// Reads several attributes in one request; an attribute the token does not supply is nullopt.
Ck<std::vector<std::optional<Bytes>>> attributes(const Session& session, CK_OBJECT_HANDLE object,
                                                 std::span<const CK_ATTRIBUTE_TYPE> types);

// A single-part signature with the mechanism (no parameter) and the key.
Ck<Bytes> sign_data(const Session& session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                    std::span<const std::uint8_t> data);

}  // namespace korvel_sign_core::pkcs11::detail
