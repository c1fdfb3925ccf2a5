// SQLite connections and prepared statements: backup databases opened immutable and hardened,
// the program's own databases read-write, and column reads that refuse a value of another
// storage type instead of converting it. Failures of SQLite carry sqlite3_errmsg unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <type_traits>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::sqlite {

// The failure of `Statement::step_to_row` when a query gives no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// No text or blob larger than this is copied out of a row by the plain column reads: they fail
// with "Value too large at index: {i}, name: {name}" instead. Real values of every column read
// whole are far smaller; a hostile one would otherwise cost several copies of itself.
inline constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;
// No value of a backup's database longer than this is loaded at all: the statement that meets
// one fails with SQLite's "string or blob too big" (a sort would otherwise carry it whole).
// Above every cap of the readers (the largest, a message body's, is 32 MiB), so a value past a
// reader's cap but within this one is still left out as that reader says.
inline constexpr std::size_t kMaxBackupValueBytes = 4 * kMaxValueBytes;

enum class Step { Row, Done };

// A value read whole only up to a size the reader chose.
template <class T>
struct Bounded {
  std::optional<T> value;  // none for NULL and for a value past the bound
  bool too_large = false;  // the value was there but past the bound, and was not read
};

namespace detail {
struct Connection;
}

// One prepared statement; finalized at destruction. Parameters are numbered from 1 (?1, ?2);
// columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Status<> bind_text(int index, std::string_view text);
  Status<> bind_i64(int index, std::int64_t value);
  Status<> bind_blob(int index, std::string_view bytes);
  Status<> bind_null(int index);

  // The next row, or Done when there are no more.
  Result<Step> step();
  // Steps once and fails with kNoRows when that gives no row.
  Status<> step_to_row();
  // Makes the statement runnable again; the bindings stay.
  Status<> reset();

  // Type-strict reads of the current row. Each fails with
  // "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {name}" when the
  // value has another storage type, and with "Invalid column index: {i}" out of range. Text
  // that is not valid UTF-8 reads with each bad sequence replaced by U+FFFD: one broken message
  // of a backup must not hide its whole conversation.
  Result<std::int64_t> column_i64(int index);
  Result<std::string> column_text(int index);
  Result<std::string> column_blob(int index);
  // The same, with NULL read as nullopt.
  Result<std::optional<std::int64_t>> column_i64_or_null(int index);
  Result<std::optional<std::string>> column_text_or_null(int index);
  Result<std::optional<std::string>> column_blob_or_null(int index);
  // column_text_or_null without the copy, for a scan that keeps few of the texts it reads: the
  // view stays valid until the statement steps, resets or is destroyed (a repaired text, until
  // the same column is read again).
  Result<std::optional<std::string_view>> column_text_view_or_null(int index);
  // The same type checks, for a value read only when it has at most `max_bytes` bytes (its size
  // is asked of SQLite first). A text past the bound is not checked for UTF-8.
  Result<Bounded<std::string_view>> column_text_view_bounded(int index, std::size_t max_bytes);
  Result<Bounded<std::string>> column_blob_bounded(int index, std::size_t max_bytes);
  // Whether the value is a blob (false for NULL), without reading it; another type fails.
  Result<bool> column_has_blob(int index);

  // For a backup connection (arm_backup_deadline): its deadline's failure once that has passed.
  // The row loops ask it before each step, so that time spent on the rows counts as well.
  Status<> within_deadline() const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* statement, detail::Connection* connection)
      : statement_(statement), connection_(connection) {}
  Status<> bound(int rc);
  std::string failure() const;
  // The column's storage type when it is `wanted_type`, or NULL with `null_allowed`.
  Result<int> checked_type(int index, int wanted_type, bool null_allowed);
  std::size_t bytes_at(int index);
  Status<> within_value_cap(int index);
  Result<std::string_view> text_at(int index);
  std::string blob_at(int index);

  sqlite3_stmt* statement_ = nullptr;
  detail::Connection* connection_ = nullptr;
  std::vector<std::string> repaired_;  // per column: its text with bad UTF-8 replaced
};

// Fills a record from the current row of a statement with the type-strict reads above, keeping
// the first failure: a read after it gives an empty value without touching the statement, and
// `finish` hands back the record or that failure. One failure check per row instead of one per
// column, with the same text as the failing read.
class RowReader {
 public:
  explicit RowReader(Statement& statement) : statement_(statement) {}

  std::int64_t i64(int index) { return take(&Statement::column_i64, index); }
  std::string text(int index) { return take(&Statement::column_text, index); }
  std::string blob(int index) { return take(&Statement::column_blob, index); }
  std::optional<std::int64_t> i64_or_null(int index) {
    return take(&Statement::column_i64_or_null, index);
  }
  std::optional<std::string> text_or_null(int index) {
    return take(&Statement::column_text_or_null, index);
  }
  std::optional<std::string> blob_or_null(int index) {
    return take(&Statement::column_blob_or_null, index);
  }
  bool has_blob(int index) { return take(&Statement::column_has_blob, index); }
  Bounded<std::string_view> text_view_bounded(int index, std::size_t max_bytes) {
    return take(&Statement::column_text_view_bounded, index, max_bytes);
  }
  Bounded<std::string> blob_bounded(int index, std::size_t max_bytes) {
    return take(&Statement::column_blob_bounded, index, max_bytes);
  }
  // Records the failure of a read made outside the reader (a decoded column), when it is the
  // first; gives the value, or an empty one.
  template <class T>
  T check(Result<T> read) {
    if (failure_) return T{};
    if (!read) {
      failure_ = std::move(read).error();
      return T{};
    }
    return std::move(read).value();
  }

  bool ok() const { return !failure_; }
  template <class T>
  Result<T> finish(T record) && {
    if (failure_) return fail(std::move(*failure_));
    return record;
  }

 private:
  template <class T, class... Args>
  T take(Result<T> (Statement::*read)(int, Args...), int index,
         std::type_identity_t<Args>... args) {
    if (failure_) return T{};
    return check((statement_.*read)(index, args...));
  }

  Statement& statement_;
  std::optional<std::string> failure_;
};

// What an `on_row` of for_each_row answers when it may end the walk early.
enum class Walk { Next, Stop };

// Steps `statement` (parameters bound) to its end and hands each row to `on_row` as a RowReader;
// `on_row` returns nothing, a Status<>, a Walk or a Result<Walk>, and Walk::Stop ends the walk
// after its row without stepping further. The first failure of a step, a read or `on_row` ends
// the walk with its text.
template <class OnRow>
Status<> for_each_row(Statement& statement, OnRow&& on_row) {
  for (;;) {
    QV_TRY(statement.within_deadline());
    QV_TRY_ASSIGN(Step step, statement.step());
    if (step == Step::Done) return ok();
    RowReader r(statement);
    using Answer = decltype(on_row(r));
    Walk walk = Walk::Next;
    if constexpr (std::is_void_v<Answer>) {
      on_row(r);
    } else if constexpr (std::is_same_v<Answer, Walk>) {
      walk = on_row(r);
    } else if constexpr (std::is_same_v<Answer, Result<Walk>>) {
      QV_TRY_ASSIGN(walk, on_row(r));
    } else {
      QV_TRY(on_row(r));
    }
    QV_TRY(std::move(r).finish(Unit{}));
    if (walk == Walk::Stop) return ok();
  }
}

// Steps `statement` once and hands that row to `read_row` (a RowReader& to a record): the
// record, kNoRows when the query gives no row, or the first failure of a read.
template <class ReadRow>
auto read_first_row(Statement& statement, ReadRow&& read_row)
    -> Result<std::decay_t<decltype(read_row(std::declval<RowReader&>()))>> {
  QV_TRY(statement.step_to_row());
  RowReader r(statement);
  auto record = read_row(r);
  return std::move(r).finish(std::move(record));
}

// One connection; closed at destruction. Statements must be destroyed before their Database.
class Database {
 public:
  explicit Database(std::unique_ptr<detail::Connection> connection);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` in order (sqlite3_exec).
  Status<> execute(std::string_view sql);

  // From now on a statement still running at `deadline` is interrupted and fails with
  // "interrupted". Safe to call from any thread while a statement runs.
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  void clear_deadline();
  // From now on the connection answers to a deadline, and past it the running statement (and
  // every later one) fails with `failure`: on a thread that works for a command
  // (util::CommandDeadline), to the command's deadline; elsewhere to `budget`, which its
  // statements may spend inside SQLite all together (time between steps not counted). Before
  // the connection is in use, on its own thread.
  void limit_time(std::chrono::steady_clock::duration budget, std::string failure);

  sqlite3* handle() const;

 private:
  std::unique_ptr<detail::Connection> connection_;
};

// Opens a database that belongs to a backup or snapshot: read-only and immutable (SQLite never
// writes, locks or creates -wal/-shm files beside it), defensive, with an untrusted schema and
// the database's own triggers and views disabled. Fails with SQLite's message, or with "Not a
// regular file" for a FIFO, device or folder at `path`.
Result<Database> open_backup_db(const std::filesystem::path& path);

// How long a command that reads backup databases may take, from its start, over all their
// connections and its threads (backup_deadline_from_now); outside a command, how long one
// opening of a backup database may spend answering. The longest command on a generated backup
// of a million messages took 6 s (the statistics, on a loaded machine); this leaves fifteen
// times that for slower disks and machines. Past it a statement fails with "Unable to read
// {name}: the database took too long to answer".
inline constexpr std::chrono::seconds kBackupDeadline{90};

// Limits `db` (a backup connection, just opened) as Database::limit_time says, to
// kBackupDeadline or to the time given to set_backup_deadline; `name` is the file's name in the
// failure text.
void arm_backup_deadline(Database& db, std::string_view name);

// The deadline of a command that reads backup databases and begins now (util::CommandDeadline).
std::chrono::steady_clock::time_point backup_deadline_from_now();

// For tests: the time that arm_backup_deadline and backup_deadline_from_now give from now on;
// none restores kBackupDeadline.
void set_backup_deadline(std::optional<std::chrono::steady_clock::duration> budget);

// Opens one of the program's own databases read-write; `create` makes it when missing.
Result<Database> open_own_db(const std::filesystem::path& path, bool create);

// The URI that names `path` for SQLite: "file:" and the absolute path, every byte other than
// ASCII letters, digits, "-._~/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace qv::sqlite
