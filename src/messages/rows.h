// Reading one column of every row a statement gives: the loop that participant lists, chat id
// lists and schema columns all share; and one integer of a query's first row (a count, a style).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages {

// Steps `stmt` (parameters already bound) to its end and collects column `column` of each row,
// type-strictly. The first failure of stepping or reading ends the call with SQLite's text.
Result<std::vector<std::string>> texts_of_rows(sqlite::Statement& stmt, int column);
Result<std::vector<std::int64_t>> ints_of_rows(sqlite::Statement& stmt, int column);

// Steps `stmt` once and reads column `column` of that row type-strictly; sqlite::kNoRows when
// the query gives no row.
Result<std::int64_t> int_of_first_row(sqlite::Statement& stmt, int column);

}  // namespace qv::messages
