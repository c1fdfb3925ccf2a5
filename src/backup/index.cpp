// archive-index.json: reading, writing and changing it under its one lock; an unreadable file
// counts as empty.
#include "backup/index.h"

#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json_store.h"

namespace qv::backup::index {
namespace {

using json::Json;

// A missing key gives an empty list, but a value that is there and is not an array fails. The
// first item that `read` refuses fails the whole list, so no partly read list gets out.
template <class T, class Read>
Result<std::vector<T>> read_list(const Json& obj, const char* key, Read read) {
  std::vector<T> out;
  const Json* v = json::member(obj, key);
  if (!v) return out;
  if (!v->is_array()) return fail(json::invalid_type(*v, "a sequence"));
  for (const Json& item : *v) {
    QV_TRY_ASSIGN(auto r, read(item));
    out.push_back(std::move(r));
  }
  return out;
}

Result<LocationSnapshot> read_snapshot(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct LocationSnapshot"));
  QV_TRY_ASSIGN(auto archives,
                read_list<archive::ArchiveInfo>(v, "archives", archive::read_archive_info));
  QV_TRY_ASSIGN(auto devices, read_list<KnownBackup>(v, "devices", read_known_backup));
  return LocationSnapshot{std::move(archives), std::move(devices)};
}

}  // namespace

// All or nothing: one bad record under one root fails the whole text, and load then falls back to
// an empty index. A document without "locations" is valid and empty.
Result<Index> parse_index(std::string_view text) {
  QV_TRY_ASSIGN(auto doc, json::parse_strict(text));
  if (!doc.is_object()) return fail(json::invalid_type(doc, "struct Index"));
  Index index;
  const Json* locations = json::member(doc, "locations");
  if (!locations) return index;
  if (!locations->is_object()) return fail(json::invalid_type(*locations, "a map"));
  for (const auto& [root, value] : locations->items()) {
    QV_TRY_ASSIGN(auto snapshot, read_snapshot(value));
    index.locations[root] = std::move(snapshot);
  }
  return index;
}

std::string serialize_index(const Index& index) {
  Json locations = Json::object();
  for (const auto& [root, snapshot] : index.locations) {
    Json entry = Json::object();
    // Set before the loop, so a location that held nothing still writes both keys, each with an
    // empty array.
    entry["archives"] = Json::array();
    for (const auto& a : snapshot.archives) entry["archives"].push_back(archive::to_json(a));
    entry["devices"] = Json::array();
    for (const auto& d : snapshot.devices) entry["devices"].push_back(to_json(d));
    locations[root] = std::move(entry);
  }
  Json doc = Json::object();
  doc["locations"] = std::move(locations);
  return json::dump_pretty(doc);
}

std::optional<std::filesystem::path> index_path() {
  auto dir = platform::app_config_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // The error code is deliberately left unread: the path is returned even when the folder could
  // not be created, and the caller's own read or write then meets the problem.
  std::filesystem::create_directories(*dir, ec);
  return *dir / "archive-index.json";
}

namespace {

// A cache: a damaged file is simply replaced, never kept aside.
std::optional<util::JsonFileStore<Index>> store_of() {
  // The path is resolved anew on each call; no store is kept between calls.
  auto path = index_path();
  if (!path) return std::nullopt;
  return util::JsonFileStore<Index>(
      *path, {parse_index, serialize_index, util::kJsonFileMaxBytes, false, "archive index"});
}

}  // namespace

Index load() {
  auto store = store_of();
  return store ? store->load_or_default() : Index{};
}

// Replaces every location's entry with what `index` holds. To change one part of the stored index
// use update, because a separate load and save would overwrite whatever another writer stored in
// between.
Status<> save(const Index& index) {
  auto store = store_of();
  if (!store) return fail("Unable to resolve config dir");
  return store->save(index);
}

Status<> update(const std::function<void(Index&)>& change) {
  auto store = store_of();
  if (!store) return fail("Unable to resolve config dir");
  // `change` has no way to report failure, so the callback is always ok and an error returned here
  // comes from the store.
  return store->update([&](Index& index) {
    change(index);
    return ok();
  });
}

}  // namespace qv::backup::index
