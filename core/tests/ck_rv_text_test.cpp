/*
 * Checks the sentences that ck_rv_description gives for PKCS#11 return codes and that
 * Error::from_ck_rv carries them into its message. Codes with a sentence of their own must not
 * show a number; the rest must show it, so that the failure can still be looked up.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <set>

#include "../src/pkcs11/ck_rv_text.hpp"
#include "korvel_sign_core/error.hpp"

namespace korvel_sign_core::detail {
namespace {

TEST(CkRvTextTest, KnownValuesHaveTheirOwnSentence) {
  const unsigned long known[] = {CKR_OK,
                                 CKR_GENERAL_ERROR,
                                 CKR_FUNCTION_FAILED,
                                 CKR_DEVICE_ERROR,
                                 CKR_KEY_FUNCTION_NOT_PERMITTED,
                                 CKR_MECHANISM_INVALID,
                                 CKR_PIN_EXPIRED,
                                 CKR_SESSION_HANDLE_INVALID,
                                 CKR_USER_NOT_LOGGED_IN,
                                 CKR_CRYPTOKI_NOT_INITIALIZED,
                                 CKR_FUNCTION_REJECTED,
                                 0x35UL,    // authenticated decryption failed (3.0)
                                 0x201UL};  // token resource exceeded (3.0)
  std::set<std::string> seen;
  for (const unsigned long rv : known) {
    const std::string text = ck_rv_description(rv);
    // The fallback texts contain the code in hexadecimal, so finding no 0x shows that this value
    // has its own sentence.
    EXPECT_EQ(text.find("0x"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(".")) << text;
    EXPECT_TRUE(seen.insert(text).second) << "same text twice: " << text;
  }
  EXPECT_EQ(ck_rv_description(CKR_MECHANISM_INVALID),
            "The chosen mechanism is unknown to the token or cannot be used with this function.");
  EXPECT_EQ(ck_rv_description(CKR_USER_NOT_LOGGED_IN),
            "The function needs a logged-in user, but nobody is logged in.");
}

TEST(CkRvTextTest, UnknownAndVendorValuesShowTheirCode) {
  EXPECT_EQ(ck_rv_description(0x4UL), "The module returned the unknown PKCS#11 code 0x00000004.");
  EXPECT_EQ(ck_rv_description(0x7FFFFFFFUL),
            "The module returned the unknown PKCS#11 code 0x7FFFFFFF.");
  // Vendor codes start at 0x80000000, so these are the first of that range and 0x80001234. The
  // value checked above, 0x7FFFFFFF, is the last one below it and must get the other fallback.
  for (const unsigned long rv : {CKR_VENDOR_DEFINED, CKR_VENDOR_DEFINED + 0x1234UL}) {
    const std::string text = ck_rv_description(rv);
    EXPECT_NE(text.find("vendor-defined"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("0x{:08X}", rv)), std::string::npos) << text;
  }
}

TEST(CkRvTextTest, ReachesThePkcs11Error) {
  // The failing function's name goes in front of the sentence, which is taken over unchanged.
  const Error e = Error::from_ck_rv(CKR_KEY_TYPE_INCONSISTENT, "SignInit");
  EXPECT_EQ(e.message(),
            "erro PKCS#11 em SignInit: The key is of a type that cannot be used with the chosen "
            "mechanism.");
}

}  // namespace
}  // namespace korvel_sign_core::detail
