// The engine lookup, short queries against the fake engine (limits, the kill flag, no zombie
// left), the lockdown gate's order, and the readers of engine output.
#include "pmd3/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "support/fake_engine.h"

namespace qv::pmd3 {
namespace {

using test::EnvVar;
using test::expect_reaped;
using test::FakeEngine;
namespace fs = std::filesystem;

TEST(Pmd3Binary, LooksInTheEnvironmentThenTheTestVenvThenThePath) {
  // An empty home folder keeps a real test venv on the developer's machine out of the lookup. It
  // is declared before the variables that point to it, so it is removed only after they are
  // restored.
  qv::test::TempDir home;
  EnvVar home_var("HOME", home.path().string());
  EnvVar profile("USERPROFILE", std::nullopt);
  {
    // The venv does not exist yet, so the lookup falls through to the bare name.
    EnvVar var("QUILLVAULT_PMD3", " \t\n");
    EXPECT_EQ(pmd3_binary(), "pymobiledevice3") << "white space only is ignored";
    EXPECT_EQ(pmd3_resolution_debug(),
              "[resolved='pymobiledevice3' exists=false resource_dir=unset]");
  }
  {
    // Blanks around a path are kept because they can be part of a file name. A wrong path is not
    // replaced by a later choice, so the mistake shows up when the engine is started.
    EnvVar var("QUILLVAULT_PMD3", " /no/such engine ");
    EXPECT_EQ(pmd3_binary(), " /no/such engine ") << "used untrimmed, existing or not";
  }
  EnvVar var("QUILLVAULT_PMD3", std::nullopt);
  fs::create_directories(home.path() / ".pmd3-test-venv/bin");
  // An empty file is enough to be picked: the lookup does not try to run it.
  qv::test::write_file(home.path() / ".pmd3-test-venv/bin/pymobiledevice3", "");
  std::string venv = (home.path() / ".pmd3-test-venv/bin/pymobiledevice3").string();
  EXPECT_EQ(pmd3_binary(), venv);
  EXPECT_EQ(pmd3_resolution_debug(), "[resolved='" + venv + "' exists=true resource_dir=unset]");
  // HOME has to be unset here, or the result would not show that USERPROFILE was read.
  EnvVar no_home("HOME", std::nullopt);
  EnvVar other_home("USERPROFILE", home.path().string());
  EXPECT_EQ(pmd3_binary(), venv) << "USERPROFILE stands in for HOME";
}

TEST(RunShortQuery, ReportsEachOutcome) {
  FakeEngine engine(json::Json::array(
      {{{"args", {"ok"}}, {"replies", {{{"stdout", "out\n"}, {"stderr", "err\n"}, {"exit", 3}}}}},
       {{"args", {"sig"}}, {"replies", {{{"signal", 9}}}}}}));
  // Exit code 3 is still an Exited outcome with its output kept: whether that is a failure is for
  // the caller to decide. If the query ended in another way, std::get would throw and fail the
  // test.
  auto exited = std::get<Exited>(run_short_query({"ok"}, milliseconds(20000), false));
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.out, "out\n");
  EXPECT_EQ(exited.err, "err\n");
  EXPECT_FALSE(exited.success());
  // A process ended by a signal has no exit code, so the field is empty, which keeps it apart from
  // a real code such as 0 or 9.
  EXPECT_FALSE(std::get<Exited>(run_short_query({"sig"}, std::nullopt, false)).exit_code);

  EnvVar missing("QUILLVAULT_PMD3", "/no/such/pymobiledevice3");
  auto failed = std::get<NotStarted>(run_short_query({"version"}, std::nullopt, false));
  // The number of the system error is kept beside the text, so callers need not search the
  // wording.
  EXPECT_EQ(failed.os_error, ENOENT);
  EXPECT_EQ(failed.text(), "No such file or directory (os error 2)");
}

TEST(RunShortQuery, RefusesAnArgumentWithANulByte) {
  FakeEngine engine(json::Json::array());
  // The length of 3 is needed to keep the NUL inside the string. Program arguments end at the
  // first NUL, so the engine would have received just "a".
  auto failed = std::get<NotStarted>(run_short_query({"lockdown", std::string("a\0b", 3)},
                                                     std::nullopt, false));
  EXPECT_EQ(failed.text(), "an argument contains a NUL byte");
  EXPECT_TRUE(engine.calls().empty());
}

TEST(RunShortQuery, ATimeOutLeavesNoZombieWithOrWithoutTheKill) {
  // The two engines hang alike, but the second ends by itself after 2 seconds, half a second past
  // the limit used below.
  FakeEngine engine(json::Json::array(
      {{{"args", {"hang"}},
        {"replies", {{{"stderr", "waiting user pairing dialog...\n"}, {"hang", true}}}}},
       {{"args", {"linger"}},
        {"replies", {{{"stderr", "partial\n"}, {"hang", true}, {"hang_seconds", 2}}}}}}));
  // Limits long enough for the engine to have started and logged its call.
  auto killed = run_short_query({"hang"}, milliseconds(1500), true);
  ASSERT_TRUE(std::holds_alternative<TimedOut>(killed));
  // Without the kill flag the query returns at the limit while its engine runs on.
  auto left = run_short_query({"linger"}, milliseconds(1500), false);
  ASSERT_TRUE(std::holds_alternative<TimedOut>(left));
  // The text read before the limit is handed back, which lets a caller see what the engine was
  // waiting for.
  EXPECT_EQ(std::get<TimedOut>(left).err_so_far, "partial\n");
  auto calls = engine.calls();
  ASSERT_GE(calls.size(), 2u);
  int hung = 0, lingered = 0;
  // Begin and end events of a run carry the same pid, so it does not matter whether the lingering
  // engine has already logged its end.
  for (auto& c : calls)
    (c["argv"][0] == "hang" ? hung : lingered) = c["pid"].get<int>();
  expect_reaped(hung);
  // The lingering engine was not killed: it ends by itself, and is reaped then.
  expect_reaped(lingered);
  // The calls are read again because the end event may have come after the first reading. It is
  // the last one, since the killed engine never logs an end.
  EXPECT_EQ(engine.calls().back()["event"], "end") << "it ran to its end";
}

TEST(RunShortQuery, AFloodOfOutputIsCappedAndDrained) {
  // The engine writes 40 MiB, five times the 8 MiB that may be kept. Reading has to go on past the
  // cap, or the pipe would fill up and the engine would block until the limit.
  FakeEngine engine(json::Json::array(
      {{{"args", {"flood"}},
        {"replies", {{{"flood", {{"stream", "stderr"}, {"bytes", 40 << 20}}},
                      {"stderr", "last line\n"}}}}}}));
  auto exited = std::get<Exited>(run_short_query({"flood"}, milliseconds(60000), true));
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_LE(exited.err.size(), 8u << 20);
  // The oldest output is dropped, because the reason for a failure stands at the end.
  EXPECT_TRUE(exited.err.ends_with("last line\n")) << "the end of the output is kept";
}

TEST(ShortPmd3Error, PicksTheLastMeaningfulLine) {
  struct Case {
    std::string err, line;
  };
  // The search goes from the end past blank lines, warnings and the code line that follows a
  // warning. If nothing is left, a fixed text stands in. An ERROR log line is cut down to its
  // message, while an INFO line is returned whole. Carriage returns are removed.
  const Case cases[] = {
      {"", "pymobiledevice3 command failed."},
      {"\n  \n", "pymobiledevice3 command failed."},
      {"real error\nUserWarning: careful\n  warnings.warn(\n", "real error"},
      {"first\r\nsecond\r\n", "second"},
      {"/x/urllib3/__init__.py:35: NotOpenSSLWarning: v2\n  warnings.warn(\n",
       "pymobiledevice3 command failed."},
      {"2026-12-16 15:20:01 host pymobiledevice3.__main__[4242] ERROR Device is not connected\n",
       "Device is not connected"},
      {"2026-12-16 15:20:01 host pymobiledevice3.__main__[4242] INFO waiting\n",
       "2026-12-16 15:20:01 host pymobiledevice3.__main__[4242] INFO waiting"},
      {"MuxException: socket connection broken\n", "MuxException: socket connection broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_pmd3_error(c.err), c.line) << c.err;
}

TEST(ErrorLogLine, ReadsOnlyTheEnginesErrorLines) {
  EXPECT_EQ(error_log_message("2026-12-16 15:20:01 h pymobiledevice3.__main__[1] ERROR No such value"),
            "No such value");
  // Milliseconds in the time and a carriage return at the end are accepted, and CRITICAL counts as
  // an error like ERROR.
  EXPECT_EQ(error_log_message("2026-12-16 15:20:01,123 h x.y[77] CRITICAL boom\r"), "boom");
  EXPECT_FALSE(error_log_message("2026-12-16 15:20:01 h x[1] WARNING soon"));
  EXPECT_FALSE(error_log_message("ERROR something"));
  // The pid in brackets is required, which keeps ordinary text containing the word ERROR from
  // passing as a log line.
  EXPECT_FALSE(error_log_message("2026-12-16 15:20:01 h x ERROR no pid"));
  // Any line of the text may be the error line, not only the last.
  EXPECT_TRUE(has_error_log_line("warn\n2026-12-16 15:20:01 h x[1] ERROR a\nmore\n"));
  EXPECT_FALSE(has_error_log_line("ERROR: not the engine's log format\n"));
}

TEST(OutputReaders, NumbersDigitsAndClockFields) {
  EXPECT_EQ(last_number_line("12\nfoo\n"), 12u);
  EXPECT_EQ(last_number_line("1\n+7\n"), 7u);
  EXPECT_EQ(last_number_line("5\n-7\n"), 5u);
  EXPECT_EQ(last_number_line("+\n"), std::nullopt);
  // This number is 2 to the power of 64, one more than 64 bits can hold. It is passed over like
  // any other text, so the line before it gives 3; the next check shows that the largest value
  // that fits is read.
  EXPECT_EQ(last_number_line("3\n18446744073709551616\n"), 3u);
  EXPECT_EQ(last_number_line("18446744073709551615\n\n"), 18446744073709551615u);
  EXPECT_EQ(last_number_line("no numbers"), std::nullopt);
  std::string bar = " 45.3%|####      | 45/100";
  // Reading goes back from the percent sign over digits and the point, and stops at the blank.
  EXPECT_EQ(digits_before(bar, bar.find('%')), "45.3");
  EXPECT_EQ(digits_before(bar, 0), "");
  EXPECT_EQ(parse_clock_fields({"01", " 02 "}), (std::vector<std::uint64_t>{1, 2}));
  // One bad field makes the whole reading fail, so a partly read clock never reaches the caller.
  // No fields at all give an empty list, not a failure.
  EXPECT_EQ(parse_clock_fields({"1", "x"}), std::nullopt);
  EXPECT_EQ(parse_clock_fields({}), std::vector<std::uint64_t>{});
}

TEST(CheckUdid, FollowsTheDeviceIdRule) {
  EXPECT_TRUE(check_udid("00008030-001A2B3C4D5E_x"));
  // ARCHIVES has only permitted letters but is refused as a name. The last entry is built with its
  // length so that the NUL stays in it and is checked.
  for (std::string bad : {std::string(), std::string("ARCHIVES"), std::string("a/b"), std::string(".."), std::string("a@b"), std::string("a b"), std::string("a\0", 2)})
    EXPECT_FALSE(check_udid(bad)) << bad;
  EXPECT_EQ(check_udid("a/b").error(), "Invalid device id: \"a/b\"");
}

}  // namespace
}  // namespace qv::pmd3
