// archive.json records and backup ids: reading and writing an archive's description, and the
// counts filled in once the messages have been read.
#include "backup/archive.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "backup/backup_dir.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_store.h"

namespace qv::backup::archive {
namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale. '.', '/' and '@' are left
// out: find_snapshot joins accepted parts into a path, so neither ".." nor a separator can get
// into it.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// An empty part is refused, which makes "@x" and "x@" invalid in parse_backup_id.
bool is_id_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!is_id_char(c)) return false;
  return true;
}

// Snapshots lie in <location>/archives, beside the live backups at <location>/<udid>, so a device
// id of that name would address the snapshots folder itself. ASCII case is ignored, since
// "Archives" is the same folder on a volume that ignores case.
bool names_snapshots_folder(std::string_view udid) {
  constexpr std::string_view kArchives = "archives";
  if (udid.size() != kArchives.size()) return false;
  for (std::size_t i = 0; i < udid.size(); ++i) {
    char c = udid[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kArchives[i]) return false;
  }
  return true;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the c
    // < 0x20 test, breaking up UTF-8 text.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          // C1 controls U+0080..U+009F, encoded C2 80..C2 9F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          // Multi-byte UTF-8 passes through byte by byte, including a C2 that starts no C1
          // control: C2 A9 stays as it is.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Splits at the first '@', so "a@b@c" gives the timestamp "b@c", which fails because '@' is no id
// character. Without an '@' the whole text is the udid and the timestamp stays unset, which
// find_snapshot refuses.
Result<BackupId> parse_backup_id(std::string_view id) {
  auto at = id.find('@');
  if (at != std::string_view::npos) {
    std::string_view udid = id.substr(0, at), timestamp = id.substr(at + 1);
    if (!is_id_part(udid) || !is_id_part(timestamp) || names_snapshots_folder(udid))
      return fail("Invalid archive id: " + quoted(id));
    return BackupId{std::string(udid), std::string(timestamp)};
  }
  if (!is_id_part(id) || names_snapshots_folder(id)) return fail("Invalid device id: " + quoted(id));
  return BackupId{std::string(id), std::nullopt};
}

// The keys must match those in read_archive_info, or saved records stop loading.
json::Json to_json(const ArchiveInfo& a) {
  json::Json j = json::Json::object();
  j["id"] = a.id;
  j["udid"] = a.udid;
  j["timestamp"] = a.timestamp;
  j["created_ms"] = a.created_ms;
  j["message_count"] = a.message_count;
  j["conversation_count"] = json::nullable(a.conversation_count);
  j["visible_message_count"] = json::nullable(a.visible_message_count);
  j["file_count"] = a.file_count;
  j["total_bytes"] = a.total_bytes;
  j["encrypted"] = a.encrypted;
  j["location"] = a.location;
  j["connected"] = a.connected;
  return j;
}

std::string write_compact(const ArchiveInfo& info) { return json::dump_compact(to_json(info)); }
std::string write_indented(const ArchiveInfo& info) { return json::dump_pretty(to_json(info)); }

Result<ArchiveInfo> read_archive_info(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct ArchiveInfo"));
  ArchiveInfo a;
  std::string error;
  // Keeps the first error only. Later fields are still looked up, as arguments are evaluated
  // before the call, but they are no longer stored, and the half-filled record is not returned.
  auto take = [&](auto&& r, auto& field) {
    if (!error.empty()) return;
    if (!r) {
      error = r.error();
      return;
    }
    field = std::move(r).value();
  };
  take(json::required_field<std::string>(v, "id"), a.id);
  take(json::required_field<std::string>(v, "udid"), a.udid);
  take(json::required_field<std::string>(v, "timestamp"), a.timestamp);
  take(json::required_field<int64_t>(v, "created_ms"), a.created_ms);
  take(json::required_field<int64_t>(v, "message_count"), a.message_count);
  take(json::optional_field<int64_t>(v, "conversation_count"), a.conversation_count);
  take(json::optional_field<int64_t>(v, "visible_message_count"), a.visible_message_count);
  take(json::required_field<uint64_t>(v, "file_count"), a.file_count);
  take(json::required_field<uint64_t>(v, "total_bytes"), a.total_bytes);
  // These three may be absent from a record. list_archives_in overwrites location and connected
  // after parsing anyway.
  take(json::defaulted_field<bool>(v, "encrypted", false), a.encrypted);
  take(json::defaulted_field<std::string>(v, "location", ""), a.location);
  take(json::defaulted_field<bool>(v, "connected", false), a.connected);
  if (!error.empty()) return fail(std::move(error));
  return a;
}

Result<ArchiveInfo> parse_archive_info(std::string_view text) {
  QV_TRY_ASSIGN(auto v, json::parse_strict(text));
  return read_archive_info(v);
}

// Best effort: every failure ends it silently.
void backfill_counts(const std::string& id, int64_t conversation_count,
                     int64_t visible_message_count) {
  auto dir = device_backup_dir(id);
  if (!dir) return;
  std::filesystem::path file = *dir / "archive.json";
  // Held from the read to the save, so another thread taking the same lock cannot change the
  // record in between.
  std::lock_guard hold(util::lock_for(file));
  struct stat st {};
  // Saving keeps the file's present permissions; the mask drops the file type bits, so 0100644
  // becomes 0644.
  mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  // A record of a dozen fields is a few hundred bytes; anything near the cap is not ours.
  util::JsonFileStore<ArchiveInfo> store(
      file, {parse_archive_info, write_indented, kArchiveJsonMaxBytes, false, "archive", mode,
             util::CrossProcess::None});
  auto info = store.read();
  // If just one count is set, both are replaced, so that the pair comes from the same reading.
  if (!info || (info->conversation_count && info->visible_message_count)) return;
  info->conversation_count = conversation_count;
  info->visible_message_count = visible_message_count;
  (void)store.save(*info);  // the counts are filled in again at the next statistics
}

}  // namespace qv::backup::archive
