// Opening an encrypted backup with the iteration counts devices use: from the password to a
// looked-up Files row, against the two PBKDF2 derivations alone and against their floor, the
// chain of dependent hash compressions they cannot avoid (2 x DPIC SHA-256 and 2 x ITER SHA-1
// compressions, 20 million for a device's 10,000,000), each pair the medians of alternated runs;
// and opening a second snapshot with a byte-identical keybag, which must derive nothing.
//
//   bench_open BACKUP_DIR PASSWORD [--rounds N]   (qv-fixture --scenario encrypted-real makes one)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/sha.h>

#include "backup/keybag.h"
#include "backup/open_device.h"
#include "backup/reader.h"
#include "backup/unlocked_keys.h"
#include "bench_support.h"
#include "messages/sms_db.h"
#include "qvl/crypto_hot.h"
#include "util/plist.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

volatile unsigned char g_sink;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// `sha256` dependent SHA-256 compressions, then `sha1` dependent SHA-1 ones: each waits for the
// one before it, as the rounds of PBKDF2 do.
void compression_floor(std::uint64_t sha256, std::uint64_t sha1) {
  unsigned char block[64] = {};
  SHA256_CTX c256;
  SHA256_Init(&c256);
  for (std::uint64_t i = 0; i < sha256; ++i) {
    SHA256_Transform(&c256, block);
    std::memcpy(block, c256.h, 32);
  }
  SHA_CTX c1;
  SHA1_Init(&c1);
  for (std::uint64_t i = 0; i < sha1; ++i) {
    SHA1_Transform(&c1, block);
    std::memcpy(block, &c1.h0, 4);
  }
  g_sink = block[0];
}
#pragma GCC diagnostic pop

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
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: bench_open BACKUP_DIR PASSWORD [--rounds N]\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::string password = argv[2];
  int rounds =
      argc == 5 && std::strcmp(argv[3], "--rounds") == 0 ? std::max(1, std::atoi(argv[4])) : 3;
  auto plist = qv::plist::read_file(dir / "Manifest.plist");
  auto bag = plist ? qv::backup::keybag::parse(*plist->root().find("BackupKeyBag").data())
                   : qv::Result<qv::backup::keybag::Keybag>(qv::fail("no plist"));
  if (!bag || !bag->header.dp_salt || !bag->header.dp_iterations) {
    std::fprintf(stderr, "need a two-stage keybag\n");
    return 1;
  }
  const std::uint64_t dpic = *bag->header.dp_iterations, iter = bag->header.iterations;
  std::printf("keybag: DPIC %ju, ITER %ju; medians of %d alternated runs\n",
              static_cast<std::uintmax_t>(dpic), static_cast<std::uintmax_t>(iter), rounds);

  // The first opening decrypts Manifest.db into the work folder; the timed ones reuse it.
  (void)password_to_files_row(dir, password);
  auto open = [&] { (void)password_to_files_row(dir, password); };
  auto [open_s, derive_s] = qv::bench::alternate_median(
      open, [&] { (void)two_derivations(bag->header, password); }, rounds);
  auto [open_again_s, floor_s] = qv::bench::alternate_median(
      open, [&] { compression_floor(2 * dpic, 2 * iter); }, rounds);
  std::printf(
      "password to Files row: %.3f s; two derivations alone: %.3f s; ratio %.3f (goal <= 1.2)\n",
      open_s, derive_s, open_s / derive_s);
  std::printf(
      "password to Files row: %.3f s; floor of %ju dependent SHA-256 and %ju SHA-1 compressions: "
      "%.3f s; "
      "ratio %.3f (goal <= 1.38: 1.15 for the kernels over their floor, times 1.2 for the rest)\n",
      open_again_s, static_cast<std::uintmax_t>(2 * dpic), static_cast<std::uintmax_t>(2 * iter),
      floor_s, open_again_s / floor_s);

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
