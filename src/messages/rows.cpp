// Column collection over the rows of a statement.
#include "messages/rows.h"

namespace qv::messages {
namespace {

template <class T>
Result<std::vector<T>> collect(sqlite::Statement& stmt, int column,
                               Result<T> (sqlite::Statement::*read)(int)) {
  std::vector<T> values;
  QV_TRY(sqlite::for_each_row(
      stmt, [&](sqlite::RowReader& r) { values.push_back(r.check((stmt.*read)(column))); }));
  return values;
}

}  // namespace

Result<std::vector<std::string>> texts_of_rows(sqlite::Statement& stmt, int column) {
  return collect(stmt, column, &sqlite::Statement::column_text);
}

Result<std::vector<std::int64_t>> ints_of_rows(sqlite::Statement& stmt, int column) {
  return collect(stmt, column, &sqlite::Statement::column_i64);
}

}  // namespace qv::messages
