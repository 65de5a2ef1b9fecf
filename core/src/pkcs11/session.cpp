#include "pkcs11/session.hpp"

#include <utility>
#include <vector>

#include "korvel_base/wipe.hpp"

namespace korvel_sign_core::pkcs11::detail {

Ck<Session> Session::open(const ModuleContext& module, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  auto done =
      call(module, &CK_FUNCTION_LIST::C_OpenSession, "OpenSession", slot,
           CK_FLAGS{CKF_SERIAL_SESSION}, static_cast<void*>(nullptr), CK_NOTIFY{nullptr}, &handle);
  if (!done) return unexpected(std::move(done).error());
  return Session(module, handle);
}

Session::Session(Session&& other) noexcept
    : module_(other.module_), handle_(other.handle_), open_(std::exchange(other.open_, false)) {}

Session::~Session() {
  if (!open_) return;
  if (auto close = module_->functions().C_CloseSession) close(handle_);
}

UserLogin::~UserLogin() {
  if (auto logout = session_.module().functions().C_Logout) logout(session_.handle());
}

Ck<void> UserLogin::login(const SecretString& pin) {
  const std::string_view text = pin.expose();
  std::vector<CK_UTF8CHAR> copy(text.begin(), text.end());
  // An empty PIN still goes out as a valid pointer: a null one means "use the PIN pad" on a
  // token with a protected authentication path, and other modules refuse it as a bad argument.
  CK_UTF8CHAR none = 0;
  auto rv = invoke(session_.module(), &CK_FUNCTION_LIST::C_Login, "Login", session_.handle(),
                   CK_USER_TYPE{CKU_USER}, copy.empty() ? &none : copy.data(),
                   static_cast<CK_ULONG>(copy.size()));
  korvel_base::wipe(copy.data(), copy.size());
  if (!rv) return unexpected(std::move(rv).error());
  if (*rv != CKR_OK && *rv != CKR_USER_ALREADY_LOGGED_IN) {
    return unexpected(Failure::returned(*rv, "Login"));
  }
  return {};
}

}  // namespace korvel_sign_core::pkcs11::detail
