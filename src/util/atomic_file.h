// Replacing a file so that a reader, a crash or a kill sees either the old bytes or the new ones:
// a temporary file in the same folder, fsynced, renamed over the target, the folder fsynced.
// Also the process-wide mutex per file that guards a load-change-save cycle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/result.h"

namespace qv::util {

// A replacement of one file under way. `open` creates a hidden, uniquely named temporary file
// (".{name}.tmp-{16 hex digits}", O_EXCL, the given mode) beside the target; `append` writes to it;
// `commit` makes it the target. Destroying the writer without a successful commit removes the
// temporary file and leaves the target as it was. Failures carry the OS error text.
//
// With Staging::Unnamed (exports into the user's folders) the temporary file has no name while
// it is written (O_TMPFILE) where the file system allows it, so a killed process leaves nothing
// in the folder; `commit` links it in under the target's name, or under a hidden name renamed
// over the target at once when the target exists. Elsewhere it falls back to the named file.
enum class Staging { Named, Unnamed };

class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::filesystem::path& target, mode_t mode = 0600,
                                       Staging staging = Staging::Named);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Status<> append(std::string_view bytes);
  // fsync, rename over the target, fsync the folder. The writer is finished afterwards, whether
  // or not it succeeded.
  Status<> commit();

 private:
  AtomicFileWriter(int dir_fd, int fd, std::string target_name, std::string temp_name);
  void discard();

  Status<> publish_unnamed();

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string target_name_;
  std::string temp_name_;  // empty while the file has no name (O_TMPFILE)
  // Bytes appended, and how many of them the kernel has been asked to start writing out.
  std::uint64_t appended_ = 0;
  std::uint64_t written_back_ = 0;
};

// Whether an AtomicFileWriter could replace `target`: its folder opens and may be written, and
// the target is not a folder. The OS error text otherwise ("Is a directory", "No such file or
// directory", "Permission denied", ...). For a long piece of work, checked before it starts.
Status<> check_replaceable(const std::filesystem::path& target);

// Replaces the file at `target` with `bytes` through an AtomicFileWriter.
Status<> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           mode_t mode = 0600, Staging staging = Staging::Named);

// Replaces the file at `target` with a copy of the regular file `source` (links followed)
// through an AtomicFileWriter, a piece at a time. Failures carry the OS error text.
Status<> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target,
                          mode_t mode = 0600, Staging staging = Staging::Named);

// The one mutex of this process for the file at `path` (made absolute and normalised, not
// resolved through links). Hold it around load, change and save of that file; recursive, so a
// cycle may load or save the same file again.
std::recursive_mutex& lock_for(const std::filesystem::path& path);

// renameat2(RENAME_NOREPLACE): moves `from` to `to` only when nothing is at `to`; the OS error
// text ("File exists" among them) otherwise. Publishes snapshots and keeps files aside.
Status<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a name is one of the temporary names AtomicFileWriter makes (".{name}.tmp-{16 hex}").
bool is_atomic_temp_name(std::string_view name);

// Removes, in `folder`, the regular files left under AtomicFileWriter's temporary names by a
// writer that was killed; nothing else is touched. Only for a folder of the program's own, with
// no writer running (at start-up, under the instance lock).
void sweep_atomic_temp_files(const std::filesystem::path& folder);

}  // namespace qv::util
