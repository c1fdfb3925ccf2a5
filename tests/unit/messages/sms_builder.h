// Messages databases written by the tests themselves with SQLite, and a generated backup whose
// sms.db they replace, so searches run through a real OpenBackup on rows the test chose.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/reader.h"
#include "support/test_support.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace qv::messages::test_sms {

namespace fs = std::filesystem;

// An attributed body holding `text` the way the device archives it.
inline std::string typedstream_body(const std::string& text) {
  std::string blob = std::string("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84", 19) +
                     "NSAttributedString" + std::string("\x00\x84\x84\x08", 4) + "NSObject" +
                     std::string("\x00\x85\x92\x84\x84\x84", 6) + "NSString" +
                     std::string("\x01\x94\x84\x01+", 5);
  if (text.size() < 0x80) {
    blob.push_back(static_cast<char>(text.size()));
  } else {
    blob.push_back('\x81');
    blob.push_back(static_cast<char>(text.size() & 0xff));
    blob.push_back(static_cast<char>(text.size() >> 8));
  }
  return blob + text + "\x86\x84\x02iI\x01\x01";
}

struct Schema {
  bool attributed_body = true;
  bool associated_type = true;
  bool recoverable = true;
};

// Every field has its own initializer, so rows can be written with designated initializers.
struct Message {
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> body = std::nullopt;  // attributedBody bytes
  bool from_me = false;
  std::optional<std::int64_t> date = 1;  // stored (nanoseconds since 2001); none writes NULL
  std::optional<std::int64_t> handle = std::nullopt;
  std::optional<std::int64_t> type = std::nullopt;  // associated_message_type
};

// Writes a new sms.db at `path` (replacing any file there) row by row.
class SmsBuilder {
 public:
  SmsBuilder(const fs::path& path, Schema schema = {}) : schema_(schema) {
    fs::remove(path);
    auto db = sqlite::open_own_db(path, true);
    if (!db) throw std::runtime_error(db.error());
    db_ = std::make_unique<sqlite::Database>(std::move(db).value());
    std::string message =
        "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, "
        "text TEXT, handle_id INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, date INTEGER";
    if (schema.attributed_body) message += ", attributedBody BLOB";
    if (schema.associated_type) message += ", associated_message_type INTEGER DEFAULT 0";
    run(message + ")");
    run("CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, "
        "style INTEGER, display_name TEXT)");
    run("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL)");
    run("CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER)");
    run("CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER "
        "DEFAULT 0)");
    run("CREATE INDEX cmj_message ON chat_message_join(message_id)");
    if (schema.recoverable) {
      run("CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER)");
      run("CREATE INDEX crmj_message ON chat_recoverable_message_join(message_id)");
    }
    run("CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT, "
        "mime_type TEXT)");
    run("CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER)");
    run("BEGIN");
  }
  ~SmsBuilder() { finish(); }

  // Commits and closes; the file is complete afterwards.
  void finish() {
    if (!db_) return;
    run("COMMIT");
    db_.reset();
  }

  std::int64_t handle(const std::string& id) {
    insert("INSERT INTO handle (id) VALUES (?1)", {id});
    return last_id();
  }

  // style 43 is a group chat.
  std::int64_t chat(std::int64_t style, const std::vector<std::int64_t>& handles) {
    insert("INSERT INTO chat (guid, style) VALUES (?1, ?2)",
           {"chat-" + std::to_string(++chats_), std::to_string(style)});
    std::int64_t id = last_id();
    for (auto h : handles)
      insert("INSERT INTO chat_handle_join VALUES (?1, ?2)", {std::to_string(id), std::to_string(h)});
    return id;
  }

  std::int64_t message(const Message& m) {
    auto stmt = prepare(std::string("INSERT INTO message (guid, text, handle_id, is_from_me, date") +
                        (schema_.attributed_body ? ", attributedBody" : "") +
                        (schema_.associated_type ? ", associated_message_type" : "") +
                        ") VALUES (?1, ?2, ?3, ?4, ?5" + (schema_.attributed_body ? ", ?6" : "") +
                        (schema_.associated_type ? ", ?7" : "") + ")");
    (void)stmt.bind_text(1, "msg-" + std::to_string(++messages_));
    if (m.text) (void)stmt.bind_text(2, *m.text);
    (void)stmt.bind_i64(3, m.handle.value_or(0));
    (void)stmt.bind_i64(4, m.from_me ? 1 : 0);
    if (m.date) (void)stmt.bind_i64(5, *m.date);
    if (schema_.attributed_body && m.body) (void)stmt.bind_blob(6, *m.body);
    if (schema_.associated_type && m.type) (void)stmt.bind_i64(7, *m.type);
    step(stmt);
    return last_id();
  }

  void file(std::int64_t chat, std::int64_t message, std::int64_t date = 1) {
    insert("INSERT INTO chat_message_join VALUES (?1, ?2, ?3)",
           {std::to_string(chat), std::to_string(message), std::to_string(date)});
  }

  void recoverable(std::int64_t chat, std::int64_t message) {
    insert("INSERT INTO chat_recoverable_message_join VALUES (?1, ?2)",
           {std::to_string(chat), std::to_string(message)});
  }

  void attachment(std::int64_t message, std::optional<std::string> filename,
                  std::optional<std::string> mime) {
    auto stmt = prepare("INSERT INTO attachment (filename, mime_type) VALUES (?1, ?2)");
    if (filename) (void)stmt.bind_text(1, *filename);
    if (mime) (void)stmt.bind_text(2, *mime);
    step(stmt);
    insert("INSERT INTO message_attachment_join VALUES (?1, ?2)",
           {std::to_string(message), std::to_string(last_id())});
  }

  // Any statement, for the rows the helpers above do not write.
  void run(const std::string& sql) {
    auto r = db_->execute(sql);
    if (!r) throw std::runtime_error(r.error() + ": " + sql);
  }

 private:
  sqlite::Statement prepare(const std::string& sql) {
    auto stmt = db_->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error() + ": " + sql);
    return std::move(stmt).value();
  }
  static void step(sqlite::Statement& stmt) {
    auto s = stmt.step();
    if (!s) throw std::runtime_error(s.error());
  }
  // Binds every value as text or integer (the column affinity turns digits into integers).
  void insert(const std::string& sql, const std::vector<std::string>& values) {
    auto stmt = prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i) (void)stmt.bind_text(static_cast<int>(i + 1), values[i]);
    step(stmt);
  }
  std::int64_t last_id() {
    auto stmt = prepare("SELECT last_insert_rowid()");
    (void)stmt.step_to_row();
    return *stmt.column_i64(0);
  }

  Schema schema_;
  std::unique_ptr<sqlite::Database> db_;
  int chats_ = 0;
  int messages_ = 0;
};

// A generated unencrypted iOS 17 backup, made once per test run and copied for each user, whose
// sms.db the test replaces with one of its own.
class ScratchBackup {
 public:
  // The copy goes to `folder`, by default a folder of its own.
  explicit ScratchBackup(std::optional<fs::path> folder = std::nullopt)
      : dir_(folder ? *folder : tmp_ / "backup") {
    static const fs::path base = make_base();
    fs::create_directories(dir_.parent_path());
    fs::copy(base, dir_, fs::copy_options::recursive);
  }
  const fs::path& dir() const { return dir_; }
  fs::path sms() const { return dir() / sms_relative(); }

  backup::OpenBackup open() const {
    auto opened = backup::OpenBackup::open_with_keys(dir(), nullptr);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(opened).value();
  }

  // Moves the file's modification time `seconds` into the future, so its stamp differs from
  // the one of any sms.db written before it.
  void age(int seconds) const {
    struct stat info {};
    ::stat(sms().c_str(), &info);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += seconds;
    ::utimensat(AT_FDCWD, sms().c_str(), times, 0);
  }

 private:
  static fs::path sms_relative() {
    static const std::string relative = [] {
      auto expect = json::parse_strict(test::read_file(base_dir() / "expect.json"));
      return (*expect)["files"]["sms_db"]["stored_path"].get<std::string>();
    }();
    return relative;
  }
  static const fs::path& base_dir() {
    static test::TempDir dir;
    return dir.path();
  }
  static fs::path make_base() {
    test::run_fixture({"--scenario", "modern", "--seed", "5", "--out", (base_dir() / "backup").string(),
                       "--expect", (base_dir() / "expect.json").string()});
    return base_dir() / "backup";
  }

  test::TempDir tmp_;
  fs::path dir_;
};

}  // namespace qv::messages::test_sms
