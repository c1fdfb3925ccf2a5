// Transcript rendering: 200,000 messages to transcript.pdf against writing the same text to a
// plain file in the same run (goal: under 3 s and within 2x), and the peak memory it adds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "verified_export/transcript.h"

namespace ve = qv::verified_export;
namespace fs = std::filesystem;

namespace {

// ru_maxrss is a high-water mark over the whole life of the process: it never falls when memory is
// freed. A difference of two readings therefore shows only growth beyond the highest peak so far,
// which fixes the order of the steps in main.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Deals messages out in turns, so message 401 becomes the third entry of section 1 (after 1 and
// 201). A section gets its title with its first message, and write_plain dereferences every title,
// so `messages` must be at least 200.
std::vector<ve::TranscriptSection> make_sections(std::size_t messages) {
  std::vector<ve::TranscriptSection> sections(200);
  for (std::size_t i = 0; i < messages; ++i) {
    auto& s = sections[i % sections.size()];
    if (!s.title) s.title = "Conversation " + std::to_string(i % sections.size());
    ve::TranscriptEntry e{"2024-03-01 12:34", i % 2 ? "Me" : "+15550001234",
                          "Message number " + std::to_string(i) +
                              " with a sentence of ordinary length, and sometimes a longer one that "
                              "has to wrap onto a second line of the page.",
                          {}, std::nullopt};
    // 200 is a multiple of 50, so attachments gather in sections 0, 50, 100 and 150, on every
    // entry there. 97 shares no factor with 200, which spreads the notes over all sections.
    if (i % 50 == 0) e.attachments.push_back("0001.jpg (image/jpeg, 182 KB) - sha256:0123456789ab");
    if (i % 97 == 0) e.notes = "edited";
    s.entries.push_back(std::move(e));
  }
  return sections;
}

// The same lines the transcript draws, written as text through one buffered stream.
double write_plain(const std::vector<ve::TranscriptSection>& sections, const fs::path& path) {
  auto start = std::chrono::steady_clock::now();
  FILE* f = std::fopen(path.c_str(), "wb");
  for (const auto& s : sections) {
    std::fputs(("=== " + *s.title + " ===\n").c_str(), f);
    for (const auto& e : s.entries) {
      std::fputs(("[" + e.time + "] " + e.sender + ":\n").c_str(), f);
      if (e.notes) std::fputs(("  (" + *e.notes + ")\n").c_str(), f);
      std::fputs(("  " + e.text + "\n").c_str(), f);
      for (const auto& a : e.attachments) std::fputs(("  [attachment] " + a + "\n").c_str(), f);
    }
  }
  // fclose writes out what stdio still buffers, so it has to come before the clock is read for the
  // time to cover the whole text.
  std::fclose(f);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double render(const std::vector<ve::TranscriptSection>& sections, const fs::path& path) {
  fs::remove(path);
  ve::TranscriptMeta meta{"iPhone", "200 conversations", "live backup", "2024-03-01 - 2024-03-02",
                          "2024-03-02T00:00:00Z", 0};
  // Removing the old file and building meta stay outside this time. A failed render is reported on
  // stderr, yet its time is still returned.
  auto start = std::chrono::steady_clock::now();
  auto facts = ve::render_transcript_pdf(meta, sections, path);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!facts) std::fprintf(stderr, "render failed: %s\n", facts.error().c_str());
  return seconds;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("bench-transcript-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto small = make_sections(50'000);
  // Read after the input is built, so the sections themselves don't count as memory added by
  // rendering.
  long before_small = peak_rss_kb();
  render(small, dir / "small.pdf");
  long grown_small = peak_rss_kb() - before_small;
  // Frees the small input before the large one is built, so the two are never held together and
  // don't raise the baseline.
  small.clear();
  small.shrink_to_fit();

  auto sections = make_sections(200'000);
  long before = peak_rss_kb();
  // The small render had to come first: after this one the peak would already be too high to show
  // its growth. The timed rounds follow both for the same reason.
  render(sections, dir / "transcript.pdf");
  long grown = peak_rss_kb() - before;
  const int rounds = 5;
  // Both callables return void, so alternate_median times them whole, with the removal of the
  // previous file included on either side.
  auto [pdf, plain] = qv::bench::alternate_median([&] { render(sections, dir / "transcript.pdf"); },
                                                  [&] {
                                                    fs::remove(dir / "plain.txt");
                                                    write_plain(sections, dir / "plain.txt");
                                                  },
                                                  rounds);
  std::printf(
      "200000 messages, medians of %d alternated runs: pdf %.3f s (%ju bytes), plain text %.3f s "
      "(%ju "
      "bytes), ratio %.2f (goal < 3 s and ratio <= 2)\n",
      rounds, pdf, static_cast<uintmax_t>(fs::file_size(dir / "transcript.pdf")), plain,
      static_cast<uintmax_t>(fs::file_size(dir / "plain.txt")), pdf / plain);
  std::printf("peak memory added while rendering: 50000 messages %ld KiB, 200000 messages %ld KiB\n",
              grown_small, grown);
  fs::remove_all(dir);
  return 0;
}
