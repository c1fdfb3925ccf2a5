// File names the program makes from data (titles, names, the target of a temporary file) fitted
// to Linux's limit of 255 bytes for one name, which a long title in CJK or emoji reaches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::util {

// NAME_MAX: one name (not a path) in bytes, as the file system counts them (UTF-8 here).
inline constexpr std::size_t kFileNameMaxBytes = 255;

// `base` followed by `suffix` (an extension, " (2).csv", ".tmp-{hex}") in at most
// kFileNameMaxBytes bytes. Only `base` is cut, at the end of a grapheme cluster, so a flag or a
// family emoji is never split; inside a cluster only when that cluster alone is longer than the
// room, and then at the end of a code point. `suffix` stays whole, unless it leaves no room at
// all: then the whole name is cut. Names that fit are returned unchanged, ill-formed bytes too.
std::string fit_file_name(std::string_view base, std::string_view suffix = {});

}  // namespace qv::util
