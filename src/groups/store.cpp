// groups.json: read whole, changed, written whole. Every change runs under the file's lock, and
// a file that no longer reads is kept aside rather than replaced by a shorter list.
#include "groups/store.h"

#include <algorithm>
#include <mutex>

#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/unicode.h"

namespace qv::groups {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "groups.json";
constexpr const char* kLegacyFileName = "clients.json";

std::recursive_mutex& file_lock() {
  static std::recursive_mutex lock;
  return lock;
}

Result<GroupsFile> read_groups(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return fail(std::move(text).error());
  return parse_groups_file(*text);
}

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Renames a groups.json that does not read out of the way of the next save.
Status<> keep_unreadable_aside(const fs::path& path) {
  if (!exists_entry(path) || read_groups(path)) return ok();
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
    if (exists_entry(aside)) continue;
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (!ec) return ok();
  }
  return fail("the unreadable groups file could not be kept aside");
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
  std::lock_guard lock(file_lock());
  fs::path source = exists_entry(*path) ? *path : path->parent_path() / kLegacyFileName;
  auto file = read_groups(source);
  return file ? std::move(file).value() : GroupsFile{};
}

Status<> save_file(const GroupsFile& file) {
  auto path = groups_path();
  if (!path) return fail(std::move(path).error());
  std::lock_guard lock(file_lock());
  if (auto aside = keep_unreadable_aside(*path); !aside) {
    return fail("Unable to write groups: " + aside.error());
  }
  auto written = util::write_file_atomic(*path, serialize_groups_file(file));
  if (!written) return fail("Unable to write groups: " + written.error());
  return ok();
}

Status<> update_file(const std::function<Status<>(GroupsFile&)>& change) {
  std::lock_guard lock(file_lock());
  GroupsFile file = load_file();
  if (auto changed = change(file); !changed) return changed;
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
