// Where a message is filed, for the search: the chats that keep it live (chat_message_join), else
// those that keep it as recoverable deleted (chat_recoverable_message_join). A join row whose ids
// are not integers, or whose chat no longer exists, files nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_set>
#include <utility>
#include <vector>

#include "messages/rowid_ranges.h"
#include "messages/schema.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages::search {

using ChatSet = std::unordered_set<std::int64_t>;

// The ids of every chat of the database.
Result<ChatSet> existing_chats(sqlite::Database& db);

struct Filing {
  std::span<const std::int64_t> chats;  // ascending, distinct; empty for a message filed nowhere
  bool deleted = false;                 // filed only as recoverable
};

// The filings of messages asked for in ascending message id; a Filing lasts until the next ask.
class Filings {
 public:
  virtual ~Filings() = default;
  virtual Result<Filing> of(std::int64_t message_id) = 0;
};

using IdPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (message id, chat id)

// The rows of both join tables whose message ids lie in one range, in the tables' order.
struct JoinRows {
  IdPairs live, recoverable;
};

// The join tables read once, split by `ranges` (ascending): one JoinRows per range. Rows of a
// message in no range, or of a chat not in `chats`, are left out. Once `stop` is requested the
// reading ends early and the rows are incomplete.
Result<std::vector<JoinRows>> read_joins(sqlite::Database& db, const SchemaCaps& caps,
                                         const ChatSet& chats,
                                         const std::vector<RowidRange>& ranges,
                                         std::stop_token stop = {});

// The filings of the messages of one range, from its join rows.
class AllFilings final : public Filings {
 public:
  explicit AllFilings(JoinRows rows);
  Result<Filing> of(std::int64_t message_id) override;

 private:
  struct Column {
    explicit Column(IdPairs pairs);
    std::span<const std::int64_t> chats_of(std::int64_t message_id);
    std::vector<std::int64_t> messages, chats;  // sorted by (message, chat), distinct pairs
    std::size_t at = 0;
  };
  Column live_, recoverable_;
};

// The filings of a few messages, looked up one by one through the joins' message-id indexes.
class FilingLookup final : public Filings {
 public:
  static Result<std::unique_ptr<Filings>> prepare(sqlite::Database& db, const SchemaCaps& caps,
                                                  const ChatSet& chats);
  Result<Filing> of(std::int64_t message_id) override;

 private:
  explicit FilingLookup(const ChatSet& chats) : chats_(chats) {}
  Status<> read_chats(sqlite::Statement& stmt, std::int64_t message_id);

  const ChatSet& chats_;
  std::optional<sqlite::Statement> live_, recoverable_;
  std::vector<std::int64_t> found_;
};

}  // namespace qv::messages::search
