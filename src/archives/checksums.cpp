// checksums.json: written indented with the project's JSON escaping, read with its strict
// reader.
#include "archives/checksums.h"

#include "util/json.h"

namespace qv::archives {

// The text of dump_pretty for {"algo": .., "files": {..}}, written member by member: an
// ordered JSON object of the files would search its members on every insert, which makes a
// snapshot of many files quadratic. Each text is escaped by the JSON writer itself.
std::string write_checksums(const Checksums& checksums) {
  auto quoted = [](const std::string& text) { return json::dump_compact(json::Json(text)); };
  std::string out = "{\n  \"algo\": " + quoted(checksums.algo) + ",\n  \"files\": ";
  if (checksums.files.empty()) return out + "{}\n}";
  out += "{";
  const char* separator = "\n";
  for (const auto& [key, digest] : checksums.files) {
    out += separator;
    out += "    ";
    out += quoted(key);
    out += ": ";
    out += quoted(digest);
    separator = ",\n";
  }
  return out + "\n  }\n}";
}

Result<Checksums> parse_checksums(std::string_view text) {
  QV_TRY_ASSIGN(json::Json value, json::parse_strict(text));
  if (!value.is_object()) return fail(json::invalid_type(value, "struct Checksums"));
  QV_TRY_ASSIGN(std::string algo, json::required_field<std::string>(value, "algo"));
  const json::Json* files = json::member(value, "files");
  if (!files) return fail("missing field `files`");
  if (!files->is_object()) return fail(json::invalid_type(*files, "a map"));
  Checksums checksums;
  checksums.algo = std::move(algo);
  for (const auto& [key, digest] : files->items()) {
    QV_TRY_ASSIGN(std::string text, json::read_string(digest));
    checksums.files.emplace(key, std::move(text));
  }
  return checksums;
}

}  // namespace qv::archives
