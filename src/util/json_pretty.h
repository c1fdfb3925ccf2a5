// JSON text written as it is made, in exactly the layout of json::dump_pretty (two spaces per
// level, one member or element per line, "[]" and "{}" when empty, strings escaped alike), for
// documents too large to hold as values: a verified export of a million messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv::json {

// Appends to `out`. `depth` is the nesting level of the first value written, so that a piece
// of a larger document can be written apart and spliced in. Misuse (a value where a key is due)
// is not checked.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out, int depth = 0) : out_(out), depth_(depth) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  template <class T>
  void optional(const std::optional<T>& value) {
    if (!value) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      string(*value);
    } else {
      integer(*value);
    }
  }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void indent(int level);
  // A line feed (after a comma when `comma`) and the indentation of `level`.
  void line_break(bool comma, int level);

  std::string& out_;
  int depth_;
  std::vector<char> has_items_;  // per open container: whether it has a member yet
  bool after_key_ = false;
};

}  // namespace qv::json
