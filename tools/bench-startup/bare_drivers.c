/* The drivers' work of the agent's idle screen, done bare (see bare_drivers.h): each module loaded
 * (dlopen, its function list, C_Initialize with the system's locking) and kept loaded, as the
 * agent keeps it; then for every slot with a token its information, a session, the certificate
 * search and a two-call read of each certificate's value. No error handling beyond what the work
 * needs. */
#include "bare_drivers.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

struct BareDrivers {
  char** paths;
  int count;
  GSourceFunc listed;
  gpointer data;
  GThread* thread;
  gint done; /* atomic */
  int modules, tokens, certificates;
};

static CK_FUNCTION_LIST* load_module(const char* path) {
  void* library = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (library == NULL) return NULL;
  CK_C_GetFunctionList get = NULL;
  *(void**)&get = dlsym(library, "C_GetFunctionList"); /* POSIX's way to a function pointer */
  CK_FUNCTION_LIST* f = NULL;
  if (get == NULL || get(&f) != CKR_OK || f == NULL) return NULL;
  CK_C_INITIALIZE_ARGS args = {0};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = f->C_Initialize(&args);
  return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? f : NULL;
}

/* The certificates of one token, their values read as the agent reads attributes. */
static int list_certificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  if (f->C_FindObjectsInit(session, match, 2) != CKR_OK) return 0;
  int found = 0;
  CK_OBJECT_HANDLE batch[10];
  CK_ULONG got = 0;
  while (f->C_FindObjects(session, batch, 10, &got) == CKR_OK && got > 0) {
    for (CK_ULONG i = 0; i < got; ++i) {
      CK_ATTRIBUTE value = {CKA_VALUE, NULL, 0};
      if (f->C_GetAttributeValue(session, batch[i], &value, 1) != CKR_OK) continue;
      value.pValue = g_malloc(value.ulValueLen);
      if (f->C_GetAttributeValue(session, batch[i], &value, 1) == CKR_OK) ++found;
      g_free(value.pValue);
    }
  }
  f->C_FindObjectsFinal(session);
  return found;
}

static void list_module(BareDrivers* drivers, CK_FUNCTION_LIST* f) {
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_TRUE, NULL, &n) != CKR_OK) return;
  CK_SLOT_ID* slots = g_new0(CK_SLOT_ID, n + 1);
  if (f->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK) {
    for (CK_ULONG s = 0; s < n; ++s) {
      CK_TOKEN_INFO info;
      if (f->C_GetTokenInfo(slots[s], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED))
        continue;
      ++drivers->tokens;
      CK_SESSION_HANDLE session;
      if (f->C_OpenSession(slots[s], CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) continue;
      drivers->certificates += list_certificates(f, session);
      f->C_CloseSession(session);
    }
  }
  g_free(slots);
}

static gpointer work(gpointer data) {
  BareDrivers* drivers = data;
  for (int i = 0; i < drivers->count; ++i) {
    CK_FUNCTION_LIST* f = load_module(drivers->paths[i]);
    if (f == NULL) continue;
    ++drivers->modules;
    list_module(drivers, f);
  }
  g_atomic_int_set(&drivers->done, 1);
  g_idle_add(drivers->listed, drivers->data);
  return NULL;
}

BareDrivers* bare_drivers_start(const char* const* paths, int count, GSourceFunc listed,
                                gpointer data) {
  BareDrivers* drivers = g_new0(BareDrivers, 1);
  drivers->paths = g_new0(char*, count + 1);
  for (int i = 0; i < count; ++i) drivers->paths[i] = g_strdup(paths[i]);
  drivers->count = count;
  drivers->listed = listed;
  drivers->data = data;
  drivers->thread = g_thread_try_new("bare-drivers", work, drivers, NULL);
  if (drivers->thread == NULL) {
    g_strfreev(drivers->paths);
    g_free(drivers);
    return NULL;
  }
  return drivers;
}

gboolean bare_drivers_done(const BareDrivers* drivers) {
  return g_atomic_int_get(&drivers->done) != 0;
}

void bare_drivers_counts(const BareDrivers* drivers, int* modules, int* tokens, int* certificates) {
  *modules = drivers->modules;
  *tokens = drivers->tokens;
  *certificates = drivers->certificates;
}
