// Hex (lowercase) and base64 (RFC 4648 standard alphabet, padded) for bytes held in strings.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::util {

std::string hex_encode(std::string_view bytes);

// Accepts either letter case; fails on an odd length or a character that is not a hex digit.
Result<std::string> hex_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of 4, "=" only as the final padding, no white space,
// and the unused bits of the last character must be zero.
Result<std::string> base64_decode(std::string_view text);

}  // namespace qv::util
