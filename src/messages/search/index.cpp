// Index validation and use: the message count against the threshold, the stamp of sms.db, the
// per-file locks (a process-wide mutex registry, then an flock for other processes) and the
// phrase query whose rowids narrow a search.
#include "messages/search/index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "backup/reader.h"
#include "backup/work_folder.h"
#include "messages/search/index_build.h"
#include "messages/search/index_cleanup.h"
#include "messages/sms_db.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/siphash.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace qv::messages::search_index {
namespace {

namespace fs = std::filesystem;

// ---- Threshold and stamp ----

std::int64_t threshold() { return threshold_from(std::getenv("QUILLVAULT_FTS_MIN")); }

Result<std::int64_t> message_count(sqlite::Database& sms) {
  return single_integer(sms, "SELECT COUNT(*) FROM message");
}

// Counting reads a whole b-tree of sms.db, most of a selective search's time; a file with the
// stamp it was counted at holds the same rows, so each count is kept by path with its stamp.
Result<std::int64_t> message_count_at(sqlite::Database& sms, const fs::path& file,
                                      const std::optional<std::string>& stamp) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, std::int64_t>> counts;
  if (stamp) {
    std::lock_guard lock(mutex);
    auto found = counts.find(file.string());
    if (found != counts.end() && found->second.first == *stamp) return found->second.second;
  }
  auto count = message_count(sms);
  if (count && stamp) {
    std::lock_guard lock(mutex);
    counts[file.string()] = {*stamp, *count};
  }
  return count;
}

Result<fs::path> sms_db_path(const backup::OpenBackup& backup) {
  QV_TRY_ASSIGN(auto found, find_sms_db(backup));
  if (!found) return fail(std::string(kSmsDb.missing));
  return std::move(*found);
}

// ---- Locks ----

// index_lock::LOCKS: one mutex per index path, created on first use and kept for the process.
std::mutex& index_mutex(const fs::path& index) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> LOCKS;
  std::lock_guard registry(registry_mutex);
  auto& entry = LOCKS[index.string()];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

// An exclusive flock on "{stem}.lock" beside the index, so another process of this program
// waits too instead of building the same index at once.
Result<util::UniqueFd> lock_across_processes(const fs::path& index) {
  std::error_code ec;
  fs::create_directories(index.parent_path(), ec);
  if (ec) return fail("create index dir: " + ec.message());
  fs::path lock = index;
  lock.replace_extension("lock");
  auto held = util::lock_file(lock);
  if (!held) return fail("lock index: " + held.error());
  return std::move(held).value();
}

// ---- Validation ----

// Whether every table of an index is in the file at `db`.
bool has_every_table(sqlite::Database& db) {
  std::string names;
  for (const auto& table : index_tables()) names += (names.empty() ? "'" : ", '") + table + "'";
  auto count = single_integer(
      db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name IN (" + names + ")");
  return count && *count == static_cast<std::int64_t>(index_tables().size());
}

// The index at `index`, open, when it can be read as an index and carries `stamp`.
std::optional<sqlite::Database> current_index(const fs::path& index, const std::string& stamp) {
  // A finished index is never written again, so it is read like a backup database: immutable,
  // and with the hardening that a file on disk deserves.
  auto db = sqlite::open_backup_db(index);
  if (!db || !has_every_table(*db)) return std::nullopt;
  auto value = read_meta(*db, "stamp");
  if (!value || *value != stamp) return std::nullopt;
  return std::move(db).value();
}

Result<fs::path> validated_or_rebuilt(sqlite::Database& sms, const fs::path& sms_path,
                                      const fs::path& index, const std::string& stamp) {
  std::lock_guard in_process(index_mutex(index));
  QV_TRY_ASSIGN(util::UniqueFd across, lock_across_processes(index));
  std::error_code ec;
  if (fs::exists(index, ec)) {
    if (current_index(index, stamp)) return index;
    fs::remove(index, ec);
  }
  QV_TRY(build_index(sms, sms_path, index, stamp));
  return index;
}

// ---- Query ----

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

// The query as one FTS5 string: nothing in it can act as query syntax.
std::string phrase_of(std::string_view query) {
  std::string phrase = "\"";
  for (char c : query) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

// Whether the index says every row of its sms.db reads cleanly (an index without the row
// says nothing).
bool rows_read_cleanly(sqlite::Database& index) {
  auto value = read_meta(index, kCleanRowsKey);
  return value && *value == "1";
}

// The rowids matching `query`; with `at_most`, on an index whose rows read cleanly, no more than
// at_most + 1 of them.
Result<Candidates> matching_rowids(const fs::path& index, std::string_view query,
                                   std::optional<std::size_t> at_most) {
  auto db = sqlite::open_backup_db(index);
  if (!db) return fail("open search index: " + db.error());
  std::string sql;
  for (const auto& table : index_tables())
    sql += (sql.empty() ? "" : " UNION ALL ") +
           fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1", table);
  QV_TRY_ASSIGN(auto stmt, db->prepare(sql));
  QV_TRY(stmt.bind_text(1, phrase_of(without_nul(std::string(query)))));
  Candidates found;
  found.rows_read_cleanly = rows_read_cleanly(*db);
  const std::size_t limit = found.rows_read_cleanly && at_most ? *at_most : SIZE_MAX;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) {
    if (found.ids.size() == limit) {
      found.more = true;
      return sqlite::Walk::Stop;
    }
    found.ids.push_back(r.i64(0));
    return sqlite::Walk::Next;
  }));
  return found;
}

// One write per line, so lines of threads running at once do not interleave.
void diagnose(std::string_view what, std::string_view failure) {
  std::string line = fmt::format("[search-index] {}: {}\n", what, failure);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::int64_t threshold_from(const char* value) {
  if (!value) return kDefaultThreshold;
  std::string_view text(value);
  bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return kDefaultThreshold;
  std::int64_t parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultThreshold;
  return parsed;
}

std::optional<std::string> stamp_of(const fs::path& sms) {
  struct stat info {};
  if (::stat(sms.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;  // before 1970: no time since the epoch
  return backup::reader::stamp_of_metadata(info);
}

Result<fs::path> index_path(const backup::OpenBackup& backup, const fs::path& sms) {
  if (const auto& decryption = backup.decryption()) return decryption->work_dir / "search-index.db";
  QV_TRY_ASSIGN(fs::path base, search_index_dir());
  std::string key = util::display_path(sms);
  key.push_back('\xFF');
  return base / fmt::format("{:016x}.db", util::siphash_1_3(key));
}

namespace {

// Where the index of a backup's sms.db belongs and the stamp it must carry.
struct Due {
  fs::path sms, index;
  std::string stamp;
};

// None when the database holds fewer messages than the threshold.
Result<std::optional<Due>> index_due(const backup::OpenBackup& backup, sqlite::Database& sms) {
  QV_TRY_ASSIGN(fs::path file, sms_db_path(backup));
  std::optional<std::string> stamp;
  {
    // A decrypted sms.db is stamped only while it is the copy `sms` was opened on: an index of
    // these messages then never passes for one of a newer copy. The build itself does not hold
    // the work folder, so openings of the backup need not wait for it.
    QV_TRY_ASSIGN(auto held, backup.hold_current_copies());
    stamp = stamp_of(file);
  }
  QV_TRY_ASSIGN(std::int64_t count, message_count_at(sms, file, stamp));
  if (count < threshold()) return std::optional<Due>();
  if (!stamp) return fail("couldn't stamp sms.db");
  QV_TRY_ASSIGN(fs::path index, index_path(backup, file));
  return std::optional<Due>(Due{std::move(file), std::move(index), std::move(*stamp)});
}

}  // namespace

Result<std::optional<fs::path>> ensure_ready(const backup::OpenBackup& backup,
                                             sqlite::Database& sms) {
  QV_TRY_ASSIGN(auto due, index_due(backup, sms));
  if (!due) return std::optional<fs::path>();
  QV_TRY_ASSIGN(fs::path ready, validated_or_rebuilt(sms, due->sms, due->index, due->stamp));
  return std::optional<fs::path>(std::move(ready));
}

bool narrows(std::string_view query) { return scalar_count(query) >= 3; }

bool ready_index_vouches_clean_rows(const backup::OpenBackup& backup, sqlite::Database& sms) {
  auto due = index_due(backup, sms);
  if (!due || !*due) return false;
  // A finished index is renamed in whole and never written again, so it is read without the
  // locks, which a build in progress holds for seconds.
  auto db = current_index((*due)->index, (*due)->stamp);
  return db && rows_read_cleanly(*db);
}

namespace {

std::optional<Candidates> find_candidates(const backup::OpenBackup& backup, sqlite::Database& sms,
                                          std::string_view query,
                                          std::optional<std::size_t> at_most) {
  if (!narrows(query)) return std::nullopt;
  auto index = ensure_ready(backup, sms);
  if (!index) {
    diagnose("falling back to full scan", index.error());
    return std::nullopt;
  }
  if (!*index) return std::nullopt;
  auto found = matching_rowids(**index, query, at_most);
  if (!found) {
    diagnose("falling back to full scan", found.error());
    return std::nullopt;
  }
  return std::move(found).value();
}

}  // namespace

std::optional<Candidates> candidates_up_to(const backup::OpenBackup& backup, sqlite::Database& sms,
                                           std::string_view query, std::size_t at_most) {
  return find_candidates(backup, sms, query, at_most);
}

std::optional<std::vector<std::int64_t>> candidates(const backup::OpenBackup& backup,
                                                    sqlite::Database& sms, std::string_view query) {
  auto found = find_candidates(backup, sms, query, std::nullopt);
  if (!found) return std::nullopt;
  return std::move(found->ids);
}

void prewarm(const backup::OpenBackup& backup, sqlite::Database& sms) {
  auto index = ensure_ready(backup, sms);
  if (!index) diagnose("prewarm failed (will build on first search)", index.error());
}

std::uint64_t builds_started() { return build_sequence(); }

}  // namespace qv::messages::search_index
