// The two update commands through qv-dev and the real dispatcher, with the feed and key set
// from the environment as a user running their own feed would.
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "util/encoding.h"

namespace qv::test {
namespace {

// Sends four commands to one qv-dev session: an install with nothing pending, a check, an install
// whose download fails, and one more install. The feed server knows a single target, so the
// package request gets a 404. A check makes a release pending and an install uses it up even when
// it fails, which is why the last answer equals the first.
TEST(UpdateCommands, CheckThenAFailedInstallNeedsANewCheck) {
  TempDir keys;
  auto made = run_process({"minisign", "-G", "-W", "-p", (keys / "k.pub").string(), "-s", (keys / "k.key").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Captured by reference and filled later, because the feed's JSON needs the address of a server
  // that is already running.
  std::string feed;
  HttpServer server([&](const HttpRequest& r) {
    return r.target == "/latest.json" ? HttpReply::with(200, {}, feed) : HttpReply::with(404, {}, "gone");
  });
  // There is no "notes" entry, so the check answers it as null. The signature plays no part, as
  // the download fails first.
  json::Json j{{"version", "1.2.0"},
               {"pub_date", "2025-03-01T09:05:00Z"},
               {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", "c2ln"}}}}}};
  feed = json::dump_compact(j);
  Sandbox sandbox;
  std::vector<std::string> env = sandbox.env();
  // The variable holds a base address, to which latest.json is added.
  env.push_back("QUILLVAULT_UPDATE_FEED=" + server.url(""));
  env.push_back("QUILLVAULT_UPDATE_PUBKEY=" + util::base64_encode(read_file(keys / "k.pub")));
  auto answers = qv_dev_session({{"install_update", json::Json::object()},
                                 {"check_for_update", json::Json::object()},
                                 {"install_update", json::Json::object()},
                                 {"install_update", json::Json::object()}},
                                env);
  ASSERT_EQ(answers.size(), 4u);
  const std::string none = R"({"ok":false,"error":"No update pending. Check for updates first."})";
  EXPECT_EQ(json::dump_compact(answers[0]), none);
  EXPECT_EQ(json::dump_compact(answers[1]),
            R"({"ok":true,"value":{"version":"1.2.0","notes":null,"date":"2025-03-01 9:05:00.0 +00:00:00"}})");
  ASSERT_FALSE(answers[2]["ok"].get<bool>());
  EXPECT_NE(answers[2]["error"].get<std::string>().find("404"), std::string::npos) << answers[2];
  EXPECT_EQ(json::dump_compact(answers[3]), none);
}

}  // namespace
}  // namespace qv::test
