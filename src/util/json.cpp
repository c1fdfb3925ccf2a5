// Strict JSON reading on nlohmann's SAX parser, so that duplicate keys can be refused (its DOM
// parser silently keeps the last one), and writers that replace invalid UTF-8.
#include "util/json.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "util/utf8.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace qv::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Builds the value while parsing; refuses a key that its object already holds.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  std::string error;
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // A set per open object keeps the check linear.
    if (!keys_.back().insert(k).second) return fail_with("duplicate field `" + k + "`");
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = parse_error_text(position, ex.what());
    return false;
  }

 private:
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;  // one per open container
  std::string pending_key_;

  bool fail_with(std::string text) {
    error = std::move(text);
    return false;
  }

  // nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 1,
  // column 5: "; keep only the description after the position.
  static std::string parse_error_text(std::size_t position, std::string_view what) {
    auto colon = what.find(": ");
    std::string_view detail = colon == std::string_view::npos ? what : what.substr(colon + 2);
    return fmt::format("{} at byte {}", detail, position);
  }

  // Places a finished scalar or a new container where the parse currently stands; returns the
  // stored value so containers can be pushed.
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      // key() has refused a repeat already: append, instead of the ordered map's own insert,
      // which searches the object linearly and makes a large object quadratic.
      auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
      members.emplace_back(std::move(pending_key_), std::move(value));
      return &members.back().second;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
};

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any byte of `word` is zero (the high bit of each such byte's lane is set).
constexpr std::uint64_t zero_byte(std::uint64_t word) {
  return (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
}

// How many leading bytes of `text` are plain ASCII that goes out as it stands. Eight bytes at a
// time: an export writes a million texts, nearly all of them plain.
std::size_t plain_prefix(std::string_view text) {
  std::size_t n = 0;
  for (std::uint64_t w; n + 8 <= text.size(); n += 8) {
    std::memcpy(&w, text.data() + n, 8);
    // Bytes of 0x80 and above, below 0x20, '"' and '\\'.
    std::uint64_t special = (w | zero_byte(w & 0xE0E0E0E0E0E0E0E0u)) |
                            zero_byte(w ^ 0x2222222222222222u) | zero_byte(w ^ 0x5C5C5C5C5C5C5C5Cu);
    if (special & 0x8080808080808080u) break;
  }
  while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80 &&
         !needs_escape(static_cast<unsigned char>(text[n])))
    ++n;
  return n;
}

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

template <class N>
std::string number_text(N n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Most texts are plain ASCII, which is checked for first.
  std::size_t ascii = plain_prefix(text);
  // Text that is not UTF-8 takes nlohmann's own replacement, so the bytes stay dump_compact's.
  if (ascii < text.size() && !util::is_valid_utf8(text.substr(ascii))) {
    out += dump_compact(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // the start of the bytes not yet copied
  for (std::size_t i = ascii; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

void Writer::separate() {
  if (after_value_) out_.push_back(',');
}

void Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  after_value_ = false;
}

void Writer::close(char bracket) {
  out_.push_back(bracket);
  after_value_ = true;
}

void Writer::key(std::string_view name) {
  // Names are nearly always the program's own plain ones, which go out as they stand.
  if (plain_prefix(name) == name.size()) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
  } else {
    string(name);
    out_.push_back(':');
  }
  after_value_ = false;
}

void Writer::string(std::string_view text) {
  separate();
  after_value_ = true;
  append_string(out_, text);
}

void Writer::integer(std::int64_t value) {
  separate();
  after_value_ = true;
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::boolean(bool value) {
  separate();
  after_value_ = true;
  out_ += value ? "true" : "false";
}

void Writer::null() {
  separate();
  after_value_ = true;
  out_ += "null";
}

Document Document::written(std::string compact_text) {
  Document d(nullptr);
  d.text_ = std::move(compact_text);
  d.written_ = true;
  return d;
}

Json Document::tree() const& {
  if (!written_) return tree_;
  auto parsed = parse_strict(text_);
  return parsed ? std::move(parsed).value() : Json();
}

Json Document::tree() && {
  if (!written_) return std::move(tree_);
  return static_cast<const Document&>(*this).tree();
}

void Document::append_compact(std::string& out) const {
  if (written_)
    out += text_;
  else
    out += dump_compact(tree_);
}

std::string Document::compact() && {
  if (written_) return std::move(text_);
  return dump_compact(tree_);
}

std::string dump_compact(const Document& value) {
  std::string out;
  value.append_compact(out);
  return out;
}

Result<Json> parse_strict(std::string_view text) {
  StrictBuilder builder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

std::string dump_compact(const Json& value) { return dump(value, -1); }
std::string dump_pretty(const Json& value) { return dump(value, 2); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", number_text(value.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", number_text(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump_compact(value));
    case Json::value_t::string:
      return "string " + dump_compact(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<int64_t> read_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
    return fail(fmt::format("invalid value: integer `{}`, expected i64", number_text(u)));
  }
  return fail(invalid_type(value, "i64"));
}

Result<uint64_t> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return fail(fmt::format("invalid value: integer `{}`, expected u64", number_text(i)));
  }
  return fail(invalid_type(value, "u64"));
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    QV_TRY_ASSIGN(auto s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace qv::json
