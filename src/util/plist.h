// Property lists (XML and binary) on libplist: an owning Document, light non-owning Node views,
// and readers that fail with a readable text where libplist itself reports nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

// libplist's handle type, so that this header does not pull in <plist/plist.h>.
typedef void* plist_t;

namespace qv::plist {

enum class Kind { Absent, Dict, Array, String, Bool, Integer, Real, Data, Date, Uid, Other };

// A date: seconds since 2001-01-01 00:00:00 UTC, the fraction and sign kept (negative before).
struct Date {
  double seconds = 0;
};

// A view of one node inside a Document; valid while the Document lives. An absent Node (a
// missing key, an index out of range) answers every lookup with another absent Node and every
// typed read with a failure, so lookups can be chained and checked once.
class Node {
 public:
  Node() = default;
  explicit Node(plist_t node) : node_(node) {}

  Kind kind() const;
  bool present() const { return node_ != nullptr; }

  // The value of `key` when this is a dictionary that has it; absent otherwise.
  Node find(std::string_view key) const;
  // Elements of an array or entries of a dictionary; 0 for anything else.
  std::size_t size() const;
  // Element `index` of an array; absent when out of range or not an array.
  Node at(std::size_t index) const;

  // Typed reads. Each fails with "value is missing" for an absent node and with
  // "expected {wanted}, found {kind}" for a node of another kind; none converts between kinds.
  Result<std::string> string() const;
  Result<bool> boolean() const;
  // An integer read as signed: fails for values above INT64_MAX.
  Result<std::int64_t> int64() const;
  // An integer read as unsigned: fails for negative values.
  Result<std::uint64_t> uint64() const;
  Result<double> real() const;
  // The bytes of a data value.
  Result<std::string> data() const;
  // The index of a UID (an NSKeyedArchiver reference into "$objects").
  Result<std::uint64_t> uid() const;
  Result<Date> date() const;

 private:
  Result<Kind> expect(Kind wanted) const;
  plist_t node_ = nullptr;
};

// Owns the root of a parsed property list and frees it at destruction.
class Document {
 public:
  Document() = default;
  explicit Document(plist_t root) : root_(root) {}
  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node root() const { return Node(root_); }

 private:
  plist_t root_ = nullptr;
};

// Parses an XML or binary property list. Fails with "data is empty", "damaged binary property
// list", "malformed XML property list" or "not a property list".
Result<Document> parse(std::string_view bytes);

// Reads and parses the file at `path`. Fails with the OS error text when the file cannot be
// read, "file is empty" when it holds no bytes, or a text of `parse`.
Result<Document> read_file(const std::filesystem::path& path);

// The kind named as in failure texts: "a dictionary", "an integer", "nothing", ...
std::string_view describe(Kind kind);

}  // namespace qv::plist
