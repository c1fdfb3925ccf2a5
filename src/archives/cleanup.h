// Start-up clean-up of interrupted builds: temporary snapshot folders and temporary manifests
// that a killed process left behind.
#pragma once

namespace qv::archives {

// Removes every ".tmp-*" folder in <root>/archives/<udid>/ of the connected locations whose
// device lock nobody holds (a build in another process keeps its folder), and every temporary
// manifest in the private temporary root whose process is gone. Failures are ignored.
void clear_interrupted_builds();

}  // namespace qv::archives
