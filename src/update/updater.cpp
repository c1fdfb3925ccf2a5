// The updater's network work (libcurl, no content encoding so byte counts are the package's
// own, a size cap), the check, and the install by write-beside-and-rename into a place this
// user may change and no package manager owns.
#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/files.h"
#include "util/process.h"

namespace qv::update {

namespace {

// Finds, fetches and installs updates. check_for_update reads the feed and leaves a newer release
// in PendingUpdate; install_update later takes it from there, makes sure the executable may be
// replaced, downloads the package into memory, verifies it, writes it to the target and restarts.
// Both go through fetch, whose libcurl callbacks share one Transfer on its stack. The check has to
// come first, since an install with an empty slot fails. Each step returns early on failure, so
// nothing is written before the signature has been verified.
constexpr uint64_t kMaxFeedBytes = 1 << 20;
constexpr long kConnectTimeoutS = 30;
constexpr long kFeedTimeoutS = 60;

// How long a transfer may take, and the slowest pace it may keep for how long.
struct Pace {
  long deadline_s;
  long min_bytes_per_second;
  long stall_s;
};
// Gives the feed 60 seconds in all, and ends it sooner if it stays below one byte per second for
// 30 seconds.
constexpr Pace kFeedPace{kFeedTimeoutS, 1, 30};

struct Transfer {
  uint64_t cap = 0;
  std::function<void(uint64_t chunk, std::optional<uint64_t> total)> on_chunk;
  std::string body;
  // The announced length, or empty when the server sent none that could be read. It serves the
  // early size check and the progress; on_body holds the cap without it too.
  std::optional<uint64_t> total;
  std::string encoding;
  std::string failure;  // set when a callback stopped the transfer
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// `name` must be given in lower case, since only the line is lowered for the comparison.
// "Content-Length: 42\r\n" matches "content-length" and yields "42".
bool header_is(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  value = trim(line.substr(name.size() + 1));
  return true;
}

// libcurl passes one header line per call, not NUL-terminated. Returning anything but the full
// size would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view value;
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect): forget the last one's
    t->total.reset();
    t->encoding.clear();
  } else if (header_is(line, "content-length", value)) {
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Takes the number only if it fills the whole value, so "12abc" leaves the total unknown.
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) t->total = length;
  } else if (header_is(line, "content-encoding", value)) {
    t->encoding = value;
  }
  return size * n;
}

// Returning 0 for a non-empty chunk makes libcurl stop with a write error. The reason is left in
// `failure`, which fetch reports in place of that error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->encoding.empty() && t->encoding != "identity") {
    t->failure = fmt::format("the update server sent an encoded body ({})", t->encoding);
    return 0;
  }
  // A length announced above the cap stops the transfer at its first chunk. The running sum covers
  // servers that announce none, and is tested before appending, so the body never grows past the
  // cap.
  if ((t->total && *t->total > t->cap) || t->body.size() + len > t->cap) {
    t->failure = fmt::format("the update is larger than the {}-byte limit", t->cap);
    return 0;
  }
  t->body.append(data, len);
  if (t->on_chunk) t->on_chunk(len, t->total);
  return len;
}

// GET `url` into memory; a status outside 200-299 fails with a text naming it, a redirect that
// is not followed (other than https to https) with one saying so.
Result<std::string> fetch(const std::string& url, uint64_t cap, const Pace& pace,
                          std::function<void(uint64_t, std::optional<uint64_t>)> on_chunk) {
  // Checked here as well as by the callers, so no request goes out to an address the rule refuses.
  QV_TRY(check_update_url(url));
  bool https = url.starts_with("https:");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the update download cannot start");
  Transfer t;
  t.cap = cap;
  t.on_chunk = std::move(on_chunk);
  // libcurl writes here during the transfer, so it must live as long as that. It starts empty so
  // that an error without a text can be told apart and gets the general one.
  char error[CURL_ERROR_SIZE] = "";
  // Asks for the plain bytes; on_body refuses the reply if the server encodes it anyway. libcurl
  // does not copy the list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"), curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillvault-updater");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  // Redirects only from https to https; a loopback feed is taken as it is.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, https ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Bypasses any proxy set in the environment, for which the loopback address would mean its own
  // machine.
  if (!https) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Turns a status of 400 or above into an error, so that an error page is never taken for a feed
  // or a package.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, pace.deadline_s);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, pace.min_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, pace.stall_s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  // Has to come before the look at `rc`, which for a transfer stopped by a callback holds only a
  // general write error.
  if (!t.failure.empty()) return fail(t.failure);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return fail(fmt::format("the update server answered {} for {}", status, url));
  }
  if (rc != CURLE_OK)
    return fail(fmt::format("the update download failed: {}", *error ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR does not cover the 3xx range, so a redirect that was not followed ends as a
  // success. Without this test its body would be returned as the content.
  if (status >= 300 && status <= 399)
    return fail(fmt::format("the update server redirected {} elsewhere, which is refused", url));
  return std::move(t.body);
}

}  // namespace

Result<UpdaterSettings> updater_settings(std::string_view default_feed, std::string_view default_key) {
  const char* feed_env = std::getenv("QUILLVAULT_UPDATE_FEED");
  const char* key_env = std::getenv("QUILLVAULT_UPDATE_PUBKEY");
  // An empty variable counts as unset. Slashes at the end are dropped before the file name is
  // added, so a base ending in "/stable//" becomes "/stable/latest.json".
  std::string feed(feed_env && *feed_env ? feed_env : default_feed);
  while (feed.ends_with('/')) feed.pop_back();
  feed += "/latest.json";
  // A feed set through the environment has to meet the same rule as the built-in one.
  QV_TRY(check_update_url(feed));
  std::string key_text(key_env && *key_env ? key_env : default_key);
  QV_TRY_ASSIGN(auto key, parse_public_key(key_text));
  return UpdaterSettings{
      .feed_url = std::move(feed), .key = key, .key_base64 = std::move(key_text)};
}

json::Json to_json(const UpdateInfo& info) {
  json::Json j = json::Json::object();
  j["version"] = info.version;
  // Absent values are written as null, so the keys are there in every reply.
  j["notes"] = info.notes ? json::Json(*info.notes) : json::Json(nullptr);
  j["date"] = info.date ? json::Json(*info.date) : json::Json(nullptr);
  return j;
}

json::Json to_json(const UpdateProgress& p) {
  json::Json j = json::Json::object();
  j["downloaded"] = p.downloaded;
  j["total"] = p.total ? json::Json(*p.total) : json::Json(nullptr);
  return j;
}

Result<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings,
                                                   std::string_view running_version,
                                                   PendingUpdate& pending) {
  QV_TRY_ASSIGN(auto text, fetch(settings.feed_url, kMaxFeedBytes, kFeedPace, nullptr));
  QV_TRY_ASSIGN(auto release, parse_feed(text));
  auto order = compare_versions(release.version, running_version);
  if (!order) return fail("the update feed's version " + order.error());
  // An equal or older release is no update. The slot is left as it is, so a release kept by an
  // earlier check stays there.
  if (*order <= 0) return std::optional<UpdateInfo>{};
  // Refuses a bad package address now, so that such a release is neither offered nor kept.
  QV_TRY(check_update_url(release.url));
  // Copies what the interface needs before the release is moved into the slot.
  UpdateInfo info{release.version, release.notes, release.date};
  pending.put(std::move(release));
  return std::optional<UpdateInfo>(std::move(info));
}

Result<Installer> this_executable() {
  std::error_code ec;
  // Resolved once, before any install, and captured by value in `restart`. After the file has been
  // replaced, /proc/self/exe names the old, deleted one, and starting from that would not reach
  // the new version.
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail("cannot tell the running executable: " + ec.message());
  return Installer{.target = exe,
                   .restart = [exe]() -> Status<> {
                     auto cmdline = util::read_file("/proc/self/cmdline");
                     if (!cmdline) return fail("cannot restart: " + cmdline.error());
                     std::vector<std::string> args;
                     // The arguments are separated by NUL bytes: "qv\0--x\0" gives "qv" and "--x".
                     // An empty argument in between is kept, so positions do not shift.
                     for (std::size_t start = 0; start < cmdline->size();) {
                       auto end = cmdline->find('\0', start);
                       if (end == std::string::npos) end = cmdline->size();
                       args.emplace_back(cmdline->substr(start, end - start));
                       start = end + 1;
                     }
                     std::vector<char*> argv;
                     // Runs only once `args` is complete. The pointers lead into its strings, and
                     // a vector that grows could move them.
                     for (auto& a : args) argv.push_back(a.data());
                     argv.push_back(nullptr);
                     ::execv(exe.c_str(), argv.data());
                     // Reached only if execv failed, as on success the new program takes this
                     // one's place and the process id stays the same.
                     return fail("cannot restart: " + util::os_error_text(errno));
                   },
                   .owning_package = dpkg_package_of};
}

std::optional<std::string> dpkg_package_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // dpkg-query reads an argument holding one of these as a pattern, not as a path.
  if (!text.starts_with('/') || text.find_first_of("*?[]\\\n") != std::string::npos)
    return std::nullopt;
  process::Command query("dpkg-query", {"--search", text});
  query.timeout = std::chrono::seconds(30);
  query.output_cap = std::size_t(1) << 16;
  auto outcome = process::run_captured(query);
  // A query that cannot run, for instance where there is no dpkg, counts as "no owner", just as
  // one that finds nothing.
  if (!outcome || !outcome->succeeded()) return std::nullopt;
  // One line per match: "quillvault: /usr/bin/quillvault" ("a, b: /path" when packages share
  // it); a diversion's line ("diversion by x from: /path") names no owner.
  const std::string suffix = ": " + text;
  std::string_view rest = outcome->out;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // Steps over the line and its line end. The minimum covers a last line without one, where the
    // extra character would lie past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // Compares the end of the line with the full path, so a match for a longer path that merely
    // contains this one is passed over. What stands before the suffix is returned: "quillvault:
    // /usr/bin/quillvault" gives "quillvault".
    if (line.ends_with(suffix) && line.size() > suffix.size() && !line.starts_with("diversion by "))
      return std::string(line.substr(0, line.size() - suffix.size()));
  }
  return std::nullopt;
}

// Only looks and changes nothing, so it can run before the download. The package owner is asked
// first, because even a user with every permission should not overwrite a packaged file.
Status<> check_replaceable(const Installer& installer) {
  const std::filesystem::path& target = installer.target;
  if (installer.owning_package)
    if (auto package = installer.owning_package(target))
      return fail(
          fmt::format("this copy of Quillvault ({}) belongs to the package {}, and only the "
                      "package manager may "
                      "replace it: install the new version's package with apt instead",
                      target.string(), *package));
  const std::filesystem::path folder = target.parent_path();
  const std::string how =
      "install the new version the way this one was installed (for example with sudo)";
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0)
    return fail(fmt::format("the update cannot be installed: {}: {}", folder.string(),
                            util::os_error_text(errno)));
  struct stat file {};
  // Uses lstat because a rename replaces the directory entry itself, not what a link points to. A
  // target that does not exist is accepted; then only the folder matters.
  bool exists = ::lstat(target.c_str(), &file) == 0;
  // A rename would succeed without write permission on the old file. Asking for it respects an
  // executable that was made read-only. AT_EACCESS tests the effective user, the same one geteuid
  // reports below.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return fail(
        fmt::format("you cannot write to {}, so this copy of Quillvault cannot replace itself: {}",
                    target.string(), how));
  // Renaming over the executable needs the folder; a sticky folder also needs one of the two
  // to be this user's.
  uid_t me = ::geteuid();
  // Example: in a folder of mode 1777 owned by root, the write test passes for everyone, yet a
  // user who owns neither the file nor the folder may not rename over it. Root is exempt.
  bool sticky_refuses =
      exists && (dir.st_mode & S_ISVTX) && me != 0 && file.st_uid != me && dir.st_uid != me;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 || sticky_refuses)
    return fail(fmt::format(
        "you cannot write to {}, so this copy of Quillvault ({}) cannot replace itself: {}",
        folder.string(), target.string(), how));
  return ok();
}

Status<> install_update(const UpdaterSettings& settings, PendingUpdate& pending,
                        const std::function<void(const UpdateProgress&)>& progress,
                        const Installer& installer) {
  // Empties the slot at once, so two installs cannot work on the same release. If a later step
  // fails, a new check is needed before the next try.
  auto release = pending.take();
  if (!release) return fail(std::string(kNoUpdatePending));
  // Comes before the download, so nobody waits for a package that could not be put in place.
  QV_TRY(check_replaceable(installer));
  uint64_t downloaded = 0;
  Pace pace{static_cast<long>(settings.package_deadline.count()), settings.min_bytes_per_second,
            static_cast<long>(settings.stall.count())};
  QV_TRY_ASSIGN(auto package, fetch(release->url, settings.max_package_bytes, pace,
                                    [&](uint64_t chunk, std::optional<uint64_t> total) {
                                      // Chunks are added up here, so `progress` receives the
                                      // running sum and not the size of each piece.
                                      downloaded += chunk;
                                      if (progress) progress(UpdateProgress{downloaded, total});
                                    }));
  // Must stay ahead of the writer: the package has existed only in memory so far, and a mismatch
  // returns before the target is touched.
  QV_TRY(verify(settings.key, release->signature, package));
  auto writer = util::AtomicFileWriter::open(installer.target, 0755);
  if (!writer) return fail("the update cannot be installed: " + writer.error());
  if (auto w = writer->append(package); !w)
    return fail("the update cannot be installed: " + w.error());
  // The new file takes the target's place only here; the failures above return without a commit.
  if (auto c = writer->commit(); !c) return fail("the update cannot be installed: " + c.error());
  // With the installer from this_executable this returns only if the restart failed. The new
  // version is in place by then, so the failure concerns the restart and not the install.
  return installer.restart();
}

}  // namespace qv::update
