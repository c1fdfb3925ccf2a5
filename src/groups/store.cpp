// groups.json: read whole, changed, written whole. Every change runs under the file's lock, and
// a file that no longer reads is kept aside rather than replaced by a shorter list.
#include "groups/store.h"

#include <algorithm>
#include <mutex>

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

void append_missing(std::vector<std::string>& into, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
  }
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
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
  for (const Group& incoming : bundle.groups) {
    auto match = std::find_if(local.groups.begin(), local.groups.end(),
                              [&](const Group& g) { return g.id == incoming.id; });
    if (match == local.groups.end()) {
      std::string name = util::trim(incoming.name);
      match = std::find_if(local.groups.begin(), local.groups.end(), [&](const Group& g) {
        return ascii_case_equal(util::trim(g.name), name);
      });
    }
    if (match == local.groups.end()) {
      local.groups.push_back(incoming);
      continue;
    }
    append_missing(match->handles, incoming.handles);
    append_missing(match->group_guids, incoming.group_guids);
    append_missing(match->device_udids, incoming.device_udids);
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
