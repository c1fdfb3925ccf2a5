// Property-list wrapper on libplist 2.2, whose parser returns only "nothing" on failure: the
// failure texts here come from looking at the input's first bytes.
#include "util/plist.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <plist/plist.h>

#include "util/files.h"

namespace qv::plist {
namespace {

Kind kind_of(plist_type type) {
  switch (type) {
    case PLIST_DICT: return Kind::Dict;
    case PLIST_ARRAY: return Kind::Array;
    case PLIST_STRING: return Kind::String;
    case PLIST_BOOLEAN: return Kind::Bool;
    case PLIST_UINT: return Kind::Integer;
    case PLIST_REAL: return Kind::Real;
    case PLIST_DATA: return Kind::Data;
    case PLIST_DATE: return Kind::Date;
    case PLIST_UID: return Kind::Uid;
    default: return Kind::Other;
  }
}

// libplist 2.2 keeps signed and unsigned integers in one uint64_t and has no public query for
// which one a node is; its XML writer knows, so ask it in the rare case the top bit is set.
bool integer_is_negative(plist_t node, std::uint64_t raw) {
  if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  bool negative = xml && std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
  plist_to_xml_free(xml);
  return negative;
}

bool looks_like_xml(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::size_t start = bytes.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && bytes[start] == '<';
}

}  // namespace

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Absent: return "nothing";
    case Kind::Dict: return "a dictionary";
    case Kind::Array: return "an array";
    case Kind::String: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Real: return "a real number";
    case Kind::Data: return "a data value";
    case Kind::Date: return "a date";
    case Kind::Uid: return "a UID";
    case Kind::Other: return "an unsupported value";
  }
  return "an unsupported value";
}

Kind Node::kind() const { return node_ ? kind_of(plist_get_node_type(node_)) : Kind::Absent; }

Node Node::find(std::string_view key) const {
  if (kind() != Kind::Dict) return Node();
  return Node(plist_dict_get_item(node_, std::string(key).c_str()));
}

std::size_t Node::size() const {
  switch (kind()) {
    case Kind::Array: return plist_array_get_size(node_);
    case Kind::Dict: return plist_dict_get_size(node_);
    default: return 0;
  }
}

Node Node::at(std::size_t index) const {
  if (kind() != Kind::Array || index >= size()) return Node();
  return Node(plist_array_get_item(node_, static_cast<std::uint32_t>(index)));
}

Result<Kind> Node::expect(Kind wanted) const {
  Kind found = kind();
  if (found == wanted) return found;
  if (found == Kind::Absent) return fail("value is missing");
  return fail(fmt::format("expected {}, found {}", describe(wanted), describe(found)));
}

Result<std::string> Node::string() const {
  if (auto k = expect(Kind::String); !k) return fail(k.error());
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node_, &length);
  return std::string(text ? text : "", text ? length : 0);
}

Result<bool> Node::boolean() const {
  if (auto k = expect(Kind::Bool); !k) return fail(k.error());
  std::uint8_t value = 0;
  plist_get_bool_val(node_, &value);
  return value != 0;
}

Result<std::int64_t> Node::int64() const {
  if (auto k = expect(Kind::Integer); !k) return fail(k.error());
  std::uint64_t raw = 0;
  plist_get_uint_val(node_, &raw);
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      !integer_is_negative(node_, raw)) {
    return fail(fmt::format("integer {} is out of range", raw));
  }
  return static_cast<std::int64_t>(raw);
}

Result<std::uint64_t> Node::uint64() const {
  if (auto k = expect(Kind::Integer); !k) return fail(k.error());
  std::uint64_t raw = 0;
  plist_get_uint_val(node_, &raw);
  if (integer_is_negative(node_, raw)) {
    return fail(fmt::format("integer {} is out of range", static_cast<std::int64_t>(raw)));
  }
  return raw;
}

Result<double> Node::real() const {
  if (auto k = expect(Kind::Real); !k) return fail(k.error());
  double value = 0;
  plist_get_real_val(node_, &value);
  return value;
}

Result<std::string> Node::data() const {
  if (auto k = expect(Kind::Data); !k) return fail(k.error());
  std::uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(node_, &length);
  return std::string(bytes ? bytes : "", bytes ? length : 0);
}

Result<std::uint64_t> Node::uid() const {
  if (auto k = expect(Kind::Uid); !k) return fail(k.error());
  std::uint64_t value = 0;
  plist_get_uid_val(node_, &value);
  return value;
}

Result<Date> Node::date() const {
  if (auto k = expect(Kind::Date); !k) return fail(k.error());
  Date value;
  plist_get_date_val(node_, &value.seconds, &value.microseconds);
  return value;
}

Document::~Document() {
  if (root_) plist_free(root_);
}

Document::Document(Document&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    if (root_) plist_free(root_);
    root_ = std::exchange(other.root_, nullptr);
  }
  return *this;
}

Result<Document> parse(std::string_view bytes) {
  if (bytes.empty()) return fail("data is empty");
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("property list is too large");
  }
  auto length = static_cast<std::uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(bytes.data(), length)) {
    plist_from_bin(bytes.data(), length, &root);
    if (!root) return fail("damaged binary property list");
    return Document(root);
  }
  if (!looks_like_xml(bytes)) return fail("not a property list");
  plist_from_xml(bytes.data(), length, &root);
  if (!root) return fail("malformed XML property list");
  return Document(root);
}

Result<Document> read_file(const std::filesystem::path& path) {
  auto bytes = util::read_file(path, util::kPlistMaxBytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->empty()) return fail("file is empty");
  return parse(*bytes);
}

}  // namespace qv::plist
