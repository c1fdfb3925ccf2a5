// Archive bundles: a snapshot folder carried as one zip file. Export writes the folder's files
// and the extra entries the caller gives (the groups document); import unpacks a bundle beside
// the snapshots of a location, checks it and publishes it as a snapshot with one rename.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "util/result.h"

namespace qv::archives {

// An entry written after the folder's files; a file of the folder with the same entry name is
// left out.
struct ExtraEntry {
  std::string name;
  std::string bytes;
};

// Writes every regular file below `folder` (entry names relative to it, parts joined by "/",
// bytes that are not UTF-8 replaced), then `extras`, as a zip at `dest`: Deflate level 6, one
// UTC time for all entries, attributes 0o100644. A folder's files come before those of its
// subfolders. Entries are compressed in parallel and written in order; memory stays bounded
// whatever the file sizes. The bundle is written beside `dest` and replaces it only when
// complete, so a failure leaves `dest` as it was. A link, FIFO or device below `folder` is
// refused. Failures: "reading {}: {}" (a folder or file), the file system's message (an entry
// that cannot be examined), "Couldn't create the export file: {}", "zip write: {}",
// "finishing zip: {}".
Status<> zip_dir(const std::filesystem::path& folder, const std::filesystem::path& dest,
                 const std::vector<ExtraEntry>& extras);

// The blocking job of `export_archive`: `folder` must open as a backup (an encrypted snapshot
// opens without keys only as far as telling it is encrypted, and exports as it lies); its
// failure message is returned and nothing is written. Then zip_dir.
Status<> export_snapshot(const std::filesystem::path& folder, const std::filesystem::path& dest,
                         const std::vector<ExtraEntry>& extras);

// Numbers the temporary folders of this process's imports.
extern std::atomic<std::uint64_t> IMPORT_SEQ;

struct ImportedArchive {
  backup::archive::ArchiveInfo info;
  std::optional<std::string> groups;  // the bundle's groups document, unparsed
};

// Free bytes on the volume holding a path; none when it cannot tell. Tests replace it.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Unpacks `bundle` into <location>/archives/.import-tmp-{pid}-{n}, refusing unsafe, link and
// repeated entry names before anything is written and stopping when the volume's free space
// falls below the snapshot builder's headroom; takes out groups.json (or clients.json); checks
// archive.json against itself and the content (recounting the messages of a readable one);
// then renames the folder to <location>/archives/<udid>/<timestamp> without replacing anything.
// Every file is on disk before the rename. On failure the temporary folder is removed. The
// record returned has `location` the location's root and `connected` true; archive.json in the
// snapshot stays as the bundle carried it.
Result<ImportedArchive> import_archive_in(const std::filesystem::path& location,
                                          const std::filesystem::path& bundle,
                                          const FreeSpaceProbe& free_space = {});

}  // namespace qv::archives
