// The streaming pretty writer. Strings are escaped by json::append_string, as the compact
// writer's are, so the replacement of invalid UTF-8 is the one files carry.
#include "util/json_pretty.h"

#include <charconv>

#include "util/json.h"

namespace qv::json {

namespace {

// A comma, a line feed and the spaces of the deepest indentation written in one piece; a
// document of messages breaks a line for every value.
constexpr std::size_t kMostSpaces = 64;
constexpr std::string_view kBreak =
    ",\n                                                                ";
static_assert(kBreak.size() == 2 + kMostSpaces);

}  // namespace

void PrettyWriter::indent(int level) { out_.append(static_cast<std::size_t>(2 * level), ' '); }

void PrettyWriter::line_break(bool comma, int level) {
  auto spaces = static_cast<std::size_t>(2 * level);
  if (spaces > kMostSpaces) {
    out_.append(comma ? ",\n" : "\n");
    return indent(level);
  }
  out_.append(kBreak.substr(comma ? 0 : 1, (comma ? 2 : 1) + spaces));
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // the document's own value
  line_break(has_items_.back(), depth_ + static_cast<int>(has_items_.size()));
  has_items_.back() = true;
}

void PrettyWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void PrettyWriter::close(char bracket) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had) line_break(false, depth_ + static_cast<int>(has_items_.size()));
  out_ += bracket;
}

void PrettyWriter::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.append(": ", 2);
  after_key_ = true;
}

void PrettyWriter::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, r.ptr);
}

void PrettyWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, r.ptr);
}

}  // namespace qv::json
