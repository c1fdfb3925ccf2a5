// groups.json: read whole, changed, written whole. Every change runs under the file's lock, and
// a file that no longer reads is kept aside rather than replaced by a shorter list.
#include "groups/store.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/file_lock.h"
#include "util/json_store.h"
#include "util/unicode.h"

namespace qv::groups {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "groups.json";
constexpr const char* kLegacyFileName = "clients.json";

// groups.json (or the legacy file) as a JSON-file store: an unreadable file is kept aside before
// a save replaces it.
util::JsonFileStore<GroupsFile> store_at(const fs::path& path) {
  util::JsonFormat<GroupsFile> format;
  format.parse = parse_groups_file;
  format.serialize = serialize_groups_file;
  format.keep_unreadable_aside = true;
  format.label = "groups";
  return {path, std::move(format)};
}

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The name a bundle's group matches by: trimmed, ASCII letters folded (others must be equal).
std::string name_key(std::string_view name) {
  std::string key = util::trim(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return key;
}

}  // namespace

Result<fs::path> groups_path() {
  auto dir = platform::app_config_dir();
  if (!dir) return fail("Unable to resolve config dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("Unable to create config dir: " + ec.message());
  return *dir / kFileName;
}

GroupsFile load_file() {
  auto path = groups_path();
  if (!path) return {};
  util::FileCycleLock lock(*path);
  fs::path source = exists_entry(*path) ? *path : path->parent_path() / kLegacyFileName;
  return store_at(source).load_or_default();
}

Status<> save_file(const GroupsFile& file) {
  QV_TRY_ASSIGN(fs::path path, groups_path());
  auto saved = store_at(path).save(file);
  if (!saved) return fail("Unable to write groups: " + saved.error());
  return ok();
}

Status<> update_file(const std::function<Status<>(GroupsFile&)>& change) {
  QV_TRY_ASSIGN(fs::path path, groups_path());
  // The store's own update would not fall back to the legacy file: the cycle is spelled out
  // under the same lock.
  util::FileCycleLock lock(path);
  GroupsFile file = load_file();
  QV_TRY(change(file));
  return save_file(file);
}

std::optional<std::string> all_groups_json() {
  GroupsFile file = load_file();
  if (file.groups.empty()) return std::nullopt;
  return serialize_groups_file(file);
}

void merge_groups(GroupsFile& local, const GroupsFile& bundle) {
  // The first group of each id and of each name, kept up to date as the bundle's groups join.
  std::unordered_map<std::string, std::size_t> by_id, by_name;
  by_id.reserve(local.groups.size() + bundle.groups.size());
  by_name.reserve(local.groups.size() + bundle.groups.size());
  auto index = [&](std::size_t i) {
    by_id.emplace(local.groups[i].id, i);
    by_name.emplace(name_key(local.groups[i].name), i);
  };
  for (std::size_t i = 0; i < local.groups.size(); ++i) index(i);
  for (const Group& incoming : bundle.groups) {
    auto match = by_id.find(incoming.id);
    if (match == by_id.end()) {
      match = by_name.find(name_key(incoming.name));
      if (match == by_name.end()) {
        local.groups.push_back(incoming);
        index(local.groups.size() - 1);
        continue;
      }
    }
    Group& into = local.groups[match->second];
    append_missing(into.handles, incoming.handles);
    append_missing(into.group_guids, incoming.group_guids);
    append_missing(into.device_udids, incoming.device_udids);
  }
}

Status<> merge_from_bundle(std::string_view bytes) {
  auto bundle = parse_groups_file(bytes);
  if (!bundle) return fail("Bundle's groups.json is invalid: " + bundle.error());
  return update_file([&](GroupsFile& local) {
    merge_groups(local, *bundle);
    return ok();
  });
}

}  // namespace qv::groups
