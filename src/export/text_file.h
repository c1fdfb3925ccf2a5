// Saving a text export that the interface composed (CSV, plain text) to the user's chosen file.
#pragma once

#include <string>

#include "util/result.h"

namespace qv::export_ {

// Writes exactly the bytes of `contents` (no byte-order mark, line endings as given) to `path`,
// creating the file or replacing one there; a failed write leaves the old file whole. Failure:
// "Couldn't save the file: {}". Blocking.
Status<> save_text_file(const std::string& path, const std::string& contents);

}  // namespace qv::export_
