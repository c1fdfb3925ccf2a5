// The last steps of a verified export: certificate.pdf and VERIFY.txt beside the content, then
// the whole work folder zipped to the file the user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "verified_export/content.h"
#include "verified_export/timestamp.h"

namespace qv::verified_export {

// The text of VERIFY.txt for a package with this manifest digest.
std::string verify_instructions(const std::string& manifest_sha256, bool timestamped);

// Writes certificate.pdf (naming `tsa_name` when time-stamped) and VERIFY.txt into the work
// folder, then zips every file of the work folder, in path order, to `dest`. Every file listed
// in the manifest must be read into the zip: one that cannot be read fails the export with the
// system's error text; nothing appears at `dest` unless the zip was finished. Takes the package's
// prepared conversation.json entry, when it has one, instead of compressing the file again.
Status<> finalize_package(BuiltPackage& package, bool timestamped, const std::string& tsa_name,
                          const std::filesystem::path& dest);

// Appends every regular file below `folder` (descending into folders, links not followed) to
// `files`; an entry or folder that cannot be read is skipped.
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

}  // namespace qv::verified_export

namespace qv::verified_export {

// The command's reply.
struct VerifiedExportResult {
  std::string path;  // the destination exactly as received
  std::uint64_t message_count = 0;
  std::uint64_t conversation_count = 0;
  std::string manifest_sha256;
  bool timestamped = false;
};
json::Json to_json(const VerifiedExportResult& result);

// Every step of an export of an opened backup: content and manifest, the time-stamp from
// `tsa` (kept only when the reply grants a token for this manifest's digest), certificate,
// instructions and zip. The work folder is removed whether it succeeds or fails.
Result<VerifiedExportResult> export_package(const std::filesystem::path& backup_folder,
                                            const backup::OpenBackup& backup,
                                            const ExportRequest& request, const TsaConfig& tsa,
                                            const std::string& dest);

}  // namespace qv::verified_export

namespace qv::backup {
class BackupKeys;
}

namespace qv::verified_export {

// The command: finds and opens the backup `request.id` with the key cache
// ("__QV_ENCRYPTED_LOCKED__" and the lookup's texts pass through) and runs `export_package`.
Result<VerifiedExportResult> create_verified_export(backup::BackupKeys& keys, const ExportRequest& request,
                                                    const TsaConfig& tsa, const std::string& dest);

}  // namespace qv::verified_export
