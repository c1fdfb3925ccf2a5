// What the benchmarks share: the best wall-clock time of a few runs, the medians of alternated
// runs, running a reference tool (no shell), and growing a generated backup by attachments of
// chosen bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/process.h"
#include "util/sqlite.h"

namespace qv::bench {

using Clock = std::chrono::steady_clock;

// The shortest of `runs` timings of f(), in seconds.
template <class F>
double best_of(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Medians, in seconds, of `count` timings each of a() and b(), run in turns (a, b, a, b...) so
// that load from elsewhere falls on both sides alike. A callable that returns a double reports
// its own time in seconds (to leave its set-up out); any other is timed whole.
template <class A, class B>
std::pair<double, double> alternate_median(A&& a, B&& b, int count) {
  auto timed = [](auto& f) {
    if constexpr (std::is_same_v<decltype(f()), double>) {
      return f();
    } else {
      auto t0 = Clock::now();
      f();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    }
  };
  std::vector<double> ta, tb;
  for (int i = 0; i < count; ++i) {
    ta.push_back(timed(a));
    tb.push_back(timed(b));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  return {median(ta), median(tb)};
}

// Whether `program` with `args` ran and exited 0.
inline bool run(const std::string& program, std::vector<std::string> args) {
  auto r = qv::process::run_captured(qv::process::Command(program, std::move(args)));
  return r && r->succeeded();
}

// Points HOME and the XDG folders into `home` (the config folder created), so a benchmark never
// touches the user's own settings.
inline void use_private_home(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".config/com.quillvault.app");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
}

// Adds `count` MediaDomain attachments to the backup `live` (files and Manifest.db rows), the
// i-th holding bytes_of(i). With `spread`, their fileIDs fall into all 256 shard folders, as a
// real backup's do; otherwise into one.
inline void add_attachments(const std::filesystem::path& live, int count,
                            const std::function<std::string(int)>& bytes_of, bool spread = false) {
  auto db = qv::sqlite::open_own_db(live / "Manifest.db", false);
  if (!db) std::abort();
  (void)db->execute("BEGIN;");
  auto ins = db->prepare(
      "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES "
      "(?1, 'MediaDomain', ?2, 1, NULL)");
  if (!ins) std::abort();
  for (int i = 0; i < count; ++i) {
    char id[41];
    if (spread) {
      std::snprintf(id, sizeof id, "%02x%038x", i % 256, 0xbe000 + i);
    } else {
      std::snprintf(id, sizeof id, "%040x", 0xbe000 + i);
    }
    std::string file_id(id);
    std::filesystem::create_directories(live / file_id.substr(0, 2));
    std::ofstream(live / file_id.substr(0, 2) / file_id, std::ios::binary) << bytes_of(i);
    (void)ins->reset();
    (void)ins->bind_text(1, file_id);
    (void)ins->bind_text(2, "Library/SMS/Attachments/bench/" + file_id);
    (void)ins->step();
  }
  (void)db->execute("COMMIT;");
}

}  // namespace qv::bench
