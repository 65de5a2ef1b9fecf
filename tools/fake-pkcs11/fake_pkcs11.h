#pragma once

// Control functions of the fake PKCS#11 module. A test opens the module's file with dlopen (the
// provider then shares the same loaded instance), looks these up with dlsym and configures the
// module before the provider uses it.
//
// The configuration is one directive per line, words separated by blanks, `name=value` pairs:
//
//   module init=ok|already|fail  getinterface=v3|v2|fail  null=Login   (a table entry left null)
//          init_delay_ms=0   (C_Initialize takes that long, as a driver that hangs)
//   slot id=1 label=Token manufacturer=Maker model=Model serial=0001
//        present=1 initialized=1 pin=1234 final_try=0|1|now locked=0 already=0
//        sha256=1 open=ok|fail tokeninfo=ok|fail|fail_later remove_at=Sign sign_delay_ms=0
//        find_delay_ms=0
//   cert slot=1 der=/path/cert.der id=0a0b|- label=Name|- value=1 broken=0
//   key slot=1 pem=/path/key.pem id=0a0b|- public=0 modulus=1|0|padded
//
// `-` leaves the attribute out; `final_try=1` flags the token's final try after a wrong PIN,
// `final_try=now` from the start; `locked=1` flags the PIN locked and refuses every login;
// `remove_at=F` pulls the token when function C_F is next called for that slot (which then
// answers CKR_DEVICE_REMOVED); `public=1` shows a private key before
// login; `tokeninfo=fail_later` answers the first C_GetTokenInfo and fails the later ones; the
// delays hold up C_Sign and C_FindObjects (outside the module's lock); `modulus=padded` gives
// CKA_MODULUS with a leading zero byte. Blanks in labels and the other token texts are written as
// "_"; other bytes (UTF-8 included) stand as they are. Like real modules, C_Login with a null PIN
// and C_Sign with null data answer CKR_ARGUMENTS_BAD, and C_Finalize counts as "calls:Finalize".
//
// A program that cannot call the control functions (the agent, run by an end-to-end test) sets
// KORVEL_FAKE_PKCS11_CONFIG to a file holding the configuration; the module reads it once, when
// it is loaded.

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*fake_pkcs11_configure_fn)(const char* config);
typedef unsigned long (*fake_pkcs11_counter_fn)(const char* name);
typedef int (*fake_pkcs11_set_present_fn)(unsigned long slot, int present);

// Replaces the whole state. Returns 0, or -1 when the configuration does not parse.
int fake_pkcs11_configure(const char* config);

// Counters: "open_sessions" (now), "max_open_sessions", "logged_in" (tokens logged in now),
// "calls:Login" and any other "calls:<function>" (calls since the last configure).
unsigned long fake_pkcs11_counter(const char* name);

// Plugs or pulls the token of a slot. Returns 0, or -1 for an unknown slot.
int fake_pkcs11_set_present(unsigned long slot, int present);

#ifdef __cplusplus
}
#endif
