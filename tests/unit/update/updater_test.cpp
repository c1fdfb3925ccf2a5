// The updater against a loopback feed, with keys and signatures made by the real minisign tool:
// version order, the date text, signature checks (prehashed and legacy forms, another key, a
// forged trusted comment), downloads (progress, truncation, 404, the cap) and the pending slot.
#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/test_support.h"
#include "util/encoding.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// Exercises the updater from its parsing helpers up to whole installs. UpdaterTest holds two
// scripted replies, one for latest.json and one for every other target, which the tests assign
// before each step. A check reads the feed and puts a newer release into the pending slot; an
// install takes it from there, downloads and verifies the package, moves it over the target and
// calls the restart hook. An install empties the slot whether it succeeds or fails, so each
// attempt needs a check before it.
TEST(UpdateFeed, VersionsOrderBySemanticVersioning) {
  // These rows hold the rules that plain text comparison gets wrong: 1.10.0 is above 1.9.0 and
  // beta.2 below beta.10 because numbers compare as numbers, a pre-release is below its release, a
  // numeric identifier is below a word, and build data after "+" does not count. A leading "v" is
  // accepted.
  struct Case {
    const char *a, *b;
    int order;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.0", 1},       {"1.1.0", "1.1.0", 0},         {"1.0.9", "1.1.0", -1},
      {"v1.10.0", "1.9.0", 1},     {"1.1.0-beta.1", "1.1.0", -1}, {"1.1.0-beta.2", "1.1.0-beta.10", -1},
      {"1.1.0-alpha", "1.1.0-1", 1}, {"1.1.0+build.5", "1.1.0", 0}, {"2.0.0-rc.1", "1.9.9", 1},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << r.error();
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
  }
  // All three numbers are required, and a hyphen with nothing after it is an error, not an empty
  // pre-release.
  for (const char* bad : {"", "1.2", "1.2.x", "1..2", "1.2.3-", "one"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

TEST(UpdateFeed, DatesInTheInterfacesTextForm) {
  // The hour loses its leading zero while the other parts keep theirs, and the offset gains
  // seconds. The fraction stops at nine digits and drops trailing zeros but keeps at least one
  // digit: .50 becomes .5, and .0000000001, whose only non-zero digit is the tenth, becomes .0. An
  // offset of -00:00 comes out with a plus.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-12-31T23:59:59.123456789+05:30", "2025-12-31 23:59:59.123456789 +05:30:00"},
      {"2025-01-02T03:04:05.50-08:00", "2025-01-02 3:04:05.5 -08:00:00"},
      {"2025-01-02T00:00:00.0000000001-00:00", "2025-01-02 0:00:00.0 +00:00:00"},
  };
  for (const auto& [in, out] : cases) {
    auto r = format_release_date(in);
    ASSERT_TRUE(r) << in << " " << r.error();
    EXPECT_EQ(*r, out);
  }
  // Among the refusals are a space in place of the "T", a missing offset, a point without digits,
  // an offset hour of one digit or above 23, and an offset minute of 60.
  for (const char* bad :
       {"2025-03-01", "2025-03-01 09:05:00Z", "2025-13-01T09:05:00Z", "2025-03-01T09:05:00",
        "2025-03-01T09:05:00.Z", "2025-03-01T09:05:00+5:00", "2025-03-01T09:05:00+24:00",
        "2025-03-01T09:05:00-05:60", "2025-03-01T09:05:00+99:99"})
    EXPECT_FALSE(format_release_date(bad)) << bad;
}

TEST(UpdateFeed, OnlyHttpsOrALoopbackAddress) {
  // Plain http passes for numeric loopback addresses only. localhost is a name that has to be
  // resolved first, and 127.0.0.1.example is a host name that merely begins like an address.
  const std::pair<const char*, bool> cases[] = {
      {"https://updates.example/latest.json", true}, {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.1.2.3/x", true},                   {"http://[::1]:99/x", true},
      {"http://localhost/x", false},                  {"http://updates.example/x", false},
      {"http://127.0.0.1.example/x", false},          {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},                  {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(check_update_url(url).ok(), allowed) << url;
}

TEST(UpdateFeed, AFeedWithoutThisPlatformOrNotJsonFails) {
  EXPECT_FALSE(parse_feed("not json"));
  EXPECT_FALSE(parse_feed(R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":""}}})"));
  EXPECT_FALSE(parse_feed(R"({"platforms":{"linux-x86_64":{"url":"https://x","signature":""}}})"));
  EXPECT_FALSE(parse_feed(R"({"version":"2.0.0","version":"3.0.0","platforms":{}})"));
  auto r = parse_feed(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"YWJj"}}})");
  ASSERT_TRUE(r) << r.error();
  // parse_feed hands the signature on already decoded from base64: "YWJj" in the feed is "abc"
  // here. Notes and date are optional and stay empty.
  EXPECT_EQ(r->signature, "abc");
  EXPECT_FALSE(r->notes);
  EXPECT_FALSE(r->date);
}

// A key pair made by minisign in a folder of the test's own.
struct Signer {
  test::TempDir dir;
  std::string pub_base64;

  Signer() {
    // -W makes a secret key without a password, so neither this call nor a later signing waits for
    // input.
    auto r = test::run_process({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s",
                                (dir / "k.key").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    pub_base64 = util::base64_encode(test::read_file(dir / "k.pub"));
  }
  PublicKey key() const {
    auto k = parse_public_key(pub_base64);
    // ASSERT macros work only in functions returning void, so a bad key is recorded as a failure
    // and an empty one returned.
    EXPECT_TRUE(k) << k.error();
    return k ? *k : PublicKey{};
  }
  // The .minisig text for `data`; legacy signs the bytes, else their BLAKE2b-512 digest.
  std::string sign(const std::string& data, bool legacy = false) const {
    // Each call overwrites the same two files, so the signature is returned as text and an earlier
    // one stays usable.
    test::write_file(dir / "data", data);
    std::vector<std::string> argv{"minisign", "-S", "-s", (dir / "k.key").string(), "-m",
                                  (dir / "data").string(), "-x", (dir / "data.minisig").string(),
                                  "-t", "timestamp:1740819900\tfile:quillvault"};
    // Lands right behind -S, giving "minisign -S -l -s ...".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test::read_file(dir / "data.minisig");
  }
};

// Splits the text at newlines, swaps one line and joins them with a newline after each, so a text
// without a final newline gains one. The index counts from zero and must name an existing line. In
// a .minisig text, index 2 is the trusted comment, after the untrusted comment and the signature.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // On a last line without a newline, nl is npos and the huge length simply takes the rest of
    // the text.
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  lines[index] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, VerifiesWhatTheToolSignsAndNothingElse) {
  Signer signer, other;
  const std::string data = "the new executable\n" + std::string(1000, 'x');
  PublicKey key = signer.key();
  for (bool legacy : {false, true}) {
    std::string sig = signer.sign(data, legacy);
    EXPECT_TRUE(verify(key, sig, data).ok()) << legacy << " " << verify(key, sig, data).error();
    std::string tampered = data;
    // Flips one bit: the "e" at index 5 becomes "d". The length stays the same, so only the
    // signature can tell.
    tampered[5] ^= 1;
    auto t = verify(key, sig, tampered);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "the update package does not match its signature");
    // A trusted comment changed after signing: the global signature no longer covers it.
    auto forged = verify(key, replace_line(sig, 2, "trusted comment: timestamp:1\tfile:other"), data);
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().find("trusted comment"), std::string::npos);
  }
  // This signature is valid for its own key, so the error must speak of another key and not of
  // damaged data. It names the id of the key that was expected.
  auto wrong = verify(key, other.sign(data), data);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("another key"), std::string::npos) << wrong.error();
  EXPECT_NE(wrong.error().find(key_id_text(key.key_id)), std::string::npos) << wrong.error();
  // A signature text of one line and a key line of four characters are refused.
  EXPECT_FALSE(verify(key, "untrusted comment: x\n", data));
  EXPECT_FALSE(parse_public_key(util::base64_encode("untrusted comment: x\nRWQ=\n")));
}

// A loopback feed serving latest.json and the package, each as the test scripts it.
class UpdaterTest : public ::testing::Test {
 protected:
  // The handler looks at the members when a request arrives, so a test changes the answer by
  // assigning to them between calls.
  UpdaterTest()
      : server([this](const HttpRequest& r) { return r.target == "/latest.json" ? feed : package; }) {}

  // Takes the signature as .minisig text and encodes it here, the way a feed carries it. An empty
  // `url` stands for the package on this server.
  std::string feed_for(const std::string& version, const std::string& signature,
                       const std::string& url = "") const {
    json::Json j{{"version", version},
                 {"notes", "Faster search"},
                 {"pub_date", "2025-03-01T09:05:00Z"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", url.empty() ? server.url("/quillvault") : url},
                     {"signature", util::base64_encode(signature)}}}}}};
    return json::dump_compact(j);
  }
  void serve_release(const std::string& version, const std::string& signature) {
    feed = HttpReply::with(200, {"Content-Type: application/json"}, feed_for(version, signature));
  }
  // Each call builds a new value, so a test can lower a limit in its copy without changing later
  // calls.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.feed_url = server.url("/latest.json");
    s.key = signer.key();
    return s;
  }
  // Installs into a stand-in executable; the restart is recorded, not made.
  Status<> install() {
    return install_update(settings(), pending, [this](const UpdateProgress& p) { progress.push_back(p); },
                          Installer{target, [this]() -> Status<> { ++restarts; return ok(); }});
  }

  Signer signer;
  // Both come before `server`: its handler reads them through `this`, so they must be constructed
  // earlier and destroyed later than it.
  HttpReply feed, package;
  HttpServer server;
  PendingUpdate pending;
  test::TempDir dir;
  // Built from `dir`, which therefore has to be declared above it.
  fs::path target = dir / "quillvault";
  // Events and restarts add up over all installs of a test; nothing resets them in between.
  std::vector<UpdateProgress> progress;
  int restarts = 0;
  // 300,009 bytes: 300,000 of filler and the nine of "new build".
  const std::string bytes = std::string(300000, 'q') + "new build";
};

TEST_F(UpdaterTest, ANewerReleaseIsRememberedUntilInstalled) {
  test::write_file(target, "old build");
  serve_release("1.2.0", signer.sign(bytes));
  auto found = check_for_update(settings(), "1.1.0", pending);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ(json::dump_compact(to_json(**found)),
            R"({"version":"1.2.0","notes":"Faster search","date":"2025-03-01 9:05:00.0 +00:00:00"})");
  // Equal and older releases answer null and keep the one found before.
  for (const char* v : {"1.1.0", "1.0.0"}) {
    serve_release(v, signer.sign(bytes));
    auto none = check_for_update(settings(), "1.1.0", pending);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << v;
    EXPECT_TRUE(pending.has_release());
  }
  // Served in pieces: one progress event per piece received.
  package.chunks = {{std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                                                        "\r\nConnection: close\r\n\r\n" + bytes.substr(0, 100000)},
                    {std::chrono::milliseconds(20), bytes.substr(100000)}};
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(target), bytes);
  // The downloaded file takes the old one's place, so it needs an execute permission of its own.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(restarts, 1);
  // A lower bound, since one piece may arrive in several reads and give several events.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().downloaded, bytes.size());
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].total, std::optional<uint64_t>(bytes.size()));
    if (i) {
      // `downloaded` is a running total, so each event must report more than the one before.
      EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
    }
  }
  EXPECT_EQ(json::dump_compact(to_json(progress.back())),
            "{\"downloaded\":" + std::to_string(bytes.size()) + ",\"total\":" + std::to_string(bytes.size()) + "}");
  EXPECT_FALSE(pending.has_release());
  // Only the executable is there: the temporary file beside it went into its place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, WithoutContentLengthTheTotalIsNull) {
  // The only whole install here with a legacy signature.
  serve_release("1.2.0", signer.sign(bytes, /*legacy=*/true));
  ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
  package.chunks = {{std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes.substr(0, 5000)},
                    {std::chrono::milliseconds(20), bytes.substr(5000)}};
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_GE(progress.size(), 2u);
  // Without a Content-Length the body ends when the connection closes, so the total is unknown
  // throughout.
  for (const auto& p : progress) EXPECT_FALSE(p.total);
  EXPECT_EQ(progress.back().downloaded, bytes.size());
  EXPECT_EQ(json::dump_compact(to_json(progress.back())),
            "{\"downloaded\":" + std::to_string(bytes.size()) + ",\"total\":null}");
}

TEST_F(UpdaterTest, AFailedInstallChangesNothingAndNeedsANewCheck) {
  Signer other;
  std::string tampered = bytes;
  tampered[10] = 'Q';
  const std::string good_sig = signer.sign(bytes);
  // The reply is one chunk of head and body. Cutting 1,000 bytes off its end leaves a head that
  // still declares the full length.
  std::string truncated = HttpReply::with(200, {}, bytes).chunks[0].bytes;
  truncated.resize(truncated.size() - 1000);
  struct Case {
    const char* what;
    std::string signature;
    HttpReply reply;
    const char* error_part;
  };
  // The "encoded body" row sends the plain, correctly signed bytes: the Content-Encoding header
  // alone is enough for a refusal. The redirect is reported as an error and not followed.
  const Case cases[] = {
      {"tampered package", good_sig, HttpReply::with(200, {}, tampered), "does not match its signature"},
      {"another key", other.sign(bytes), HttpReply::with(200, {}, bytes), "another key"},
      {"forged trusted comment", replace_line(good_sig, 2, "trusted comment: x"), HttpReply::with(200, {}, bytes),
       "trusted comment"},
      {"truncated download", good_sig, HttpReply{{{std::chrono::milliseconds(0), truncated}}}, "download failed"},
      {"404", good_sig, HttpReply::with(404, {}, "gone"), "404"},
      {"encoded body", good_sig, HttpReply::with(200, {"Content-Encoding: gzip"}, bytes), "encoded"},
      {"redirect", good_sig, HttpReply::redirect("/elsewhere"), "redirected"},
  };
  for (const auto& c : cases) {
    test::write_file(target, "old build");
    serve_release("1.2.0", c.signature);
    // The check passes for every row, even with a bad signature, because it does not verify one;
    // the failure must come from the install.
    ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending)) << c.what;
    package = c.reply;
    auto r = install();
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(test::read_file(target), "old build") << c.what;
    // One entry, the target itself: no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.what;
    // The failed attempt used the release up, so a second one without a check finds nothing
    // pending.
    auto again = install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kNoUpdatePending) << c.what;
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdaterTest, APackageOverTheCapIsRefusedBeforeItIsRead) {
  serve_release("1.2.0", signer.sign(bytes));
  ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
  package = HttpReply::with(200, {}, bytes);
  UpdaterSettings small = settings();
  // The reply declares 300,009 bytes against this cap of 1,000, so the header alone decides and no
  // progress event may come.
  small.max_package_bytes = 1000;
  auto r = install_update(small, pending, [&](const UpdateProgress& p) { progress.push_back(p); },
                          Installer{target, [] { return Status<>(ok()); }});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("limit"), std::string::npos) << r.error();
  EXPECT_TRUE(progress.empty());
  EXPECT_FALSE(fs::exists(target));
}

// The cap is the largest size accepted, with and without a declared length: exactly the cap
// installs, one byte more is refused and leaves nothing.
TEST_F(UpdaterTest, ADownloadOfExactlyTheCapIsAcceptedAndOneByteMoreRefused) {
  for (bool declared : {true, false}) {
    for (std::uint64_t over : {0, 1}) {
      SCOPED_TRACE(std::string(declared ? "with" : "without") + " a length, " +
                   std::to_string(over) + " over");
      // The round before may have installed it, and the refusal below is judged by the file not
      // being there.
      fs::remove(target);
      serve_release("1.2.0", signer.sign(bytes));
      ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
      package = HttpReply::with(200, {}, bytes);
      // Without a declared length, the excess byte can only be noticed while the body arrives.
      if (!declared)
        package.chunks = {
            {std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes}};
      UpdaterSettings capped = settings();
      // The cap is lowered and the body left alone: 300,009 bytes are served against caps of
      // 300,009 and 300,008.
      capped.max_package_bytes = bytes.size() - over;
      auto r = install_update(
          capped, pending, [](const UpdateProgress&) {},
          Installer{target, [] { return Status<>(ok()); }});
      if (over == 0) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(test::read_file(target), bytes);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().find("limit") != std::string::npos, true) << r.error();
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

// A server that keeps sending a byte now and then: the download ends at its deadline.
TEST_F(UpdaterTest, ATricklingDownloadEndsAtItsDeadline) {
  serve_release("1.2.0", signer.sign(bytes));
  ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
  std::string head = HttpReply::with(200, {}, bytes).chunks[0].bytes;
  // Takes the body off and keeps the head, which still promises all 300,009 bytes.
  head.resize(head.size() - bytes.size());
  package = HttpReply{{{std::chrono::milliseconds(0), head}}};
  // Sixty single bytes, 50 ms apart, last about three seconds, so the connection is never silent
  // for long yet outlives the one-second deadline.
  for (int i = 0; i < 60; ++i) package.chunks.push_back({std::chrono::milliseconds(50), "q"});
  UpdaterSettings slow = settings();
  slow.package_deadline = std::chrono::seconds(1);
  // About 20 bytes a second is above this minimum, so the deadline has to be what ends the
  // download.
  slow.min_bytes_per_second = 1;
  auto started = std::chrono::steady_clock::now();
  auto r = install_update(slow, pending, nullptr, Installer{target, [] { return Status<>(ok()); }});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("download failed"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(UpdaterTest, BadFeedsFailAndKeepThePendingRelease) {
  serve_release("1.2.0", signer.sign(bytes));
  ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
  // Where a row gives a version it is 9.0.0, which is newer than the pending 1.2.0 and would show
  // up at the end if a bad feed were stored even in part.
  const std::pair<const char*, HttpReply> cases[] = {
      {"404", HttpReply::with(404, {}, "no")},
      {"not JSON", HttpReply::with(200, {}, "<html>")},
      {"no platform", HttpReply::with(200, {}, R"({"version":"9.0.0","platforms":{}})")},
      {"http package", HttpReply::with(200, {}, feed_for("9.0.0", "sig", "http://updates.example/q"))},
      {"redirect", HttpReply::redirect("/moved.json", 301)},
  };
  for (const auto& [what, reply] : cases) {
    feed = reply;
    auto r = check_for_update(settings(), "1.1.0", pending);
    EXPECT_FALSE(r) << what;
    // The test on `r` keeps error() from being called on a result that holds a value.
    if (std::string_view(what) == "redirect" && !r) {
      EXPECT_NE(r.error().find("redirected"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(pending.has_release()) << what;
  }
  EXPECT_EQ(pending.take()->version, "1.2.0");
}

// dpkg's own database is the judge: its own executable belongs to the package "dpkg", a file of
// the test's to none, and a path that dpkg-query would read as a pattern is never asked about.
TEST(UpdaterOwnership, DpkgNamesThePackageThatOwnsAPath) {
  test::TempDir dir;
  test::write_file(dir / "quillvault", "x");
  // Read as patterns, the second and third paths would match dpkg-query and dpkg, so a lookup that
  // passed them on could name an owner for a file that does not exist. The first row needs a
  // system managed by dpkg.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {"/usr/bin/dpkg", "dpkg"},       {"/usr/bin/dpkg-quer?", std::nullopt},
      {"/usr/bin/dpk*", std::nullopt}, {dir / "quillvault", std::nullopt},
      {"relative/dpkg", std::nullopt},
  };
  for (const auto& [path, owner] : cases) EXPECT_EQ(dpkg_package_of(path), owner) << path;
}

// The package's own sentence, before anything is fetched; the package is never touched. (The
// release points at a 404, so that even a broken check could not write anything.)
TEST_F(UpdaterTest, AProgramThePackageManagerOwnsIsLeftToIt) {
  serve_release("1.2.0", signer.sign(bytes));
  ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
  package = HttpReply::with(404, {}, "no");
  struct stat before {
  }, after{};
  // The target is the system's real dpkg, so its size and its modification time, down to the
  // nanosecond, are kept for comparison.
  ASSERT_EQ(::stat("/usr/bin/dpkg", &before), 0);
  auto r = install_update(
      settings(), pending, [this](const UpdateProgress& p) { progress.push_back(p); },
      Installer{.target = "/usr/bin/dpkg",
                .restart = [this]() -> Status<> {
                  ++restarts;
                  return ok();
                },
                .owning_package = dpkg_package_of});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "this copy of Quillvault (/usr/bin/dpkg) belongs to the package dpkg, and only the package "
      "manager may replace it: install the new version's package with apt instead");
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(server.received().size(), 1u) << "only the feed: the package was never asked for";
  ASSERT_EQ(::stat("/usr/bin/dpkg", &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(restarts, 0);
  // A refusal because of ownership uses up the pending release like any other failure.
  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNoUpdatePending);
}

// An install this user cannot change (root's, under /usr/local, say): refused with its own
// sentence before the download, the executable left as it was. Run as root, the checks run as
// "nobody", for whom root's files are what another user's are.
TEST_F(UpdaterTest, AnExecutableThisUserCannotWriteIsNeverReplaced) {
  const bool root = ::geteuid() == 0;
  // "nobody" has to pass through this folder to reach the ones below it; otherwise each case would
  // fail for that reason instead of its own.
  fs::permissions(dir.path(), fs::perms(0755));
  struct Case {
    const char* what;
    fs::perms folder;
    // Empty means that no executable exists yet.
    std::optional<fs::perms> file;
    bool names_the_folder;
    bool root_only;
  };
  // Putting a new file in place by renaming needs write permission on the folder, not on the old
  // file, so the first row fails although its file is 0777. The third is the reverse: the folder
  // would allow it, but a file the user may not write is respected. In a sticky folder only root
  // and the owner of the file or folder may replace an entry, so 01777 does not help another user.
  const Case cases[] = {
      {"read-only folder", fs::perms(0555), fs::perms(0777), true, false},
      {"read-only folder, no executable yet", fs::perms(0555), std::nullopt, true, false},
      {"read-only executable", fs::perms(0777), fs::perms(0555), false, false},
      {"another user's executable in a sticky folder", fs::perms(01777), fs::perms(0777), true,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An ordinary user would own the file just created, and the sticky bit does not hold back an
    // owner.
    if (c.root_only && !root) continue;
    // `n` counts the cases that run, so bin0 belongs to the first row, and the end of the test
    // uses it again.
    fs::path folder = dir / ("bin" + std::to_string(n++));
    fs::create_directory(folder);
    fs::path exe = folder / "quillvault";
    if (c.file) {
      test::write_file(exe, "old build");
      fs::permissions(exe, *c.file);
    }
    // Set last, because in a 0555 folder an ordinary user could no longer create the executable.
    fs::permissions(folder, c.folder);
    serve_release("1.2.0", signer.sign(bytes));
    ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending)) << c.what;
    package = HttpReply::with(200, {}, bytes);
    // Counted after the check, so that its feed request is not taken for a download.
    auto requests = server.received().size();
    if (root) {
      // The group goes first: once the effective user is no longer root, the process may not
      // change to this group.
      ASSERT_EQ(::setegid(65534), 0);
      ASSERT_EQ(::seteuid(65534), 0);
    }
    auto r = install_update(
        settings(), pending, [this](const UpdateProgress& p) { progress.push_back(p); },
        Installer{exe, [this]() -> Status<> {
                    ++restarts;
                    return ok();
                  }});
    if (root) {
      // The user comes back first, as only root may restore the group. Both happen before the
      // checks on `r`, since a failed ASSERT returns at once and would leave later tests running
      // as "nobody".
      ASSERT_EQ(::seteuid(0), 0);
      ASSERT_EQ(::setegid(0), 0);
    }
    ASSERT_FALSE(r) << c.what;
    const std::string how =
        "install the new version the way this one was installed (for example with sudo)";
    EXPECT_EQ(r.error(), c.names_the_folder
                             ? "you cannot write to " + folder.string() +
                                   ", so this copy of Quillvault (" + exe.string() +
                                   ") cannot replace itself: " + how
                             : "you cannot write to " + exe.string() +
                                   ", so this copy of Quillvault cannot replace itself: " + how)
        << c.what;
    EXPECT_EQ(server.received().size(), requests) << c.what << ": nothing downloaded";
    if (c.file) {
      EXPECT_EQ(test::read_file(exe), "old build") << c.what;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              c.file ? 1 : 0)
        << c.what;
    // Lets the temporary folder be cleared away at the end, and the first row's folder take the
    // install below.
    fs::permissions(folder, fs::perms(0755));
  }
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(restarts, 0);
  // The same folder made writable again: the install goes through.
  fs::path exe = dir / "bin0" / "quillvault";
  fs::permissions(exe, fs::perms(0755));
  serve_release("1.2.0", signer.sign(bytes));
  ASSERT_TRUE(check_for_update(settings(), "1.1.0", pending));
  // The progress callback may be null; the install then runs without reporting.
  auto r = install_update(settings(), pending, nullptr, Installer{exe, [this]() -> Status<> {
                                                                    ++restarts;
                                                                    return ok();
                                                                  }});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(exe), bytes);
}

TEST(UpdaterSettingsTest, TheEnvironmentReplacesFeedAndKey) {
  Signer signer;
  test::Sandbox sandbox;  // restores the environment
  ::setenv("QUILLVAULT_UPDATE_FEED", "http://127.0.0.1:9/feed/", 1);
  ::setenv("QUILLVAULT_UPDATE_PUBKEY", signer.pub_base64.c_str(), 1);
  // "bad key" fails on its own, as the last expectation shows, so success here proves that the
  // variable took its place.
  auto s = updater_settings("https://updates.example", "bad key");
  ::unsetenv("QUILLVAULT_UPDATE_FEED");
  ::unsetenv("QUILLVAULT_UPDATE_PUBKEY");
  ASSERT_TRUE(s) << s.error();
  // The base address ends in a slash already, and it is not doubled when latest.json is added.
  EXPECT_EQ(s->feed_url, "http://127.0.0.1:9/feed/latest.json");
  EXPECT_EQ(s->key.key_id, signer.key().key_id);
  ::setenv("QUILLVAULT_UPDATE_FEED", "http://updates.example", 1);
  // An address from the environment obeys the same rule as others. It is an error and does not
  // fall back to the valid feed passed in.
  EXPECT_FALSE(updater_settings("https://updates.example", signer.pub_base64));
  ::unsetenv("QUILLVAULT_UPDATE_FEED");
  EXPECT_FALSE(updater_settings("https://updates.example", "bad key"));
}

}  // namespace
}  // namespace qv::update
