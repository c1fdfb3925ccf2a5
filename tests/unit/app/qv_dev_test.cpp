// qv-dev as a process: its output lines and exit statuses are what the other tests rely on.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::test {
namespace {

// Starts the qv-dev binary as a child process and compares its exit status and whole standard
// output with literal text. Status 0 goes with an ok answer, 1 with a command that answered with
// an error, and 2 with arguments refused before any answer line, so standard output stays empty.
// The invoke mode runs one command per process, while session reads one JSON request per input
// line and still exits 0 when a request fails. Standard error only helps to explain a failed
// expectation.
TEST(QvDev, InvokePrintsOneAnswerLineWithItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The JSON arguments may be left out, but when given they must parse as an object: both {bad and
  // [] end with status 2.
  const Case cases[] = {
      {{"invoke", "app_info"}, 0, R"({"ok":true,"value":{"name":"Quillvault","version":"1.1.0"}})" "\n"},
      {{"invoke", "apple_driver_present", "{}"}, 0, R"({"ok":true,"value":true})" "\n"},
      {{"invoke", "cancel_backup"}, 0, R"({"ok":true,"value":null})" "\n"},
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

TEST(QvDev, DialogAnswersComeFromAJsonArrayFile) {
  TempDir tmp;
  write_file(tmp / "answers.json", R"([true, "/home/u/x", null])");
  write_file(tmp / "object.json", R"({"a": 1})");
  const std::string answers = (tmp / "answers.json").string();
  const std::string app_info = R"({"ok":true,"value":{"name":"Quillvault","version":"1.1.0"}})" "\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The answers must be an array in a readable file, so an object, a path with no file and an
  // option without its value are all refused. Answers that go unused don't disturb app_info.
  const Case cases[] = {
      {{"invoke", "--dialog-answers", answers, "app_info"}, 0, app_info},
      {{"invoke", "--dialog-answers", (tmp / "object.json").string(), "app_info"}, 2, ""},
      {{"invoke", "--dialog-answers", (tmp / "none.json").string(), "app_info"}, 2, ""},
      {{"invoke", "--dialog-answers"}, 2, ""},
      {{"session", "--dialog-answers", answers, "extra"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QV_QV_DEV};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << " " << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  ProcessResult s = run_process({QV_QV_DEV, "session", "--dialog-answers", answers},
                                "{\"cmd\":\"app_info\"}\n");
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(s.out, app_info);
}

TEST(QvDev, SessionAnswersEachLineInOrder) {
  // The blank second line gets no answer, so four input lines give three output lines. The unknown
  // command doesn't stop the session, and args may be absent, an object or null.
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
