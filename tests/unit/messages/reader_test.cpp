// The Messages readers on generated backups of every sms.db profile, plain, encrypted and legacy,
// checked against the generator's own description of what it wrote.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "backup/reader.h"
#include "backup/unlocked_keys.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "messages/schema.h"
#include "messages/stats.h"
#include "messages/sms_db.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/json.h"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Builds a backup for each scenario and profile, reads it with the Messages readers and compares
// the results with the JSON the generator wrote next to it. SetUp unlocks the backup when it is
// encrypted, records the folder's state, opens it and indexes the expected records by id; the
// check_ helpers then go from conversation to message to attachment through those indexes. The
// chat list test compares the folder with its recorded state last, after its reads. The date unit
// test uses no fixture and edits Info.plist itself before opening each backup.
struct Generated {
  const char* scenario;
  const char* profile;
};

// GoogleTest finds this overload through the parameter's namespace, so it has to stay beside
// Generated. Without it, a failing case would be described by the raw bytes of two pointers.
void PrintTo(const Generated& g, std::ostream* os) { *os << g.scenario << " " << g.profile; }

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and each name
// must be unique within the suite. {"modern", "ios10"} becomes modern_ios10, and a dash in a
// scenario or profile would become an underscore.
std::string name_of(const testing::TestParamInfo<Generated>& info) {
  std::string name = std::string(info.param.scenario) + "_" + info.param.profile;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// EVP_Digest sets length to the 32 bytes a SHA-256 digest has, so the view covers just what was
// written to the buffer.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(digest), length));
}

// Turns an absent value into JSON null, so one comparison with the expected JSON also tells absent
// from empty: nullopt gives null, while an empty string gives "".
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Takes its list by value, so sorting for an order-free comparison leaves the caller's list as it
// was.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ReaderOnFixture : public testing::TestWithParam<Generated> {
 protected:
  // A failed ASSERT here ends the set-up, and GoogleTest then skips the test body, so the tests
  // may use backup_ without checking it for null.
  void SetUp() override {
    folder_ = dir_ / "backup";
    test::run_fixture({"--scenario", GetParam().scenario, "--profile", GetParam().profile, "--out",
                       folder_.string(), "--expect", (dir_ / "expect.json").string()});
    auto expect = json::parse_strict(test::read_file(dir_ / "expect.json"));
    ASSERT_TRUE(expect) << expect.error();
    expect_ = std::move(expect).value();
    // Stays null for a backup that is not encrypted, which open_with_keys takes as having no keys
    // to use.
    std::shared_ptr<const backup::UnlockedKeys> keys;
    if (expect_["encrypted"].get<bool>()) {
      auto derived = backup::derive_keys(folder_, expect_["password"].get<std::string>());
      ASSERT_TRUE(derived) << derived.error();
      keys = std::make_shared<const backup::UnlockedKeys>(std::move(derived).value());
    }
    // Has to come before the open: the comparison at the end of the chat list test then covers
    // changes made by opening as well as by reading.
    before_ = test::snapshot_tree(folder_);
    auto opened = backup::OpenBackup::open_with_keys(folder_, keys);
    ASSERT_TRUE(opened) << opened.error();
    backup_ = std::make_unique<backup::OpenBackup>(std::move(opened).value());
    // Lookups in these maps use at(), so an id the generator never described throws and fails the
    // test instead of being compared with an empty record.
    for (const auto& m : expect_["messages"]) messages_[m["id"].get<std::int64_t>()] = m;
    for (const auto& a : expect_["attachments"]) attachments_[a["id"].get<std::int64_t>()] = a;
    for (const auto& c : expect_["chats"]) chats_[c["id"].get<std::int64_t>()] = c;
  }

  // A path may lie in the backup folder itself or, when the backup has a decryption, in its work
  // folder. The added slash keeps a neighbour such as "backup2" from passing as "backup".
  bool inside_backup(const std::string& path) const {
    if (path.starts_with(folder_.string() + "/")) return true;
    const auto& decryption = backup_->decryption();
    return decryption && path.starts_with(decryption->work_dir.string() + "/");
  }

  void check_attachment(const AttachmentOut& out, const Json& a) {
    SCOPED_TRACE(a["transfer_name"].dump());
    EXPECT_EQ(nullable(out.filename), a["filename"]);
    EXPECT_EQ(nullable(out.mime_type), a["mime_type"]);
    // Asserted rather than expected because the lines below read either *out.path or the no-path
    // case. An attachment whose file is not found must have no size either.
    ASSERT_EQ(out.path.has_value(), a["path_found"].get<bool>());
    if (!out.path) {
      EXPECT_FALSE(out.total_bytes);
      return;
    }
    EXPECT_TRUE(inside_backup(*out.path)) << *out.path;
    EXPECT_EQ(nullable(out.total_bytes), a["size"]);
    // The hash is taken over the file the reader points to, so for an encrypted backup it shows
    // that the decrypted content is right, which a matching size alone would not.
    EXPECT_EQ(sha256_hex(test::read_file(*out.path)), a["sha256"].get<std::string>());
  }

  // An ASSERT that fails in this helper leaves only the helper; the caller goes on to the next
  // message, so one run can report several bad messages.
  void check_message(const MessageOut& out, const Json& m) {
    SCOPED_TRACE(m["label"].dump());
    EXPECT_EQ(out.guid, m["guid"].get<std::string>());
    EXPECT_EQ(nullable(out.text), m["text"]);
    EXPECT_EQ(out.is_from_me, m["is_from_me"].get<bool>());
    EXPECT_EQ(nullable(out.date_ms), m["date_ms"]);
    EXPECT_EQ(nullable(out.sender), m["sender"]);
    EXPECT_EQ(out.was_removed, m["was_removed"].get<bool>());
    EXPECT_EQ(out.was_edited, m["was_edited"].get<bool>());
    EXPECT_EQ(out.is_deleted, m["is_deleted"].get<bool>());
    const Json& reaction = m["reaction"];
    // Both sides must agree on whether there is a reaction before its fields are compared;
    // otherwise a reaction that was not read would pass unnoticed through the if below.
    ASSERT_EQ(out.reaction.has_value(), !reaction.is_null());
    if (out.reaction) {
      EXPECT_EQ(out.reaction->kind, reaction["kind"].get<std::string>());
      EXPECT_EQ(nullable(out.reaction->emoji), reaction["emoji"]);
      EXPECT_EQ(out.reaction->is_removal, reaction["is_removal"].get<bool>());
      EXPECT_EQ(nullable(out.reaction->target_message_guid), reaction["target_message_guid"]);
    }
    // Keyed by the dumped file name, so a missing name (null) and a file named "null" (dumped with
    // its quotes) stay apart. Two listed attachments of one message with the same name would share
    // an entry and make the size check fail, so the generator must give them different names.
    std::map<std::string, const Json*> listed;  // the query gives no order among attachments
    for (const auto& id : m["attachments"]) {
      const Json& a = attachments_.at(id.get<std::int64_t>());
      // Attachments the generator marks as not listed are left out here, so a reader that returns
      // one fails the size comparison below.
      if (a["listed"].get<bool>()) listed[a["filename"].dump()] = &a;
    }
    ASSERT_EQ(out.attachments.size(), listed.size());
    for (const auto& attachment : out.attachments) {
      auto found = listed.find(nullable(attachment.filename).dump());
      ASSERT_NE(found, listed.end()) << nullable(attachment.filename);
      check_attachment(attachment, *found->second);
    }
  }

  // Reads a merged conversation through its representative chat id alone; the expected message_ids
  // are those of the whole conversation.
  void check_conversation(const Json& conversation) {
    std::int64_t id = conversation["representative"].get<std::int64_t>();
    SCOPED_TRACE("conversation " + std::to_string(id));
    auto list = list_messages_from(*backup_, id);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::int64_t> ids;
    for (const auto& m : *list) ids.push_back(m.id);
    // Order is checked on the stored dates, because date_ms may be null. Equal dates may come in
    // either order: 5, 5, 7 passes and 5, 7, 6 fails. This has to run before ids is sorted, while
    // ids[i] still belongs to the i-th message.
    for (std::size_t i = 1; i < list->size(); ++i) {
      EXPECT_LE(messages_.at(ids[i - 1])["date_raw"].get<std::int64_t>(),
                messages_.at(ids[i])["date_raw"].get<std::int64_t>());
    }
    // From here on ids no longer lines up with the list, which is why the messages below are
    // looked up by m.id. The generator's message_ids must be in ascending order for the comparison
    // to hold.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(Json(ids), conversation["message_ids"]);
    for (const auto& m : *list) check_message(m, messages_.at(m.id));
    // The page's list is these records, written as they are read.
    auto written = written_messages_from(*backup_, id);
    ASSERT_TRUE(written) << written.error();
    json::Writer w;
    w.begin_array();
    for (const auto& m : *list) write_json(w, m);
    w.end_array();
    // The two are compared as text, so a different order of keys fails as well as a different
    // value.
    EXPECT_EQ(std::move(written).value().compact(), w.take());
  }

  fs::path folder_;
  Json expect_;
  std::unique_ptr<backup::OpenBackup> backup_;
  std::vector<std::pair<std::string, std::string>> before_;
  std::map<std::int64_t, Json> messages_, attachments_, chats_;

 private:
  test::Sandbox sandbox_;  // decrypted work folders go to its cache folder
  test::TempDir dir_;
};

TEST_P(ReaderOnFixture, SchemaFlagsAndSiblingChats) {
  auto db = messages::sms_connection(*backup_);
  ASSERT_TRUE(db) << db.error();
  auto caps = SchemaCaps::detect(*db);
  ASSERT_TRUE(caps) << caps.error();
  const Json& s = expect_["schema"];
  EXPECT_EQ(caps->has_attributed_body, s["has_attributed_body"].get<bool>());
  EXPECT_EQ(caps->has_associated_type, s["has_associated_type"].get<bool>());
  EXPECT_EQ(caps->has_associated_guid, s["has_associated_guid"].get<bool>());
  EXPECT_EQ(caps->has_associated_emoji, s["has_associated_emoji"].get<bool>());
  EXPECT_EQ(caps->has_summary_info, s["has_summary_info"].get<bool>());
  EXPECT_EQ(caps->has_recoverable_join, s["has_recoverable_join"].get<bool>());
  EXPECT_EQ(caps->has_date_edited, s["has_date_edited"].get<bool>());
  EXPECT_EQ(caps->has_chat_display_name, s["chat_display_name"].get<bool>());
  EXPECT_EQ(caps->has_join_message_date, s["chat_message_join_message_date"].get<bool>());

  // Each chat of a merged conversation must lead to the same full group: with chat_ids 1 and 5,
  // asking for 1 and asking for 5 both have to give {1, 5}. Both sides are sorted, so the order of
  // the answer does not matter.
  for (const auto& conversation : expect_["conversations"]) {
    auto group = conversation["chat_ids"].get<std::vector<std::int64_t>>();
    std::sort(group.begin(), group.end());
    for (std::int64_t id : group) {
      auto siblings = sibling_chat_ids(*db, id);
      ASSERT_TRUE(siblings) << siblings.error();
      std::sort(siblings->begin(), siblings->end());
      EXPECT_EQ(*siblings, group) << "chat " << id;
    }
  }
  // An id the fixtures do not use. Both message list readers must pass on the text of the sibling
  // lookup unchanged.
  auto none = sibling_chat_ids(*db, 999999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Query returned no rows");
  auto messages = list_messages_from(*backup_, 999999);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error(), "Query returned no rows");
  auto written = written_messages_from(*backup_, 999999);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Query returned no rows");
}

TEST_P(ReaderOnFixture, ChatListMessageListsAndStatisticsMatchTheBackup) {
  auto chats = list_chats_from(*backup_);
  ASSERT_TRUE(chats) << chats.error();
  const Json& conversations = expect_["conversations"];
  ASSERT_EQ(chats->size(), conversations.size());
  // Holds pointers into expect_, which must not be changed while this map is in use.
  std::map<std::int64_t, const Json*> by_representative;
  for (const auto& c : conversations) by_representative[c["representative"].get<std::int64_t>()] = &c;
  for (std::size_t i = 0; i < chats->size(); ++i) {
    const ChatSummary& chat = (*chats)[i];
    SCOPED_TRACE("chat " + std::to_string(chat.id));
    // Newest first, undated last: 300, 200, none passes, while 300, none, 200 stops at the third
    // chat because the one before it has no date.
    if (i > 0 && chat.last_message_date_ms) {
      ASSERT_TRUE((*chats)[i - 1].last_message_date_ms) << "undated chats come last";
      EXPECT_GE(*(*chats)[i - 1].last_message_date_ms, *chat.last_message_date_ms);
    }
    auto found = by_representative.find(chat.id);
    ASSERT_NE(found, by_representative.end());
    const Json& want = *found->second;
    EXPECT_EQ(chat.guid, chats_.at(chat.id)["guid"].get<std::string>());
    EXPECT_EQ(nullable(chat.display_name), want["display_name"]);
    EXPECT_EQ(chat.is_group, want["is_group"].get<bool>());
    EXPECT_EQ(sorted(chat.participants), sorted(want["participants"].get<std::vector<std::string>>()));
    EXPECT_EQ(nullable(chat.last_message_date_ms), want["last_message_date_ms"]);
    EXPECT_EQ(chat.deleted_count, want["deleted_count"].get<std::int64_t>());
    EXPECT_EQ(chat.has_live_messages, want["has_live_messages"].get<bool>());
    // A preview named by the generator must match exactly. When it is null, an empty candidate
    // list means there must be no preview, and otherwise any one of the candidates is accepted.
    if (!want["preview"].is_null()) {
      EXPECT_EQ(nullable(chat.last_message_preview), want["preview"]);
    } else if (want["preview_candidates"].empty()) {
      EXPECT_FALSE(chat.last_message_preview);
    } else {
      ASSERT_TRUE(chat.last_message_preview);
      const auto& candidates = want["preview_candidates"];
      EXPECT_NE(std::find(candidates.begin(), candidates.end(), Json(*chat.last_message_preview)),
                candidates.end());
    }
  }

  for (const auto& conversation : conversations) check_conversation(conversation);

  auto stats = backup_stats_from(*backup_);
  ASSERT_TRUE(stats) << stats.error();
  const Json& want = expect_["stats"];
  // Statistics count merged conversations, as the chat list does, and not the rows of the chat
  // table.
  EXPECT_EQ(stats->chat_count, chats->size());
  EXPECT_EQ(stats->chat_count, want["chat_count"].get<std::uint64_t>());
  EXPECT_EQ(stats->message_count, want["message_count"].get<std::int64_t>());
  EXPECT_EQ(stats->attachment_count, want["attachment_count"].get<std::int64_t>());
  EXPECT_EQ(nullable(stats->earliest_ms), want["earliest_ms"]);
  EXPECT_EQ(nullable(stats->latest_ms), want["latest_ms"]);

  EXPECT_EQ(test::snapshot_tree(folder_), before_) << "reading changed the backup folder";
}

// Each entry generates its own backup for each of the two tests. A new entry must differ from the
// others in its name as built by name_of.
INSTANTIATE_TEST_SUITE_P(Profiles, ReaderOnFixture,
                         testing::Values(Generated{"modern", "ios6"}, Generated{"modern", "ios10"},
                                         Generated{"modern", "ios14"}, Generated{"modern", "ios17"},
                                         Generated{"modern", "ios18"}, Generated{"encrypted", "ios6"},
                                         Generated{"encrypted", "ios10"},
                                         Generated{"encrypted", "ios14"},
                                         Generated{"encrypted", "ios17"},
                                         Generated{"encrypted", "ios18"}, Generated{"legacy", "ios10"}),
                         name_of);

// The unit of stored dates changes at iOS 11.0: whole seconds before it, nanoseconds from it.
// Info.plist is set to versions on either side of that edge over an sms.db whose dates the
// generator wrote in that version's form; the dates read must be the ones it meant.
TEST(DateUnitReaderOnFixture, IosElevenIsTheFirstVersionInNanoseconds) {
  struct Case {
    const char* profile;  // its sms.db stores seconds (ios10) or nanoseconds (ios14)
    const char* version;
  };
  const Case cases[] = {
      {"ios10", "10.3.3"}, {"ios14", "11.0"}, {"ios14", "11.4"}, {"ios14", "12.0"}};
  test::Sandbox sandbox;
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fs::path folder = dir / c.profile;
    fs::path expect_path = dir / (std::string(c.profile) + ".json");
    // The three ios14 cases share one generated folder. Each overwrites the version the previous
    // one left, which works because the edit below replaces whatever version it finds.
    if (!fs::exists(folder))
      test::run_fixture({"--scenario", "modern", "--profile", c.profile, "--out", folder.string(),
                         "--expect", expect_path.string()});
    Json expect = json::parse_strict(test::read_file(expect_path)).value();
    const std::string key = "<key>Product Version</key>";
    std::string info = test::read_file(folder / "Info.plist");
    // A missing key needs no check of its own: find then returns npos, the searches that start
    // there return npos too, and the ASSERT on close catches it.
    auto open = info.find("<string>", info.find(key));
    auto close = info.find("</string>", open);
    ASSERT_NE(close, std::string::npos) << info;
    // 8 is the length of "<string>". With open at 100 and close at 114, the 6 characters from 108
    // are replaced, as many as "10.3.3" has.
    info.replace(open + 8, close - open - 8, c.version);
    test::write_file(folder / "Info.plist", info);

    auto backup = backup::OpenBackup::open_with_keys(folder, nullptr);
    ASSERT_TRUE(backup) << backup.error();
    auto stats = backup_stats_from(*backup);
    ASSERT_TRUE(stats) << stats.error();
    // Without this, a reader that found no dates would pass, since null equals null.
    ASSERT_FALSE(expect["stats"]["earliest_ms"].is_null());
    EXPECT_EQ(nullable(stats->earliest_ms), expect["stats"]["earliest_ms"]);
    EXPECT_EQ(nullable(stats->latest_ms), expect["stats"]["latest_ms"]);
  }
}

}  // namespace
}  // namespace qv::messages
