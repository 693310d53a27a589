// Enrolment tokens and invitation codes: made at random, shown once, kept only as a digest.
#pragma once

#include <string>
#include <string_view>

namespace vantrope::cloud {

// "vxe_" and 32 hexadecimal digits (128 random bits): copied, never typed.
std::string new_enrollment_token();
// Sixteen characters of Crockford's base32 in four groups of four joined by "-" (80 random
// bits): short enough to type from a message.
std::string new_invitation_code();

// The SHA-256 hex digest under which a token or a code is kept and found. Both are taken in one
// canonical form, so that a code typed in lower case or without its dashes still matches:
// white space at both ends removed, ASCII letters in capitals, "-" and spaces dropped.
std::string token_digest(std::string_view text);

}  // namespace vantrope::cloud
