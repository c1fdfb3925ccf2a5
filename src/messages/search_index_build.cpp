// Index build: one pass over the message table into an FTS5 trigram table in one transaction.
// The temporary file is created 0600 with O_EXCL|O_NOFOLLOW before SQLite opens it, so nothing
// planted under that name is ever written through.
#include "messages/search_index_build.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/schema.h"
#include "messages/text.h"
#include "util/files.h"
#include "util/unicode.h"
#include "util/unique_fd.h"

namespace qv::messages::search_index {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> SEQ{0};

constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode = OFF;\n"
    "         PRAGMA synchronous = OFF;\n"
    "         CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT);\n"
    "         CREATE VIRTUAL TABLE msgs USING fts5(body, tokenize = 'trigram');\n"
    "         BEGIN;";

// Terms gathered in memory before FTS5 writes a segment: the default (1 MiB) makes a million
// messages into hundreds of segments merged over and over. Only the build's speed changes.
constexpr const char* kPendingTermsConfig =
    "INSERT INTO msgs (msgs, rank) VALUES ('hashsize', 67108864)";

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

Result<util::UniqueFd> create_exclusive(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create index db: " + util::os_error_text(errno));
  return fd;
}

// The text the index holds for one message row; none when the row is not indexed.
std::optional<std::string> indexed_text(std::optional<std::string> text,
                                        const std::optional<std::string>& body) {
  auto found = message_text(std::move(text), body);
  if (!found || found->empty()) return std::nullopt;
  return without_nul(util::to_lower(*found));
}

Status<> insert_every_message(sqlite::Database& sms, sqlite::Database& index) {
  auto caps = SchemaCaps::detect(sms);
  if (!caps) return fail(std::move(caps).error());
  auto rows = sms.prepare(std::string("SELECT ROWID, text, ") +
                          column_or_null(caps->has_attributed_body, "attributedBody") +
                          " FROM message");
  if (!rows) return fail(std::move(rows).error());
  auto insert = index.prepare("INSERT INTO msgs (rowid, body) VALUES (?1, ?2)");
  if (!insert) return fail(std::move(insert).error());
  for (;;) {
    auto step = rows->step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::Done) return ok();
    auto rowid = rows->column_i64(0);
    if (!rowid) return fail(std::move(rowid).error());
    auto text = rows->column_text_or_null(1);
    if (!text) return fail(std::move(text).error());
    auto body = rows->column_blob_or_null(2);
    if (!body) return fail(std::move(body).error());
    auto lowered = indexed_text(std::move(text).value(), *body);
    if (!lowered) continue;
    if (auto r = insert->reset(); !r) return r;
    if (auto b = insert->bind_i64(1, *rowid); !b) return b;
    if (auto b = insert->bind_text(2, *lowered); !b) return b;
    if (auto s = insert->step(); !s) return fail(std::move(s).error());
  }
}

Status<> write_stamp(sqlite::Database& index, const std::string& stamp) {
  auto insert = index.prepare("INSERT INTO meta (k, v) VALUES ('stamp', ?1)");
  if (!insert) return fail(std::move(insert).error());
  if (auto b = insert->bind_text(1, stamp); !b) return b;
  auto step = insert->step();
  if (!step) return fail(std::move(step).error());
  return ok();
}

Status<> fill_index(sqlite::Database& sms, const fs::path& temp, const std::string& stamp) {
  auto index = sqlite::open_own_db(temp, false);
  if (!index) return fail("create index db: " + index.error());
  if (auto s = index->execute(kSchemaBatch); !s)
    return fail("index schema (is FTS5 available?): " + s.error());
  if (auto s = index->execute(kPendingTermsConfig); !s) return s;
  if (auto filled = insert_every_message(sms, *index); !filled) return filled;
  if (auto c = index->execute("COMMIT;"); !c) return c;
  return write_stamp(*index, stamp);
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

Status<> build_index(sqlite::Database& sms, const fs::path& index, const std::string& stamp) {
  if (auto made = create_folder(index.parent_path()); !made) return made;
  std::uint64_t n = SEQ.fetch_add(1, std::memory_order_relaxed);
  TemporaryFile temp(temporary_path(index, n));
  ::unlink(temp.path().c_str());
  auto fd = create_exclusive(temp.path());
  if (!fd) {
    temp.keep();  // not ours to delete
    return fail(std::move(fd).error());
  }
  if (auto filled = fill_index(sms, temp.path(), stamp); !filled) return filled;
  // Synchronous writes were off while filling; the bytes reach the disk before the name does.
  if (::fsync(fd->get()) != 0) return fail("finalize index: " + util::os_error_text(errno));
  return publish(temp, index);
}

}  // namespace qv::messages::search_index
