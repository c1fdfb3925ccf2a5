// Unicode case mapping and trimming with ICU's root locale: full mappings ("ß" upper-cases to
// "SS") and the White_Space property, never the C library's byte-wise or locale-bound versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::util {

// Full lower-case mapping of UTF-8 text ("İ" gives "i̇"). Invalid UTF-8 is replaced first.
std::string to_lower(std::string_view text);

// Whether to_lower(text) contains `lowered`, a text already lower-cased. ASCII text is
// lower-cased into a buffer on the stack when it fits, not into a new string.
bool lower_contains(std::string_view text, std::string_view lowered);

// Full upper-case mapping of UTF-8 text ("ß" gives "SS"). Invalid UTF-8 is replaced first.
std::string to_upper(std::string_view text);

// `text` without leading and trailing White_Space characters (U+0009–000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000–200A, U+2028, U+2029, U+202F, U+205F, U+3000; not U+200B or U+FEFF).
// Invalid UTF-8 is replaced first.
std::string trim(std::string_view text);

// A host name in its ASCII form under UTS #46 (IDNA, nontransitional, as browsers resolve it):
// "Bücher.example" gives "xn--bcher-kva.example", lower-cased. Nothing for a name IDNA refuses.
// Independent of the process locale.
std::optional<std::string> idna_to_ascii(std::string_view host);

}  // namespace qv::util
