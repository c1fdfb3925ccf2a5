// Whole verified exports of a generated backup: the package follows its own VERIFY.txt with
// standard tools (unzip, sha256sum, openssl ts -verify), with and without a time-stamp.
#include "verified_export/package.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/reader.h"
#include "local_tsa.h"
#include "platform/temp_root.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "util/json.h"
#include "verified_export/content.h"

namespace qv::verified_export {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::string;

// One generated backup shared by the tests of this file (generated once).
class Package : public ::testing::Test {
 protected:
  // gtest calls this once for the suite, so the tests share the generated backup and only read it.
  // TearDownTestSuite deletes it after the last test.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    test::run_fixture({"--scenario", "modern", "--udid", "DEVICE-1", "--out", (dir_->path() / "DEVICE-1").string()});
  }
  static void TearDownTestSuite() { delete dir_; }

  fs::path backup_dir() const { return dir_->path() / "DEVICE-1"; }

  // Exports, unzips into `out` and returns the reply.
  VerifiedExportResult run(const ExportRequest& request, const TsaConfig& tsa, const fs::path& out) {
    auto opened = backup::OpenBackup::open_with_keys(backup_dir(), nullptr);
    EXPECT_TRUE(opened) << opened.error();
    // The archive lands beside the unzipped folder: work/out gives work/package.zip, a path the
    // tests rely on when they look at the archive itself.
    fs::path zip = out.parent_path() / "package.zip";
    auto result = export_package(backup_dir(), *opened, request, tsa, zip.string());
    EXPECT_TRUE(result) << result.error();
    auto unzip = test::run_process({"unzip", "-q", zip.string(), "-d", out.string()});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.err;
    // On failure the expectation above has already failed the test; an empty result lets the
    // caller go on, since ASSERT cannot be used in a function that returns a value.
    return result ? *result : VerifiedExportResult{};
  }

  static Json read_json(const fs::path& p) {
    auto parsed = json::parse_strict(test::read_file(p));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : Json();
  }

  // Every digest of the manifest reproduced by sha256sum in the unzipped folder, as VERIFY.txt
  // says, and the manifest's own digest equal to the Expected line.
  static void check_digests(const fs::path& out, const VerifiedExportResult& result) {
    Json manifest = read_json(out / "manifest.json");
    for (const auto& a : manifest["artifacts"]) {
      auto sum = test::run_process({"sha256sum", (out / a["path"].get<string>()).string()});
      EXPECT_EQ(sum.out.substr(0, 64), a["sha256"].get<string>()) << a["path"];
      EXPECT_EQ(fs::file_size(out / a["path"].get<string>()), a["bytes"].get<uint64_t>());
    }
    auto sum = test::run_process({"sha256sum", (out / "manifest.json").string()});
    // The manifest cannot list its own digest, so this one is compared with the reply and with
    // VERIFY.txt.
    EXPECT_EQ(sum.out.substr(0, 64), result.manifest_sha256);
    string verify = test::read_file(out / "VERIFY.txt");
    EXPECT_NE(verify.find("  Expected: " + result.manifest_sha256 + "\n"), string::npos);
    // The certificate is not among the manifest's artifacts, so this is the check it gets here
    // besides its text.
    for (const char* pdf : {"transcript.pdf", "certificate.pdf"}) {
      auto check = test::run_process({"qpdf", "--check", (out / pdf).string()});
      EXPECT_EQ(check.exit_code, 0) << pdf << check.out;
    }
  }

  // Shared by the suite, unlike sandbox_, which is new for each test.
  static test::TempDir* dir_;
  test::Sandbox sandbox_;  // the private temp root of these exports
};
test::TempDir* Package::dir_ = nullptr;

TEST_F(Package, TimestampedArchiveExportVerifiesWithStandardTools) {
  // Must live through the export, which asks it for the stamp, and up to the check with its CA
  // file below.
  testing::LocalTsa tsa;
  test::TempDir work;
  auto result = run({"DEVICE-1", std::nullopt, std::nullopt, "1.2.3"}, {tsa.url(), "Test TSA"}, work / "out");
  fs::path out = work / "out";
  EXPECT_TRUE(result.timestamped);
  EXPECT_EQ(result.path, (work / "package.zip").string());
  check_digests(out, result);
  // openssl hashes manifest.json itself, compares that with the digest in the reply, and follows
  // the signer's certificate up to the test root.
  auto verify = test::run_process({"openssl", "ts", "-verify", "-in", (out / "manifest.json.tsr").string(),
                                   "-data", (out / "manifest.json").string(), "-CAfile", tsa.ca_file().string()});
  EXPECT_NE(verify.out.find("Verification: OK"), string::npos) << verify.out << verify.err;

  // Entry order: the sorted work folder, capital letters first, no folder entries.
  auto list = test::run_process({"zipinfo", "-1", (work / "package.zip").string()});
  std::vector<string> names;
  // Splits at line feeds: "a\nb\n" gives "a" from 0 to 1 and "b" from 2 to 3, then the search
  // finds no more and the loop ends.
  for (std::size_t s = 0, e; (e = list.out.find('\n', s)) != string::npos; s = e + 1) names.push_back(list.out.substr(s, e - s));
  // VERIFY.txt, at least one attachment, certificate.pdf, conversation.json, manifest.json, its
  // .tsr and transcript.pdf make seven.
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(names.front(), "VERIFY.txt");
  EXPECT_EQ(names.back(), "transcript.pdf");
  // Plain byte order, in which "V" sorts before every small letter; the names on both ends follow
  // from it.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names[1].rfind("attachments/0001", 0), 0u);
  // A folder entry in a zip ends with a slash.
  for (const auto& n : names) EXPECT_NE(n.back(), '/');

  Json manifest = read_json(out / "manifest.json");
  Json conversation = read_json(out / "conversation.json");
  EXPECT_EQ(manifest["app"], (Json{{"name", "Quillvault"}, {"version", "1.2.3"}}));
  // Both documents carry the scope, and a reader may start from either, so they must agree.
  EXPECT_EQ(manifest["scope"], conversation["scope"]);
  EXPECT_EQ(manifest["scope"]["kind"], "archive");
  EXPECT_EQ(manifest["scope"]["conversation_count"], conversation["conversations"].size());
  EXPECT_EQ(result.message_count, manifest["scope"]["message_count"].get<uint64_t>());
  EXPECT_EQ(manifest["source_integrity"]["baseline_present"], false);
  EXPECT_NE(test::read_file(out / "VERIFY.txt").find("openssl ts -verify"), string::npos);

  // Every copied file once, each JSON reference to it carrying the same facts.
  std::map<string, string> digest_by_path;
  for (const auto& c : conversation["conversations"]) {
    for (const auto& m : c["messages"]) {
      for (const auto& a : m["attachments"]) {
        if (a["exported_path"].is_null()) continue;
        // emplace leaves an existing entry alone and returns it, so a second reference to a path
        // is compared with the digest of the first.
        auto [it, fresh] = digest_by_path.emplace(a["exported_path"], a["sha256"]);
        EXPECT_EQ(it->second, a["sha256"].get<string>());
      }
    }
  }
  // Attachments plus conversation.json and transcript.pdf; the manifest does not list itself, its
  // time-stamp, VERIFY.txt or the certificate.
  EXPECT_EQ(digest_by_path.size() + 2, manifest["artifacts"].size());

  auto text = test::run_process({"pdftotext", "-layout", (out / "certificate.pdf").string(), "-"});
  EXPECT_NE(text.out.find("Trusted timestamp: attested by Test TSA (RFC 3161)."), string::npos) << text.out;
  EXPECT_NE(text.out.find("3. Check the time:"), string::npos);
}

TEST_F(Package, AuthorityThatRefusesOrIsAbsentLeavesAValidPackage) {
  // This authority is reachable but does not accept the SHA-256 digest of the request, so it
  // answers with a rejection.
  testing::LocalTsa refusing("sha512");
  string absent;
  {
    // The server ends with this block, which leaves an address that was real a moment ago and now
    // has nobody behind it.
    test::HttpServer gone([](const test::HttpRequest&) { return test::HttpReply::html(""); });
    absent = gone.url("/tsr");
  }
  // Refusal and absence must look the same to the user: the export succeeds, says it has no
  // time-stamp and includes no reply file.
  for (const string& url : {refusing.url(), absent}) {
    test::TempDir work;
    auto result = run({"DEVICE-1", std::nullopt, std::nullopt, "1.2.3"}, {url, "Test TSA"}, work / "out");
    EXPECT_FALSE(result.timestamped) << url;
    EXPECT_FALSE(fs::exists(work / "out" / "manifest.json.tsr"));
    // The digests do not depend on the stamp, so all of them must still hold.
    check_digests(work / "out", result);
    string verify = test::read_file(work / "out" / "VERIFY.txt");
    // The sentence is matched together with the start of the next paragraph, so nothing may slip
    // in between, such as the openssl instructions.
    EXPECT_NE(verify.find("Time - no trusted timestamp is included (was offline/unavailable at export).\n"
                          "  Integrity is still fully verifiable; only the time is unattested.\n\n"
                          "This package"), string::npos);
  }
}

TEST_F(Package, FailuresRemoveTheWorkFolderAndLeaveNoPackage) {
  auto opened = backup::OpenBackup::open_with_keys(backup_dir(), nullptr);
  ASSERT_TRUE(opened);
  auto root = platform::private_temp_root();
  ASSERT_TRUE(root);
  // Counts only folders with the export's own prefix, so other content of the temp root does not
  // matter.
  auto work_folders = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(*root)) n += e.path().filename().string().rfind("qvl-vexport-", 0) == 0;
    return n;
  };
  // Taken before the first failing export; the same number afterwards means that each failure
  // removed what it had made.
  int before = work_folders();
  test::TempDir work;
  // Fails while the content is built, as the backup has no such chat.
  auto none = export_package(backup_dir(), *opened, {"DEVICE-1", 999999, std::nullopt, "1"}, {"http://127.0.0.1:9/tsr", "T"},
                             (work / "a.zip").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No matching conversation to export.");
  // Here the content is fine and the destination's parent folder is absent. The export reports the
  // system's error and must not create the folder, as checked below.
  auto no_folder = export_package(backup_dir(), *opened, {"DEVICE-1", std::nullopt, std::nullopt, "1"},
                                  {"http://127.0.0.1:9/tsr", "T"}, (work / "missing" / "a.zip").string());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory");
  EXPECT_EQ(work_folders(), before);
  EXPECT_FALSE(fs::exists(work / "missing"));

  // A destination that is a folder is refused before any work: the authority is never asked and
  // the folder keeps what it holds.
  test::HttpServer tsa([](const test::HttpRequest&) { return test::HttpReply::html(""); });
  fs::create_directory(work / "folder.zip");
  // A file inside shows whether the export replaced or emptied the folder.
  test::write_file(work / "folder.zip" / "kept", "kept");
  auto into_folder =
      export_package(backup_dir(), *opened, {"DEVICE-1", std::nullopt, std::nullopt, "1"},
                     {tsa.url("/tsr"), "T"}, (work / "folder.zip").string());
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(into_folder.error(), "Is a directory");
  // The server records its requests, so an empty list shows that the refusal came before any
  // time-stamp was asked for.
  EXPECT_TRUE(tsa.received().empty());
  EXPECT_EQ(test::read_file(work / "folder.zip" / "kept"), "kept");
  EXPECT_EQ(work_folders(), before);
}

}  // namespace
}  // namespace qv::verified_export
