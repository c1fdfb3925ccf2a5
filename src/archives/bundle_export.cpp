// Bundle export: the snapshot folder walked with a stack of folders (files of a folder before
// its subfolders), then handed to the zip writer, which compresses on several threads and
// appends in the walk's order.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "archives/bundle.h"
#include "backup/reader.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/utf8.h"
#include "zip/zip.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {

// Compression threads: enough to keep ahead of the disk, few enough to leave the machine usable.
constexpr unsigned kMaxThreads = 8;

std::string shown(const fs::path& p) { return util::display_path(p); }

// Step 3: every regular file below `folder` with its entry name, in the order they are written.
Result<std::vector<zip::Writer::FileSource>> walk(const fs::path& folder,
                                                  const std::vector<ExtraEntry>& extras) {
  std::vector<zip::Writer::FileSource> files;
  // Each folder with its path relative to `folder` ("" for the top, else ending in "/").
  std::vector<std::pair<fs::path, std::string>> stack{{folder, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("reading {}: {}", shown(dir), util::os_error_text(ec.value())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(fmt::format("reading {}: {}", shown(dir), util::os_error_text(ec.value())));
      const fs::path& path = it->path();
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return fail(util::os_error_text(errno));
      std::string relative = prefix + path.filename().native();
      // A save killed midway (the saved summaries) leaves its temporary file: not the archive's.
      if (!S_ISDIR(st.st_mode) && util::is_atomic_temp_name(path.filename().native())) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(path, relative + "/");
        continue;
      }
      // Only what the builder writes travels: a link could lead out of the snapshot (or loop),
      // and a FIFO or device has no bytes to carry.
      if (!S_ISREG(st.st_mode)) return fail(fmt::format("reading {}: Not a regular file", shown(path)));
      std::string name = zip::entry_name_for(relative);
      bool replaced = std::any_of(extras.begin(), extras.end(),
                                  [&](const ExtraEntry& e) { return e.name == name; });
      if (!replaced) files.push_back({std::move(name), path});
    }
  }
  return files;
}

}  // namespace

Status<> zip_dir(const fs::path& folder, const fs::path& dest, const std::vector<ExtraEntry>& extras) {
  // Walked before the bundle is created, so a bundle written into the folder is not read back.
  QV_TRY_ASSIGN(auto files, walk(folder, extras));

  auto writer = zip::Writer::create(dest, zip::dos_time(std::chrono::system_clock::now()));
  if (!writer) return fail("Couldn't create the export file: " + writer.error());
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  auto added = writer->add_files(files, threads);
  if (!added) {
    // A file that cannot be read already says so ("reading {path}: ..."); the rest is the writer's.
    if (added.error().rfind("reading ", 0) == 0) return added;
    return fail("zip write: " + added.error());
  }
  for (const ExtraEntry& extra : extras) {
    auto s = writer->add_bytes(extra.name, extra.bytes);
    if (!s) return fail("zip write: " + s.error());
  }
  auto finished = writer->finish();
  if (!finished) return fail("finishing zip: " + finished.error());
  return ok();
}

Status<> export_snapshot(const fs::path& folder, const fs::path& dest,
                         const std::vector<ExtraEntry>& extras) {
  {
    auto opened = backup::OpenBackup::open_with_keys(folder, nullptr);
    if (!opened && opened.error() != backup::kEncryptedLocked) QV_TRY(std::move(opened));
  }
  return zip_dir(folder, dest, extras);
}

}  // namespace qv::archives
