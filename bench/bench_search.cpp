// bench_search: the search index and message search on a generated backup of 1,000,000 messages
// in about 2,000 chats (iOS 17 schema), in one run:
//   index build                                          target < 10 s
//   index file size / lower-cased message text it holds  target <= 5
//   selective 3+-character query through the index, p95  target < 50 ms
//   direct scan / index, same query                      target >= 20 (the lowest ratio)
//   direct scan of every message                         target < 1.5 s (the slowest)
//   mixed queries through the index, p95                 target < 50 ms
//   mixed queries, index / direct scan                   target <= 1 (the highest ratio)
//   short queries that match often, p95                  target < 50 ms
//   short queries that match rarely, index / direct scan target <= 1 (the highest ratio)
// Beside them, two references measured in the same run: one FTS5 table of the same texts filled
// by SQLite alone, and SQLite stepping through every message row.
// The selective queries are URL paths of the generated texts, each held by a few dozen messages.
// The mixed queries are common words, names, numbers and URL parts, from a word that half the
// messages hold to a few dozen hits, and queries of one and two characters, which the index
// cannot narrow: a letter or pair that many messages hold, a CJK character and an emoji that one
// in two hundred do, a digit pair, and some that a handful or none hold (an accented capital, a
// letter and digit); each is timed through the index and by the direct scan, alternately, and
// the medians are printed with their ratio. The short ones count as matching often when at
// least one message in 200 holds them (their newest 200 hits then lie among the newest 40,000
// messages), rarely otherwise; the mixed lines above are of the others. Every query's two
// answers are compared. Usage: bench_search [--queries N] [--runs N] [--fixture DIR] (DIR is
// generated when missing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/reader.h"
#include "bench_support.h"
#include "messages/search/index.h"
#include "messages/search/search.h"
#include "messages/sms_db.h"
#include "messages/text.h"
#include "util/json.h"
#include "util/sqlite.h"
#include "util/unicode.h"

namespace {

namespace fs = std::filesystem;
using qv::backup::OpenBackup;
using qv::messages::SearchFilters;
using qv::messages::SearchHit;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_search: %s\n", why.c_str());
  std::exit(1);
}

template <class F>
double seconds(F&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

void use_index(bool on) {
  setenv("QUILLVAULT_FTS_MIN", on ? "0" : "9223372036854775807", 1);
}

qv::sqlite::Database sms_of(const OpenBackup& backup) {
  auto db = qv::messages::sms_connection(backup);
  if (!db) die(db.error());
  return std::move(db).value();
}

fs::path sms_path(const OpenBackup& backup) {
  auto path = qv::messages::find_sms_db(backup);
  if (!path || !*path) die("the backup has no sms.db");
  return **path;
}

// Distinct "/a/{n}" paths of the generated links, as queries that only a few messages match.
std::vector<std::string> selective_queries(const OpenBackup& backup, std::size_t wanted) {
  auto db = sms_of(backup);
  auto stmt = db.prepare(
      "SELECT DISTINCT substr(text, instr(text, 'example.com/a/') + 11) FROM message "
      "WHERE text LIKE '%example.com/a/%' LIMIT 5000");
  if (!stmt) die(stmt.error());
  std::set<std::string> queries;
  while (queries.size() < wanted) {
    auto step = stmt->step();
    if (!step) die(step.error());
    if (*step == qv::sqlite::Step::Done) break;
    auto text = stmt->column_text(0);
    if (!text) die(text.error());
    if (text->size() >= 7) queries.insert(*text);
  }
  if (queries.size() < wanted) die("too few link texts in the fixture");
  return {queries.begin(), queries.end()};
}

std::string answer_of(const qv::Result<std::vector<SearchHit>>& hits) {
  if (!hits) return "failure: " + hits.error();
  std::string out;
  for (const auto& hit : *hits) out += qv::json::dump_compact(to_json(hit)) + "\n";
  return out;
}

struct Timed {
  double seconds = 0;
  std::string answer;
  std::size_t hits = 0;
};

Timed timed_search(const OpenBackup& backup, const std::string& query) {
  Timed t;
  qv::Result<std::vector<SearchHit>> hits = std::vector<SearchHit>();
  t.seconds = seconds([&] { hits = qv::messages::search_messages_impl(backup, query, SearchFilters{}); });
  t.answer = answer_of(hits);
  t.hits = hits ? hits->size() : 0;
  return t;
}

// The size in bytes of the lower-cased texts the index holds, read again from sms.db.
double indexed_text_bytes(const OpenBackup& backup) {
  auto db = sms_of(backup);
  auto stmt = db.prepare("SELECT text, attributedBody FROM message");
  if (!stmt) die(stmt.error());
  double bytes = 0;
  for (;;) {
    auto step = stmt->step();
    if (!step) die(step.error());
    if (*step == qv::sqlite::Step::Done) return bytes;
    auto text = stmt->column_text_or_null(0);
    auto body = stmt->column_blob_or_null(1);
    if (!text || !body) die("unreadable message row");
    auto found = qv::messages::message_text(std::move(text).value(), *body);
    if (found) bytes += static_cast<double>(qv::util::to_lower(*found).size());
  }
}

// The share of the messages whose text (by the text rule) holds `query` lower-cased, as the search
// tests it, whether or not they are filed under a chat.
double share_holding(const OpenBackup& backup, const std::string& query) {
  std::string q = qv::util::to_lower(qv::util::trim(query));
  auto db = sms_of(backup);
  auto stmt = db.prepare("SELECT text, attributedBody FROM message");
  if (!stmt) die(stmt.error());
  double holding = 0, messages = 0;
  for (;;) {
    auto step = stmt->step();
    if (!step) die(step.error());
    if (*step == qv::sqlite::Step::Done) return holding / messages;
    auto text = stmt->column_text_or_null(0);
    auto body = stmt->column_blob_or_null(1);
    if (!text || !body) die("unreadable message row");
    auto found = qv::messages::message_text(std::move(text).value(), *body);
    messages += 1;
    if (found && qv::util::lower_contains(*found, q)) holding += 1;
  }
}

std::size_t scalars(const std::string& utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

// Reference: one FTS5 trigram table with default options, filled by SQLite alone from the same
// database in one statement, single-threaded (the straightforward way to build such an index).
double reference_build(const fs::path& sms, const fs::path& scratch) {
  fs::remove(scratch);
  auto db = qv::sqlite::open_own_db(scratch, true);
  if (!db) die(db.error());
  auto attach = db->prepare("ATTACH DATABASE ?1 AS sms");
  if (!attach || !attach->bind_text(1, qv::sqlite::file_uri(sms) + "?mode=ro&immutable=1") ||
      !attach->step())
    die("cannot attach sms.db");
  double took = seconds([&] {
    auto done = db->execute(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
        "CREATE VIRTUAL TABLE msgs USING fts5(body, tokenize = 'trigram');"
        "INSERT INTO msgs (msgs, rank) VALUES ('hashsize', 33554432);"
        "BEGIN; INSERT INTO msgs (rowid, body) SELECT ROWID, lower(text) FROM sms.message "
        "WHERE text IS NOT NULL AND text <> ''; COMMIT;");
    if (!done) die(done.error());
  });
  fs::remove(scratch);
  return took;
}

// Reference: SQLite stepping through the columns a scan reads of every message, nothing else.
double reference_scan(const OpenBackup& backup) {
  auto db = sms_of(backup);
  return seconds([&] {
    auto stmt = db.prepare(
        "SELECT ROWID, text, attributedBody, is_from_me, date, handle_id, associated_message_type "
        "FROM message");
    if (!stmt) die(stmt.error());
    std::size_t bytes = 0;
    while (true) {
      auto step = stmt->step();
      if (!step) die(step.error());
      if (*step == qv::sqlite::Step::Done) break;
      auto text = stmt->column_text_or_null(1);
      if (text && *text) bytes += (*text)->size();
    }
    if (bytes == 0) die("no text read");
  });
}

void verdict(const char* what, double value, const char* unit, const char* op, double target) {
  bool met = std::strcmp(op, "<") == 0    ? value < target
             : std::strcmp(op, "<=") == 0 ? value <= target
                                          : value >= target;
  std::printf("%-52s %10.3f %-3s target %s %g   %s\n", what, value, unit, op, target,
              met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t query_count = 40;
  int runs = 5;
  std::optional<fs::path> fixture;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--queries") == 0) query_count = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--fixture") == 0) fixture = argv[i + 1];
  }
  fs::path dir = fixture ? *fixture : fs::temp_directory_path() / "qv-bench-search";
  if (!fs::exists(dir / "Manifest.db")) {
    std::printf("generating %s ...\n", dir.c_str());
    fs::remove_all(dir);
    std::string command = std::string(QV_FIXTURE) + " --scenario modern --messages 1000000 --out '" +
                          dir.string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) die("failed: " + command);
  }
  auto opened = OpenBackup::open_with_keys(dir, nullptr);
  if (!opened) die(opened.error());
  const OpenBackup& backup = *opened;
  auto queries = selective_queries(backup, query_count);

  auto index = qv::messages::search_index::index_path(backup, sms_path(backup));
  if (!index) die(index.error());
  fs::remove(*index);
  use_index(true);
  auto sms = sms_of(backup);
  double build = seconds([&] {
    auto ready = qv::messages::search_index::ensure_ready(backup, sms);
    if (!ready || !*ready) die(ready ? "no index" : ready.error());
  });
  double reference = reference_build(sms_path(backup), fs::path(index->string() + ".reference"));
  double size_ratio = static_cast<double>(fs::file_size(*index)) / indexed_text_bytes(backup);

  std::vector<double> indexed, scanned, speedups;
  std::size_t mismatches = 0, total_hits = 0;
  for (const auto& query : queries) {
    use_index(true);
    Timed fast = timed_search(backup, query);
    use_index(false);
    Timed slow = timed_search(backup, query);
    if (fast.answer != slow.answer) ++mismatches;
    indexed.push_back(fast.seconds);
    scanned.push_back(slow.seconds);
    speedups.push_back(slow.seconds / fast.seconds);
    total_hits += fast.hits;
  }
  // The mixed set: both ways alternate, each answer checked against the other.
  const std::vector<std::string> mixed = {"the",
                                          "you",
                                          "and",
                                          "that",
                                          "dinner",
                                          "tomorrow",
                                          "coffee",
                                          "lol",
                                          "Saturday",
                                          "Monday",
                                          "birthday party",
                                          "123",
                                          "4567",
                                          "https://",
                                          "example.com/a/",
                                          "www.example.net/p/1",
                                          "a",
                                          "Th",
                                          "gy",
                                          "42",
                                          "\u597d",
                                          "\U0001F600",
                                          "w2",
                                          "\u00c9",
                                          "q"};
  std::vector<double> mixed_indexed, mixed_ratios, often_indexed, often_ratios, rarely_ratios;
  std::printf("%-22s %12s %12s %12s %6s %9s\n", "mixed query", "index ms", "scan ms", "index/scan",
              "hits", "share");
  for (const auto& query : mixed) {
    bool short_query = scalars(qv::util::to_lower(qv::util::trim(query))) < 3;
    double share = short_query ? share_holding(backup, query) : 0;
    use_index(true);
    Timed fast = timed_search(backup, query);  // warms the caches of both ways once
    use_index(false);
    Timed slow = timed_search(backup, query);
    if (fast.answer != slow.answer) ++mismatches;
    auto [index_s, scan_s] = qv::bench::alternate_median(
        [&] {
          use_index(true);
          (void)qv::messages::search_messages_impl(backup, query, SearchFilters{});
        },
        [&] {
          use_index(false);
          (void)qv::messages::search_messages_impl(backup, query, SearchFilters{});
        },
        runs);
    if (!short_query) {
      mixed_indexed.push_back(index_s);
      mixed_ratios.push_back(index_s / scan_s);
    } else if (share >= 1.0 / 200) {
      often_indexed.push_back(index_s);
      often_ratios.push_back(index_s / scan_s);
    } else {
      rarely_ratios.push_back(index_s / scan_s);
    }
    char share_text[32] = "";
    if (short_query) std::snprintf(share_text, sizeof share_text, "%.3f%%", share * 100);
    std::printf("%-22s %12.2f %12.2f %12.3f %6zu %9s%s\n", ("\"" + query + "\"").c_str(),
                index_s * 1000, scan_s * 1000, index_s / scan_s, fast.hits, share_text,
                fast.answer == slow.answer ? "" : "  DIFFERS");
  }

  std::printf("%zu selective queries, %.1f hits each on average; answers that differ: %zu\n",
              queries.size(), static_cast<double>(total_hits) / static_cast<double>(queries.size()),
              mismatches);
  verdict("index build", build, "s", "<", 10);
  std::printf("%-52s %10.3f s  (index build / it: %.2f)\n",
              "reference: one FTS5 table filled by SQLite alone", reference, build / reference);
  verdict("index file / text it holds", size_ratio, "x", "<=", 5);
  verdict("selective query through the index, p95", percentile(indexed, 0.95) * 1000, "ms", "<", 50);
  std::printf("%-52s %10.3f ms\n", "selective query through the index, median",
              percentile(indexed, 0.5) * 1000);
  verdict("direct scan / index, same query (lowest)",
          *std::min_element(speedups.begin(), speedups.end()), "x", ">=", 20);
  std::printf("%-52s %10.3f x\n", "direct scan / index, same query (median)", percentile(speedups, 0.5));
  verdict("direct scan of every message (slowest)",
          *std::max_element(scanned.begin(), scanned.end()), "s", "<", 1.5);
  std::printf("%-52s %10.3f s\n", "direct scan of every message (median)", percentile(scanned, 0.5));
  double raw = reference_scan(backup);
  std::printf("%-52s %10.3f s  (median scan / it: %.2f)\n",
              "reference: SQLite stepping through every message", raw,
              percentile(scanned, 0.5) / raw);
  verdict("mixed queries through the index, p95", percentile(mixed_indexed, 0.95) * 1000, "ms", "<",
          50);
  std::printf("%-52s %10.3f ms\n", "mixed queries through the index, median",
              percentile(mixed_indexed, 0.5) * 1000);
  verdict("mixed queries, index / direct scan (highest)",
          *std::max_element(mixed_ratios.begin(), mixed_ratios.end()), "x", "<=", 1);
  verdict("short queries that match often, p95", percentile(often_indexed, 0.95) * 1000, "ms", "<",
          50);
  std::printf("%-52s %10.3f x\n", "short queries that match often, index / scan (highest)",
              *std::max_element(often_ratios.begin(), often_ratios.end()));
  verdict("short queries that match rarely, index / scan (highest)",
          *std::max_element(rarely_ratios.begin(), rarely_ratios.end()), "x", "<=", 1);
  std::printf("answers that differ, both sets: %zu\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}
