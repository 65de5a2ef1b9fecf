/*
 * Opens a PKCS#11 library, finds its function table and initialises it, giving a ModuleContext
 * that undoes this when destroyed. ModuleContext::load runs the steps in that order, and a failure
 * becomes a module-load error carrying the path and a reason. Initializations is shared between
 * contexts and counts the users of each library handle, so that C_Finalize waits for the last of
 * them.
 */
#include "pkcs11/loader.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

#include "pkcs11/ck_rv_text.hpp"
#include "pkcs11/text.hpp"

namespace korvel_sign_core::pkcs11::detail {
namespace {

// The Cryptoki 3.0 items the loader needs, which the 2.40 header lacks (OASIS PKCS #11 3.0,
// section 5.2 and 5.4).
struct Ck3Interface {
  // The struct is read through a pointer supplied by the module, so the order and types of the
  // fields have to match the standard's layout.
  CK_UTF8CHAR* pInterfaceName;
  void* pFunctionList;
  CK_FLAGS flags;
};
using CkGetInterface = CK_RV (*)(CK_UTF8CHAR* interface_name, CK_VERSION* version,
                                 Ck3Interface** interface, CK_FLAGS flags);

// dlerror clears its message when read, so this must be called once, straight after the failing
// call.
std::string dl_error_text() {
  const char* text = dlerror();
  return text != nullptr ? utf8::lossy(text) : std::string("unknown dynamic loader error");
}

// Looks up a symbol; dlerror tells a missing symbol from one whose value is null.
void* symbol(void* library, const char* name) {
  dlerror();
  return dlsym(library, name);
}

// Either table is set and failure is empty, or table is null and failure holds the reason.
struct TableOrFailure {
  const CK_FUNCTION_LIST* table = nullptr;
  std::string failure;
};

TableOrFailure function_table(void* library) {
  if (auto get_interface = reinterpret_cast<CkGetInterface>(symbol(library, "C_GetInterface"))) {
    Ck3Interface* interface = nullptr;
    // Null name and version with no flags ask for the module's default interface. An error code
    // here is final; the older entry point is tried when the symbol is missing, no table comes
    // back or its major version is not 3.
    const CK_RV rv = get_interface(nullptr, nullptr, &interface, 0);
    if (rv != CKR_OK) {
      return {nullptr,
              fmt::format("C_GetInterface: {}", korvel_sign_core::detail::ck_rv_description(rv))};
    }
    if (interface != nullptr && interface->pFunctionList != nullptr) {
      // Every table begins with its version, and a 3.x table begins with the 2.x layout.
      const auto* table = static_cast<const CK_FUNCTION_LIST*>(interface->pFunctionList);
      if (table->version.major == 3) return {table, {}};
    }
  }
  auto get_function_list =
      reinterpret_cast<CK_C_GetFunctionList>(symbol(library, "C_GetFunctionList"));
  if (get_function_list == nullptr) {
    return {nullptr, "the library exports neither C_GetInterface nor C_GetFunctionList"};
  }
  CK_FUNCTION_LIST* table = nullptr;
  const CK_RV rv = get_function_list(&table);
  if (rv != CKR_OK) {
    return {nullptr,
            fmt::format("C_GetFunctionList: {}", korvel_sign_core::detail::ck_rv_description(rv))};
  }
  if (table == nullptr) return {nullptr, "C_GetFunctionList returned no function table"};
  return {table, {}};
}

}  // namespace

CK_RV Initializations::acquire(void* library, const CK_FUNCTION_LIST& functions) {
  std::lock_guard lock(mutex_);
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = nullptr;
  args.DestroyMutex = nullptr;
  args.LockMutex = nullptr;
  args.UnlockMutex = nullptr;
  // With the four callbacks null, this flag tells the module to use the operating system's own
  // locks, which permits calls from several threads.
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  const CK_RV rv = functions.C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
  // Created only after success, so a failed attempt leaves no entry. Example: a first CKR_OK sets
  // ours and users to 1; a second context gets "already initialised", keeps ours and makes users
  // 2. Two releases then finalise the module.
  Entry& entry = entries_[library];
  // With contexts of ours alive the module normally answers "already initialised" to us; only a
  // module that someone else finalised meanwhile answers CKR_OK, and then it is ours again.
  if (entry.users == 0 || rv == CKR_OK) entry.ours = rv == CKR_OK;
  ++entry.users;
  return rv;
}

void Initializations::release(void* library, const CK_FUNCTION_LIST& functions) noexcept {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(library);
  if (found == entries_.end() || --found->second.users > 0) return;
  // Copied out because erasing the entry invalidates the iterator.
  const bool ours = found->second.ours;
  entries_.erase(found);
  if (ours && functions.C_Finalize != nullptr) functions.C_Finalize(nullptr);
}

ModuleContext::~ModuleContext() {
  initializations_->release(library_.get(), *functions_);
}

Result<std::shared_ptr<const ModuleContext>> ModuleContext::load(
    const std::filesystem::path& path, std::shared_ptr<Initializations> initializations) {
  const std::string shown = utf8::path_text(path);
  // RTLD_LOCAL keeps the module's symbols out of global lookup, as different modules export the
  // same C_ names.
  LibraryHandle library(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (library.get() == nullptr) return Error::module_load(shown, dl_error_text());

  const TableOrFailure table = function_table(library.get());
  // The returns up to the failed initialisation close the library through its handle and need no
  // release, as no use has been registered.
  if (table.table == nullptr) return Error::module_load(shown, table.failure);
  if (table.table->C_Initialize == nullptr) {
    return Error::module_load(shown, "the function table has no C_Initialize");
  }
  const CK_RV rv = initializations->acquire(library.get(), *table.table);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return Error::module_load(
        shown, fmt::format("C_Initialize: {}", korvel_sign_core::detail::ck_rv_description(rv)));
  }
  // The table lies in the library's memory, so the handle travels with it into the context.
  return std::make_shared<const ModuleContext>(path, std::move(library), table.table,
                                               std::move(initializations));
}

}  // namespace korvel_sign_core::pkcs11::detail
