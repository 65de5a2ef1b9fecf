#pragma once

// Loading a PKCS#11 module: the dynamic library, its function table and its initialisation.

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "korvel_base/owner.hpp"
#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::pkcs11::detail {

// Owns a handle from dlopen.
using LibraryHandle = korvel_base::Owner<void, dlclose>;

// The provider's record of the libraries it has initialised: how many module contexts use each
// loaded library and whether our C_Initialize was the one that initialised it. When the last
// context of a library goes, the module is finalised (C_Finalize) before the library is closed,
// so that reloading a module does not leak what its C_Initialize allocated; a module that was
// already initialised when we came (CKR_CRYPTOKI_ALREADY_INITIALIZED) belongs to someone else in
// the process and is left as it is. Initialising and finalising happen under one lock, so a
// reload never races the finalisation of the context it replaces.
class Initializations {
 public:
  // C_Initialize for a context of the library; CKR_OK and CKR_CRYPTOKI_ALREADY_INITIALIZED count
  // as success and register the context. Returns the module's answer.
  CK_RV acquire(void* library, const CK_FUNCTION_LIST& functions);
  // The context of the library is gone; finalises the module when it was the last one and ours.
  void release(void* library, const CK_FUNCTION_LIST& functions) noexcept;

 private:
  struct Entry {
    std::size_t users = 0;
    bool ours = false;
  };
  std::mutex mutex_;
  std::unordered_map<void*, Entry> entries_;
};

// A module loaded and initialised: the library and its function table. Shared by reference
// counting between the provider's cache and the operations that use it; the last owner finalises
// the module when we initialised it (see Initializations) and closes the library.
class ModuleContext {
 public:
  // Opens the library, obtains its function table (a 3.x table through C_GetInterface when the
  // module offers one, else C_GetFunctionList) and initialises it for use from several threads.
  // Fails with ModuleLoad.
  static Result<std::shared_ptr<const ModuleContext>> load(
      const std::filesystem::path& path, std::shared_ptr<Initializations> initializations);

  const std::filesystem::path& path() const noexcept { return path_; }
  // The function table; the 2.x part of a 3.x table. Entries may be null.
  const CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }

  ModuleContext(std::filesystem::path path, LibraryHandle library,
                const CK_FUNCTION_LIST* functions,
                std::shared_ptr<Initializations> initializations) noexcept
      : path_(std::move(path)),
        library_(std::move(library)),
        functions_(functions),
        initializations_(std::move(initializations)) {}
  ~ModuleContext();
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

 private:
  std::filesystem::path path_;
  LibraryHandle library_;  // closed after the destructor has released the initialisation
  const CK_FUNCTION_LIST* functions_;
  std::shared_ptr<Initializations> initializations_;
};

}  // namespace korvel_sign_core::pkcs11::detail
