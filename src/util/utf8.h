// Lossy UTF-8: bytes from backups, file names and child processes made into valid text, each
// ill-formed subsequence replaced by U+FFFD the way the Unicode Standard recommends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::util {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: every maximal subpart of an ill-formed sequence becomes one U+FFFD
// ("\xF1\x80\x80\xE1\x80" gives two). Valid input is returned unchanged.
std::string from_utf8_lossy(std::string_view bytes);

// The path's bytes as display text, with bytes that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace qv::util
