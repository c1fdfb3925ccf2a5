// Listing snapshots: the scan of one archive location, and the list of every location with the
// unplugged ones taken from archive-index.json, which the scan refreshes.
#pragma once

#include <filesystem>
#include <vector>

#include "backup/archive.h"

namespace qv::archives {

// Every readable archive.json two levels below <root>/archives, with `location` the root as
// text and `connected` true, newest `created_ms` first (stable). Never fails: what cannot be
// read is left out.
std::vector<backup::archive::ArchiveInfo> list_archives_in(const std::filesystem::path& root);

// The snapshots of every stored location, newest first: connected ones scanned (and their
// `archives` lists in the index replaced), the others from the index with `connected` false.
// Never fails; a failed save of the index is ignored.
std::vector<backup::archive::ArchiveInfo> list_archives();

}  // namespace qv::archives
