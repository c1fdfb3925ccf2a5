// Start-up clean-up of what killed processes left: temporary snapshot folders, temporary import
// folders, folders a delete moved aside, and the work and scratch files of the private temporary
// root.
#pragma once

namespace qv::archives {

// Removes, once the process named in them is gone: in the private temporary root, first, the
// verified-export work folders, temporary manifests, PDFs being printed and scratch files, with
// the temporary files of a replacement cut short; in each connected location the ".deleting-*"
// folders of <root>/ and <root>/archives/<udid>/ and the ".import-tmp-{pid}-{n}" folders of
// <root>/archives/. Also every ".tmp-*" folder in <root>/archives/<udid>/ whose device lock
// nobody holds (a build in another process keeps its folder), the device folder then left empty,
// and the temporary files of a save killed midway (the saved summaries) in every backup and
// snapshot folder. Failures are ignored.
void clear_interrupted_builds();

}  // namespace qv::archives
