// Archive snapshots against the tools that do the same work, in one run: building vs `cp -r`
// plus `sha256sum` of the files, verifying vs `sha256sum`, listing 1,000 snapshots, and the cost
// of 100,000 progress events within a verification. Prints the ratios.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "archives/builder.h"
#include "archives/checksums.h"
#include "archives/files.h"
#include "archives/listing.h"
#include "archives/verify.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace fs = std::filesystem;
using qv::bench::best_of;
using qv::bench::run;

namespace {

std::string random_bytes(std::size_t size, std::mt19937_64& rng) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A generated backup with `count` extra attachments of mixed sizes in its Manifest.db.
void grow_backup(const fs::path& live, int count) {
  std::mt19937_64 rng(11);
  qv::bench::add_attachments(live, count, [&](int i) {
    return random_bytes((i % 10 == 0) ? 8'000'000 : 20'000 + rng() % 400'000, rng);
  });
}

std::vector<std::string> regular_files(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path().string());
  return files;
}

void drop_caches_between(const fs::path&) {}  // every run reads from the page cache alike

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("bench-archives-" + std::to_string(::getpid()));
  fs::path home = work / "home", root = work / "loc";
  qv::bench::use_private_home(home);
  fs::create_directories(root);
  std::ofstream(home / ".config/com.quillvault.app/settings.json")
      << qv::json::Json{{"locations", {root.string()}}, {"default_location", root.string()}}.dump();

  fs::path live = root / "DEV";
  if (!run(QV_FIXTURE, {"--scenario", "modern", "--udid", "DEV", "--out", live.string()})) {
    std::fprintf(stderr, "qv-fixture failed\n");
    return 1;
  }
  grow_backup(live, 300);
  drop_caches_between(live);

  // Build vs cp -r + sha256sum of the copy.
  int n = 0;
  double build = best_of(3, [&] {
    fs::path snaps = root / "archives" / "DEV";
    fs::remove_all(snaps);
    auto info = qv::archives::create_archive_in_with_keys(live, snaps, "DEV", nullptr);
    if (!info) std::fprintf(stderr, "build failed: %s\n", info.error().c_str());
    ++n;
  });
  fs::path copy = work / "copy";
  double reference = best_of(3, [&] {
    fs::remove_all(copy);
    run("cp", {"-r", live.string(), copy.string()});
    auto files = regular_files(copy);
    files.insert(files.begin(), "--");
    run("sha256sum", files);
  });
  std::printf("build %.3f s, cp -r + sha256sum %.3f s, ratio %.2f (goal <= 1.2)\n", build, reference,
              build / reference);

  // Verify vs sha256sum of the snapshot's files.
  fs::path snapshot;
  for (const auto& e : fs::directory_iterator(root / "archives" / "DEV")) snapshot = e.path();
  double verify = best_of(3, [&] {
    auto r = qv::archives::verify_snapshot_folder(snapshot, "DEV@x", nullptr);
    if (!r || !r->ok) std::fprintf(stderr, "verify failed\n");
  });
  double hash_only = best_of(3, [&] {
    auto files = regular_files(snapshot);
    files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) {
                  return f.ends_with("checksums.json") || f.ends_with("archive.json");
                }), files.end());
    files.insert(files.begin(), "--");
    run("sha256sum", files);
  });
  std::printf("verify %.3f s, sha256sum %.3f s, ratio %.2f (goal <= 1.1)\n", verify, hash_only,
              verify / hash_only);

  // list_archives of 1,000 snapshots.
  std::string record = qv::backup::archive::write_indented([] {
    qv::backup::archive::ArchiveInfo a;
    a.id = "DEV@x";
    a.udid = "DEV";
    a.timestamp = "x";
    return a;
  }());
  for (int i = 0; i < 1000; ++i) {
    fs::path f = root / "archives" / ("D" + std::to_string(i % 20)) / ("2025-01-01_" + std::to_string(i));
    fs::create_directories(f);
    std::ofstream(f / "archive.json") << record;
  }
  std::size_t listed = 0;
  double list = best_of(5, [&] { listed = qv::archives::list_archives().size(); });
  std::printf("list_archives of %zu snapshots %.1f ms (goal < 200 ms)\n", listed, list * 1000);

  // 100,000 progress events within the verification of 100,000 small files.
  fs::path many = work / "many";
  qv::archives::Checksums sums;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100'000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02x/f%06d", i % 256, i);
    fs::create_directories(many / std::string(name, 2));
    std::ofstream(many / name, std::ios::binary) << random_bytes(512, rng);
    sums.files[name] = qv::archives::sha256_file(many / name).value();
  }
  std::ofstream(many / "checksums.json") << qv::archives::write_checksums(sums);
  std::string sent;
  auto sink = [&](const qv::json::Json& payload) {
    // What the bridge does per event: one compact line.
    sent = "{\"event\":\"verify-progress\",\"payload\":" + qv::json::dump_compact(payload) + "}";
  };
  double quiet = best_of(3, [&] { (void)qv::archives::verify_snapshot_folder(many, "DEV@x", nullptr); });
  double loud = best_of(3, [&] { (void)qv::archives::verify_snapshot_folder(many, "DEV@x", sink); });
  std::printf("verify of 100,000 files %.3f s, with 100,000 events %.3f s, events %.1f %% (goal < 10 %%)\n",
              quiet, loud, (loud - quiet) / quiet * 100);

  fs::remove_all(work);
  return 0;
}
