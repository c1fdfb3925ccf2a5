// Property-list wrapper on libplist 2.2, whose parser returns only "nothing" on failure: the
// failure texts here come from looking at the input's first bytes. libplist recurses once per
// nesting level and re-parses shared objects, so every input is bounded here before it parses.
#include "util/plist.h"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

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

// Limits checked before libplist sees the bytes. Real property lists nest a handful of levels and
// hold far fewer objects; libplist's parser and plist_free recurse per level (a deep file
// overflows the stack), and its binary parser copies a shared object once per reference.
constexpr std::size_t kMaxBytes = 256u << 20;
constexpr std::size_t kMaxDepth = 256;
constexpr std::uint64_t kMaxObjects = 1u << 20;
constexpr const char* kTooDeep = "property list is nested too deeply";
constexpr const char* kTooMany = "property list holds too many objects";

std::uint64_t read_be(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

// A bplist00 file as libplist reads it: the 32-byte trailer at the end holds the sizes of
// offsets and object references, the object count, the root and the offset table's place.
//   ... objects ... | offset table (count x offset_size) | 6 unused, offset_size, ref_size,
//   num_objects (8 BE), root (8 BE), table offset (8 BE)
// Containers are a marker byte (0xA_ array, 0xC_ set, 0xD_ dict; low nibble the count, 0xF for
// a following integer object) and then references: a dict all its keys, then all its values.
class BinaryScan {
 public:
  explicit BinaryScan(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  // Walks the object graph as libplist would expand it, with an explicit stack: every
  // reference counts as an object of its own (shared objects are copied per reference), the
  // path is at most kMaxDepth deep (a cycle never ends, so it is refused as too deep), and
  // the bytes of strings and data that the expansion would copy are bounded by the input's size.
  Status<> run() {
    if (size_ < 8 + 32) return fail("damaged binary property list");
    const unsigned char* trailer = data_ + size_ - 32;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    std::uint64_t count = read_be(trailer + 8, 8);
    std::uint64_t root = read_be(trailer + 16, 8);
    table_ = read_be(trailer + 24, 8);
    std::uint64_t end = size_ - 32;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8 || count == 0 ||
        root >= count || table_ < 8 || table_ >= end || count > (end - table_) / offset_size_) {
      return fail("damaged binary property list");
    }
    count_ = count;
    budget_ = 4 * static_cast<std::uint64_t>(size_) + (1u << 20);
    struct Frame {
      std::uint64_t refs;   // position of the next reference to follow
      std::uint64_t left;   // references still to follow
    };
    std::vector<Frame> stack;
    std::uint64_t visited = 0;
    auto visit = [&](std::uint64_t index) -> Status<> {
      if (++visited > kMaxObjects) return fail(kTooMany);
      QV_TRY_ASSIGN(auto container, open(index));
      if (container.second == 0) return ok();
      if (stack.size() >= kMaxDepth) return fail(kTooDeep);
      stack.push_back({container.first, container.second});
      return ok();
    };
    if (auto r = visit(root); !r) return r;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.left == 0) {
        stack.pop_back();
        continue;
      }
      std::uint64_t child = read_be(data_ + top.refs, ref_size_);
      top.refs += ref_size_;
      --top.left;
      if (child >= count_) return fail("damaged binary property list");
      if (auto r = visit(child); !r) return r;
    }
    return ok();
  }

 private:
  // The object at `index`: for a container, where its references start and how many there
  // are; for anything else, no references (its copied bytes are charged to the budget).
  Result<std::pair<std::uint64_t, std::uint64_t>> open(std::uint64_t index) {
    std::uint64_t at = read_be(data_ + table_ + index * offset_size_, offset_size_);
    if (at < 8 || at >= table_) return fail("damaged binary property list");
    unsigned marker = data_[at++];
    unsigned type = marker >> 4;
    std::uint64_t n = marker & 0x0F;
    bool sized = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC ||
                 type == 0xD;
    if (!sized) return std::pair<std::uint64_t, std::uint64_t>{at, 0};
    if (n == 0x0F) {
      if (at >= table_ || (data_[at] >> 4) != 0x1 || (data_[at] & 0x0F) > 3)
        return fail("damaged binary property list");
      std::size_t width = std::size_t{1} << (data_[at] & 0x0F);
      ++at;
      if (width > table_ - at) return fail("damaged binary property list");
      n = read_be(data_ + at, width);
      at += width;
    }
    if (type == 0x4 || type == 0x5 || type == 0x6) {
      std::uint64_t bytes = type == 0x6 ? 2 * std::min<std::uint64_t>(n, table_) : n;
      if (bytes > table_ - at) return fail("damaged binary property list");
      if (bytes > budget_) return fail(kTooMany);
      budget_ -= bytes;
      return std::pair<std::uint64_t, std::uint64_t>{at, 0};
    }
    std::uint64_t refs = type == 0xD ? 2 * std::min<std::uint64_t>(n, table_) : n;
    if (refs > (table_ - at) / ref_size_) return fail("damaged binary property list");
    return std::pair<std::uint64_t, std::uint64_t>{at, refs};
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t budget_ = 0;
};

// The nesting of an XML property list, read with libplist's own idea of markup: "<?...?>",
// comments and the DOCTYPE are skipped, "<x/>" opens nothing, "</x>" closes one level, CDATA
// sections hide their text. Only the depth and the number of elements are checked here.
Status<> scan_xml(std::string_view text) {
  std::size_t depth = 0;
  std::uint64_t elements = 0;
  std::size_t pos = 0;
  auto skip_past = [&](std::string_view end) {
    std::size_t found = text.find(end, pos);
    pos = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    std::string_view rest = text.substr(pos);
    if (rest.starts_with("<?")) {
      skip_past("?>");
    } else if (rest.starts_with("<!--")) {
      pos += 4;
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("<!")) {
      std::size_t close = rest.find_first_of("[>");
      if (close != std::string_view::npos && rest[close] == '[') skip_past("]>");
      else skip_past(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skip_past(">");
    } else {
      std::size_t close = rest.find('>');
      if (close == std::string_view::npos) return ok();  // libplist refuses the unclosed tag
      if (++elements > kMaxObjects) return fail(kTooMany);
      if (rest[close - 1] != '/' && ++depth > kMaxDepth) return fail(kTooDeep);
      pos += close + 1;
    }
  }
  return ok();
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
  QV_TRY(expect(Kind::String));
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node_, &length);
  return std::string(text ? text : "", text ? length : 0);
}

Result<bool> Node::boolean() const {
  QV_TRY(expect(Kind::Bool));
  std::uint8_t value = 0;
  plist_get_bool_val(node_, &value);
  return value != 0;
}

Result<std::int64_t> Node::int64() const {
  QV_TRY(expect(Kind::Integer));
  std::uint64_t raw = 0;
  plist_get_uint_val(node_, &raw);
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      !integer_is_negative(node_, raw)) {
    return fail(fmt::format("integer {} is out of range", raw));
  }
  return static_cast<std::int64_t>(raw);
}

Result<std::uint64_t> Node::uint64() const {
  QV_TRY(expect(Kind::Integer));
  std::uint64_t raw = 0;
  plist_get_uint_val(node_, &raw);
  if (integer_is_negative(node_, raw)) {
    return fail(fmt::format("integer {} is out of range", static_cast<std::int64_t>(raw)));
  }
  return raw;
}

Result<double> Node::real() const {
  QV_TRY(expect(Kind::Real));
  double value = 0;
  plist_get_real_val(node_, &value);
  return value;
}

Result<std::string> Node::data() const {
  QV_TRY(expect(Kind::Data));
  std::uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(node_, &length);
  return std::string(bytes ? bytes : "", bytes ? length : 0);
}

Result<std::uint64_t> Node::uid() const {
  QV_TRY(expect(Kind::Uid));
  std::uint64_t value = 0;
  plist_get_uid_val(node_, &value);
  return value;
}

// libplist 2.2 hands a date out only as 32-bit seconds and unsigned microseconds, which loses
// the sign of the fraction before 2001 and overflows after 2069. Its binary writer keeps the
// whole double: serialise the one node and read the date object (0x33, 8 bytes big-endian).
Result<Date> Node::date() const {
  QV_TRY(expect(Kind::Date));
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node_, &bin, &length);
  std::string_view bytes(bin ? bin : "", bin ? length : 0);
  std::optional<double> seconds;
  if (bytes.size() >= 8 + 9 + 32) {
    auto* trailer = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 32);
    std::uint64_t table = read_be(trailer + 24, 8);
    std::size_t offset_size = trailer[6];
    if (offset_size >= 1 && offset_size <= 8 && table + offset_size <= bytes.size() - 32) {
      std::uint64_t at =
          read_be(reinterpret_cast<const unsigned char*>(bytes.data() + table), offset_size);
      if (at + 9 <= table && static_cast<unsigned char>(bytes[at]) == 0x33) {
        std::uint64_t raw =
            read_be(reinterpret_cast<const unsigned char*>(bytes.data() + at + 1), 8);
        double value;
        std::memcpy(&value, &raw, sizeof value);
        seconds = value;
      }
    }
  }
  plist_to_bin_free(bin);
  if (!seconds) return fail("date cannot be read");
  return Date{*seconds};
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
  if (bytes.size() > kMaxBytes) return fail("property list is too large");
  auto length = static_cast<std::uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(bytes.data(), length)) {
    QV_TRY(BinaryScan(bytes).run());
    plist_from_bin(bytes.data(), length, &root);
    if (!root) return fail("damaged binary property list");
    return Document(root);
  }
  if (!looks_like_xml(bytes)) return fail("not a property list");
  QV_TRY(scan_xml(bytes));
  plist_from_xml(bytes.data(), length, &root);
  if (!root) return fail("malformed XML property list");
  return Document(root);
}

Result<Document> read_file(const std::filesystem::path& path) {
  QV_TRY_ASSIGN(auto bytes, util::read_file(path, util::kPlistMaxBytes));
  if (bytes.empty()) return fail("file is empty");
  return parse(bytes);
}

}  // namespace qv::plist
