/*
 * Wraps the PKCS#11 call sequences for reading attributes, searching objects and listing slots,
 * with the caller supplying the function list and results returned in vectors. The first two also
 * need a session that is already open.
 */
#include "bare_pkcs11.hpp"

namespace korvel_bench {

std::vector<Bytes> read_attributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE object,
                                   std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  std::vector<CK_ATTRIBUTE> t;
  for (CK_ATTRIBUTE_TYPE type : types) t.push_back({type, nullptr, 0});
  f->C_GetAttributeValue(session, object, t.data(), t.size());
  std::vector<Bytes> values(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    values[i].resize(t[i].ulValueLen);
    t[i].pValue = values[i].data();
  }
  // Buffers now match the reported lengths. A skipped entry still has a null pointer, so this call
  // only asks for its length again and its value stays empty.
  f->C_GetAttributeValue(session, object, t.data(), t.size());
  return values;
}

std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                           CK_ATTRIBUTE* match, CK_ULONG n) {
  std::vector<CK_OBJECT_HANDLE> handles;
  f->C_FindObjectsInit(session, match, n);
  CK_OBJECT_HANDLE batch[10];
  CK_ULONG got = 0;
  // An empty batch ends the search: 25 matches come back as 10, 10, 5 and 0, so four calls.
  while (f->C_FindObjects(session, batch, 10, &got) == CKR_OK && got > 0) {
    handles.insert(handles.end(), batch, batch + got);
  }
  f->C_FindObjectsFinal(session);
  return handles;
}

std::vector<CK_SLOT_ID> token_slots(CK_FUNCTION_LIST* f) {
  CK_ULONG n = 0;
  f->C_GetSlotList(CK_TRUE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  f->C_GetSlotList(CK_TRUE, slots.data(), &n);
  // Drops surplus entries if fewer slots were written than first counted.
  slots.resize(n);
  std::vector<CK_SLOT_ID> initialised;
  CK_TOKEN_INFO info;
  for (CK_SLOT_ID slot : slots) {
    if (f->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) {
      initialised.push_back(slot);
    }
  }
  return initialised;
}

}  // namespace korvel_bench
