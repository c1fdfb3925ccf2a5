// Whole-file reading and the text of an OS error: the small file-system pieces that several
// helpers share.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace qv::util {

// The system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int error_number);

// Every byte of the file at `path`, following symbolic links. Fails with the OS error text.
Result<std::string> read_file(const std::filesystem::path& path);

// 16 random lowercase hex digits (from getrandom), for names that must not be guessed or reused.
std::string random_name_part();

}  // namespace qv::util
