// The device's backup switches against the fake engine: the yes/no reads, the switches, the
// encryption read's attempts and pauses, and the password memory after the engine's success.
#include "pmd3/switches.h"

#include <gtest/gtest.h>

#include "backup/key_cache.h"
#include "support/fake_engine.h"
#include "util/elastic_pool.h"

namespace qv::pmd3 {
namespace {

using json::Json;
using test::FakeEngine;
using test::RecordingTiming;

const std::string kLog = "2026-12-16 15:20:01 vm pymobiledevice3.__main__[9] ERROR ";
// The rule spells out every argument, so a query with another domain or key would not get the
// reply.
const Json kWifiGet = {"lockdown", "get", "--udid", "U1", "--domain",
                       "com.apple.mobile.wireless_lockdown", "--key", "EnableWifiConnections"};
const Json kEncryptionGet = {"lockdown", "get", "--udid", "U1", "--domain",
                             "com.apple.mobile.backup", "--key", "WillEncrypt"};

// As the last reply is used again for further runs, one reply can stand for a failure that lasts
// through every attempt.
Json one_rule(Json args, Json replies) {
  return Json::array({{{"args", std::move(args)}, {"replies", std::move(replies)}}});
}

TEST(GetWifiBackups, ReadsTheAnswerOrNamesTheFailure) {
  // An empty answer means that the case expects the error text instead.
  struct Case {
    Json reply;
    std::optional<bool> answer;
    std::string error;
  };
  const std::string no_answer = "The device didn't answer the Wi-Fi check. Reconnect it and try again.";
  // Yes and no are read in several spellings, with or without a line end, and warnings on the
  // other stream do not disturb them. Blank output is a failure, so that silence is never shown as
  // "off". Otherwise the engine's own reason is given: the logged message, or just the exception's
  // name when it has no message. A lone warning is no reason, so the fixed text is used.
  const Case cases[] = {
      {{{"json", true}}, true, ""},
      {{{"stdout", "True\n"}, {"warnings", true}}, true, ""},
      {{{"json", false}}, false, ""},
      {{{"stdout", "0\n"}}, false, ""},
      {{{"stdout", "no"}}, false, ""},
      {{{"stdout", " \r\n\n"}}, std::nullopt, no_answer},
      // A value the device withholds prints as JSON null: no answer, not "off".
      {{{"json", nullptr}}, std::nullopt, no_answer},
      {{{"log", {{"ERROR", "No such value"}}}}, std::nullopt, "No such value"},
      {{{"traceback", {{"exception", "ConnectionAbortedError"}}}}, std::nullopt,
       "ConnectionAbortedError"},
      {{{"stderr", "UserWarning: x\n"}, {"exit", 1}}, std::nullopt, "pymobiledevice3 command failed."},
  };
  for (const auto& c : cases) {
    FakeEngine engine(one_rule(kWifiGet, {c.reply}));
    RecordingTiming timing;
    auto got = get_wifi_backups("U1", timing.timing());
    if (c.answer) {
      ASSERT_TRUE(got.ok()) << c.reply.dump() << got.error();
      EXPECT_EQ(*got, *c.answer) << c.reply.dump();
    } else {
      EXPECT_EQ(got.error(), c.error) << c.reply.dump();
    }
    // Failures are not tried again here, unlike in the encryption read: each case has one run with
    // a limit of 15 seconds.
    EXPECT_EQ(timing.limits, std::vector<milliseconds>{milliseconds(15000)});
  }
}

TEST(SetWifiBackups, PassesTheStateAndReadsARefusal) {
  // The last argument is left open so that one rule takes both states, and the test reads the word
  // that was really passed.
  Json args = {"lockdown", "wifi-connections", "--udid", "U1", "--state", "*"};
  {
    FakeEngine engine(one_rule(args, {{{"exit", 0}}}));
    RecordingTiming timing;
    EXPECT_TRUE(set_wifi_backups("U1", false, timing.timing()).ok());
    EXPECT_TRUE(set_wifi_backups("U1", true, timing.timing()).ok());
    EXPECT_EQ(engine.started()[0].back(), "off");
    EXPECT_EQ(engine.started()[1].back(), "on");
    // Each switch sets its own limit of 20 seconds, longer than the 15 seconds of the read.
    EXPECT_EQ(timing.limits, std::vector<milliseconds>(2, milliseconds(20000)));
  }
  {
    // The engine logs the device's refusal and exits 0: the switch did not take effect.
    FakeEngine engine(one_rule(args, {{{"log", {{"ERROR", "lockdownd denied the access"}}}}}));
    EXPECT_EQ(set_wifi_backups("U1", true).error(), "lockdownd denied the access");
  }
  {
    FakeEngine engine(one_rule(args, {{{"hang", true}}}));
    RecordingTiming timing;
    // 200 ms are enough because the engine's answer does not matter here, only that none comes in
    // time.
    timing.used = milliseconds(200);
    EXPECT_EQ(set_wifi_backups("U1", true, timing.timing()).error(),
              "The device didn't answer. Reconnect it and try again.");
  }
  test::EnvVar missing("QUILLVAULT_PMD3", "/no/such/engine");
  // The text for an engine that cannot start is shorter than the one from list_devices: it has no
  // lookup details.
  EXPECT_EQ(set_wifi_backups("U1", true).error(),
            "Couldn't run pymobiledevice3 (No such file or directory (os error 2)).");
  EXPECT_EQ(get_wifi_backups("U1").error(),
            "Couldn't run pymobiledevice3 (No such file or directory (os error 2)).");
}

TEST(GetBackupEncryption, RetriesEveryFailureWithPauses) {
  {
    // The first engine hangs for 2.5 seconds, past the limit of 1.5, and the second answers False.
    // A time-out is therefore followed by a new attempt after 900 ms.
    FakeEngine engine(one_rule(kEncryptionGet, {{{"hang", true}, {"hang_seconds", 2.5}},
                                                {{"stdout", "False\n"}}}));
    RecordingTiming timing;
    timing.used = milliseconds(1500);  // each hung engine has taken its reply by then
    EXPECT_FALSE(get_backup_encryption("U1", timing.timing()).value());
    EXPECT_EQ(timing.pauses, std::vector<milliseconds>{milliseconds(900)});
  }
  {
    // Three attempts fail in three ways: a logged error, a time-out and a blank answer. The
    // message comes from the last one, so the earlier "Device is not connected" is not reported.
    FakeEngine engine(one_rule(kEncryptionGet, {{{"log", {{"ERROR", "Device is not connected"}}}},
                                                {{"hang", true}, {"hang_seconds", 2.5}},
                                                {{"stdout", " \n"}}}));
    RecordingTiming timing;
    timing.used = milliseconds(1500);
    EXPECT_EQ(get_backup_encryption("U1", timing.timing()).error(),
              "The device didn't answer the encryption check. Reconnect it and try again.");
    // Three attempts have two pauses between them, and none follows the last.
    EXPECT_EQ(timing.pauses, std::vector<milliseconds>(2, milliseconds(900)));
  }
  {
    // A device that never had a backup password withholds the value: JSON null, not encrypted.
    FakeEngine engine(one_rule(kEncryptionGet, {{{"json", nullptr}}}));
    RecordingTiming timing;
    // The same null is a failure in the Wi-Fi read, so the two reads must not share one rule for
    // it.
    EXPECT_EQ(get_backup_encryption("U1", timing.timing()).value(), false);
    EXPECT_TRUE(timing.pauses.empty()) << "an answer at the first attempt";
  }
  {
    FakeEngine engine(one_rule(kEncryptionGet, {{{"hang", true}, {"hang_seconds", 2.5}}}));
    RecordingTiming timing;
    // The limit may pass before an engine has taken its reply. That is harmless here, as all
    // attempts have the same one.
    timing.used = milliseconds(200);
    EXPECT_EQ(get_backup_encryption("U1", timing.timing()).error(),
              "The encryption check timed out. Reconnect the device and try again.");
  }
}

TEST(SetBackupEncryption, PassesThePasswordAfterDashesAndRemembersItOnSuccess) {
  qv::test::Sandbox sandbox;  // forgetting a password cleans work folders of the default location
  // The open places are the on or off word and the password, which comes last.
  Json args = {"backup2", "encryption", "--udid", "U1", "*", "--", "*"};
  // The pool is declared before the key store that uses it, so it is destroyed after it.
  util::ElasticPool pool(1, milliseconds(100));
  backup::BackupKeys keys(pool);
  {
    FakeEngine engine(one_rule(args, {{{"exit", 0}}}));
    // A missing password is refused before any engine starts, as the empty start record confirms.
    EXPECT_EQ(set_backup_encryption(keys, "U1", true, "").error(), "A backup password is required.");
    EXPECT_TRUE(engine.started().empty());
    // This password starts with a dash and contains something that looks like an option. Behind
    // the two dashes it reaches the engine as one plain argument, and it is remembered exactly as
    // given.
    ASSERT_TRUE(set_backup_encryption(keys, "U1", true, "-s3cret --x").ok());
    EXPECT_EQ(engine.started()[0], Json({"backup2", "encryption", "--udid", "U1", "on", "--", "-s3cret --x"}));
    EXPECT_EQ(keys.password_for("U1"), "-s3cret --x");
    // A single blank is a valid password and must not be trimmed away.
    ASSERT_TRUE(set_backup_encryption(keys, "U1", true, " ").ok());
    EXPECT_EQ(keys.password_for("U1"), " ");
    ASSERT_TRUE(set_backup_encryption(keys, "U1", false, " ").ok());
    // This is the third engine start, at index 2, because the refused call started none. Place 4
    // holds the on or off word.
    EXPECT_EQ(engine.started()[2][4], "off");
    // Turning encryption off succeeded, so the remembered password no longer applies and is
    // dropped.
    EXPECT_EQ(keys.password_for("U1"), std::nullopt);
  }
  struct Case {
    bool enable;
    Json reply;
    std::string error;
  };
  // The same device error reads differently by direction. When turning encryption off, error 207
  // or PasswordRequired means that the given password was wrong, and the user is told so in plain
  // words. When turning it on, the engine's text is passed on unchanged.
  const Case cases[] = {
      {false, {{"traceback", {{"exception", "PyMobileDevice3Exception"},
                              {"message", "Device link error: {'ErrorCode': 207, 'ErrorDescription': 'Invalid password'}"}}}},
       "That backup password is incorrect."},
      {true, {{"traceback", {{"exception", "PyMobileDevice3Exception"},
                             {"message", "Device link error: {'ErrorCode': 207, 'ErrorDescription': 'Invalid password'}"}}}},
       "PyMobileDevice3Exception: Device link error: {'ErrorCode': 207, 'ErrorDescription': 'Invalid password'}"},
      {false, {{"stderr", "PasswordRequired\n"}, {"exit", 1}}, "That backup password is incorrect."},
      // A locked phone is not a wrong backup password.
      {false, {{"log", {{"ERROR", "Device is password protected. Please unlock and retry"}}}},
       "Device is password protected. Please unlock and retry"},
      // Already on: the password was never checked, so it is not remembered.
      {true, {{"log", {{"ERROR", "Encryption already on!"}}}}, "Encryption already on!"},
  };
  for (const auto& c : cases) {
    FakeEngine engine(one_rule(args, {c.reply}));
    backup::BackupKeys fresh(pool);
    // The old password differs from the "pw" given below, so the check can tell whether a failed
    // call stored the new one or dropped the old.
    fresh.remember_password("U1", "old");
    EXPECT_EQ(set_backup_encryption(fresh, "U1", c.enable, "pw").error(), c.error) << c.reply.dump();
    EXPECT_EQ(fresh.password_for("U1"), "old") << "a failure leaves the memory alone";
  }
  // No rules are given, since every id below must be refused before an engine runs.
  FakeEngine engine(Json::array());
  // The reserved name is refused in lower case as well.
  EXPECT_EQ(set_backup_encryption(keys, "archives", true, "pw").error(),
            "Invalid device id: \"archives\"");
  EXPECT_EQ(get_backup_encryption("").error(), "Invalid device id: \"\"");
  EXPECT_TRUE(engine.calls().empty());
  // On other systems the driver installation answers with this error at once.
  EXPECT_EQ(install_apple_driver().error(), "The Apple USB driver is only needed on Windows.");
}

}  // namespace
}  // namespace qv::pmd3
