// Opening an encrypted backup with the iteration counts devices use: from the password to a
// looked-up Files row, against the two PBKDF2 derivations alone in the same run; and opening a
// second snapshot with a byte-identical keybag, which must derive nothing.
//
//   bench_open BACKUP_DIR PASSWORD    (qv-fixture --scenario encrypted-real makes one)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/keybag.h"
#include "backup/keys.h"
#include "backup/reader.h"
#include "backup/unlocked_keys.h"
#include "messages/sms_db.h"
#include "qvl/crypto_hot.h"
#include "util/plist.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double two_derivations(const qv::backup::keybag::KeybagHeader& h, const std::string& password) {
  auto start = Clock::now();
  qvl::Key256 first{}, second{};
  qvl::pbkdf2_sha256(password, *h.dp_salt, *h.dp_iterations, first);
  qvl::pbkdf2_sha1(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()),
                   h.salt, h.iterations, second);
  return seconds_since(start);
}

double password_to_files_row(const fs::path& dir, const std::string& password) {
  auto start = Clock::now();
  auto keys = qv::backup::derive_keys(dir, password);
  if (!keys) {
    std::fprintf(stderr, "derive_keys: %s\n", keys.error().c_str());
    std::exit(1);
  }
  auto backup = qv::backup::OpenBackup::open_with_keys(
      dir, std::make_shared<const qv::backup::UnlockedKeys>(std::move(keys).value()));
  auto row = backup ? qv::messages::find_sms_db(*backup)
                    : qv::Result<std::optional<fs::path>>(qv::fail(backup.error()));
  if (!row || !*row) {
    std::fprintf(stderr, "lookup failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_open BACKUP_DIR PASSWORD\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::string password = argv[2];
  auto plist = qv::plist::read_file(dir / "Manifest.plist");
  auto bag = plist ? qv::backup::keybag::parse(*plist->root().find("BackupKeyBag").data())
                   : qv::Result<qv::backup::keybag::Keybag>(qv::fail("no plist"));
  if (!bag || !bag->header.dp_salt || !bag->header.dp_iterations) {
    std::fprintf(stderr, "need a two-stage keybag\n");
    return 1;
  }
  std::printf("keybag: DPIC %u, ITER %u\n", *bag->header.dp_iterations, bag->header.iterations);

  double floor = two_derivations(bag->header, password);
  double open = password_to_files_row(dir, password);
  std::printf("password to Files row: %.3f s; two derivations alone: %.3f s; ratio %.3f (goal <= 1.2)\n",
              open, floor, open / floor);

  // A second snapshot of the same device: a copy with the same keybag.
  fs::path copy = fs::temp_directory_path() / ("bench-open-copy-" + std::to_string(getpid()));
  fs::copy(dir, copy, fs::copy_options::recursive);
  auto first = Clock::now();
  auto keys = qv::backup::derive_keys_once(dir, password);
  double first_s = seconds_since(first);
  auto again = Clock::now();
  auto keys_copy = qv::backup::derive_keys_once(copy, password);
  double again_s = seconds_since(again);
  fs::remove_all(copy);
  if (!keys || !keys_copy) return 1;
  std::printf("remembered password, second snapshot: %.6f s vs first %.3f s; ratio %.5f (goal ~0)\n",
              again_s, first_s, again_s / first_s);
  return 0;
}
