#pragma once

// Sessions and logins as owner objects: a session is closed, and a login logged out, on every
// path once it has begun.

#include <p11-kit/pkcs11.h>

#include "korvel_sign_core/secret.hpp"
#include "pkcs11/call.hpp"
#include "pkcs11/loader.hpp"

namespace korvel_sign_core::pkcs11::detail {

// A read-only public session, closed when the object goes.
class Session {
 public:
  static Ck<Session> open(const ModuleContext& module, CK_SLOT_ID slot);
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const ModuleContext& module() const noexcept { return *module_; }
  CK_SESSION_HANDLE handle() const noexcept { return handle_; }

 private:
  Session(const ModuleContext& module, CK_SESSION_HANDLE handle) noexcept
      : module_(&module), handle_(handle) {}
  const ModuleContext* module_;
  CK_SESSION_HANDLE handle_;
  bool open_ = true;
};

// The normal user's login in a session. The session is logged out when the object goes, also
// after a failed login, so that the next attempt starts clean.
class UserLogin {
 public:
  explicit UserLogin(const Session& session) noexcept : session_(session) {}
  ~UserLogin();
  UserLogin(const UserLogin&) = delete;
  UserLogin& operator=(const UserLogin&) = delete;

  // C_Login as CKU_USER with the PIN's bytes; CKR_USER_ALREADY_LOGGED_IN counts as success. The
  // PIN is copied into a buffer of our own only for the call and wiped right after it.
  Ck<void> login(const SecretString& pin);

 private:
  const Session& session_;
};

}  // namespace korvel_sign_core::pkcs11::detail
