// The content of a verified export: the scope (one conversation or a whole backup), the copied
// and hashed attachments, conversation.json, transcript.pdf and manifest.json, built in a work
// folder of the private temp root that is removed with the package object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "verified_export/hashing.h"
#include "zip/zip.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages {
struct ChatSummary;
}

namespace qv::verified_export {

inline constexpr const char* kFormat = "quillvault-verified-export/1";

// A folder "qvl-vexport-{pid}-{utc ms}" made with mkdir (never an existing one) in the private
// temp root, removed with everything in it when the object goes.
class WorkFolder {
 public:
  static Result<WorkFolder> create();
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// What the command asked for, and the program's facts that go into the manifest.
struct ExportRequest {
  std::string id;  // the backup id exactly as received
  std::optional<std::int64_t> chat_id;
  std::optional<std::string> label;
  std::string app_version;
};

// One listed file of the package.
struct Artifact {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct BuiltPackage {
  WorkFolder work_folder;
  std::string manifest_sha256;
  std::vector<std::pair<std::string, std::string>> certificate_rows;
  Digest manifest_digest{};
  std::uint64_t message_count = 0;
  std::uint64_t conversation_count = 0;
  std::vector<Artifact> artifacts;  // sorted by path, as manifest.json lists them
  // Zip entries compressed while their files were made (conversation.json, transcript.pdf), by
  // name; the zip takes them instead of compressing the files again.
  std::map<std::string, zip::PreparedEntry> prepared_entries;
};

// Builds the content and manifest.json of an export of `backup` (opened from `backup_folder`
// for `request.id`). Fails with the text of the id parser, the Messages services,
// "No matching conversation to export." or the system's error text of a file that cannot be
// read or written; the work folder is removed on every failure. An attachment whose file is
// missing, not a regular file or outside the backup is listed as not included.
Result<BuiltPackage> build_package_content(const std::filesystem::path& backup_folder,
                                           const backup::OpenBackup& backup,
                                           const ExportRequest& request);

// The chat's display name when not empty, else its participants joined by ", ", else its guid.
std::string conversation_label(const messages::ChatSummary& chat);

// "1 KB" (at least), "{n} MB" rounded, "{n.n} GB".
std::string size_text(std::uint64_t bytes);

// ".jpg" and the like, from the MIME type's table or else a short alphanumeric file-name tail;
// empty when neither gives one.
std::string extension_for(const std::optional<std::string>& mime_type,
                          const std::optional<std::string>& filename);

// SHA-256 of the artifacts' "path:sha256" lines joined by line feeds, in lowercase hex.
std::string content_root(const std::vector<Artifact>& sorted_artifacts);

}  // namespace qv::verified_export
