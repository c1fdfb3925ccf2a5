// The text file is replaced atomically: a reader or a crash sees the old export or the new one.
#include "export/text_file.h"

#include "util/atomic_file.h"

namespace qv::export_ {

Status<> save_text_file(const std::string& path, const std::string& contents) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return fail("Couldn't save the file: the path isn't valid");
  if (auto written = util::write_file_atomic(path, contents, 0600, util::Staging::Unnamed); !written)
    return fail("Couldn't save the file: " + written.error());
  return ok();
}

}  // namespace qv::export_
