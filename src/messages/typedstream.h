// The text of an attributed body: newer iOS versions keep a message's text only inside an
// NSAttributedString archived in Apple's typedstream format. Found by a byte scan, not a parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::messages::typedstream {

// The string that follows the last "NSString" class name of the blob, e.g.
//   ... 4E 53 53 74 72 69 6E 67 01 94 84 01 2B 03 61 62 63 ...   ("NSString" ... "+" 3 "abc")
// The byte after the first "+" within the 32 bytes behind the class name is the length: below
// 0x80 itself, 0x81 a 16-bit and 0x82 a 32-bit little-endian length after it. None when any of
// that is missing or the length runs past the end; invalid UTF-8 is replaced by U+FFFD.
std::optional<std::string> extract_text(std::string_view blob);

}  // namespace qv::messages::typedstream
