// Replays a harness over files and folders (recursively) without libFuzzer: each input once, in
// name order. An input that takes longer than --max-ms or grows the peak resident size by more
// than --max-rss-mb fails the run, so that inputs once quadratic stay fast.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Defined by whichever harness is linked with this main. Its return value is ignored, so an input
// fails the run by crashing the process or by passing one of the bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The kernel keeps this figure as a high-water mark that never falls while the process lives. The
// difference of two readings is therefore growth beyond every earlier peak: an input that needs
// less memory than one before it counts as zero.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<fs::path> inputs_under(const std::vector<fs::path>& roots) {
  std::vector<fs::path> files;
  for (const auto& root : roots) {
    std::error_code error;
    // A root may also name a single file. The error_code overloads answer false for a missing path
    // instead of throwing.
    if (fs::is_regular_file(root, error)) files.push_back(root);
    if (!fs::is_directory(root, error)) continue;  // a folder without reproducers yet
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order, and the memory growth charged to an input depends on
  // what ran before it.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  long max_ms = 5000;
  long max_rss_mib = 512;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The option needs a value after it; as the last argument it is taken for a root.
    if (arg == "--max-ms" && i + 1 < argc) {
      max_ms = std::atol(argv[++i]);
    } else if (arg == "--max-rss-mb" && i + 1 < argc) {
      max_rss_mib = std::atol(argv[++i]);
    } else {
      roots.emplace_back(arg);
    }
  }
  std::vector<fs::path> files = inputs_under(roots);
  if (files.empty()) {
    std::fprintf(stderr, "no inputs under the folders given\n");
    return 2;
  }
  auto started = std::chrono::steady_clock::now();
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Read after the file is loaded, so that the input's own bytes are not counted as growth.
    long rss_before = peak_rss_kib();
    auto begin = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begin)
                  .count();
    // Whole MiB, rounded down: 1500 KiB counts as 1, so a bound of 512 is passed from 513 MiB on.
    long grown_mib = (peak_rss_kib() - rss_before) / 1024;
    if (ms > max_ms || grown_mib > max_rss_mib) {
      std::fprintf(stderr,
                   "%s: %lld ms, peak resident size grew by %ld MiB (bounds %ld ms, %ld MiB)\n",
                   file.c_str(), static_cast<long long>(ms), grown_mib, max_ms, max_rss_mib);
      return 1;
    }
  }
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count();
  std::printf("%zu inputs in %lld ms\n", files.size(), static_cast<long long>(total));
  return 0;
}
