// Archive bundles against Info-ZIP on one snapshot, in one run: export vs `zip -r -6` of the
// snapshot folder, import vs `unzip` of the bundle into a fresh folder, each pair the medians of
// alternated runs. Prints the ratios.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archives/builder.h"
#include "archives/bundle.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using qv::bench::alternate_median;
using qv::bench::run;

namespace {

// Attachment-like files: every other one incompressible (photos, videos), the rest text-like.
void add_attachments(const fs::path& live, int count) {
  // The fixed seed gives every run the same sizes and bytes, so figures from different runs
  // compare the same work.
  std::mt19937_64 rng(23);
  static const char* words[] = {"message ", "the ", "backup ", "2021-06-09 ", "hello ", "\n", "+15551234567 "};
  qv::bench::add_attachments(live, count, [&](int i) {
    // Every tenth file is 6 MB, the others 20,000 to 419,999 bytes. A multiple of ten is even, so
    // all the 6 MB files take the random branch below and most of the volume cannot be compressed.
    std::size_t size = (i % 10 == 0) ? 6'000'000 : 20'000 + rng() % 400'000;
    std::string bytes;
    // The loop starts its last piece below `size` and the longest piece is 13 bytes, so it
    // overshoots by at most 12 and the 16 spare bytes prevent a reallocation.
    bytes.reserve(size + 16);
    while (bytes.size() < size) {
      if (i % 2 == 0) {
        uint64_t v = rng();
        bytes.append(reinterpret_cast<const char*>(&v), 8);
      } else {
        bytes += words[rng() % 7];
      }
    }
    return bytes;
  });
}

// CPU time this process has used, all threads.
double cpu_seconds() {
  // RUSAGE_SELF leaves out child processes, so the CPU time of `zip` and `unzip` never enters this
  // figure.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("bench-bundles-" + std::to_string(::getpid()));
  fs::path home = work / "home", root = work / "loc";
  qv::bench::use_private_home(home);
  fs::create_directories(root);

  fs::path live = root / "DEV";
  if (!run(QV_FIXTURE, {"--scenario", "modern", "--udid", "DEV", "--out", live.string()})) {
    std::fprintf(stderr, "qv-fixture failed\n");
    return 1;
  }
  add_attachments(live, 300);
  auto info = qv::archives::create_archive_in_with_keys(live, root / "archives/DEV", "DEV", nullptr);
  if (!info) {
    std::fprintf(stderr, "build failed: %s\n", info.error().c_str());
    return 1;
  }
  // The snapshot's folder is named by the timestamp that the build returned, so this path exists
  // only after a successful build.
  fs::path snapshot = root / "archives/DEV" / info->timestamp;

  const fs::path ours = work / "ours.quillvault", theirs = work / "theirs.zip";
  const int rounds = 5;
  double export_cpu = 0;
  auto zip = [&] {
    // `zip` updates an archive that already exists, so without this removal later rounds would
    // measure an update instead of a full build.
    fs::remove(theirs);
    if (!run("zip", {"-q", "-r", "-6", "-X", theirs.string(), snapshot.string()}))
      std::puts("zip failed");
  };
  auto export_bundle = [&] {
    double cpu_before = cpu_seconds();
    auto s = qv::archives::export_snapshot(snapshot, ours, {{"groups.json", "{\n  \"groups\": []\n}"}});
    if (!s) std::printf("export failed: %s\n", s.error().c_str());
    // Each run adds a fifth of its CPU time: five runs of 2.0 s add 0.4 each and leave 2.0. This
    // is a mean, while `export_s` is a median.
    export_cpu += (cpu_seconds() - cpu_before) / rounds;
  };
  auto [export_s, zip_s] = alternate_median(export_bundle, zip, rounds);

  // Both lambdas below draw from this one counter, so each extraction gets a folder number of its
  // own.
  int round = 0;
  auto unzip = [&] {
    fs::path out = work / ("unzip-" + std::to_string(round++));
    // The input is the bundle that the last export left in `ours`, so the export pairing has to
    // run first.
    if (!run("unzip", {"-q", ours.string(), "-d", out.string()})) std::puts("unzip failed");
    fs::remove_all(out);
  };
  auto import = [&] {
    fs::path into = work / ("import-" + std::to_string(round++));
    auto r = qv::archives::import_archive_in(into, ours);
    if (!r) std::printf("import failed: %s\n", r.error().c_str());
    // Both sides delete their output within the measured call, so the ratio carries that cost
    // above and below the line.
    fs::remove_all(into);
  };
  auto [import_s, unzip_s] = alternate_median(import, unzip, rounds);

  std::printf("snapshot: %ju data files, %.1f MB; bundle %.1f MB (zip -r -6: %.1f MB)\n",
              static_cast<std::uintmax_t>(info->file_count), info->total_bytes / 1e6,
              fs::file_size(ours) / 1e6, fs::file_size(theirs) / 1e6);
  std::printf("medians of %d alternated runs\n", rounds);
  std::printf("export %.3f s (%.1f CPU-seconds per run), zip -r -6 %.3f s, ratio %.2f (goal <= 1.0)\n",
              export_s, export_cpu, zip_s, export_s / zip_s);
  std::printf("import %.3f s, unzip %.3f s, ratio %.2f (goal <= 1.0: at least unzip's throughput)\n",
              import_s, unzip_s, import_s / unzip_s);
  fs::remove_all(work);
  return 0;
}
