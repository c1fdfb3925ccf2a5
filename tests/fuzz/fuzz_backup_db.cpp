// libFuzzer target: a hostile database inside an unencrypted backup, opened the way the product
// opens it (OpenBackup, then immutable read-only connections). The first byte picks the file:
// even, the rest is sms.db under a well-formed Manifest.db; odd, the rest is Manifest.db. The
// statistics, the conversations and the messages of the first four are read and written out.
#include "backup/reader.h"
#include "fuzz_support.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "messages/stats.h"
#include "util/sqlite.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// sha1("HomeDomain-Library/SMS/sms.db"), the fileID devices give sms.db.
constexpr const char* kSmsFileId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The backup folder, with a Manifest.db that maps sms.db to its usual place.
const fs::path& backup_dir() {
  static const fs::path dir = [] {
    fs::path d = qv::fuzz::private_home().root() / "backup";
    fs::create_directories(d / "3d");
    write(d / "Manifest.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>IsEncrypted</key><false/></dict></plist>\n");
    auto db = qv::sqlite::open_own_db(d / "Manifest.db.good", true);
    qv::fuzz::check(db.ok(), "the manifest opens");
    auto made = db->execute(
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags "
        "INTEGER, file BLOB);"
        "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
        "INSERT INTO Files VALUES ('3d0d7e5fb2ce288813306e4d4636395e047a3d28', 'HomeDomain', "
        "'Library/SMS/sms.db', 1, NULL);");
    qv::fuzz::check(made.ok(), "the manifest is written");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = backup_dir();
  std::string_view bytes = qv::fuzz::as_text(data + 1, size - 1);
  fs::path sms = dir / "3d" / kSmsFileId;
  if (data[0] % 2 == 0) {
    fs::copy_file(dir / "Manifest.db.good", dir / "Manifest.db",
                  fs::copy_options::overwrite_existing);
    write(sms, bytes);
  } else {
    write(dir / "Manifest.db", bytes);
    fs::remove(sms);
  }
  auto backup = qv::backup::OpenBackup::open_with_keys(dir, nullptr);
  if (!backup) return 0;
  (void)qv::messages::backup_stats_from(*backup);
  auto chats = qv::messages::list_chats_from(*backup);
  if (!chats) return 0;
  for (std::size_t i = 0; i < chats->size() && i < 4; ++i) {
    (void)qv::json::dump_compact(qv::messages::to_json((*chats)[i]));
    auto messages = qv::messages::list_messages_from(*backup, (*chats)[i].id);
    if (!messages) continue;
    qv::json::Writer w;
    for (const auto& message : *messages) write_json(w, message);
    (void)w.take();
  }
  return 0;
}
