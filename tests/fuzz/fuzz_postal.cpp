// libFuzzer target: postal addresses of the address book. The input gives the rows of
// ABMultiValueEntry for one address (a key byte, then the value up to the next NUL); they are
// read and composed as the contact detail does. The street, city and postal code, when they
// have text, show as they are.
#include "contacts/postal.h"
#include "fuzz_support.h"
#include "util/sqlite.h"

#include <string>

namespace {

qv::sqlite::Database& address_book() {
  static qv::sqlite::Database db = [] {
    auto opened = qv::sqlite::open_own_db(qv::fuzz::private_home().root() / "ab.sqlitedb", true);
    qv::fuzz::check(opened.ok(), "the scratch address book opens");
    // A scratch file: nothing to keep across a crash, so no syncing or journal on disk.
    auto made = opened->execute(
        "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;"
        "CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value TEXT)");
    qv::fuzz::check(made.ok(), "the scratch table is made");
    return std::move(opened).value();
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& db = address_book();
  (void)db.execute("DELETE FROM ABMultiValueEntry");
  auto insert = db.prepare("INSERT INTO ABMultiValueEntry VALUES (7, ?1, ?2)");
  qv::fuzz::check(insert.ok(), "the insert prepares");
  std::string_view rest = qv::fuzz::as_text(data, size);
  while (!rest.empty()) {
    auto key = static_cast<std::int64_t>(static_cast<std::uint8_t>(rest[0]) % 8);
    rest.remove_prefix(1);
    auto end = std::min(rest.find('\0'), rest.size());
    (void)insert->bind_i64(1, key);
    (void)insert->bind_text(2, rest.substr(0, end));
    (void)insert->step();
    (void)insert->reset();
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  auto keys = qv::contacts::read_postal_keys(db);
  qv::fuzz::check(keys.ok(), "the numbered keys read");
  auto entries = db.prepare("SELECT key, value FROM ABMultiValueEntry WHERE parent_id = ?1");
  auto parts = qv::contacts::read_postal_parts(*entries, *keys, 7);
  if (!parts) return 0;  // text that is not UTF-8 fails with the database layer's message
  auto text = qv::contacts::compose_postal_address(*parts);
  if (!text) return 0;
  qv::fuzz::check(!text->empty(), "an address has text");
  for (const auto& part : {parts->street, parts->city, parts->postal_code}) {
    if (part) qv::fuzz::check(text->find(*part) != std::string::npos, "each part shows");
  }
  return 0;
}
