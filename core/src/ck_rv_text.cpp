/*
 * Turns a PKCS#11 return value into one or more English sentences that can be shown or logged. A
 * lookup switch holds fixed texts for the codes it knows and answers with an empty view for the
 * rest. The public function tries that lookup first, then separates the vendor-defined range from
 * codes that are simply not in the table, and puts the number itself into the text in both of
 * those cases. No state is kept between calls, and each input value ends in a non-empty text.
 */
#include "ck_rv_text.hpp"

#include <fmt/format.h>
#include <p11-kit/pkcs11.h>

#include <string_view>

namespace korvel_sign_core::detail {
namespace {

// Return values added after version 2.40, which the p11-kit header does not declare.
constexpr unsigned long kAeadDecryptFailed = 0x35UL;
// Because the switch names this value itself, 0x201 gets its own sentence; without a case it would
// end in the generic text as "0x00000201".
constexpr unsigned long kTokenResourceExceeded = 0x201UL;
constexpr unsigned long kOperationCancelFailed = 0x202UL;
constexpr unsigned long kKeyExhausted = 0x203UL;

// Empty is the signal for "not in the table", so no case may return an empty text: the caller
// would take the code for an unknown one. The views point at string literals, which live as long
// as the program, so returning a view instead of a string leaves nothing dangling. A text built at
// run time could not be returned this way.
std::string_view known_description(unsigned long rv) {
  // The cases follow the numeric order of the codes, which makes a gap or a misplaced entry easy
  // to spot. Two cases with the same value do not compile, so a code can have just one text. The
  // switch runs over a plain integer, so the compiler cannot warn about a code that has no case.
  // Where a text spans two lines, the literals are joined as they stand, and the blank at the end
  // of the first piece is what separates the words.
  switch (rv) {
    // Success has a text too; without this case a value of 0 would be described as an unknown
    // code.
    case CKR_OK:
      return "The function completed successfully.";
    case CKR_CANCEL:
      return "An application callback asked the module to abandon the function, so it stopped "
             "without finishing.";
    // This is about memory on the computer; CKR_DEVICE_MEMORY below is the same condition on the
    // token.
    case CKR_HOST_MEMORY:
      return "The computer running the module did not have enough memory to carry out the "
             "function.";
    case CKR_SLOT_ID_INVALID:
      return "The slot identifier passed to the function does not name any slot the module "
             "knows.";
    case CKR_GENERAL_ERROR:
      return "The module hit an unrecoverable problem. The token or the module may need to be "
             "restarted before it works again.";
    // Weaker than CKR_GENERAL_ERROR: this call failed, but the code does not say that the module
    // or token is beyond recovery.
    case CKR_FUNCTION_FAILED:
      return "The function could not do what was asked; the module gives no more specific "
             "reason.";
    case CKR_ARGUMENTS_BAD:
      return "The arguments passed to the function were not acceptable, for example a missing "
             "pointer.";
    case CKR_NO_EVENT:
      return "No slot event was waiting when the application asked for one without blocking.";
    case CKR_NEED_TO_CREATE_THREADS:
      return "The module must create threads of its own to work, but the application said that "
             "it may not.";
    case CKR_CANT_LOCK:
      return "The module cannot provide the locking the application asked for when it "
             "initialised the library.";
    case CKR_ATTRIBUTE_READ_ONLY:
      return "The application tried to set or change an attribute that cannot be modified.";
    case CKR_ATTRIBUTE_SENSITIVE:
      return "The value of the requested attribute is sensitive or unextractable, so the token "
             "will not reveal it.";
    case CKR_ATTRIBUTE_TYPE_INVALID:
      return "The template names an attribute type that is not valid for this object or that the "
             "module does not know.";
    case CKR_ATTRIBUTE_VALUE_INVALID:
      return "The template gives an attribute a value that is not acceptable for that "
             "attribute.";
    case CKR_ACTION_PROHIBITED:
      return "The token's policy forbids the requested action on this object.";
    case CKR_DATA_INVALID:
      return "The input data is not acceptable for the chosen mechanism.";
    case CKR_DATA_LEN_RANGE:
      return "The input data has a length that the chosen mechanism does not accept.";
    case CKR_DEVICE_ERROR:
      return "The token or its reader reported a problem with the device itself.";
    case CKR_DEVICE_MEMORY:
      return "The token does not have enough memory left to carry out the function.";
    // The token was there when the call began and vanished during it. CKR_TOKEN_NOT_PRESENT covers
    // a slot that was already empty at the call.
    case CKR_DEVICE_REMOVED:
      return "The token was taken out of its reader while the function was running.";
    // The local constant stands in its numeric place: 0x35 falls between CKR_DEVICE_REMOVED (0x32)
    // and CKR_ENCRYPTED_DATA_INVALID (0x40).
    case kAeadDecryptFailed:
      return "Authenticated decryption failed: the ciphertext or its tag does not check out.";
    case CKR_ENCRYPTED_DATA_INVALID:
      return "The data given for decryption is not a valid ciphertext for this mechanism.";
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
      return "The data given for decryption has a length that cannot be a valid ciphertext for "
             "this mechanism.";
    // A separate code from CKR_CANCEL (0x01), which reports that an application callback asked for
    // the stop; the two texts must stay distinguishable.
    case CKR_FUNCTION_CANCELED:
      return "The function was cancelled while it was running.";
    case CKR_FUNCTION_NOT_PARALLEL:
      return "No function is running in parallel in this session, so there is nothing to query "
             "or cancel.";
    case CKR_FUNCTION_NOT_SUPPORTED:
      return "The module does not implement this function.";
    case CKR_KEY_HANDLE_INVALID:
      return "The key handle passed to the function does not refer to a valid key.";
    case CKR_KEY_SIZE_RANGE:
      return "The key's size is outside the range that the module supports for this operation.";
    case CKR_KEY_TYPE_INCONSISTENT:
      return "The key is of a type that cannot be used with the chosen mechanism.";
    case CKR_KEY_NOT_NEEDED:
      return "A key was supplied to an operation that does not take one.";
    case CKR_KEY_CHANGED:
      return "The key now differs from the one that was in use when the saved operation state "
             "was taken.";
    case CKR_KEY_NEEDED:
      return "The saved operation state cannot be restored without supplying its key.";
    case CKR_KEY_INDIGESTIBLE:
      return "The key's value cannot be fed into the digest, for example because it is "
             "sensitive.";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
      return "The key's attributes do not allow it to be used for this kind of operation.";
    case CKR_KEY_NOT_WRAPPABLE:
      return "The key cannot be wrapped by the module, whatever wrapping key is used.";
    // Differs from CKR_KEY_NOT_WRAPPABLE in its cause: here an attribute of the key forbids taking
    // it out, there the module is unable to wrap it.
    case CKR_KEY_UNEXTRACTABLE:
      return "The key is marked as unextractable, so it cannot be wrapped and taken out of the "
             "token.";
    case CKR_MECHANISM_INVALID:
      return "The chosen mechanism is unknown to the token or cannot be used with this "
             "function.";
    case CKR_MECHANISM_PARAM_INVALID:
      return "The parameters given with the mechanism are not acceptable to the token.";
    case CKR_OBJECT_HANDLE_INVALID:
      return "The object handle passed to the function does not refer to a valid object.";
    case CKR_OPERATION_ACTIVE:
      return "Another operation of this kind is already running in the session, so a new one "
             "cannot start.";
    case CKR_OPERATION_NOT_INITIALIZED:
      return "The function continues an operation that was never started in this session.";
    // The PIN codes fall into two groups. This one is about a PIN offered as proof and compared
    // with the stored one, while CKR_PIN_INVALID and CKR_PIN_LEN_RANGE concern a new PIN being
    // set, which is why their texts say "new PIN".
    case CKR_PIN_INCORRECT:
      return "The PIN given does not match the one stored on the token.";
    case CKR_PIN_INVALID:
      return "The new PIN contains characters that the token does not accept.";
    case CKR_PIN_LEN_RANGE:
      return "The new PIN is shorter or longer than the token allows.";
    case CKR_PIN_EXPIRED:
      return "The PIN has expired and must be changed before the token can be used for this.";
    // Unlike after CKR_PIN_INCORRECT, another attempt does not help here: even the right PIN is
    // refused while it is blocked.
    case CKR_PIN_LOCKED:
      return "The PIN is blocked, usually after too many wrong attempts, and the token refuses "
             "to log in.";
    case CKR_SESSION_CLOSED:
      return "The session was closed while the function was running.";
    case CKR_SESSION_COUNT:
      return "The token has reached the number of sessions it can keep open at once.";
    // The handle was already useless when the call was made; CKR_SESSION_CLOSED means that the
    // session went away during the call.
    case CKR_SESSION_HANDLE_INVALID:
      return "The session handle does not refer to an open session, for example because the "
             "session was already closed.";
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
      return "The token cannot open parallel sessions, which this call asked for.";
    case CKR_SESSION_READ_ONLY:
      return "The session is read-only, so the requested change cannot be made in it.";
    case CKR_SESSION_EXISTS:
      return "Sessions with the token are still open, so the requested action cannot be done.";
    // This code and the next are two sides of one rule: the security officer works only in
    // read-write sessions, so an open read-only session blocks that login, and that login blocks
    // opening a read-only session.
    case CKR_SESSION_READ_ONLY_EXISTS:
      return "A read-only session is open, which prevents the security officer from logging in.";
    case CKR_SESSION_READ_WRITE_SO_EXISTS:
      return "The security officer has a read-write session open, which prevents opening a "
             "read-only session.";
    case CKR_SIGNATURE_INVALID:
      return "The signature does not verify against the data and the key.";
    case CKR_SIGNATURE_LEN_RANGE:
      return "The signature has a length that cannot be right for this mechanism and key.";
    case CKR_TEMPLATE_INCOMPLETE:
      return "The template leaves out attributes that are required to create the object.";
    case CKR_TEMPLATE_INCONSISTENT:
      return "The template holds attributes whose values contradict one another.";
    case CKR_TOKEN_NOT_PRESENT:
      return "No token is in the slot at the moment the function was called.";
    case CKR_TOKEN_NOT_RECOGNIZED:
      return "The module does not recognise the token in the slot.";
    case CKR_TOKEN_WRITE_PROTECTED:
      return "The token is write-protected, so the requested change cannot be made.";
    // The unwrapping codes (from 0xF0) and the wrapping codes further down (from 0x112) have
    // nearly the same names and texts; check which group a case belongs to before editing it.
    case CKR_UNWRAPPING_KEY_HANDLE_INVALID:
      return "The handle given for the unwrapping key does not refer to a valid key.";
    case CKR_UNWRAPPING_KEY_SIZE_RANGE:
      return "The unwrapping key's size is outside the range the module supports.";
    case CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT:
      return "The unwrapping key is of a type that cannot be used with the chosen mechanism.";
    // The same user logged in earlier, whereas CKR_USER_ANOTHER_ALREADY_LOGGED_IN means that
    // someone else holds the login.
    case CKR_USER_ALREADY_LOGGED_IN:
      return "The user is already logged in to the token.";
    case CKR_USER_NOT_LOGGED_IN:
      return "The function needs a logged-in user, but nobody is logged in.";
    case CKR_USER_PIN_NOT_INITIALIZED:
      return "The normal user's PIN has never been set on this token.";
    case CKR_USER_TYPE_INVALID:
      return "The user type given is not one that the module knows.";
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
      return "A different user is already logged in, so this login cannot proceed.";
    case CKR_USER_TOO_MANY_TYPES:
      return "The token cannot hold sessions for any more distinct users at the same time.";
    case CKR_WRAPPED_KEY_INVALID:
      return "The wrapped key data is not valid for unwrapping.";
    case CKR_WRAPPED_KEY_LEN_RANGE:
      return "The wrapped key data has a length that cannot be valid.";
    case CKR_WRAPPING_KEY_HANDLE_INVALID:
      return "The handle given for the wrapping key does not refer to a valid key.";
    case CKR_WRAPPING_KEY_SIZE_RANGE:
      return "The wrapping key's size is outside the range the module supports.";
    case CKR_WRAPPING_KEY_TYPE_INCONSISTENT:
      return "The wrapping key is of a type that cannot be used with the chosen mechanism.";
    case CKR_RANDOM_SEED_NOT_SUPPORTED:
      return "The token's random number generator does not take seed material.";
    case CKR_RANDOM_NO_RNG:
      return "The token has no random number generator.";
    case CKR_DOMAIN_PARAMS_INVALID:
      return "The domain parameters given are invalid or not supported by the token.";
    case CKR_CURVE_NOT_SUPPORTED:
      return "The elliptic curve requested is not supported by the token.";
    // Often an ordinary step and not a final failure: PKCS#11 callers may learn the needed length
    // from such a call and repeat it with a larger buffer.
    case CKR_BUFFER_TOO_SMALL:
      return "The output buffer supplied is too small to hold the result.";
    case CKR_SAVED_STATE_INVALID:
      return "The saved operation state given cannot be restored: it is damaged or comes from "
             "elsewhere.";
    case CKR_INFORMATION_SENSITIVE:
      return "The information asked for is sensitive, so the token will not return it.";
    case CKR_STATE_UNSAVEABLE:
      return "The current operation's state cannot be saved.";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return "The library has not been initialised yet, so the function cannot run.";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED:
      return "The library was already initialised by an earlier call.";
    case CKR_MUTEX_BAD:
      return "A mutex object handed to a locking callback is not valid.";
    case CKR_MUTEX_NOT_LOCKED:
      return "An attempt was made to unlock a mutex that was not locked.";
    case CKR_NEW_PIN_MODE:
      return "The token expects a new PIN to be set as part of this login.";
    case CKR_NEXT_OTP:
      return "The one-time password was accepted only partly; the next one is needed to finish.";
    case CKR_EXCEEDED_MAX_ITERATIONS:
      return "The operation stopped because it reached the largest number of iterations "
             "allowed.";
    case CKR_FIPS_SELF_TEST_FAILED:
      return "A self-test required by FIPS 140 failed, so the module refuses to work.";
    case CKR_LIBRARY_LOAD_FAILED:
      return "The module could not load a library it depends on.";
    case CKR_PIN_TOO_WEAK:
      return "The new PIN is too easy to guess and the token rejects it.";
    case CKR_PUBLIC_KEY_INVALID:
      return "The public key failed the token's validity checks.";
    case CKR_FUNCTION_REJECTED:
      return "The function was refused, for example because the user declined it on the "
             "device.";
    case kTokenResourceExceeded:
      return "The token ran out of a resource it needs, such as storage or operation slots.";
    case kOperationCancelFailed:
      return "The running operation could not be cancelled.";
    case kKeyExhausted:
      return "The key has been used as many times as it may be and cannot be used again.";
    // Vendor codes and unlisted codes both arrive here; the default view has length zero, and the
    // caller tells the two apart by range.
    default:
      return {};
  }
}

}  // namespace

// Tries the most specific answer first: a table text, then the vendor range, then the plain
// unknown code. The result is an owned string, since the last two texts are formatted for each
// call.
std::string ck_rv_description(unsigned long rv) {
  if (const std::string_view known = known_description(rv); !known.empty()) {
    return std::string(known);
  }
  // PKCS#11 leaves the values from 0x80000000 upwards to vendors, so the same number can mean
  // different things in different modules and no fixed text would fit. For example, 0x80000001 is
  // not in the table, passes this test and is printed as "0x80000001".
  if (rv >= CKR_VENDOR_DEFINED) {
    return fmt::format(
        "The module returned the vendor-defined code 0x{:08X}, whose meaning only the token's "
        "maker documents.",
        rv);
  }
  // What remains lies below the vendor range and has no case above. The number is padded to at
  // least eight upper-case digits, so 0x1FF appears as "0x000001FF" and can be looked up.
  return fmt::format("The module returned the unknown PKCS#11 code 0x{:08X}.", rv);
}

}  // namespace korvel_sign_core::detail
