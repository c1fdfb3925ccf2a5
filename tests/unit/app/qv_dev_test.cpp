// qv-dev as a process: its output lines and exit statuses are what the other tests rely on.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::test {
namespace {

TEST(QvDev, InvokePrintsOneAnswerLineWithItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {{"invoke", "app_info"}, 0, R"({"ok":true,"value":{"name":"Quillvault","version":"1.1.0"}})" "\n"},
      {{"invoke", "apple_driver_present", "{}"}, 0, R"({"ok":true,"value":true})" "\n"},
      {{"invoke", "no_such", "{}"}, 1, R"({"ok":false,"error":"Command no_such not found"})" "\n"},
      {{"invoke", "app_info", "{bad"}, 2, ""},
      {{"invoke", "app_info", "[]"}, 2, ""},
      {{"frobnicate"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QV_QV_DEV};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(QvDev, SessionAnswersEachLineInOrder) {
  ProcessResult r = run_process(
      {QV_QV_DEV, "session"},
      "{\"cmd\":\"apple_driver_present\"}\n\n{\"cmd\":\"app_inf\",\"args\":{}}\n"
      "{\"cmd\":\"app_info\",\"args\":null}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"value\":true}\n"
            "{\"ok\":false,\"error\":\"Command app_inf not found\"}\n"
            "{\"ok\":true,\"value\":{\"name\":\"Quillvault\",\"version\":\"1.1.0\"}}\n");
}

}  // namespace
}  // namespace qv::test
