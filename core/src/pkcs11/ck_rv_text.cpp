/*
 * Turns a PKCS#11 return value into an English sentence for error messages and logs.
 * ck_rv_description first asks known_description, which searches a constant table sorted by code,
 * and otherwise falls back to a general sentence with the number in hexadecimal. The search is
 * right only if the table is sorted; a compile-time check holds it to that, so a new row has to go
 * in at the place its code demands. Nothing here changes at run time, so calls from several
 * threads need no lock.
 */
#include "pkcs11/ck_rv_text.hpp"

#include <fmt/format.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace korvel_sign_core::detail {
namespace {

// Return values added after version 2.40, which the p11-kit header does not declare.
constexpr unsigned long kAeadDecryptFailed = 0x35UL;
// The three codes from here on follow CKR_FUNCTION_REJECTED, which is 0x200, so their rows close
// the table, while 0x35 above belongs between CKR_DEVICE_REMOVED (0x32) and
// CKR_ENCRYPTED_DATA_INVALID (0x40). A wrong digit that upsets the order stops the build, but one
// that keeps the order passes unnoticed.
constexpr unsigned long kTokenResourceExceeded = 0x201UL;
constexpr unsigned long kOperationCancelFailed = 0x202UL;
constexpr unsigned long kKeyExhausted = 0x203UL;

// One row of the table. It stays a plain aggregate, so the rows can be written as brace pairs and
// the whole array can be a constant that the compile-time check reads.
struct Description {
  unsigned long code;
  // Must not be empty, because ck_rv_description takes an empty text to mean that the code is
  // unknown. It views a string literal, which lives as long as the program, so the view can be
  // handed out without a copy.
  std::string_view text;
};

// One sentence a return value, in the order of the codes, so that a lookup is a binary search.
constexpr Description kDescriptions[] = {
    {CKR_OK, "The function completed successfully."},
    {CKR_CANCEL,
     "An application callback asked the module to abandon the function, so it stopped without "
     "finishing."},
    {CKR_HOST_MEMORY,
     "The computer running the module did not have enough memory to carry out the function."},
    {CKR_SLOT_ID_INVALID,
     "The slot identifier passed to the function does not name any slot the module knows."},
    {CKR_GENERAL_ERROR,
     "The module hit an unrecoverable problem. The token or the module may need to be restarted "
     "before it works again."},
    {CKR_FUNCTION_FAILED,
     "The function could not do what was asked; the module gives no more specific reason."},
    {CKR_ARGUMENTS_BAD,
     "The arguments passed to the function were not acceptable, for example a missing pointer."},
    {CKR_NO_EVENT,
     "No slot event was waiting when the application asked for one without blocking."},
    {CKR_NEED_TO_CREATE_THREADS,
     "The module must create threads of its own to work, but the application said that it may "
     "not."},
    {CKR_CANT_LOCK,
     "The module cannot provide the locking the application asked for when it initialised the "
     "library."},
    {CKR_ATTRIBUTE_READ_ONLY,
     "The application tried to set or change an attribute that cannot be modified."},
    {CKR_ATTRIBUTE_SENSITIVE,
     "The value of the requested attribute is sensitive or unextractable, so the token will not "
     "reveal it."},
    {CKR_ATTRIBUTE_TYPE_INVALID,
     "The template names an attribute type that is not valid for this object or that the module "
     "does not know."},
    {CKR_ATTRIBUTE_VALUE_INVALID,
     "The template gives an attribute a value that is not acceptable for that attribute."},
    {CKR_ACTION_PROHIBITED, "The token's policy forbids the requested action on this object."},
    {CKR_DATA_INVALID, "The input data is not acceptable for the chosen mechanism."},
    {CKR_DATA_LEN_RANGE, "The input data has a length that the chosen mechanism does not accept."},
    {CKR_DEVICE_ERROR, "The token or its reader reported a problem with the device itself."},
    {CKR_DEVICE_MEMORY, "The token does not have enough memory left to carry out the function."},
    {CKR_DEVICE_REMOVED, "The token was taken out of its reader while the function was running."},
    {kAeadDecryptFailed,
     "Authenticated decryption failed: the ciphertext or its tag does not check out."},
    {CKR_ENCRYPTED_DATA_INVALID,
     "The data given for decryption is not a valid ciphertext for this mechanism."},
    {CKR_ENCRYPTED_DATA_LEN_RANGE,
     "The data given for decryption has a length that cannot be a valid ciphertext for this "
     "mechanism."},
    {CKR_FUNCTION_CANCELED, "The function was cancelled while it was running."},
    {CKR_FUNCTION_NOT_PARALLEL,
     "No function is running in parallel in this session, so there is nothing to query or cancel."},
    {CKR_FUNCTION_NOT_SUPPORTED, "The module does not implement this function."},
    {CKR_KEY_HANDLE_INVALID,
     "The key handle passed to the function does not refer to a valid key."},
    {CKR_KEY_SIZE_RANGE,
     "The key's size is outside the range that the module supports for this operation."},
    {CKR_KEY_TYPE_INCONSISTENT,
     "The key is of a type that cannot be used with the chosen mechanism."},
    {CKR_KEY_NOT_NEEDED, "A key was supplied to an operation that does not take one."},
    {CKR_KEY_CHANGED,
     "The key now differs from the one that was in use when the saved operation state was taken."},
    {CKR_KEY_NEEDED, "The saved operation state cannot be restored without supplying its key."},
    {CKR_KEY_INDIGESTIBLE,
     "The key's value cannot be fed into the digest, for example because it is sensitive."},
    {CKR_KEY_FUNCTION_NOT_PERMITTED,
     "The key's attributes do not allow it to be used for this kind of operation."},
    {CKR_KEY_NOT_WRAPPABLE,
     "The key cannot be wrapped by the module, whatever wrapping key is used."},
    {CKR_KEY_UNEXTRACTABLE,
     "The key is marked as unextractable, so it cannot be wrapped and taken out of the token."},
    {CKR_MECHANISM_INVALID,
     "The chosen mechanism is unknown to the token or cannot be used with this function."},
    {CKR_MECHANISM_PARAM_INVALID,
     "The parameters given with the mechanism are not acceptable to the token."},
    {CKR_OBJECT_HANDLE_INVALID,
     "The object handle passed to the function does not refer to a valid object."},
    {CKR_OPERATION_ACTIVE,
     "Another operation of this kind is already running in the session, so a new one cannot "
     "start."},
    {CKR_OPERATION_NOT_INITIALIZED,
     "The function continues an operation that was never started in this session."},
    {CKR_PIN_INCORRECT, "The PIN given does not match the one stored on the token."},
    {CKR_PIN_INVALID, "The new PIN contains characters that the token does not accept."},
    {CKR_PIN_LEN_RANGE, "The new PIN is shorter or longer than the token allows."},
    {CKR_PIN_EXPIRED,
     "The PIN has expired and must be changed before the token can be used for this."},
    {CKR_PIN_LOCKED,
     "The PIN is blocked, usually after too many wrong attempts, and the token refuses to log in."},
    {CKR_SESSION_CLOSED, "The session was closed while the function was running."},
    {CKR_SESSION_COUNT, "The token has reached the number of sessions it can keep open at once."},
    {CKR_SESSION_HANDLE_INVALID,
     "The session handle does not refer to an open session, for example because the session was "
     "already closed."},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED,
     "The token cannot open parallel sessions, which this call asked for."},
    {CKR_SESSION_READ_ONLY,
     "The session is read-only, so the requested change cannot be made in it."},
    {CKR_SESSION_EXISTS,
     "Sessions with the token are still open, so the requested action cannot be done."},
    {CKR_SESSION_READ_ONLY_EXISTS,
     "A read-only session is open, which prevents the security officer from logging in."},
    {CKR_SESSION_READ_WRITE_SO_EXISTS,
     "The security officer has a read-write session open, which prevents opening a read-only "
     "session."},
    {CKR_SIGNATURE_INVALID, "The signature does not verify against the data and the key."},
    {CKR_SIGNATURE_LEN_RANGE,
     "The signature has a length that cannot be right for this mechanism and key."},
    {CKR_TEMPLATE_INCOMPLETE,
     "The template leaves out attributes that are required to create the object."},
    {CKR_TEMPLATE_INCONSISTENT,
     "The template holds attributes whose values contradict one another."},
    {CKR_TOKEN_NOT_PRESENT, "No token is in the slot at the moment the function was called."},
    {CKR_TOKEN_NOT_RECOGNIZED, "The module does not recognise the token in the slot."},
    {CKR_TOKEN_WRITE_PROTECTED,
     "The token is write-protected, so the requested change cannot be made."},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID,
     "The handle given for the unwrapping key does not refer to a valid key."},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE,
     "The unwrapping key's size is outside the range the module supports."},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
     "The unwrapping key is of a type that cannot be used with the chosen mechanism."},
    {CKR_USER_ALREADY_LOGGED_IN, "The user is already logged in to the token."},
    {CKR_USER_NOT_LOGGED_IN, "The function needs a logged-in user, but nobody is logged in."},
    {CKR_USER_PIN_NOT_INITIALIZED, "The normal user's PIN has never been set on this token."},
    {CKR_USER_TYPE_INVALID, "The user type given is not one that the module knows."},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
     "A different user is already logged in, so this login cannot proceed."},
    {CKR_USER_TOO_MANY_TYPES,
     "The token cannot hold sessions for any more distinct users at the same time."},
    {CKR_WRAPPED_KEY_INVALID, "The wrapped key data is not valid for unwrapping."},
    {CKR_WRAPPED_KEY_LEN_RANGE, "The wrapped key data has a length that cannot be valid."},
    {CKR_WRAPPING_KEY_HANDLE_INVALID,
     "The handle given for the wrapping key does not refer to a valid key."},
    {CKR_WRAPPING_KEY_SIZE_RANGE,
     "The wrapping key's size is outside the range the module supports."},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
     "The wrapping key is of a type that cannot be used with the chosen mechanism."},
    {CKR_RANDOM_SEED_NOT_SUPPORTED,
     "The token's random number generator does not take seed material."},
    {CKR_RANDOM_NO_RNG, "The token has no random number generator."},
    {CKR_DOMAIN_PARAMS_INVALID,
     "The domain parameters given are invalid or not supported by the token."},
    {CKR_CURVE_NOT_SUPPORTED, "The elliptic curve requested is not supported by the token."},
    {CKR_BUFFER_TOO_SMALL, "The output buffer supplied is too small to hold the result."},
    {CKR_SAVED_STATE_INVALID,
     "The saved operation state given cannot be restored: it is damaged or comes from elsewhere."},
    {CKR_INFORMATION_SENSITIVE,
     "The information asked for is sensitive, so the token will not return it."},
    {CKR_STATE_UNSAVEABLE, "The current operation's state cannot be saved."},
    {CKR_CRYPTOKI_NOT_INITIALIZED,
     "The library has not been initialised yet, so the function cannot run."},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "The library was already initialised by an earlier call."},
    {CKR_MUTEX_BAD, "A mutex object handed to a locking callback is not valid."},
    {CKR_MUTEX_NOT_LOCKED, "An attempt was made to unlock a mutex that was not locked."},
    {CKR_NEW_PIN_MODE, "The token expects a new PIN to be set as part of this login."},
    {CKR_NEXT_OTP,
     "The one-time password was accepted only partly; the next one is needed to finish."},
    {CKR_EXCEEDED_MAX_ITERATIONS,
     "The operation stopped because it reached the largest number of iterations allowed."},
    {CKR_FIPS_SELF_TEST_FAILED,
     "A self-test required by FIPS 140 failed, so the module refuses to work."},
    {CKR_LIBRARY_LOAD_FAILED, "The module could not load a library it depends on."},
    {CKR_PIN_TOO_WEAK, "The new PIN is too easy to guess and the token rejects it."},
    {CKR_PUBLIC_KEY_INVALID, "The public key failed the token's validity checks."},
    {CKR_FUNCTION_REJECTED,
     "The function was refused, for example because the user declined it on the device."},
    {kTokenResourceExceeded,
     "The token ran out of a resource it needs, such as storage or operation slots."},
    {kOperationCancelFailed, "The running operation could not be cancelled."},
    {kKeyExhausted, "The key has been used as many times as it may be and cannot be used again."},
};

// Evaluated by the compiler through the static_assert below, so an ordering mistake costs a build,
// not a wrong text at run time. Comparing neighbours is enough: if each code is less than the
// next, the whole table ascends.
constexpr bool strictly_ascending() {
  // Starts at 1 because each step looks back at i - 1; std::size follows the array, so new rows
  // are covered without a count to maintain.
  for (std::size_t i = 1; i < std::size(kDescriptions); ++i) {
    // With >= an equal pair fails as well as a reversed one. Swapping the rows of
    // CKR_PIN_INCORRECT (0xA0) and CKR_PIN_INVALID (0xA1) would compare 0xA1 >= 0xA0 and return
    // false; entering 0xA0 twice would fail through equality. A duplicate has to be refused
    // because the search stops at the first of two equal codes and would never show the second
    // text.
    if (kDescriptions[i - 1].code >= kDescriptions[i].code) return false;
  }
  return true;
}
// Keep this when editing the table: with rows out of order the binary search could step past a
// code that is present, and a known error would be described as unknown.
static_assert(strictly_ascending(), "the descriptions must be sorted by code, each code once");

// The sentence of a known return value; empty for any other.
std::string_view known_description(unsigned long rv) {
  // Gives the first row whose code is not below rv, comparing the code member alone; the empty
  // braces choose the default less-than. For CKR_PIN_LOCKED (0xA4) that is its own row. For 4,
  // which has no row, it is the next one up, CKR_GENERAL_ERROR (5), and for 0x204 it is the end of
  // the array.
  const auto* found = std::ranges::lower_bound(kDescriptions, rv, {}, &Description::code);
  // The end test has to come first, since there is no row to read there. The second test tells a
  // hit from a mere neighbour: for 4 the row found holds 5, so the result is empty rather than the
  // text of another error.
  if (found == std::end(kDescriptions) || found->code != rv) return {};
  return found->text;
}

}  // namespace

// Gives a sentence for every value, CKR_OK included, so callers such as Failure::describe can put
// it straight into a message without checking whether the code is known.
std::string ck_rv_description(unsigned long rv) {
  // The table is asked before the vendor range, so a row added for a vendor code would win over
  // the general sentence; such a row would have to stand after 0x203.
  if (const std::string_view known = known_description(rv); !known.empty()) {
    return std::string(known);
  }
  // PKCS#11 reserves the codes from CKR_VENDOR_DEFINED (0x80000000) upwards for vendors, so one
  // number can mean different things in different modules. The bound itself counts as
  // vendor-defined, while 0x7FFFFFFF falls through to the last line.
  if (rv >= CKR_VENDOR_DEFINED) {
    return fmt::format(
        "The module returned the vendor-defined code 0x{:08X}, whose meaning only the token's "
        "maker documents.",
        rv);
  }
  // The number is padded to eight digits, so 4 shows as 0x00000004. Eight is a minimum: where
  // unsigned long is wider, larger values print in full.
  return fmt::format("The module returned the unknown PKCS#11 code 0x{:08X}.", rv);
}

}  // namespace korvel_sign_core::detail
