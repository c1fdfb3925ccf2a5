// Start-up clean-up of interrupted builds and imports: temporary snapshot folders, temporary
// import folders and temporary manifests that a killed process left behind.
#pragma once

namespace qv::archives {

// Removes every ".tmp-*" folder in <root>/archives/<udid>/ of the connected locations whose
// device lock nobody holds (a build in another process keeps its folder), and every
// ".import-tmp-{pid}-{n}" folder in <root>/archives/ and temporary manifest in the private
// temporary root whose process is gone; and the temporary files of a save killed midway (the
// saved summaries) in every backup and snapshot folder. Failures are ignored.
void clear_interrupted_builds();

}  // namespace qv::archives
