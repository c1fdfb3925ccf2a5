// Column collection over the rows of a statement.
#include "messages/rows.h"

namespace qv::messages {
namespace {

// The member pointer `read` picks the typed getter, so text and integer columns share one loop and
// differ only in the instantiation.
template <class T>
Result<std::vector<T>> collect(sqlite::Statement& stmt, int column,
                               T (sqlite::RowReader::*read)(int)) {
  std::vector<T> values;
  // On a failure QV_TRY returns the error at once, so the values gathered up to then are dropped
  // and a caller never gets a partial list.
  QV_TRY(sqlite::for_each_row(stmt,
                              [&](sqlite::RowReader& r) { values.push_back((r.*read)(column)); }));
  return values;
}

}  // namespace

Result<std::vector<std::string>> texts_of_rows(sqlite::Statement& stmt, int column) {
  return collect(stmt, column, &sqlite::RowReader::text);
}

Result<std::vector<std::int64_t>> ints_of_rows(sqlite::Statement& stmt, int column) {
  return collect(stmt, column, &sqlite::RowReader::i64);
}

Result<std::int64_t> int_of_first_row(sqlite::Statement& stmt, int column) {
  return sqlite::read_first_row(stmt, [&](sqlite::RowReader& r) { return r.i64(column); });
}

}  // namespace qv::messages
