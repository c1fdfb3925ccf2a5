// The streaming pretty writer. Valid UTF-8 is escaped here; anything else goes through the
// JSON library's own writer, whose replacement of invalid sequences is the one files carry.
#include "util/json_pretty.h"

#include <charconv>

#include "util/json.h"
#include "util/utf8.h"

namespace qv::json {

void append_string(std::string& out, std::string_view text) {
  if (!util::is_valid_utf8(text)) {
    out += dump_compact(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void PrettyWriter::indent(int level) { out_.append(static_cast<std::size_t>(2 * level), ' '); }

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // the document's own value
  out_ += has_items_.back() ? ",\n" : "\n";
  has_items_.back() = true;
  indent(depth_ + static_cast<int>(has_items_.size()));
}

void PrettyWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void PrettyWriter::close(char bracket) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had) {
    out_ += '\n';
    indent(depth_ + static_cast<int>(has_items_.size()));
  }
  out_ += bracket;
}

void PrettyWriter::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ": ";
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
