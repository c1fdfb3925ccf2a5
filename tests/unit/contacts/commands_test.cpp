// The address-book commands through qv-dev, on a generated tree of locations.
#include <gtest/gtest.h>

#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "util/json.h"

namespace qv::contacts {
namespace {

namespace fs = std::filesystem;
using json::Json;

struct ContactCommands : ::testing::Test {
  test::Sandbox sandbox;
  test::TempDir tmp;
  Json tree;

  void SetUp() override { tree = test::generate_location_tree(sandbox, tmp.path()); }

  // Looks at location a alone, the one whose path the second test joins file names to. The
  // reference points into tree, so tree must stay unchanged while it is in use. An unknown
  // scenario throws, which fails the test.
  const Json& device(const std::string& scenario) const {
    for (const auto& d : tree["devices"])
      if (d["scenario"] == scenario && d["location"] == "a") return d;
    throw std::runtime_error("no device " + scenario);
  }

  // Answers are picked by the position of their call, and an unlock lasts for the calls after it,
  // so an inserted call shifts the indexes below it.
  std::vector<Json> session(const std::vector<std::pair<std::string, Json>>& calls) {
    return test::qv_dev_session(calls, sandbox.env());
  }
};

// Reparsing into nlohmann::json, which sorts its keys, makes the comparison blind to key order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

Json person_args(const std::string& udid, int64_t id) {
  return Json{{"udid", udid}, {"contactId", id}};
}

TEST_F(ContactCommands, AnswerForPlainAndUnlockedEncryptedBackups) {
  const Json& modern = device("modern");
  const Json& encrypted = device("encrypted");
  const std::string locked = encrypted["udid"];
  // The order matters: calls 1 to 3 meet the locked backup, call 4 unlocks it, and calls 5 to 7
  // repeat the same three requests, which must now succeed.
  auto answers = session({
      {"list_contacts", Json{{"udid", modern["udid"]}}},
      {"list_contacts", Json{{"udid", locked}}},
      {"get_contact_detail", person_args(locked, 1)},
      {"get_contact_avatar", person_args(locked, 1)},
      {"unlock_backup", Json{{"udid", locked}, {"password", encrypted["password"]}}},
      {"list_contacts", Json{{"udid", locked}}},
      {"get_contact_detail", person_args(locked, 1)},
      {"get_contact_avatar", person_args(locked, 1)},
      {"get_contact_avatar", person_args(locked, 4)},
      {"get_contact_detail", person_args(modern["udid"], 424242)},
  });
  EXPECT_EQ(unordered(answers[0]["value"]), unordered(modern["expect"]["contacts"]["handle_matches"]));
  for (int i : {1, 2, 3}) EXPECT_EQ(answers[i]["error"], "__QV_ENCRYPTED_LOCKED__") << i;
  ASSERT_EQ(answers[4]["ok"], true) << answers[4];
  EXPECT_EQ(unordered(answers[5]["value"]),
            unordered(encrypted["expect"]["contacts"]["handle_matches"]));
  const Json& anna = encrypted["expect"]["contacts"]["persons"][0];
  for (const char* key : {"id", "display_name", "phones", "emails", "addresses", "other"}) {
    EXPECT_EQ(answers[6]["value"][key], anna[key]) << key;
  }
  EXPECT_EQ(answers[6]["value"]["organization"], "Globex");
  EXPECT_TRUE(answers[7]["value"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  // A contact without a picture answers null and no error, whereas an unknown id in the detail
  // call is an error.
  EXPECT_TRUE(answers[8]["value"].is_null());
  EXPECT_EQ(answers[9]["error"], "Query returned no rows");
}

TEST_F(ContactCommands, MissingDatabasesGiveEmptyAnswersOrTheReadersText) {
  const Json& modern = device("modern");
  const fs::path location_a = tree["locations"]["a"].get<std::string>();
  const fs::path folder = location_a / modern["folder"].get<std::string>();
  // fs::remove returns false for a file that was not there, so the assertion keeps a wrong path
  // from passing as a missing database.
  for (const char* file : {"addressbook", "addressbook_images"}) {
    ASSERT_TRUE(fs::remove(folder / modern["expect"]["files"][file]["stored_path"].get<std::string>()));
  }
  const std::string no_sms = "00008110-0000000000500001";
  test::run_fixture({"--scenario", "no-messages", "--udid", no_sms, "--out",
                     (location_a / no_sms).string()});
  auto answers = session({
      {"list_contacts", Json{{"udid", modern["udid"]}}},
      {"get_contact_avatar", person_args(modern["udid"], 1)},
      {"get_contact_detail", person_args(modern["udid"], 1)},
      {"list_contacts", Json{{"udid", no_sms}}},
      {"get_contact_detail", person_args(no_sms, 2)},
  });
  // Without an address book the list is an empty object and the avatar null, but the detail has no
  // person to give and fails. Without sms.db it is the list that fails, while the detail still
  // answers from the address book.
  EXPECT_EQ(answers[0]["value"], Json::object());
  EXPECT_TRUE(answers[1]["value"].is_null()) << answers[1];
  EXPECT_EQ(answers[2]["error"], "No AddressBook database found in this backup.");
  EXPECT_EQ(answers[3]["error"], "No Messages database (sms.db) found in this backup.");
  EXPECT_EQ(answers[4]["value"]["display_name"], "Ben Okafor");
}

}  // namespace
}  // namespace qv::contacts
