#pragma once

// Loading a PKCS#11 module: the dynamic library, its function table and its initialisation.

#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <memory>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::pkcs11::detail {

// Owns a handle from dlopen.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* handle) noexcept : handle_(handle) {}
  ~LibraryHandle();
  LibraryHandle(LibraryHandle&& other) noexcept;
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

  void* get() const noexcept { return handle_; }

 private:
  void* handle_ = nullptr;
};

// A module loaded and initialised: the library and its function table. Shared by reference
// counting between the provider's cache and the operations that use it; the last owner closes the
// library. The module is never finalised: another user in the process may share it.
class ModuleContext {
 public:
  // Opens the library, obtains its function table (a 3.x table through C_GetInterface when the
  // module offers one, else C_GetFunctionList) and initialises it for use from several threads.
  // Fails with ModuleLoad.
  static Result<std::shared_ptr<const ModuleContext>> load(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }
  // The function table; the 2.x part of a 3.x table. Entries may be null.
  const CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }

  ModuleContext(std::filesystem::path path, LibraryHandle library,
                const CK_FUNCTION_LIST* functions) noexcept
      : path_(std::move(path)), library_(std::move(library)), functions_(functions) {}

 private:
  std::filesystem::path path_;
  LibraryHandle library_;
  const CK_FUNCTION_LIST* functions_;
};

}  // namespace korvel_sign_core::pkcs11::detail
