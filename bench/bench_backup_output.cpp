// The engine's progress output: a million tqdm redraws ("\r" and no line feeds, as the engine
// writes them) cut into lines and handled into progress events, each serialised as the shell
// would send it. Goal: under 1 s of CPU and flat memory; printed against only cutting the lines.
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "pmd3/backup_output.h"

namespace pmd3 = qv::pmd3;

namespace {

constexpr int kRedraws = 1'000'000;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Redraw i of the bar, preceded by "\r" like tqdm's.
std::string redraw(int i) {
  double percent = 100.0 * i / kRedraws;
  int filled = static_cast<int>(percent / 10);
  std::string bar;
  for (int k = 0; k < 10; ++k) bar += k < filled ? "\u2588" : " ";
  char text[160];
  std::snprintf(text, sizeof text, "\r%3.0f%%|%s| %.3f/100 [%02d:%02d<%02d:%02d,  3.70it/s]",
                percent, bar.c_str(), percent, (i / 60) % 60, i % 60, (59 - i % 60), 59 - i % 60);
  return text;
}

// Feeds the redraws in 8 KiB pieces, as the reader's buffer gets them.
template <class OnLine>
void feed_all(pmd3::LineSplitter& splitter, OnLine&& on_line) {
  std::string chunk;
  for (int i = 0; i < kRedraws; ++i) {
    chunk += redraw(i);
    if (chunk.size() >= 8192) {
      splitter.feed(chunk, on_line);
      chunk.clear();
    }
  }
  chunk += "\n";
  splitter.feed(chunk, on_line);
}

}  // namespace

int main() {
  long rss_start = peak_rss_kb();
  // Reference: making the bytes and cutting them into lines, nothing handled.
  double t0 = cpu_seconds();
  std::size_t lines = 0;
  pmd3::LineSplitter reference;
  feed_all(reference, [&](std::string_view) { ++lines; });
  double reference_cpu = cpu_seconds() - t0;
  long rss_reference = peak_rss_kb();

  pmd3::ErrorTail tail;
  std::size_t events = 0, bytes = 0;
  pmd3::EmitEvent emit = [&](std::string_view, const qv::json::Json& payload) {
    ++events;
    bytes += payload.dump().size();
  };
  pmd3::LineSplitter splitter;
  t0 = cpu_seconds();
  feed_all(splitter, [&](std::string_view line) { pmd3::handle_stderr_line(emit, line, tail); });
  double handled_cpu = cpu_seconds() - t0;
  long rss_end = peak_rss_kb();

  std::printf("redraws: %d, lines cut: %zu, progress events: %zu (%zu payload bytes), tail: %zu bytes\n",
              kRedraws, lines, events, bytes, tail.text.size());
  std::printf("cut only (reference): %.3f s CPU\n", reference_cpu);
  std::printf("cut + handled + serialised: %.3f s CPU (goal < 1 s), %.2f us per redraw, %.2fx the reference\n",
              handled_cpu, handled_cpu * 1e6 / kRedraws, handled_cpu / reference_cpu);
  std::printf("peak RSS: %ld KiB at start, %ld KiB after the reference, %ld KiB after handling "
              "(+%ld KiB for a million redraws)\n",
              rss_start, rss_reference, rss_end, rss_end - rss_reference);
  return handled_cpu < 1.0 && events == static_cast<std::size_t>(kRedraws) + 0 ? 0 : 1;
}
