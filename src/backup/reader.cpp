// OpenBackup: validating a backup folder, keeping an encrypted backup's decrypted Manifest.db
// current, and resolving a domain and relative path to a readable file.
#include "backup/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "backup/unlocked_keys.h"
#include "backup/work_folder.h"
#include "util/files.h"
#include "util/unique_fd.h"
#include <openssl/crypto.h>
#include <sys/stat.h>
#include "util/plist.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "qvl/crypto_hot.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_manifest_decryptions{0};

constexpr const char* kBackupChanged = "The backup changed while it was being read. Please try again.";
constexpr const char* kLookupSql = "SELECT fileID, file FROM Files WHERE domain = ?1 AND relativePath = ?2";

// Caps on what is read whole. Manifest.db of a device with a million files is a few hundred
// MB; Manifest.mbdb of the largest iOS 9 backups tens of MB; a stamp is two numbers.
constexpr uint64_t kManifestDbMaxBytes = 2ull << 30;
constexpr uint64_t kMbdbMaxBytes = 512ull << 20;
constexpr uint64_t kStampMaxBytes = 4096;

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A fileID names a file inside the backup only when it is plain: 1 to 64 ASCII letters and
// digits. Anything else ("../x", "", "a/b") is treated as absent.
bool is_plain_file_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// "IsEncrypted" of a parsed Manifest.plist: only the boolean true counts.
bool says_encrypted(const plist::Document& doc) {
  auto v = doc.root().find("IsEncrypted").boolean();
  return v && *v;
}

// Writes bytes to a file (created or truncated), 0600; the OS error text on failure.
Status<> write_private_file(const fs::path& path, std::string_view bytes) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(util::os_error_text(errno));
  if (auto w = util::write_all(fd.get(), bytes); !w) return w;
  if (::close(fd.release()) != 0) return fail(util::os_error_text(errno));
  return ok();
}

bool make_private_dirs(const fs::path& dir, std::error_code& ec) {
  fs::create_directories(dir, ec);
  if (ec) return false;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  ec.clear();
  return true;
}

// A stored file that is a regular file itself below the backup folder, reached through no link
// (a linked shard folder would lead outside the backup), nor a FIFO or a device.
bool is_plain_regular_file(const fs::path& dir, const fs::path& path) {
  return util::is_beneath_without_links(dir, path, S_IFREG);
}

// Brings the work folder's decrypted Manifest.db up to date with the backup's; called with the
// work folder's exclusive locks (this process's and the other processes') held. Returns the
// generation the folder is in afterwards; `stamp` receives the stamp it is current for.
Result<uint64_t> ensure_decrypted_manifest(const fs::path& dir, const fs::path& work_dir,
                                           reader::WorkFolderState& state, const UnlockedKeys& keys,
                                           std::string_view manifest_key, std::string& current) {
  QV_TRY_ASSIGN(auto stamp, reader::source_stamp(dir / "Manifest.db"));
  current = stamp;
  auto stored_stamp = util::read_file(work_dir / ".source-stamp", kStampMaxBytes);
  if (!stored_stamp || *stored_stamp != stamp) {
    ++state.generation;  // whatever was decrypted before belongs to an older Manifest.db
    std::error_code ec;
    fs::remove_all(work_dir, ec);
  }
  std::error_code ec;
  if (!make_private_dirs(work_dir, ec))
    return fail("Couldn't create decryption work dir: " + ec.message());
  reader::remove_stale_partials(work_dir);
  if (file_exists(work_dir / "Manifest.db")) return state.generation.load();
  auto cipher = util::read_file(dir / "Manifest.db", kManifestDbMaxBytes);
  if (!cipher) return fail("Unable to read Manifest.db: " + cipher.error());
  QV_TRY_ASSIGN(auto plain, keys.decrypt_manifest_db(manifest_key, *cipher));
  ++g_manifest_decryptions;
  fs::path partial = work_dir / "Manifest.db.partial";
  if (auto w = write_private_file(partial, plain); !w)
    return fail("Unable to write decrypted Manifest.db: " + w.error());
  fs::rename(partial, work_dir / "Manifest.db", ec);
  if (ec) return fail("Unable to finalize decrypted Manifest.db: " + ec.message());
  if (auto w = write_private_file(work_dir / ".source-stamp", stamp); !w)
    return fail("Unable to stamp the decryption work dir: " + w.error());
  return state.generation.load();
}

// Decrypts a stored file into `out` a piece at a time, so a large attachment never sits whole in
// memory, and cuts it to the record's size; the same bytes as decrypting it whole.
Status<> decrypt_stored_file(const UnlockedKeys& keys, std::string_view record,
                             const fs::path& stored, const fs::path& out) {
  constexpr std::size_t kChunk = 4 << 20;
  QV_TRY_ASSIGN(auto file, read_file_record(record));
  // Bound in place, so the cleanse below reaches the only copy of the key.
  QV_TRY_ASSIGN(auto&& key, keys.unwrap_classed_key(file.classed_key));
  qvl::Aes256CbcDecryptor decryptor(key);
  OPENSSL_cleanse(key.data(), key.size());
  struct stat st {};
  auto opened = util::open_regular_file(stored, &st);
  if (!opened) return fail("Unable to read file: " + opened.error());
  util::UniqueFd in(*opened);
  if (st.st_size % 16 != 0) return fail(std::string(qvl::kNotBlockAligned));
  util::UniqueFd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!dst) return fail("Unable to write decrypted file: " + util::os_error_text(errno));
  std::string buffer(kChunk, '\0');
  uint64_t remaining = file.size;  // bytes of plaintext still to keep
  // The file is read up to the size it had when opened, so one that grows meanwhile ends.
  uint64_t unread = static_cast<uint64_t>(st.st_size);
  for (;;) {
    if (unread == 0) break;
    ssize_t n = ::read(in.get(), buffer.data(),
                       static_cast<std::size_t>(std::min<uint64_t>(unread, kChunk - kChunk % 16)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Unable to read file: " + util::os_error_text(errno));
    if (n == 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    while (got % 16 != 0) {  // a short read inside a block: complete the block
      ssize_t more = ::read(in.get(), buffer.data() + got, 16 - got % 16);
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) return fail(std::string(qvl::kNotBlockAligned));
      got += static_cast<std::size_t>(more);
    }
    unread -= std::min<uint64_t>(unread, got);
    QV_TRY(decryptor.decrypt_in_place(std::span<char>(buffer.data(), got)));
    std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(remaining, got));
    remaining -= keep;
    if (auto w = util::write_all(dst.get(), std::string_view(buffer.data(), keep)); !w)
      return fail("Unable to write decrypted file: " + w.error());
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (::close(dst.release()) != 0)
    return fail("Unable to write decrypted file: " + util::os_error_text(errno));
  return ok();
}

// A row of kLookupSql.
struct ModernIndexRow {
  std::string file_id;
  std::optional<std::string> record;
};

ModernIndexRow read_index_row(sqlite::RowReader& r) {
  std::string file_id = r.text(0);
  return ModernIndexRow{std::move(file_id), r.blob_or_null(1)};
}

// The first Files row of a domain and path with the prepared lookup; none for every query
// problem. The statement is reset for the next lookup.
std::optional<ModernIndexRow> find_files_row(sqlite::Statement& st, std::string_view domain,
                                             std::string_view relative_path) {
  struct ResetAfter {
    sqlite::Statement& st;
    ~ResetAfter() { (void)st.reset(); }  // a failed reset fails the next step, read as none
  } reset_after{st};
  if (!st.bind_text(1, domain) || !st.bind_text(2, relative_path) || !st.step_to_row())
    return std::nullopt;
  sqlite::RowReader r(st);
  auto row = std::move(r).finish(read_index_row(r));
  if (!row) return std::nullopt;
  return std::move(row).value();
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

namespace reader {
// The manifest index of one opening and its copies: the connection and its prepared lookup,
// made at the first lookup and kept while the opening lives. The mutex guards both.
struct ManifestIndex {
  std::mutex mutex;
  std::optional<sqlite::Database> db;
  std::optional<sqlite::Statement> lookup;  // none when the index has no usable Files table
};
}  // namespace reader

uint64_t reader::manifest_decryptions() { return g_manifest_decryptions.load(); }

OpenBackup::OpenBackup(fs::path dir)
    : dir_(std::move(dir)), index_(std::make_shared<reader::ManifestIndex>()) {}

Result<OpenBackup> OpenBackup::open_with_keys(const fs::path& dir,
                                              std::shared_ptr<const UnlockedKeys> keys) {
  fs::path plist_path = dir / "Manifest.plist";
  if (file_exists(plist_path) && file_exists(dir / "Manifest.db")) {
    auto doc = plist::read_file(plist_path);
    if (!doc) return fail("Unable to read Manifest.plist: " + doc.error());
    OpenBackup backup(dir);
    if (!says_encrypted(*doc)) return backup;
    if (!keys) return fail(kEncryptedLocked);
    auto manifest_key = doc->root().find("ManifestKey").data();
    if (!manifest_key) return fail("Encrypted backup has no ManifestKey in Manifest.plist.");
    auto work_dir = reader::work_dir_for(dir);
    if (!work_dir) return fail("Couldn't create decryption work dir: " + work_dir.error());
    auto state = reader::work_dir_lock(*work_dir);
    std::unique_lock lock(state->lock);
    auto across = reader::lock_across_processes(*work_dir, util::LockKind::Exclusive);
    if (!across) return fail("Couldn't create decryption work dir: " + across.error());
    std::string stamp;
    QV_TRY_ASSIGN(auto generation,
                  ensure_decrypted_manifest(dir, *work_dir, *state, *keys, *manifest_key, stamp));
    backup.decryption_ = Decryption{*work_dir, std::move(keys), generation, std::move(stamp)};
    return backup;
  }
  fs::path mbdb_path = dir / "Manifest.mbdb";
  if (!file_exists(mbdb_path))
    return fail("Not a valid backup (missing Manifest.plist/Manifest.db) at " + util::display_path(dir));
  if (auto doc = plist::read_file(plist_path); doc && says_encrypted(*doc)) {
    return fail(fmt::format(
        "This backup at {} was made by iOS 9 or earlier and is encrypted. Encrypted pre-iOS-10 "
        "backups aren't supported. Restore it to a device with iTunes and re-back-up "
        "unencrypted, or use a newer backup.",
        util::display_path(dir)));
  }
  auto bytes = util::read_file(mbdb_path, kMbdbMaxBytes);
  if (!bytes) return fail("Unable to read Manifest.mbdb: " + bytes.error());
  QV_TRY_ASSIGN(auto index, mbdb::parse(*bytes));
  OpenBackup backup(dir);
  backup.mbdb_ = std::make_shared<const mbdb::MbdbIndex>(std::move(index));
  return backup;
}

std::optional<fs::path> OpenBackup::stored_path(std::string_view file_id) const {
  if (!is_plain_file_id(file_id)) return std::nullopt;
  if (mbdb_) return dir_ / file_id;
  std::string_view folder = file_id.size() < 2 ? file_id : file_id.substr(0, 2);
  return dir_ / folder / file_id;
}

std::optional<fs::path> OpenBackup::raw_file(std::string_view file_id) const {
  auto path = stored_path(file_id);
  // Present only when it is inside the backup: no link in the shard folder or the file itself.
  if (!path || !util::is_beneath_without_links(dir_, *path)) return std::nullopt;
  return path;
}

Result<std::optional<fs::path>> OpenBackup::readable_file(
    std::string_view file_id, const std::optional<std::string>& record) const {
  auto stored = raw_file(file_id);
  if (!stored) return std::optional<fs::path>{};
  if (!decryption_) return stored;
  QV_TRY_ASSIGN(auto copy, decrypted_file(file_id, record, *stored));
  return std::optional<fs::path>(copy);
}

Result<std::optional<fs::path>> OpenBackup::lookup(std::string_view domain,
                                                   std::string_view relative_path) const {
  return find(domain, relative_path, false);
}

Result<std::optional<fs::path>> OpenBackup::find(std::string_view domain,
                                                 std::string_view relative_path,
                                                 bool regular_only) const {
  using Found = std::optional<fs::path>;
  if (mbdb_) {
    if (!mbdb_->contains(domain, relative_path)) return Found{};
    auto stored = raw_file(mbdb::file_id(domain, relative_path));
    if (stored && regular_only && !is_plain_regular_file(dir_, *stored)) return Found{};
    return stored;
  }
  std::optional<ModernIndexRow> row;
  {
    std::lock_guard lock(index_->mutex);
    if (!index_->db) {
      // A refresh for a newer Manifest.db may have removed or replaced the decrypted copy since
      // this opening was made.
      QV_TRY_ASSIGN(CurrentCopies held, hold_current_copies());
      auto db = open_manifest_index();
      if (!db) return fail("Unable to open Manifest.db: " + db.error());
      sqlite::arm_backup_deadline(*db, "Manifest.db");
      index_->db.emplace(std::move(db).value());
      if (auto st = index_->db->prepare(kLookupSql)) index_->lookup.emplace(std::move(st).value());
    }
    if (!index_->lookup) return Found{};
    row = find_files_row(*index_->lookup, domain, relative_path);
  }
  if (!row) return Found{};
  if (regular_only) {
    auto stored = stored_path(row->file_id);
    if (!stored || !is_plain_regular_file(dir_, *stored)) return Found{};
  }
  return readable_file(row->file_id, row->record);
}

Result<sqlite::Database> OpenBackup::open_manifest_index() const {
  return sqlite::open_backup_db(decryption_ ? decryption_->work_dir / "Manifest.db"
                                            : dir_ / "Manifest.db");
}

Result<fs::path> OpenBackup::decrypted_file(std::string_view file_id,
                                            const std::optional<std::string>& record,
                                            const fs::path& stored) const {
  const Decryption& d = *decryption_;
  fs::path target = d.work_dir / file_id;
  {
    QV_TRY_ASSIGN(auto held, hold_current_copies());
    if (file_exists(target)) return target;
  }
  if (!record) return fail("Encrypted file has no metadata blob in Manifest.db.");
  fs::path temp = d.work_dir / reader::partial_name(file_id);
  // The partial copy goes on every way out but its publication.
  struct RemoveUnpublished {
    const fs::path& partial;
    bool published = false;
    ~RemoveUnpublished() {
      std::error_code ignored;
      if (!published) fs::remove(partial, ignored);
    }
  } unpublished{temp};
  std::error_code ec;
  make_private_dirs(d.work_dir, ec);
  QV_TRY(decrypt_stored_file(*d.keys, *record, stored, temp));
  // Publish only into the generation this opening was made for: a refresh that emptied the
  // folder meanwhile belongs to a newer Manifest.db, which this copy may not match.
  QV_TRY_ASSIGN(CurrentCopies held, hold_current_copies());
  // Another process may have refreshed the folder for a newer Manifest.db meanwhile; while its
  // lock is shared, the stamp in the folder says which Manifest.db the folder belongs to.
  auto across = reader::lock_across_processes(d.work_dir, util::LockKind::Shared);
  if (!across) return fail("Unable to finalize decrypted file: " + across.error());
  auto current = util::read_file(d.work_dir / ".source-stamp", kStampMaxBytes);
  if (!current || *current != d.stamp) return fail(kBackupChanged);
  fs::rename(temp, target, ec);
  unpublished.published = !ec;
  if (!ec) return target;
  if (file_exists(target)) return target;
  return fail("Unable to finalize decrypted file: " + ec.message());
}

Result<CurrentCopies> OpenBackup::hold_current_copies() const {
  if (!decryption_) return CurrentCopies{};
  auto state = reader::work_dir_lock(decryption_->work_dir);
  std::shared_lock lock(state->lock);
  // Under the shared lock the copies are still there exactly when the generation is ours.
  if (state->generation.load() != decryption_->generation) return fail(kBackupChanged);
  return CurrentCopies{state, std::move(lock)};
}

Result<sqlite::Database> OpenBackup::connection(const DatabaseFile& file) const {
  QV_TRY_ASSIGN(auto found, lookup(file.domain, file.relative_path));
  if (!found) return fail(std::string(file.missing));
  // A refresh may have emptied the work folder since the copy was found. Once open, the
  // connection keeps reading the file it opened.
  QV_TRY_ASSIGN(CurrentCopies held, hold_current_copies());
  auto db = sqlite::open_backup_db(*found);
  if (!db) return fail(fmt::format("Unable to open {}: {}", file.name, db.error()));
  sqlite::arm_backup_deadline(*db, file.name);
  return db;
}

std::optional<uint32_t> OpenBackup::ios_major_version() const {
  auto doc = plist::read_file(dir_ / "Info.plist");
  if (!doc) return std::nullopt;
  auto version = doc->root().find("Product Version").string();
  if (!version) return std::nullopt;
  std::string_view v = *version;
  return parse_u32(v.substr(0, v.find('.')));
}

std::optional<fs::path> OpenBackup::resolve_attachment(std::string_view name) const {
  std::string trimmed = util::trim(name);
  std::string relative;
  if (trimmed.rfind("~/", 0) == 0) {
    relative = trimmed.substr(2);
  } else {
    auto at = trimmed.find("Library/SMS/Attachments/");
    if (at == std::string::npos) return std::nullopt;
    relative = trimmed.substr(at);
  }
  auto found = find("MediaDomain", relative, /*regular_only=*/true);
  if (!found) return std::nullopt;
  return *found;
}

Result<fs::path> OpenBackup::resolve_owned_attachment(const std::string& path) const {
  std::error_code ec;
  fs::path dir = fs::canonical(dir_, ec);
  if (ec) return fail("Unable to resolve backup directory: " + ec.message());
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return fail("Attachment not found: " + ec.message());
  if (starts_with_components(file, dir)) return file;
  if (decryption_) {
    fs::path work = fs::canonical(decryption_->work_dir, ec);
    if (!ec && starts_with_components(file, work)) return file;
  }
  return fail("Attachment path is outside the backup directory.");
}

Result<std::string> OpenBackup::reencrypt_manifest(std::string_view plain) const {
  if (!decryption_) return fail("Not an encrypted backup. Nothing to re-encrypt.");
  auto doc = plist::read_file(dir_ / "Manifest.plist");
  if (!doc) return fail("Unable to read Manifest.plist: " + doc.error());
  auto classed = doc->root().find("ManifestKey").data();
  if (!classed) return fail("Encrypted backup has no ManifestKey.");
  QV_TRY_ASSIGN(auto key, decryption_->keys->unwrap_classed_key(*classed));
  return qvl::aes256_cbc_encrypt_padded(key, plain);
}

}  // namespace qv::backup
