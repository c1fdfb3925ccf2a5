// Index build. The messages are split into kParts ranges of ROWIDs, each read in one pass and
// inserted into its own FTS5 trigram table in one transaction, on its own thread: one FTS5
// table takes a single core, and a million messages would take twice the time we allow. The
// first part is written straight into the index file; the others into part files beside it,
// whose FTS5 tables are then copied in as they are, under their own names.
// Every file is created 0600 with O_EXCL|O_NOFOLLOW before SQLite opens it, so nothing planted
// under that name is ever written through.
#include "messages/search/index_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "messages/rowid_ranges.h"
#include "messages/schema.h"
#include "messages/text.h"
#include "util/files.h"
#include "util/threads.h"
#include "util/unicode.h"
#include "util/unique_fd.h"

namespace qv::messages::search_index {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> SEQ{0};

constexpr int kParts = 4;

// Only rowids are ever read back, so the table keeps no copy of the texts (content = '') and no
// sizes for ranking (columnsize = 0); bodies and queries are lower-cased by the full Unicode
// mapping before they get here, so FTS5 need not fold each character again (case_sensitive 1).
// The matches are the same; the build writes and copies half as much.
constexpr const char* kTableOptions =
    "body, tokenize = 'trigram case_sensitive 1', content = '', columnsize = 0";

constexpr const char* kPragmas =
    "PRAGMA journal_mode = OFF;\n"
    "         PRAGMA synchronous = OFF;\n";

std::string create_table(const std::string& name) {
  return "         CREATE VIRTUAL TABLE " + name + " USING fts5(" + std::string(kTableOptions) +
         ");\n";
}

std::string index_schema_batch() {
  std::string batch =
      std::string(kPragmas) + "         CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT);\n";
  for (const auto& table : index_tables()) batch += create_table(table);
  return batch + "         BEGIN;";
}

std::string part_schema_batch() { return kPragmas + create_table("msgs") + "         BEGIN;"; }

// Terms gathered in memory before FTS5 writes a segment: the default (1 MiB) makes a quarter of
// a million messages into dozens of segments merged over and over. Only the build's speed
// changes.
constexpr const char* kPendingTermsConfig =
    "INSERT INTO msgs (msgs, rank) VALUES ('hashsize', 33554432)";

// The tables in which FTS5 keeps one table's index (a contentless table has no others).
constexpr const char* kShadowSuffixes[] = {"_data", "_idx", "_config"};

// Deletes the temporary file unless the build got as far as renaming it.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

fs::path temporary_path(const fs::path& index, std::uint64_t n) {
  fs::path temp = index;
  temp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  return temp;
}

Status<> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create index dir: " + ec.message());
  return ok();
}

// Creates the file of `temp` anew: a leftover of this name (a build of an earlier process with
// our pid, killed) goes first. When even then the name cannot be had, the file there is left
// alone, not deleted as ours.
Result<util::UniqueFd> create_fresh(TemporaryFile& temp) {
  ::unlink(temp.path().c_str());
  util::UniqueFd fd(
      ::open(temp.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    temp.keep();
    return fail("create index db: " + util::os_error_text(errno));
  }
  return fd;
}

// The text the index holds for the current row of `rows`; none when the row is not indexed.
Result<std::optional<std::string>> indexed_text(sqlite::Statement& rows) {
  std::optional<std::string> from_body;
  QV_TRY_ASSIGN(RowText found, row_text(rows, 1, 2, from_body));
  std::optional<std::string> text;
  if (found.text && !found.text->empty()) text = without_nul(util::to_lower(*found.text));
  return text;
}

// kParts consecutive ranges covering every ROWID of the message table, the last ones empty
// when there are fewer ROWIDs than parts.
Result<std::vector<RowidRange>> rowid_ranges(sqlite::Database& sms) {
  auto ranges = message_rowid_ranges(sms, kParts, 1);
  if (ranges) ranges->resize(kParts, RowidRange{1, 0});
  return ranges;
}

// Inserts every indexed message of `range` into the table "msgs" of `index`.
Status<> insert_messages(sqlite::Database& sms, const SchemaCaps& caps, RowidRange range,
                         sqlite::Database& index) {
  QV_TRY_ASSIGN(auto rows, sms.prepare(std::string("SELECT ROWID, text, ") +
                                       column_or_null(caps.has_attributed_body, "attributedBody") +
                                       " FROM message WHERE ROWID BETWEEN ?1 AND ?2"));
  QV_TRY(rows.bind_i64(1, range.first));
  QV_TRY(rows.bind_i64(2, range.last));
  QV_TRY_ASSIGN(auto insert, index.prepare("INSERT INTO msgs (rowid, body) VALUES (?1, ?2)"));
  return sqlite::for_each_row(rows, [&](sqlite::RowReader& r) -> Status<> {
    std::int64_t rowid = r.i64(0);
    std::optional<std::string> lowered = r.check(indexed_text(rows));
    if (!r.ok() || !lowered) return ok();
    QV_TRY(insert.reset());
    QV_TRY(insert.bind_i64(1, rowid));
    QV_TRY(insert.bind_text(2, *lowered));
    QV_TRY(insert.step());
    return ok();
  });
}

// Fills one part's table "msgs" of an index or part file whose schema batch has run.
Status<> fill_part(sqlite::Database& sms, const SchemaCaps& caps, RowidRange range,
                   sqlite::Database& index) {
  QV_TRY(index.execute(kPendingTermsConfig));
  QV_TRY(insert_messages(sms, caps, range, index));
  return index.execute("COMMIT;");
}

// Builds one of the parts after the first into its own file, reading through its own connection.
Status<> build_part_file(const fs::path& sms_path, const SchemaCaps& caps, RowidRange range,
                         TemporaryFile& part) {
  QV_TRY_ASSIGN(util::UniqueFd fd, create_fresh(part));
  QV_TRY_ASSIGN(auto sms, sqlite::open_backup_db(sms_path));
  sqlite::arm_backup_deadline(sms, "sms.db");
  auto index = sqlite::open_own_db(part.path(), false);
  if (!index) return fail("create index db: " + index.error());
  if (auto s = index->execute(part_schema_batch()); !s)
    return fail("index schema (is FTS5 available?): " + s.error());
  return fill_part(sms, caps, range, *index);
}

// Copies the table "msgs" of a part file into the index's table `table`, which is still empty.
Status<> copy_part(sqlite::Database& index, const fs::path& part, const std::string& table) {
  QV_TRY_ASSIGN(auto attach, index.prepare("ATTACH DATABASE ?1 AS part"));
  QV_TRY(attach.bind_text(1, sqlite::file_uri(part) + "?mode=ro"));
  QV_TRY(attach.step());
  std::string copy = "BEGIN;";
  for (const char* suffix : kShadowSuffixes) {
    copy +=
        fmt::format(" DELETE FROM main.{0}{1}; INSERT INTO main.{0}{1} SELECT * FROM part.msgs{1};",
                    table, suffix);
  }
  copy += " COMMIT;";
  auto copied = index.execute(copy);
  auto detached = index.execute("DETACH DATABASE part");
  QV_TRY(copied);
  return detached;
}

Status<> write_meta(sqlite::Database& index, std::string_view key, const std::string& value) {
  QV_TRY_ASSIGN(auto insert, index.prepare("INSERT INTO meta (k, v) VALUES (?1, ?2)"));
  QV_TRY(insert.bind_text(1, key));
  QV_TRY(insert.bind_text(2, value));
  QV_TRY(insert.step());
  return ok();
}

Result<bool> any_row(sqlite::Database& sms, const std::string& condition_query) {
  QV_TRY_ASSIGN(std::int64_t found, single_integer(sms, "SELECT EXISTS (" + condition_query + ")"));
  return found != 0;
}

// Whether the current row's handle id reads as the text a search reads it as.
bool id_reads_as_text(sqlite::Statement& handles) {
  sqlite::RowReader r(handles);
  r.text(0);
  return r.ok();
}

// Whether every row of sms.db reads as a search reads it: message dates, flags and reaction
// types, join dates and chat styles as integers, handle ids as text (the texts the build itself
// reads). Only then may a search stop once it knows its newest hits: no row left unread could
// have failed it.
Result<bool> rows_read_cleanly(sqlite::Database& sms, const SchemaCaps& caps) {
  std::string message =
      "SELECT 1 FROM message WHERE typeof(date) <> 'integer' OR typeof(is_from_me) <> 'integer'";
  if (caps.has_associated_type)
    message += " OR typeof(associated_message_type) NOT IN ('integer', 'null')";
  std::vector<std::string> odd_rows = {message,
                                       "SELECT 1 FROM chat WHERE typeof(style) <> 'integer'"};
  if (caps.has_join_message_date) {
    odd_rows.push_back(
        "SELECT 1 FROM chat_message_join WHERE typeof(message_date) NOT IN ('integer', 'null')");
  }
  for (const auto& query : odd_rows) {
    QV_TRY_ASSIGN(bool found, any_row(sms, query));
    if (found) return false;
  }
  QV_TRY_ASSIGN(auto handles, sms.prepare("SELECT id FROM handle"));
  bool clean = true;
  QV_TRY(sqlite::for_each_row(handles, [&](sqlite::RowReader&) {
    clean = id_reads_as_text(handles);
    return clean ? sqlite::Walk::Next : sqlite::Walk::Stop;
  }));
  return clean;
}

fs::path part_path(const fs::path& temp, int k) { return temp.string() + "-" + std::to_string(k); }

// Fills the index file at `temp`: the first part on this thread, the others on their own, then
// their tables copied in and, last, the stamp.
Status<> fill_index(sqlite::Database& sms, const fs::path& sms_path, const fs::path& temp,
                    const std::string& stamp) {
  const auto& tables = index_tables();
  auto index = sqlite::open_own_db(temp, false);
  if (!index) return fail("create index db: " + index.error());
  if (auto s = index->execute(index_schema_batch()); !s)
    return fail("index schema (is FTS5 available?): " + s.error());
  QV_TRY_ASSIGN(auto caps, SchemaCaps::detect(sms));
  QV_TRY_ASSIGN(auto ranges, rowid_ranges(sms));

  std::vector<std::unique_ptr<TemporaryFile>> parts;
  std::vector<Status<>> results(tables.size(), ok());
  Result<bool> clean = false;
  {
    std::vector<std::jthread> workers;
    for (std::size_t k = 1; k < tables.size(); ++k) {
      parts.push_back(std::make_unique<TemporaryFile>(part_path(temp, static_cast<int>(k))));
      util::start_or_run(workers, [&, k, part = parts.back().get()] {
        results[k] = build_part_file(sms_path, caps, ranges[k], *part);
      });
    }
    results[0] = fill_part(sms, caps, ranges[0], *index);
    if (results[0]) {
      clean = rows_read_cleanly(sms, caps);
    }
  }
  for (const auto& result : results) QV_TRY(result);
  QV_TRY(clean);
  for (std::size_t k = 1; k < tables.size(); ++k) {
    QV_TRY(copy_part(*index, parts[k - 1]->path(), tables[k]));
  }
  QV_TRY(write_meta(*index, kCleanRowsKey, *clean ? "1" : "0"));
  return write_meta(*index, "stamp", stamp);
}

void sync_folder(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// Renames the finished file in; a rename that fails while another builder's index already
// stands there leaves that one in use.
Status<> publish(TemporaryFile& temp, const fs::path& index) {
  if (::rename(temp.path().c_str(), index.c_str()) == 0) {
    temp.keep();
    sync_folder(index.parent_path());
    return ok();
  }
  int error = errno;
  std::error_code ec;
  if (fs::exists(index, ec)) return ok();
  return fail("finalize index: " + util::os_error_text(error));
}

}  // namespace

Result<std::string> read_meta(sqlite::Database& index, std::string_view key) {
  QV_TRY_ASSIGN(auto stmt, index.prepare("SELECT v FROM meta WHERE k = ?1"));
  QV_TRY(stmt.bind_text(1, key));
  QV_TRY(stmt.step_to_row());
  sqlite::RowReader r(stmt);
  std::string value = r.text(0);
  return std::move(r).finish(std::move(value));
}

Result<std::int64_t> single_integer(sqlite::Database& db, const std::string& sql) {
  QV_TRY_ASSIGN(auto stmt, db.prepare(sql));
  QV_TRY(stmt.step_to_row());
  sqlite::RowReader r(stmt);
  std::int64_t value = r.i64(0);
  return std::move(r).finish(value);
}

std::string without_nul(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out.push_back(c);
  }
  return out;
}

std::uint64_t build_sequence() { return SEQ.load(std::memory_order_relaxed); }

const std::vector<std::string>& index_tables() {
  static const std::vector<std::string> tables = [] {
    std::vector<std::string> names{"msgs"};
    for (int k = 1; k < kParts; ++k) names.push_back("msgs_" + std::to_string(k));
    return names;
  }();
  return tables;
}

Status<> build_index(sqlite::Database& sms, const fs::path& sms_path, const fs::path& index,
                     const std::string& stamp) {
  QV_TRY(create_folder(index.parent_path()));
  std::uint64_t n = SEQ.fetch_add(1, std::memory_order_relaxed);
  TemporaryFile temp(temporary_path(index, n));
  QV_TRY_ASSIGN(util::UniqueFd fd, create_fresh(temp));
  QV_TRY(fill_index(sms, sms_path, temp.path(), stamp));
  // Synchronous writes were off while filling; the bytes reach the disk before the name does.
  if (::fsync(fd.get()) != 0) return fail("finalize index: " + util::os_error_text(errno));
  return publish(temp, index);
}

}  // namespace qv::messages::search_index
