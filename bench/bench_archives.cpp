// Archive snapshots against the tools that do the same work, in one run: building vs `cp -r`
// plus `sha256sum` of the copy plus `sync -f`, verifying vs `sha256sum`, for a backup of mixed
// sizes and for backups of many small files (the growth of both from 10,000 files on), listing
// 1,000 snapshots, and the cost of progress events within a verification of 100,000 files.
// Every figure is the median of alternated runs. `--big` adds the 100,000 and 200,000-file cases.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archives/builder.h"
#include "archives/checksums.h"
#include "archives/files.h"
#include "archives/listing.h"
#include "archives/verify.h"
#include "bench_support.h"
#include "util/json.h"

namespace fs = std::filesystem;
using qv::bench::alternate_median;
using qv::bench::Clock;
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

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every regular file below `root`, as paths below `as` (the same tree under another name).
std::vector<std::string> regular_files(const fs::path& root, const fs::path& as) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back((as / fs::relative(e.path(), root)).string());
  return files;
}

// sha256sum of every file, in command lines of at most 128 KiB as xargs makes them.
void sha256sum(const std::vector<std::string>& files) {
  std::vector<std::string> args{"--"};
  std::size_t chars = 0;
  for (const auto& f : files) {
    args.push_back(f);
    chars += f.size() + 1;
    if (chars >= 128 * 1024) {
      run("sha256sum", args);
      args.assign(1, "--");
      chars = 0;
    }
  }
  if (args.size() > 1) run("sha256sum", args);
}

void sync_volume(const fs::path& dir) { run("sync", {"-f", dir.string()}); }

// One live backup, its snapshot and the reference's copy, all in the archive location `root`.
struct Case {
  fs::path live, snaps, copy;
  std::string udid;

  // Builds a snapshot into an emptied snapshots folder; the emptying is not timed.
  double create() const {
    fs::remove_all(snaps);
    sync_volume(live);
    auto t0 = Clock::now();
    auto info = qv::archives::create_archive_in_with_keys(live, snaps, udid, nullptr);
    double s = seconds_since(t0);
    if (!info) std::fprintf(stderr, "build failed: %s\n", info.error().c_str());
    return s;
  }
  // cp -r, sha256sum of the copy, sync -f: the same bytes copied, hashed and made durable.
  double reference_create(const std::vector<std::string>& copied_files) const {
    fs::remove_all(copy);
    sync_volume(live);
    auto t0 = Clock::now();
    run("cp", {"-r", live.string(), copy.string()});
    sha256sum(copied_files);
    sync_volume(copy);
    return seconds_since(t0);
  }
  fs::path snapshot() const {
    for (const auto& e : fs::directory_iterator(snaps)) return e.path();
    return {};
  }
};

struct Timings {
  double create = 0, cp_hash_sync = 0, verify = 0, hash = 0;
};

Timings measure(const Case& c, int runs) {
  Timings t;
  auto copied_files = regular_files(c.live, c.copy);
  std::tie(t.create, t.cp_hash_sync) = alternate_median(
      [&] { return c.create(); }, [&] { return c.reference_create(copied_files); }, runs);
  fs::path snapshot = c.snapshot();
  std::vector<std::string> hashed;
  for (const auto& f : regular_files(snapshot, snapshot))
    if (!f.ends_with("/checksums.json") && !f.ends_with("/archive.json")) hashed.push_back(f);
  std::tie(t.verify, t.hash) = alternate_median(
      [&] {
        auto r = qv::archives::verify_snapshot_folder(snapshot, c.udid + "@x", nullptr);
        if (!r || !r->ok) std::fprintf(stderr, "verify failed\n");
      },
      [&] { sha256sum(hashed); }, runs);
  fs::remove_all(c.copy);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  bool big = argc > 1 && std::strcmp(argv[1], "--big") == 0;
  if (argc > 2 || (argc == 2 && !big)) {
    std::fprintf(stderr, "usage: bench_archives [--big]\n");
    return 2;
  }
  fs::path work = fs::temp_directory_path() / ("bench-archives-" + std::to_string(::getpid()));
  fs::path home = work / "home", root = work / "loc";
  qv::bench::use_private_home(home);
  fs::create_directories(root);
  std::ofstream(home / ".config/com.quillvault.app/settings.json")
      << qv::json::Json{{"locations", {root.string()}}, {"default_location", root.string()}}.dump();

  auto make_case = [&](const std::string& udid) {
    Case c{root / udid, root / "archives" / udid, work / ("copy-" + udid), udid};
    if (!run(QV_FIXTURE, {"--scenario", "modern", "--udid", udid, "--out", c.live.string()})) {
      std::fprintf(stderr, "qv-fixture failed\n");
      std::exit(1);
    }
    return c;
  };

  // Mixed sizes: 300 attachments, one in ten of 8 MB.
  {
    Case mixed = make_case("MIXED");
    std::mt19937_64 rng(11);
    qv::bench::add_attachments(mixed.live, 300, [&](int i) {
      return random_bytes((i % 10 == 0) ? 8'000'000 : 20'000 + rng() % 400'000, rng);
    });
    Timings t = measure(mixed, 5);
    std::printf(
        "mixed sizes: create %.3f s, cp -r + sha256sum + sync -f %.3f s, ratio %.2f (goal <= "
        "1.2)\n",
        t.create, t.cp_hash_sync, t.create / t.cp_hash_sync);
    std::printf("mixed sizes: verify %.3f s, sha256sum %.3f s, ratio %.2f (goal <= 1.1)\n",
                t.verify, t.hash, t.verify / t.hash);
    fs::remove_all(mixed.snaps);
    fs::remove_all(mixed.live);
  }

  // Many files of 4 KB, spread over the 256 shard folders as in a real backup.
  std::vector<int> counts{10'000, 50'000};
  if (big) counts.insert(counts.end(), {100'000, 200'000});
  std::vector<Timings> by_count;
  for (int n : counts) {
    Case c = make_case("MANY" + std::to_string(n));
    std::mt19937_64 rng(static_cast<uint64_t>(n));
    qv::bench::add_attachments(
        c.live, n, [&](int) { return random_bytes(4096, rng); }, true);
    by_count.push_back(measure(c, 3));
    const Timings& t = by_count.back();
    std::printf("%d files: create %.3f s, cp -r + sha256sum + sync -f %.3f s, ratio %.2f%s\n", n,
                t.create, t.cp_hash_sync, t.create / t.cp_hash_sync,
                n == 50'000 ? " (goal <= 1.2)" : "");
    std::printf("%d files: verify %.3f s, sha256sum %.3f s, ratio %.2f%s\n", n, t.verify, t.hash,
                t.verify / t.hash, n == 50'000 ? " (goal <= 1.1)" : "");
    fs::remove_all(c.snaps);
    fs::remove_all(c.live);
  }
  // Time per file at each size against that at 10,000 files: 1.00 is linear.
  for (std::size_t i = 1; i < counts.size(); ++i) {
    double scale = static_cast<double>(counts[i]) / counts[0];
    auto growth = [&](double Timings::*field) {
      return by_count[i].*field / by_count[0].*field / scale;
    };
    std::printf(
        "growth %d -> %d files, time per file: create x%.2f (reference x%.2f), verify x%.2f "
        "(reference x%.2f) (goal: linear, about x1)\n",
        counts[0], counts[i], growth(&Timings::create), growth(&Timings::cp_hash_sync),
        growth(&Timings::verify), growth(&Timings::hash));
  }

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
  // No reference: the median of five listings, alternated with nothing.
  double list =
      alternate_median([&] { listed = qv::archives::list_archives().size(); }, [] {}, 5).first;
  std::printf("list_archives of %zu snapshots %.1f ms (goal < 200 ms)\n", listed, list * 1000);

  // Progress events within the verification of 100,000 small files.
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
  auto [quiet, loud] =
      alternate_median([&] { (void)qv::archives::verify_snapshot_folder(many, "DEV@x", nullptr); },
                       [&] { (void)qv::archives::verify_snapshot_folder(many, "DEV@x", sink); }, 9);
  std::printf(
      "verify of 100,000 files %.3f s, with its progress events %.3f s, events %.1f %% (goal < 10 "
      "%%)\n",
      quiet, loud, (loud - quiet) / quiet * 100);

  fs::remove_all(work);
  return 0;
}
