// One message row against the query and the filters: the row's columns read as far as its text
// decides, and the hits it gives, one per chat it is filed under (mapped to conversations later).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/schema.h"
#include "messages/search/filings.h"
#include "messages/search/filters.h"
#include "messages/search/search.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages::search {

enum class RowOrder {
  RangeByRowid,       // the messages of a ROWID range (?1 to ?2)
  CandidatesByRowid,  // the candidates of the temporary table _fts_hits
  // The messages of part ?2 of ?1 + 1 (a power of two), the highest stored date first: ROWIDs
  // in blocks of 128 dealt out in turn, so that a part reads pages of its own rather than a few
  // rows of every page.
  NewestFirst,
};

// One query shape for every way, so a column fails with the same text whichever way it is read.
std::string message_query(const SchemaCaps& caps, RowOrder order);

struct RowTests {
  std::string_view query;  // lower-cased; empty for none
  const SearchFilters& filters;
  Content content;
  const std::optional<IdSet>& content_ids;
  bool in_seconds;
};

// The handle text of each sender, looked up once per handle row.
class Senders {
 public:
  explicit Senders(sqlite::Database& db) : db_(db) {}
  // `handle` none for a handle_id that is NULL or no integer: it matches no handle row.
  Result<std::optional<std::string>> of(std::optional<std::int64_t> handle);

 private:
  sqlite::Database& db_;
  std::optional<sqlite::Statement> lookup_;
  std::map<std::int64_t, std::optional<std::string>> cache_;
};

// What a hit needs of a row whose text matches the query (or cannot be read). A column that
// cannot be read leaves its failure, kept until the row's filing says whether it counts.
struct MatchedRow {
  std::int64_t rowid = 0;
  std::optional<std::string> failure;  // of the first such column in the order they are tested
  std::optional<std::string> text;
  std::int64_t from_me = 0;
  std::int64_t date = 0;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> handle;  // none when NULL or no integer
};

// The hits of message rows given in ROWID order: per message one hit for each chat it is filed
// under, in ascending chat id. With the filings at hand a row is decided as it comes, its filing
// asked first. Without them (the join tables may still be being read) a row whose text matches
// waits aside with its columns until they come, and one whose text does not is dropped, as it
// would be under any filing. A row that cannot be read fails only when it is filed and its text
// matches (or cannot be read): only then could it be part of the answer.
class HitCollector {
 public:
  HitCollector(Senders& senders, const RowTests& tests) : senders_(senders), tests_(tests) {}

  // The current row of `s` (a statement of message_query).
  Status<> add(sqlite::Statement& s, Filings* filings);
  // Decides the rows waiting aside, before any row that comes after them.
  Status<> decide_waiting(Filings& filings);
  std::size_t waiting() const { return waiting_.size(); }
  std::vector<SearchHit> take() { return std::move(hits_); }

 private:
  Status<> keep(MatchedRow& row, const Filing& filing);

  Senders& senders_;
  const RowTests& tests_;
  std::vector<MatchedRow> waiting_;
  std::vector<SearchHit> hits_;
};

// The hits of the rows of `stmt` (read through `db`), each decided as it comes.
Result<std::vector<SearchHit>> decided_hits(sqlite::Database& db, sqlite::Statement& stmt,
                                            Filings& filings, const RowTests& tests);

}  // namespace qv::messages::search
