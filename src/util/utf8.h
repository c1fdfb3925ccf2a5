// Lossy UTF-8: bytes from backups, file names and child processes made into valid text, each
// ill-formed subsequence replaced by U+FFFD the way the Unicode Standard recommends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::util {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The first ill-formed sequence in `bytes`: its offset and the length of its maximal subpart,
// the length being 0 when the bytes end inside a sequence that more bytes could complete.
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_length;
};
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// `bytes` as valid UTF-8: every maximal subpart of an ill-formed sequence becomes one U+FFFD
// ("\xF1\x80\x80\xE1\x80" gives two). Valid input is returned unchanged.
std::string from_utf8_lossy(std::string_view bytes);

// The path's bytes as display text, with bytes that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace qv::util
