// The engine's progress output: a million tqdm redraws ("\r" and no line feeds, as the engine
// writes them) cut into lines and handled into progress events, each serialised as the shell
// would send it. Goal: handling under 1 s of CPU with flat memory; printed against making and
// cutting the same bytes without handling them.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "pmd3/backup_output.h"
#include "util/utf8.h"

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

// Redraw i of the bar, preceded by "\r" like tqdm's: a million redraws over about eight minutes,
// the engine's float share shown as given, the clocks ticking once a second.
std::string redraw(int i) {
  static const std::vector<std::string> bars = [] {
    std::vector<std::string> out;
    for (int filled = 0; filled <= 10; ++filled) {
      std::string bar;
      for (int k = 0; k < 10; ++k) bar += k < filled ? "\u2588" : " ";
      out.push_back(bar);
    }
    return out;
  }();
  double percent = 100.0 * i / kRedraws;
  int elapsed = i / 2000, left = (kRedraws - i) / 2000;
  char text[160];
  std::snprintf(text, sizeof text, "\r%3.0f%%|%s| %.6f/100 [%02d:%02d<%02d:%02d, 2000.00it/s]",
                percent, bars[static_cast<std::size_t>(percent / 10)].c_str(), percent,
                elapsed / 60, elapsed % 60, left / 60, left % 60);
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
  std::size_t lines = 0, events = 0, bytes = 0;
  pmd3::ErrorTail tail;
  // Reference: making the bytes and cutting them into lines, nothing handled.
  auto reference_run = [&] {
    lines = 0;
    pmd3::LineSplitter reference;
    feed_all(reference, [&](std::string_view) { ++lines; });
  };
  // As the reader does it: each line made valid text, then handled.
  auto handled_run = [&] {
    events = bytes = 0;
    tail = {};
    pmd3::EmitEvent emit = [&](std::string_view, const qv::json::Json& payload) {
      ++events;
      bytes += payload.dump().size();
    };
    pmd3::LineSplitter splitter;
    feed_all(splitter, [&](std::string_view line) {
      pmd3::handle_stderr_line(emit, qv::util::from_utf8_lossy(line), tail);
    });
  };
  // CPU seconds, the medians of alternated runs.
  const int rounds = 5;
  std::vector<double> reference_times, handled_times;
  long rss_reference = 0;
  for (int r = 0; r < rounds; ++r) {
    double t0 = cpu_seconds();
    reference_run();
    reference_times.push_back(cpu_seconds() - t0);
    if (r == 0) rss_reference = peak_rss_kb();
    t0 = cpu_seconds();
    handled_run();
    handled_times.push_back(cpu_seconds() - t0);
  }
  long rss_end = peak_rss_kb();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double reference_cpu = median(reference_times), handled_cpu = median(handled_times);

  std::printf("redraws: %d, lines cut: %zu, progress events: %zu (%zu payload bytes), tail: %zu bytes\n",
              kRedraws, lines, events, bytes, tail.text.size());
  std::printf("medians of %d alternated runs\n", rounds);
  std::printf("cut only (reference): %.3f s CPU\n", reference_cpu);
  double handling = handled_cpu - reference_cpu;
  std::printf("cut + handled + serialised: %.3f s CPU, %.2fx the reference\n", handled_cpu,
              handled_cpu / reference_cpu);
  std::printf("handling alone: %.3f s CPU for a million redraws (goal < 1 s), %.3f us per redraw\n",
              handling, handling * 1e6 / kRedraws);
  std::printf("peak RSS: %ld KiB at start, %ld KiB after the reference, %ld KiB after handling "
              "(+%ld KiB for a million redraws)\n",
              rss_start, rss_reference, rss_end, rss_end - rss_reference);
  return handling < 1.0 ? 0 : 1;
}
