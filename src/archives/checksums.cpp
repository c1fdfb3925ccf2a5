// checksums.json: written indented through the project's JSON writer, read with its strict
// reader.
#include "archives/checksums.h"

#include "util/json.h"

namespace qv::archives {

std::string write_checksums(const Checksums& checksums) {
  json::Json files = json::Json::object();
  for (const auto& [key, digest] : checksums.files) files[key] = digest;
  json::Json record = json::Json::object();
  record["algo"] = checksums.algo;
  record["files"] = std::move(files);
  return json::dump_pretty(record);
}

Result<Checksums> parse_checksums(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(std::move(value).error());
  if (!value->is_object()) return fail(json::invalid_type(*value, "struct Checksums"));
  auto algo = json::required_field<std::string>(*value, "algo");
  if (!algo) return fail(std::move(algo).error());
  const json::Json* files = json::member(*value, "files");
  if (!files) return fail("missing field `files`");
  if (!files->is_object()) return fail(json::invalid_type(*files, "a map"));
  Checksums checksums;
  checksums.algo = std::move(*algo);
  for (const auto& [key, digest] : files->items()) {
    auto text = json::read_string(digest);
    if (!text) return fail(std::move(text).error());
    checksums.files.emplace(key, std::move(*text));
  }
  return checksums;
}

}  // namespace qv::archives
