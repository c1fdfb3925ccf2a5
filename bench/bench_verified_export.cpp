// The verified export of a whole backup against writing the same messages with sqlite3, in one
// run: export_package (conversation.json, transcript.pdf, manifest, certificate, instructions
// and the zip; the time-stamp authority refuses at once, a fixed cost) against the sqlite3 shell
// writing every exported message's id, guid, date, direction, sender and text to a file.
// Goal: at most 3 times the reference in CPU seconds (the export's threads all counted, the
// sqlite3 process's as its parent reaps it), and a maximum resident memory under 300 MB at a
// million messages, flat in the message count. Wall time is shown too; it favours the export
// on several cores, so the one-core figure comes from a run under taskset.
//
//   bench_verified_export [--messages N] [--chats K] [--rounds R] [--fixture DIR] [--keep FILE]
//
// N messages (default 180,000) over K conversations (default 1); the generated backup is kept
// in DIR (default in the temp folder) and reused when it is there. With --keep the last package
// is left at FILE, so that the packages of two builds can be compared.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backup/reader.h"
#include "bench_support.h"
#include "messages/sms_db.h"
#include "util/threads.h"
#include "verified_export/package.h"

namespace fs = std::filesystem;
namespace ve = qv::verified_export;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_verified_export: %s\n", why.c_str());
  std::exit(1);
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// User and system seconds of this process (every thread) or of its reaped children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Wall and CPU seconds of f(), the CPU counted for `who`.
template <class F>
Timing timed(int who, F&& f) {
  double cpu0 = cpu_seconds(who);
  auto t0 = qv::bench::Clock::now();
  f();
  Timing t;
  t.wall = std::chrono::duration<double>(qv::bench::Clock::now() - t0).count();
  t.cpu = cpu_seconds(who) - cpu0;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every message filed under a chat, chat by chat in date order: the rows the export writes.
constexpr const char* kReferenceSql =
    "SELECT m.ROWID, m.guid, m.date, m.is_from_me, h.id, m.text FROM chat_message_join cmj "
    "JOIN message m ON m.ROWID = cmj.message_id LEFT JOIN handle h ON h.ROWID = m.handle_id "
    "ORDER BY cmj.chat_id, m.date;";

}  // namespace

int main(int argc, char** argv) {
  long messages = 180'000, chats = 1;
  int rounds = 3;
  std::optional<fs::path> fixture, keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--chats") == 0) chats = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--fixture") == 0) fixture = argv[i + 1];
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  fs::path work = fs::temp_directory_path() / ("bench-vexport-" + std::to_string(::getpid()));
  qv::bench::use_private_home(work / "home");
  fs::path backup_dir =
      fixture ? *fixture
              : fs::temp_directory_path() /
                    ("qv-bench-vexport-" + std::to_string(messages) + "-" + std::to_string(chats));
  if (!fs::exists(backup_dir / "Manifest.db")) {
    fs::remove_all(backup_dir);
    if (!qv::bench::run(QV_FIXTURE, {"--scenario", "modern", "--udid", "BENCH", "--messages",
                                     std::to_string(messages), "--bulk-chats",
                                     std::to_string(chats), "--out", backup_dir.string()}))
      die("qv-fixture failed");
  }
  auto opened = qv::backup::OpenBackup::open_with_keys(backup_dir, nullptr);
  if (!opened) die(opened.error());
  auto sms = qv::messages::find_sms_db(*opened);
  if (!sms || !*sms) die("no sms.db in the backup");
  // The reference reads its own copy: the shell must not touch the backup.
  fs::path sms_copy = work / "sms.db";
  fs::copy_file(**sms, sms_copy);

  const ve::ExportRequest request{"BENCH", std::nullopt, std::nullopt, "bench"};
  const ve::TsaConfig refusing{"http://127.0.0.1:9/tsr", "none", std::chrono::milliseconds(2000)};
  const fs::path package = work / "package.zip", text = work / "messages.txt";
  std::uint64_t exported = 0, package_bytes = 0;
  auto run_export = [&] {
    auto r = ve::export_package(backup_dir, *opened, request, refusing, package.string());
    if (!r) die("export failed: " + r.error());
    exported = r->message_count;
    package_bytes = fs::file_size(package);
  };
  auto run_reference = [&] {
    if (!qv::bench::run("sqlite3", {"-readonly", "-batch", sms_copy.string(),
                                    ".output " + text.string(), kReferenceSql}))
      die("sqlite3 failed");
  };
  // In turns, so that load from elsewhere falls on both sides alike.
  std::vector<double> ours_wall, ours_cpu, ref_wall, ref_cpu;
  for (int i = 0; i < rounds; ++i) {
    Timing a = timed(RUSAGE_SELF, run_export);
    Timing b = timed(RUSAGE_CHILDREN, run_reference);
    ours_wall.push_back(a.wall);
    ours_cpu.push_back(a.cpu);
    ref_wall.push_back(b.wall);
    ref_cpu.push_back(b.cpu);
  }
  long rss_mb = peak_rss_kb() / 1024;

  std::printf(
      "backup: %ld messages in %ld conversations; exported %ju messages, package %.1f MB, "
      "sqlite3 text %.1f MB; %u hardware threads\n",
      messages, chats, static_cast<std::uintmax_t>(exported), package_bytes / 1e6,
      fs::file_size(text) / 1e6, std::thread::hardware_concurrency());
  std::printf(
      "verified export %.3f s CPU, %.3f s wall; sqlite3 writing the same messages %.3f s CPU, "
      "%.3f s wall (medians of %d alternated runs on %u usable cores)\n",
      median(ours_cpu), median(ours_wall), median(ref_cpu), median(ref_wall), rounds,
      qv::util::usable_cores());
  std::printf("CPU ratio %.2f (goal <= 3); wall ratio %.2f\n", median(ours_cpu) / median(ref_cpu),
              median(ours_wall) / median(ref_wall));
  std::printf(
      "maximum resident memory of the export: %ld MB (goal < 300 MB at 1,000,000 messages, flat in "
      "the "
      "message count)\n",
      rss_mb);
  if (keep) fs::copy_file(package, *keep, fs::copy_options::overwrite_existing);
  fs::remove_all(work);
  return 0;
}
