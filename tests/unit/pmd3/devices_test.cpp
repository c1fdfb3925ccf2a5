// list_devices and pairing_state against the fake engine speaking the real tool's shapes:
// device records, retries and pauses, failure texts, pairing words, and the lockdown gate.
#include "pmd3/devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/fake_engine.h"
#include "pmd3/backup_run.h"
#include "pmd3/switches.h"

namespace qv::pmd3 {
namespace {

using json::Json;
using test::FakeEngine;
using test::RecordingTiming;

// The scenario is a list holding one rule. Later tests show how replies are used up: each matching
// run takes the next one, and the last one serves every run after it, so a single reply is enough
// for a query that tries again.
Json rules_for(Json args, Json replies) {
  return Json::array({{{"args", std::move(args)}, {"replies", std::move(replies)}}});
}

Json list_rules(Json replies) { return rules_for({"usbmux", "list"}, std::move(replies)); }

// Five entries become three records. The two U1 entries merge: USB wins over the Network seen
// first, and each entry fills in what the other lacks, the name and product type from the first
// and the version from the second. The third entry goes by its Identifier, ID2, and the last two
// share one record.
TEST(ListDevices, MergesTheEnginesEntriesByUdid) {
  FakeEngine engine(list_rules({{{"warnings", true},
                                 {"devices",
                                  {{{"UniqueDeviceID", "U1"}, {"ConnectionType", "Network"},
                                    {"DeviceName", "Anna's iPhone"}, {"ProductType", "iPhone12,1"}},
                                   {{"UniqueDeviceID", "U1"}, {"ConnectionType", "USB"},
                                    {"ProductVersion", "17.5.1"}},
                                   {{"UniqueDeviceID", ""}, {"Identifier", "ID2"},
                                    {"ConnectionType", "usbx"}},
                                   {{"UniqueDeviceID", ""}, {"Identifier", ""}, {"ConnectionType", "uSb"}},
                                   {{"UniqueDeviceID", ""}, {"Identifier", ""}, {"ConnectionType", ""}}}}}}));
  // The recorder notes each limit and each pause that the code asks for, so a test can check the
  // timing without waiting for it.
  RecordingTiming timing;
  auto devices = list_devices(timing.timing());
  ASSERT_TRUE(devices.ok()) << devices.error();
  // Comparing the dumped text checks field order, nulls and record order in one go, where field by
  // field checks could miss an extra or missing field.
  Json got = Json::array();
  for (auto& d : *devices) got.push_back(to_json(d));
  // The connection word is matched as a whole and without regard to case: "uSb" reads as usb,
  // while "usbx" reads as network. The last entry, which names no connection, does not turn its
  // record back to network. Here paired is true only for the record that has a name, type and
  // version.
  EXPECT_EQ(got.dump(),
            R"([{"udid":"U1","connection":"usb","name":"Anna's iPhone","product_type":"iPhone12,1","product_version":"17.5.1","paired":true},)"
            R"({"udid":"ID2","connection":"network","name":null,"product_type":null,"product_version":null,"paired":false},)"
            R"({"udid":"","connection":"usb","name":null,"product_type":null,"product_version":null,"paired":false}])");
  // One recorded limit means that one engine run was enough, and the engine's warnings caused no
  // second attempt.
  EXPECT_EQ(timing.limits, std::vector<milliseconds>{milliseconds(25000)});
  EXPECT_TRUE(timing.pauses.empty());
}

TEST(ListDevices, RetriesOnlyALostConnection) {
  // This pair of exception and message counts as a lost connection to the device, the one failure
  // here that is worth another attempt.
  Json lost = {{"traceback", {{"exception", "MuxException"}, {"message", "socket connection broken"}}}};
  // An empty JSON list is a valid answer: the scan worked and found no device.
  Json empty = {{"stdout", "[]\n"}};
  {
    // The first run gets the lost connection and the second the empty list, so the scan must end
    // well after one pause of 400 ms.
    FakeEngine engine(list_rules({lost, empty}));
    RecordingTiming timing;
    auto devices = list_devices(timing.timing());
    ASSERT_TRUE(devices.ok()) << devices.error();
    EXPECT_TRUE(devices->empty());
    EXPECT_EQ(timing.pauses, std::vector<milliseconds>{milliseconds(400)});
  }
  {
    // With only one reply every attempt loses the connection, so the scan has to give up by
    // itself.
    FakeEngine engine(list_rules({lost}));
    RecordingTiming timing;
    auto devices = list_devices(timing.timing());
    EXPECT_EQ(devices.error(),
              "Lost connection to the device while scanning. Try unplugging and reconnecting it, "
              "or wait a moment and hit Refresh again.");
    // Three attempts have two pauses between them: there is no pause after the last failure, which
    // would only delay the message.
    EXPECT_EQ(timing.pauses, std::vector<milliseconds>(2, milliseconds(400)));
    EXPECT_EQ(engine.started().size(), 3u);
  }
  {
    // A different exception ends the scan at the first attempt, and its name and message go into
    // the text after the prefix.
    FakeEngine engine(list_rules({{{"traceback", {{"exception", "ValueError"}, {"message", "bad"}}}}}));
    RecordingTiming timing;
    EXPECT_EQ(list_devices(timing.timing()).error(), "Device list failed: ValueError: bad");
    EXPECT_EQ(engine.started().size(), 1u) << "no retry for other failures";
  }
}

TEST(ListDevices, FailureTexts) {
  std::string log = "2026-12-16 15:20:01 vm pymobiledevice3.__main__[9] ERROR ";
  // The error is the expected start of the text, not all of it, since a parse failure goes on with
  // the parser's own details.
  struct Case {
    Json reply;
    std::string error;
  };
  // A clean exit is not enough: the output must be one whole JSON list, so trailing text, a number
  // as a name and a repeated key are all parse failures. When the engine itself fails, the reason
  // comes from its standard error, passing over warning lines and box-drawing lines to reach "real
  // reason". A warning that is the only line is still shown, because it says more than "Unknown
  // error.".
  const Case cases[] = {
      {{{"stdout", ""}}, "Couldn't parse device list: "},
      {{{"stdout", "[] x"}}, "Couldn't parse device list: "},
      {{{"stdout", R"([{"DeviceName": 5}])"}}, "Couldn't parse device list: invalid type"},
      {{{"stdout", R"([{"DeviceName": "a", "DeviceName": "b"}])"}},
       "Couldn't parse device list: duplicate field `DeviceName`"},
      {{{"exit", 1}}, "Device list failed: Unknown error."},
      // The engine logs a missing usbmuxd and exits 0 with nothing on standard output.
      {{{"log", {{"ERROR", "Failed to connect to usbmuxd socket. Make sure it's running."}}}},
       "Device list failed: Failed to connect to usbmuxd socket. Make sure it's running."},
      {{{"stderr", "real reason\n/x/urllib3/__init__.py:35: NotOpenSSLWarning: v2\n"
                   "  warnings.warn(\n\u2570\u2500\u2500\u256f\n"},
        {"exit", 1}},
       "Device list failed: real reason"},
      {{{"stderr", "DeprecationWarning: old\n"}, {"exit", 1}},
       "Device list failed: DeprecationWarning: old"},
  };
  for (const auto& c : cases) {
    // Each case gets its own engine, so no reply or recorded call carries over from the case
    // before.
    FakeEngine engine(list_rules({c.reply}));
    RecordingTiming timing;
    auto devices = list_devices(timing.timing());
    ASSERT_FALSE(devices.ok()) << c.reply.dump();
    EXPECT_TRUE(devices.error().starts_with(c.error)) << devices.error();
  }
  // From here to the end of the test the engine path points to nothing, so starting it fails with
  // the system's "no such file" error.
  test::EnvVar missing("QUILLVAULT_PMD3", "/no/such/engine");
  // The whole text is compared, including the lookup details at its end, which tell a user which
  // path was tried and whether it exists.
  EXPECT_EQ(list_devices().error(),
            "Couldn't run pymobiledevice3 (No such file or directory (os error 2)). Is it "
            "installed / on PATH, or set QUILLVAULT_PMD3? [resolved='/no/such/engine' "
            "exists=false resource_dir=unset]");
}

TEST(ListDevices, ATimeOutIsAnEmptyList) {
  FakeEngine engine(list_rules({{{"hang", true}}}));
  RecordingTiming timing;
  // The real wait is cut to 300 ms, so the test need not sit out the scan's own limit of 25
  // seconds.
  timing.used = milliseconds(300);
  auto devices = list_devices(timing.timing());
  ASSERT_TRUE(devices.ok());
  // A scan that runs out of time looks to the caller just like one that found nothing. It is
  // neither an error nor a reason for another attempt.
  EXPECT_TRUE(devices->empty());
}

TEST(PairingState, ReadsTheEnginesAnswer) {
  std::string log = "2026-12-16 15:20:01 vm pymobiledevice3.__main__[9] ERROR ";
  struct Case {
    Json reply;
    std::string state;
  };
  // Exit code 0 means paired only if no ERROR line was logged, since the engine can log a refusal
  // and still exit 0. Both output streams are searched for the known words without regard to case,
  // as the PAIRING spelling on standard output shows. Order matters too: a denial whose message is
  // PasswordRequired must read as denied, not locked. Failures that match no known word become
  // unknown.
  const Case cases[] = {
      {{{"exit", 0}}, "paired"},
      {{{"warnings", true}}, "paired"},
      {{{"log", {{"ERROR", "User refused to trust this computer"}}}}, "denied"},
      {{{"log", {{"ERROR", "Device is password protected. Please unlock and retry"}}}}, "locked"},
      {{{"log", {{"ERROR", "Waiting for user dialog approval"}}}}, "prompt"},
      {{{"log", {{"ERROR", "Device is not connected"}}}}, "unknown"},
      {{{"traceback", {{"exception", "PairingDialogResponsePendingError"}}}}, "prompt"},
      {{{"stdout", "PAIRINGDialogResponsePending"}, {"exit", 1}}, "prompt"},
      {{{"traceback", {{"exception", "UserDeniedPairingError"}, {"message", "PasswordRequired"}}}},
       "denied"},
      {{{"traceback", {{"exception", "PasswordRequiredError"}, {"style", "plain"}}}}, "locked"},
      {{{"exit", 1}}, "unknown"},
  };
  for (const auto& c : cases) {
    FakeEngine engine(rules_for({"lockdown", "pair", "--udid", "U1"}, {c.reply}));
    RecordingTiming timing;
    // Taking the value directly is part of the check: even an engine that fails gives a state
    // word, not an error.
    EXPECT_EQ(pairing_state("U1", timing.timing()).value(), c.state) << c.reply.dump();
    // A single limit of 15 seconds shows that pairing is asked once, whatever the answer.
    EXPECT_EQ(timing.limits, std::vector<milliseconds>{milliseconds(15000)});
  }
}

TEST(PairingState, TheTrustDialogAtTheLimitIsAPrompt) {
  // The first run logs that it waits for the dialog and then hangs, while the second hangs without
  // a word. Both hang for 3 seconds, longer than the 1.5 second limit below, so both end by
  // time-out and only the text logged before it tells them apart.
  FakeEngine engine(rules_for(
      {"lockdown", "pair", "--udid", "*"},
      {{{"log", {{"INFO", "waiting user pairing dialog..."}}}, {"hang", true}, {"hang_seconds", 3}},
       {{"hang", true}, {"hang_seconds", 3}}}));
  RecordingTiming timing;
  timing.used = milliseconds(1500);  // the engine has started and logged by then
  EXPECT_EQ(pairing_state("U1", timing.timing()).value(), "prompt");
  // Silence up to the limit gives no hint of a dialog, so the state stays unknown.
  EXPECT_EQ(pairing_state("U1", timing.timing()).value(), "unknown");
  test::EnvVar missing("QUILLVAULT_PMD3", "/no/such/engine");
  // An engine that cannot be started gives unknown as well, where list_devices reports an error.
  EXPECT_EQ(pairing_state("U1").value(), "unknown");
}

TEST(PairingState, RefusesABadUdidBeforeAnyEngineRun) {
  // The scenario has no rules because no engine may start. The empty call record below proves that
  // the id was checked first.
  FakeEngine engine(Json::array());
  EXPECT_EQ(pairing_state("../x").error(), "Invalid device id: \"../x\"");
  EXPECT_TRUE(engine.calls().empty());
}

TEST(LockdownGate, LockdownQueriesNeverOverlap) {
  // The delay of 50 ms keeps each engine running long enough for an overlap to show in the call
  // record. Both yes/no reads take this reply.
  Json slow = {{"delay", 0.05}, {"stdout", "true\n"}};
  FakeEngine engine(Json::array(
      {{{"args", {"lockdown", "pair", "--udid", "*"}}, {"replies", {{{"delay", 0.05}}}}},
       {{"args", {"lockdown", "get", "--udid", "*", "--domain", "*", "--key", "*"}}, {"replies", {slow}}},
       {{"args", {"lockdown", "wifi-connections", "--udid", "*", "--state", "*"}}, {"replies", {{{"delay", 0.05}}}}}}));
  std::vector<std::thread> threads;
  // Three rounds of four different queries make 12 threads. Mixing the kinds shows that they share
  // one gate, not one gate for each kind.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([] { EXPECT_EQ(pairing_state("U1").value(), "paired"); });
    threads.emplace_back([] { EXPECT_TRUE(get_wifi_backups("U1").value()); });
    threads.emplace_back([] { EXPECT_TRUE(get_backup_encryption("U1").value()); });
    threads.emplace_back([] { EXPECT_TRUE(set_wifi_backups("U1", true).ok()); });
  }
  // All threads must have ended before the calls are read, or the last end events could be
  // missing.
  for (auto& t : threads) t.join();
  auto calls = engine.calls();
  // Twelve runs with a begin and an end each make 24 events. A query that tried again would raise
  // the count.
  ASSERT_EQ(calls.size(), 24u);
  // With no overlap the events alternate, begin at even and end at odd places. Two engines running
  // at once would put a second begin at place 1 or another odd place.
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i]["event"], i % 2 == 0 ? "begin" : "end") << "call " << i << " overlaps";
}

// Every query with a limit kills its engine there, with the descendants it started, also those
// in a session of their own: a hung device or a Trust dialog leaves nothing running.
TEST(LockdownGate, EveryTimedQueryKillsItsEngineAndItsDescendantsAtTheLimit) {
  // Each query checks its own result at the limit. Pairing reads the logged wait as a prompt, the
  // encryption read succeeds through its second attempt, and the other three fail.
  const std::vector<std::pair<std::string, std::function<void(const Timing&)>>> queries = {
      {"pairing_state", [](const Timing& t) { EXPECT_EQ(pairing_state("U1", t).value(), "prompt"); }},
      {"get_wifi_backups", [](const Timing& t) { EXPECT_FALSE(get_wifi_backups("U1", t)); }},
      {"set_wifi_backups", [](const Timing& t) { EXPECT_FALSE(set_wifi_backups("U1", true, t)); }},
      {"get_backup_encryption", [](const Timing& t) { EXPECT_TRUE(get_backup_encryption("U1", t).value()); }},
      {"disk_usage_key", [](const Timing& t) { EXPECT_FALSE(disk_usage_key("U1", "TotalDataCapacity", t)); }},
  };
  // The real engine's pairing wait: it logs that it waits, then waits without end.
  Json hung = {{"steps", {{{"log", {{"INFO", "waiting user pairing dialog..."}}}},
                          {{"spawn_child", "setsid"}, {"child_seconds", 30}},
                          {{"spawn_child", true}, {"child_seconds", 30}}}},
               {"hang", true}, {"hang_seconds", 30}};
  // The encryption read tries again: its second engine answers.
  Json replies = {hung, {{"stdout", "true\n"}}};
  for (const auto& [name, query] : queries) {
    // Three rules cover the five queries, because the Wi-Fi read, the encryption read and the disk
    // usage read all go through lockdown get.
    FakeEngine engine(Json::array({{{"args", {"lockdown", "*", "--udid", "*", "--state", "*"}}, {"replies", replies}},
                                   {{"args", {"lockdown", "pair", "--udid", "*"}}, {"replies", replies}},
                                   {{"args", {"lockdown", "get", "--udid", "*", "--domain", "*", "--key", "*"}},
                                    {"replies", replies}}}));
    RecordingTiming timing;
    timing.used = milliseconds(1000);  // the engine has started its descendants by then
    query(timing.timing());
    auto calls = engine.calls();
    ASSERT_FALSE(calls.empty()) << name;
    // The first event is the begin of the first engine, which is the one that hangs.
    int hung_pid = calls[0]["pid"].get<int>();
    for (const auto& c : calls) {
      // An end event may come only from another process, such as the second engine of the
      // encryption read. One from the hung engine would mean that it ran out its time instead of
      // being killed. For each other event the process must be gone, which covers the child in its
      // own session as well.
      if (c["event"] == "end") EXPECT_NE(c["pid"].get<int>(), hung_pid) << name << ": killed, not ended";
      else test::expect_reaped(c["pid"].get<int>());
    }
    EXPECT_GE(calls.size(), 3u) << name << ": the engine and its two descendants";
  }
}

}  // namespace
}  // namespace qv::pmd3
