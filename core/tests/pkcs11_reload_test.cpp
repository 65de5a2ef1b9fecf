// Reloading a real module again and again (as the front end's rescan does while it waits for a
// token) must not grow memory: OpenSC's C_Initialize allocates its context, which only C_Finalize
// gives back before the library is closed.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "korvel_sign_core/pkcs11/provider.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_ASAN 1
#endif
#endif
#ifdef KORVEL_ASAN
// The sanitizer runtime's allocator statistics (sanitizer/allocator_interface.h, a header that not
// every compiler installs).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenSc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

// Bytes the process has allocated and not freed, from whichever allocator is in use.
std::int64_t allocated_bytes() {
#ifdef KORVEL_ASAN
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

TEST(ModuleReloadTest, ReloadingOpenScDoesNotGrowMemory) {
  if (!fs::is_regular_file(kOpenSc)) GTEST_SKIP() << "OpenSC's module is not installed";
  Pkcs11Provider provider({{kOpenSc, "OpenSC", false}}, {});
  auto reload = [&] {
    (void)provider.tokens();  // loads and initialises the module
    provider.forget_contexts();
  };
  // The first rounds make what the module and its libraries allocate once per process.
  for (int i = 0; i < 20; ++i) reload();
  const std::int64_t before = allocated_bytes();
  constexpr int kReloads = 200;
  for (int i = 0; i < kReloads; ++i) reload();
  const std::int64_t growth = allocated_bytes() - before;
  RecordProperty("growth_bytes", std::to_string(growth));
  // Without C_Finalize each reload keeps about 1.6 KB.
  EXPECT_LT(growth, kReloads * 100)
      << "grew by " << growth << " bytes over " << kReloads << " reloads";
}

}  // namespace
}  // namespace korvel_sign_core::pkcs11
