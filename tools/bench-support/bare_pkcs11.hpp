#pragma once

// The PKCS#11 calls the benchmarks' bare arms make, written straight on a module's function list,
// with no error handling beyond what the measured work needs.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvel_bench {

using Bytes = std::vector<std::uint8_t>;

// One request for the lengths, one for the values, as the provider reads attributes. A value the
// token does not give stays empty.
std::vector<Bytes> read_attributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE object,
                                   std::initializer_list<CK_ATTRIBUTE_TYPE> types);

// Every object matching the `n` attributes of `match`, fetched ten at a time.
std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                           CK_ATTRIBUTE* match, CK_ULONG n);

// The slots with an initialised token (C_GetSlotList twice, C_GetTokenInfo for each).
std::vector<CK_SLOT_ID> token_slots(CK_FUNCTION_LIST* f);

}  // namespace korvel_bench
