// SQLite wrapper. The column-type and UTF-8 failure texts follow the wording of the Rust SQLite
// binding whose messages the callers already pass on, so both kinds of failure read alike.
#include "util/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/deadline.h"
#include "util/utf8.h"

namespace qv::sqlite {
namespace fs = std::filesystem;

namespace {
std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

struct detail::Connection {
  sqlite3* db = nullptr;
  std::atomic<std::int64_t> deadline_ns{0};  // steady_clock; 0 when none
  // The time limit of the connection's work (limit_time): used on its own thread only.
  std::int64_t budget_ns = 0;  // 0 when unlimited
  std::int64_t spent_ns = 0;   // inside SQLite so far, before the current call
  std::int64_t entered_ns = 0;  // when the current call into SQLite began; 0 outside one
  std::string too_late;         // the failure of a statement past the budget
  ~Connection() { sqlite3_close_v2(db); }

  // Whether what the connection answers to has run out at `now`: on a thread working for a
  // command, the command's deadline; elsewhere the budget, the current call included.
  bool past_time_limit(std::int64_t now) const {
    if (budget_ns == 0) return false;
    if (auto command = util::CommandDeadline::current())
      return now >= command->time_since_epoch().count();
    return spent_ns + (entered_ns != 0 ? now - entered_ns : 0) >= budget_ns;
  }
  // SQLite's message for the last failure, or too_late for a statement the budget stopped.
  std::string failure() const {
    if (budget_ns != 0 && sqlite3_errcode(db) == SQLITE_INTERRUPT) return too_late;
    return sqlite3_errmsg(db);
  }
};

namespace {

// One call into SQLite, timed against the connection's budget. The budget spans every
// statement of the connection: a cost spread over many statements is bounded too.
class InSqlite {
 public:
  explicit InSqlite(detail::Connection* c) : c_(c->budget_ns != 0 ? c : nullptr) {
    if (!c_) return;
    c_->entered_ns = now_ns();
  }
  ~InSqlite() {
    if (!c_) return;
    c_->spent_ns += now_ns() - c_->entered_ns;
    c_->entered_ns = 0;
  }
  InSqlite(const InSqlite&) = delete;
  InSqlite& operator=(const InSqlite&) = delete;

 private:
  detail::Connection* c_;
};

std::mutex backup_deadline_mutex;
std::optional<std::chrono::steady_clock::duration> backup_deadline_override;

constexpr int kProgressInstructions = 1000;

std::string message_of(sqlite3* db) { return sqlite3_errmsg(db); }

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

int past_deadline(void* context) {
  auto* connection = static_cast<detail::Connection*>(context);
  std::int64_t deadline = connection->deadline_ns.load(std::memory_order_relaxed);
  if (deadline == 0 && connection->budget_ns == 0) return 0;
  std::int64_t now = now_ns();
  return (deadline != 0 && now >= deadline) || connection->past_time_limit(now) ? 1 : 0;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

Status<> harden(sqlite3* db) {
  const int off_options[] = {SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_ENABLE_TRIGGER,
                             SQLITE_DBCONFIG_ENABLE_VIEW};
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
    return fail(message_of(db));
  for (int option : off_options) {
    if (sqlite3_db_config(db, option, 0, nullptr) != SQLITE_OK) return fail(message_of(db));
  }
  return ok();
}

}  // namespace

std::string file_uri(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  const std::string& bytes = (ec ? path : absolute).native();
  std::string uri = "file:";
  for (unsigned char c : bytes) {
    if (is_unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

namespace {

// SQLite counts every allocation under one process-wide mutex unless told not to before its
// first use; connections working on several threads at once would queue on it.
void configure_library_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

// The unix VFS refuses a path of more than 512 bytes, which a backup on a deeply nested
// location can have. This copy of it takes what the kernel takes (PATH_MAX) and keeps an
// absolute path as given instead of resolving it. Only for read-only immutable opens: they
// make no journal and take no lock, the only uses of the resolved name.
constexpr const char* kLongPathVfs = "qv-unix-long-paths";
sqlite3_vfs* unix_vfs = nullptr;

int long_path_full_pathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
  if (name[0] != '/') return unix_vfs->xFullPathname(unix_vfs, name, out_size, out);
  std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// The unix methods find their own state through the copied pAppData.
const char* long_path_vfs_once() {
  static const bool registered = [] {
    unix_vfs = sqlite3_vfs_find("unix");
    if (!unix_vfs) return false;
    static sqlite3_vfs vfs = *unix_vfs;
    vfs.zName = kLongPathVfs;
    vfs.mxPathname = PATH_MAX;
    vfs.pNext = nullptr;
    vfs.xFullPathname = long_path_full_pathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kLongPathVfs : nullptr;
}

Result<Database> open_with(const std::string& name, int flags, bool hardened,
                           const char* vfs = nullptr) {
  configure_library_once();
  auto connection = std::make_unique<detail::Connection>();
  int rc = sqlite3_open_v2(name.c_str(), &connection->db, flags | SQLITE_OPEN_URI, vfs);
  if (rc != SQLITE_OK) {
    if (!connection->db) return fail(std::string(sqlite3_errstr(rc)));
    return fail(message_of(connection->db));
  }
  if (hardened) {
    QV_TRY(harden(connection->db));
  }
  sqlite3_progress_handler(connection->db, kProgressInstructions, past_deadline, connection.get());
  return Database(std::move(connection));
}

}  // namespace

// Every caller opens its own connection and uses it on one thread at a time, so SQLite's
// locking around each call is left out.
Result<Database> open_backup_db(const fs::path& path) {
  // SQLite's own open of a FIFO blocks forever and a device reads without end.
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("Not a regular file");
  configure_library_once();
  auto db = open_with(file_uri(path) + "?mode=ro&immutable=1",
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, true, long_path_vfs_once());
  if (db) sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxBackupValueBytes));
  return db;
}

Result<Database> open_own_db(const fs::path& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  return open_with(file_uri(path), flags, false);
}

Database::Database(std::unique_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

sqlite3* Database::handle() const { return connection_ ? connection_->db : nullptr; }

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc;
  {
    InSqlite timed(connection_.get());  // the first prepare reads the schema
    rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  }
  if (rc != SQLITE_OK) return fail(connection_->failure());
  Statement prepared(statement, connection_.get());
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    return fail("Multiple statements provided");
  if (!statement) return fail("not an SQL statement");
  return prepared;
}

Status<> Database::execute(std::string_view sql) {
  std::string text(sql);
  InSqlite timed(connection_.get());
  if (sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(connection_->failure());
  return ok();
}

void Database::set_deadline(std::chrono::steady_clock::time_point deadline) {
  std::int64_t ns = deadline.time_since_epoch().count();
  connection_->deadline_ns.store(ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

void Database::clear_deadline() { connection_->deadline_ns.store(0, std::memory_order_relaxed); }

void Database::limit_time(std::chrono::steady_clock::duration budget, std::string failure) {
  connection_->budget_ns = std::max<std::int64_t>(1, std::chrono::nanoseconds(budget).count());
  connection_->too_late = std::move(failure);
}

namespace {
std::chrono::steady_clock::duration backup_budget() {
  std::lock_guard lock(backup_deadline_mutex);
  return backup_deadline_override.value_or(kBackupDeadline);
}
}  // namespace

void arm_backup_deadline(Database& db, std::string_view name) {
  db.limit_time(backup_budget(),
                fmt::format("Unable to read {}: the database took too long to answer", name));
}

std::chrono::steady_clock::time_point backup_deadline_from_now() {
  return std::chrono::steady_clock::now() + backup_budget();
}

void set_backup_deadline(std::optional<std::chrono::steady_clock::duration> budget) {
  std::lock_guard lock(backup_deadline_mutex);
  backup_deadline_override = budget;
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      connection_(other.connection_),
      repaired_(std::move(other.repaired_)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

Status<> Statement::bound(int rc) {
  if (rc != SQLITE_OK) return fail(failure());
  return ok();
}

std::string Statement::failure() const { return connection_->failure(); }

Status<> Statement::bind_text(int index, std::string_view text) {
  return bound(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Status<> Statement::bind_i64(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(statement_, index, value));
}

Status<> Statement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL, not an empty blob.
  return bound(sqlite3_bind_blob64(statement_, index, bytes.empty() ? "" : bytes.data(),
                                   bytes.size(), SQLITE_TRANSIENT));
}

Status<> Statement::bind_null(int index) { return bound(sqlite3_bind_null(statement_, index)); }

Result<Step> Statement::step() {
  int rc;
  {
    InSqlite timed(connection_);
    rc = sqlite3_step(statement_);
  }
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return fail(failure());
}

Status<> Statement::step_to_row() {
  QV_TRY_ASSIGN(auto stepped, step());
  if (stepped == Step::Done) return fail(std::string(kNoRows));
  return ok();
}

Status<> Statement::within_deadline() const {
  if (connection_->budget_ns == 0 || !connection_->past_time_limit(now_ns())) return ok();
  return fail(connection_->too_late);
}

Status<> Statement::reset() {
  if (sqlite3_reset(statement_) != SQLITE_OK) return fail(failure());
  return ok();
}

Result<int> Statement::checked_type(int index, int wanted_type, bool null_allowed) {
  if (index < 0 || index >= sqlite3_column_count(statement_))
    return fail(fmt::format("Invalid column index: {}", index));
  int type = sqlite3_column_type(statement_, index);
  if (type == wanted_type || (null_allowed && type == SQLITE_NULL)) return type;
  const char* name = sqlite3_column_name(statement_, index);
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}", storage_type_name(type),
                          index, name ? name : ""));
}

// The size of a text or blob value as it is stored: nothing is converted or copied to tell it.
std::size_t Statement::bytes_at(int index) {
  return static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
}

Status<> Statement::within_value_cap(int index) {
  if (bytes_at(index) <= kMaxValueBytes) return ok();
  const char* name = sqlite3_column_name(statement_, index);
  return fail(fmt::format("Value too large at index: {}, name: {}", index, name ? name : ""));
}

Result<std::string_view> Statement::text_at(int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  std::string_view value(text ? text : "", bytes_at(index));
  if (!util::find_utf8_error(value)) return value;
  auto slot = static_cast<std::size_t>(index);
  if (repaired_.size() <= slot) repaired_.resize(slot + 1);
  repaired_[slot] = util::from_utf8_lossy(value);
  return std::string_view(repaired_[slot]);
}

std::string Statement::blob_at(int index) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, index));
  return std::string(bytes ? bytes : "", bytes_at(index));
}

Result<std::int64_t> Statement::column_i64(int index) {
  QV_TRY(checked_type(index, SQLITE_INTEGER, false));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

Result<std::string> Statement::column_text(int index) {
  QV_TRY(checked_type(index, SQLITE_TEXT, false));
  QV_TRY(within_value_cap(index));
  QV_TRY_ASSIGN(auto text, text_at(index));
  return std::string(text);
}

Result<std::string> Statement::column_blob(int index) {
  QV_TRY(checked_type(index, SQLITE_BLOB, false));
  QV_TRY(within_value_cap(index));
  return blob_at(index);
}

Result<std::optional<std::int64_t>> Statement::column_i64_or_null(int index) {
  QV_TRY_ASSIGN(auto type, checked_type(index, SQLITE_INTEGER, true));
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(statement_, index));
}

Result<std::optional<std::string_view>> Statement::column_text_view_or_null(int index) {
  QV_TRY_ASSIGN(auto type, checked_type(index, SQLITE_TEXT, true));
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  QV_TRY(within_value_cap(index));
  QV_TRY_ASSIGN(auto text, text_at(index));
  return std::optional<std::string_view>(text);
}

Result<Bounded<std::string_view>> Statement::column_text_view_bounded(int index,
                                                                      std::size_t max_bytes) {
  QV_TRY_ASSIGN(auto type, checked_type(index, SQLITE_TEXT, true));
  if (type == SQLITE_NULL) return Bounded<std::string_view>{};
  if (bytes_at(index) > max_bytes) return Bounded<std::string_view>{std::nullopt, true};
  QV_TRY_ASSIGN(auto text, text_at(index));
  return Bounded<std::string_view>{text, false};
}

Result<Bounded<std::string>> Statement::column_blob_bounded(int index, std::size_t max_bytes) {
  QV_TRY_ASSIGN(auto type, checked_type(index, SQLITE_BLOB, true));
  if (type == SQLITE_NULL) return Bounded<std::string>{};
  if (bytes_at(index) > max_bytes) return Bounded<std::string>{std::nullopt, true};
  return Bounded<std::string>{blob_at(index), false};
}

Result<bool> Statement::column_has_blob(int index) {
  QV_TRY_ASSIGN(auto type, checked_type(index, SQLITE_BLOB, true));
  return type == SQLITE_BLOB;
}

Result<std::optional<std::string>> Statement::column_text_or_null(int index) {
  QV_TRY_ASSIGN(auto text, column_text_view_or_null(index));
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(*text);
}

Result<std::optional<std::string>> Statement::column_blob_or_null(int index) {
  QV_TRY_ASSIGN(auto type, checked_type(index, SQLITE_BLOB, true));
  if (type == SQLITE_NULL) return std::optional<std::string>();
  QV_TRY(within_value_cap(index));
  return std::optional<std::string>(blob_at(index));
}

}  // namespace qv::sqlite
