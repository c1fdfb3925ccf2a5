// One JSON file the program owns (settings.json, archive-index.json, window state, ...): loaded
// whole, changed, written whole through the atomic writer, with load-change-save cycles of one
// file serialised in the process. Generic over the record; the caller gives its text form.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/atomic_file.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/result.h"

namespace qv::util {

// How a record of type T is read from and written to its file.
template <class T>
struct JsonFormat {
  std::function<Result<T>(std::string_view)> parse;
  std::function<std::string(const T&)> serialize;
  // A larger file is refused unread, like a damaged one; a save that would make one is refused
  // too, so the store never writes what it could not read back.
  std::uint64_t max_bytes = kJsonFileMaxBytes;
  // Whether a file that cannot be read or parsed is renamed aside before it is replaced
  // ("{name}.unreadable", then "-2" to "-100"), so what it still holds is never lost.
  bool keep_unreadable_aside = false;
  // Names the file in the failure to keep it aside: "the unreadable {label} file ...".
  std::string label = "JSON";
  mode_t mode = 0600;
  // What keeps another process's cycle of the same file out (file_lock.h).
  CrossProcess cross_process = CrossProcess::LockFileBeside;
};

// A store of one file. Thread safety: every method may be called from any thread; cycles of
// the same path (by any store object, in any process of the program) never interleave, and a
// change may call load or save of the same file again (the lock is recursive). Never throws; failures carry the OS error text.
template <class T>
class JsonFileStore {
 public:
  JsonFileStore(std::filesystem::path file, JsonFormat<T> format)
      : file_(std::move(file)), format_(std::move(format)) {}

  const std::filesystem::path& path() const { return file_; }

  // The record in the file; a failure when it is missing, unreadable, too large or invalid.
  Result<T> read() const {
    FileCycleLock lock(file_, format_.cross_process);
    QV_TRY_ASSIGN(auto text, read_file(file_, format_.max_bytes));
    return format_.parse(text);
  }

  // The record, or a default-constructed one when read fails.
  T load_or_default() const {
    auto record = read();
    return record ? std::move(record).value() : T{};
  }

  // Replaces the file with the record (its folder must exist). A record whose text is larger
  // than `max_bytes` fails with "the {label} file is too large to save" and the file stays as
  // it was.
  Status<> save(const T& record) const {
    std::string text = format_.serialize(record);
    if (text.size() > format_.max_bytes)
      return fail("the " + format_.label + " file is too large to save");
    FileCycleLock lock(file_, format_.cross_process);
    if (format_.keep_unreadable_aside) QV_TRY(keep_unreadable_aside());
    return write_file_atomic(file_, text, format_.mode);
  }

  // load_or_default, change, save under the file's lock. A change that fails saves nothing and
  // its failure is returned.
  Status<> update(const std::function<Status<>(T&)>& change) const {
    FileCycleLock lock(file_, format_.cross_process);
    T record = load_or_default();
    if (auto changed = change(record); !changed) return changed;
    return save(record);
  }

 private:
  Status<> keep_unreadable_aside() const {
    std::error_code ec;
    if (std::filesystem::symlink_status(file_, ec).type() == std::filesystem::file_type::not_found)
      return ok();
    if (read()) return ok();
    for (int n = 1; n <= 100; ++n) {
      std::filesystem::path aside = file_;
      aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
      if (rename_no_replace(file_, aside)) return ok();
    }
    return fail("the unreadable " + format_.label + " file could not be kept aside");
  }

  std::filesystem::path file_;
  JsonFormat<T> format_;
};

}  // namespace qv::util
