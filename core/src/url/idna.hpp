#pragma once

// The pieces of domain to ASCII: UTS #46 processing with the URL Standard's options, Unicode
// normalisation form C and Punycode (RFC 3492).

#include <string>
#include <string_view>

#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::url::detail::idna {

// UTS #46 ToASCII of a UTF-8 domain with UseSTD3ASCIIRules=false, CheckHyphens=false,
// CheckBidi=true, CheckJoiners=true, Transitional_Processing=false, VerifyDnsLength=false and
// IgnoreInvalidPunycode=false; always the full processing, also for ASCII input.
Result<std::string, const char*> to_ascii(std::string_view domain);

// Puts the text into Unicode normalisation form C.
void normalize_nfc(std::u32string& text);

// Punycode decoding of the part of an A-label after "xn--"; false when it is not Punycode or the
// result is no code point sequence.
bool punycode_decode(std::string_view in, std::u32string& out);

// Punycode encoding, appended to `out`; false on overflow.
bool punycode_encode(std::u32string_view in, std::string& out);

}  // namespace korvel_sign_core::url::detail::idna
