// Zip module against Info-ZIP on one folder of mixed files (a few hundred, some of several MB),
// measured in the same run: writing vs `zip -r -6`, extracting vs `unzip`, each pair the medians
// of alternated runs. Prints the ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench_support.h"
#include "zip/zip.h"

namespace fs = std::filesystem;
using qv::bench::alternate_median;
using qv::bench::run;

namespace {

std::string fmt_shard(int n) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", n);
  return b;
}

// The fixed seed makes one build produce the same tree on each run. It holds 16 x 20 = 320 small
// files and 6 big ones, 326 in all.
void make_tree(const fs::path& root) {
  std::mt19937_64 rng(7);
  // Repetitive words that deflate well. The last word is not cut, so the result can exceed n by up
  // to 12 bytes.
  auto text = [&](std::size_t n) {
    static const char* words[] = {"message ", "attachment ", "the ", "backup ", "chat ", "2021-06-09 ",
                                  "hello ", "photo.heic ", "\n", "+15551234567 "};
    std::string s;
    while (s.size() < n) s += words[rng() % 10];
    return s;
  };
  // Bytes with no pattern, which deflate can hardly shrink, much like media that is already
  // compressed.
  auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int shard = 0; shard < 16; ++shard) {
    fs::path dir = root / fmt_shard(shard);
    fs::create_directories(dir);
    for (int i = 0; i < 20; ++i) {
      // Sizes run from 1,000 to 120,999 bytes. Of each 20 files, the 7 whose index divides by 3
      // are random and the other 13 are text.
      std::size_t size = 1000 + rng() % 120'000;
      std::string bytes = (i % 3 == 0) ? random(size) : text(size);
      std::ofstream(dir / ("file" + std::to_string(i)), std::ios::binary) << bytes;
    }
  }
  for (int i = 0; i < 6; ++i) {
    // Odd files put a random stretch before text, so compressibility changes within one file. All
    // six exceed 1 MiB and so are larger than one piece in the split run.
    std::string bytes = (i % 2 == 0) ? text(4'000'000) : random(3'000'000) + text(2'000'000);
    std::ofstream(root / ("big" + std::to_string(i) + ".db"), std::ios::binary) << bytes;
  }
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("bench-zip-" + std::to_string(::getpid()));
  fs::path tree = work / "tree";
  make_tree(tree);
  std::vector<qv::zip::Writer::FileSource> files;
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    files.push_back({fs::relative(e.path(), tree).string(), e.path()});
    bytes += e.file_size();
  }
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1 and
  // caps large machines at 4.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const fs::path ours = work / "ours.zip", theirs = work / "theirs.zip";

  const int rounds = 5;
  auto write_ours = [&](std::size_t split) {
    // `split` is captured by value because the parameter is gone once write_ours returns, while
    // the returned callable runs later. The rest are locals of main and outlive it.
    return [&, split] {
      auto w = qv::zip::Writer::create(ours, qv::zip::dos_time(std::chrono::system_clock::now()));
      if (!w || !w->add_files(files, threads, split) || !w->finish())
        std::puts("our writer failed");
    };
  };
  auto write_zip = [&] {
    // zip updates an archive that already exists, so without this later rounds would measure an
    // update instead of a fresh write.
    fs::remove(theirs);
    if (!run("zip", {"-q", "-r", "-6", "-X", theirs.string(), tree.string()}))
      std::puts("zip failed");
  };
  auto [split_s, zip_split_s] =
      alternate_median(write_ours(std::size_t{1} << 20), write_zip, rounds);
  // Runs after the split pair on purpose or not, its last ours.zip is what both extractors read
  // and whose size is printed.
  auto [write_s, zip_s] = alternate_median(write_ours(0), write_zip, rounds);
  auto unzip = [&] {
    fs::remove_all(work / "out-unzip");
    if (!run("unzip", {"-q", "-o", ours.string(), "-d", (work / "out-unzip").string()}))
      std::puts("unzip failed");
  };
  // Clears its output folder inside the timed part, as unzip does, so both sides create every file
  // anew and bear the same cost.
  auto read = [&] {
    fs::remove_all(work / "out-ours");
    auto r = qv::zip::Reader::open(ours);
    if (!r) return (void)std::puts("our reader failed");
    for (const auto& e : r->entries()) {
      fs::path p = work / "out-ours" / e.name;
      // Entry names keep their shard folder, as in "0a/file3", and open with O_CREAT does not
      // create missing folders.
      fs::create_directories(p.parent_path());
      qv::util::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd || !r->extract_to_fd(e, fd.get())) std::puts("extract failed");
    }
  };
  auto [read_s, unzip_s] = alternate_median(read, unzip, rounds);
  std::printf("tree: %zu files, %.1f MB; %u compression threads; medians of %d alternated runs\n",
              files.size(), bytes / 1e6, threads, rounds);
  std::printf("write:   ours %.3f s, zip -r -6 %.3f s, ratio %.2f (goal <= 1.0); sizes %ju vs %ju\n", write_s,
              zip_s, write_s / zip_s, static_cast<std::uintmax_t>(fs::file_size(ours)),
              static_cast<std::uintmax_t>(fs::file_size(theirs)));
  std::printf("write in 1 MiB pieces: ours %.3f s, zip -r -6 %.3f s, ratio %.2f (goal <= 1.0)\n",
              split_s, zip_split_s, split_s / zip_split_s);
  std::printf("extract: ours %.3f s, unzip %.3f s, ratio %.2f (goal <= 1.0)\n", read_s, unzip_s, read_s / unzip_s);
  fs::remove_all(work);
  return 0;
}
