// The group commands on groups.json through the command table: readers, edits, the legacy file,
// a damaged file kept aside, bundle merges and parallel assignments.
#include <future>
#include <optional>
#include <random>
#include <string_view>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "groups/commands.h"
#include "groups/store.h"
#include "shell_backends/headless/headless_shell.h"
#include "support/command_runner.h"
#include "support/test_support.h"
#include "util/unicode.h"

namespace qv::groups {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

// Only the id, name and color are set. The icon, note and three lists keep their defaults, so a
// test that compares with a parsed group must first replace the "blue".
Group named(std::string id, std::string name) {
  Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.color = "blue";
  return g;
}

// Members are built in the order they are declared and destroyed in reverse: the sandbox comes
// before the paths taken from it, and the shell, app, dispatcher and runner each need the one
// before. GoogleTest makes a new fixture for each test, so no test sees another's groups.json.
struct GroupCommandsTest : ::testing::Test {
  test::Sandbox sandbox;
  fs::path file = sandbox.app_config() / "groups.json";
  fs::path legacy = sandbox.app_config() / "clients.json";
  shell::HeadlessShell shell;
  app::App app{shell};
  app::Dispatcher dispatcher{app, app::command_table()};
  qv::test::CommandRunner commands{dispatcher};

  // Hands back the future without waiting for it, so a test can have many commands running at
  // once.
  std::future<app::Answer> start(const std::string& name, const Json& args) { return commands.start(name, args); }

  // Waits for the answer, so commands sent this way run strictly one after another. The argument
  // text must be valid JSON, because the parse result is used without a check.
  app::Answer call(const std::string& name, const std::string& args) {
    return start(name, *json::parse_strict(args)).get();
  }

  // For commands that should succeed. A failure is recorded with the command, its arguments and
  // its error, and the test goes on with a null value.
  Json value(const std::string& name, const std::string& args) {
    app::Answer a = call(name, args);
    EXPECT_TRUE(a.ok()) << name << " " << args << ": " << (a.ok() ? "" : a.error().dump());
    return a.ok() ? a->tree() : Json();
  }

  // The counterpart of value() for commands that should fail. The error has to be a JSON string,
  // since it is read out as one.
  std::string error(const std::string& name, const std::string& args) {
    app::Answer a = call(name, args);
    EXPECT_FALSE(a.ok()) << name << " " << args;
    return a.ok() ? "" : a.error().get<std::string>();
  }

  // Makes the parent folders first, so a test can lay down a file before any command has run.
  void given(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
};

// A file and a group can each be written as an object with named fields or as an array with the
// fields by position. Each failing row pins the exact message, which also reaches the user as part
// of the bundle error.
TEST(GroupRecord, ReadsBothFormsAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Id, name and color are required and the other five fields may be left out, which is why a
  // three-element array reads and a two-element one does not. In the row that starts with two
  // brackets, the outer array is the file and its first element is the list of groups. Unknown
  // keys are skipped, but a repeated known key is an error.
  const Case cases[] = {
      {R"({"groups":[{"id":"g1","name":"A","color":"c","extra":1}]})", nullptr},
      {R"({"groups":[{"id":"g1","name":"A","color":"c","icon":null,"note":null}]})", nullptr},
      {R"({"groups":[["g1","A","c"]]})", nullptr},
      {R"({"groups":[["g1","A","c","","",[],[],[]]]})", nullptr},
      {R"([[{"id":"g1","name":"A","color":"c"}]])", nullptr},
      {R"([])", nullptr},
      {R"({})", nullptr},
      {R"({"groups":[{"id":"g1","color":"c"}]})", "missing field `name`"},
      {R"({"groups":[{"name":"A","color":"c"}]})", "missing field `id`"},
      {R"({"groups":[{"id":"g1","name":"A"}]})", "missing field `color`"},
      {R"({"groups":[["g1","A"]]})", "invalid length 2, expected struct Group with 8 elements"},
      {R"({"groups":[{"id":"g1","name":"A","color":"c","id":"g2"}]})", "duplicate field `id`"},
      {R"({"groups":[{"id":"g1","name":"A","color":"c","handles":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct GroupsFile"},
      {R"("groups")", "invalid type: string \"groups\", expected struct GroupsFile"},
  };
  for (const auto& c : cases) {
    auto read = parse_groups_file(c.text);
    if (!c.error) {
      EXPECT_TRUE(read.ok()) << c.text << ": " << (read.ok() ? "" : read.error());
    } else {
      // Fatal, because the next line reads the error, which exists only when the parse failed.
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // The positions are id, name, color, icon, note, handles. The null icon reads as an empty
  // string, and the two lists missing at the end stay empty.
  auto array_form = parse_groups_file(R"({"groups":[["g1","A","c",null,"n",["h"]]]})");
  ASSERT_TRUE(array_form.ok());
  Group expected = named("g1", "A");
  expected.color = "c";
  expected.note = "n";
  expected.handles = {"h"};
  EXPECT_EQ(array_form->groups, std::vector<Group>{expected});
}

TEST(GroupNames, DefaultNameAndIds) {
  EXPECT_EQ(default_group_name({}), "Group 1");
  // The lowest free number is taken, not the one after the highest: with 1 and 3 in use the answer
  // is 2.
  EXPECT_EQ(default_group_name({named("a", "Group 1"), named("b", "Group 3")}), "Group 2");
  // Only an exact "Group 1" occupies the number. Another case or a trailing blank leaves it free,
  // unlike the merge, which ignores both.
  EXPECT_EQ(default_group_name({named("a", "group 1")}), "Group 1");
  EXPECT_EQ(default_group_name({named("a", "Group 1 ")}), "Group 1");
  // "g{ms}-{SEQ}": digits, a dash, digits; the sequence counts up. Read by hand, since GCC 12
  // warns inside <regex> under the sanitizers.
  auto sequence = [](const std::string& id) -> std::optional<unsigned long long> {
    auto dash = id.find('-');
    auto digits = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Once the first character is known to be 'g', a dash can be at index 1 at the earliest, so
    // `dash - 1` below can't wrap around. For "g12-7" the dash is at 3, the parts are "12" and
    // "7", and the result is 7.
    if (id.size() < 2 || id[0] != 'g' || dash == std::string::npos) return std::nullopt;
    std::string_view view(id);
    // An empty part fails the digit check, and so does a second dash, which would fall into the
    // part after the first.
    if (!digits(view.substr(1, dash - 1)) || !digits(view.substr(dash + 1))) return std::nullopt;
    return std::stoull(id.substr(dash + 1));
  };
  // The two ids must be taken back to back, since the check below expects the sequence numbers to
  // differ by exactly one.
  std::string a = new_id(), b = new_id();
  auto first = sequence(a), second = sequence(b);
  ASSERT_TRUE(first) << a;
  ASSERT_TRUE(second) << b;
  EXPECT_EQ(*second, *first + 1);
}

// One long scenario on a single file: each step starts from the groups the earlier ones left, so
// reordering or removing a step changes what the later ones expect.
TEST_F(GroupCommandsTest, CreateUpdateDeleteAndAssign) {
  EXPECT_EQ(value("list_groups", "{}"), Json::array());
  EXPECT_TRUE(fs::is_directory(sandbox.app_config()));
  // Listing may leave the config folder behind but must not write groups.json, whose presence
  // decides whether the legacy file is still read.
  EXPECT_FALSE(fs::exists(file));

  // A name of blanks is empty after trimming, so the default name is used instead of an error. An
  // update with such a name is refused further down.
  Json a = value("create_group", R"({"name":"  ","color":"red","icon":null,"note":null})");
  EXPECT_EQ(a["name"], "Group 1");
  // The comparison starts at the name because the id before it differs from run to run. Comparing
  // text instead of values also fixes the order of the keys and shows that a null icon and note
  // are stored as empty strings.
  EXPECT_EQ(json::dump_compact(a).substr(json::dump_compact(a).find(",\"name\"")),
            R"(,"name":"Group 1","color":"red","icon":"","note":"","handles":[],)"
            R"("group_guids":[],"device_udids":[]})");
  Json b = value("create_group", R"({"name":" Work ","color":"green","icon":"💼","note":"n"})");
  EXPECT_EQ(b["name"], "Work");
  std::string id_a = a["id"], id_b = b["id"];

  // Into A, then moved to B: A keeps its device, B gets the handles, guid and device.
  value("assign_chat", R"({"handles":["+1","x@y"],"groupGuid":"chat1","groupId":")" + id_a +
                           R"(","deviceUdid":"dev1"})");
  Json moved = value("assign_chat", R"({"handles":["x@y","+1","+1"],"groupGuid":"chat1","groupId":")" +
                                        id_b + R"(","deviceUdid":"dev2"})");
  EXPECT_EQ(moved[0]["handles"], Json::array());
  EXPECT_EQ(moved[0]["group_guids"], Json::array());
  EXPECT_EQ(moved[0]["device_udids"], Json::array({"dev1"}));
  // The handles keep the order of the argument, and the repeated "+1" is stored once.
  EXPECT_EQ(moved[1]["handles"], Json::array({"x@y", "+1"}));
  EXPECT_EQ(moved[1]["group_guids"], Json::array({"chat1"}));
  EXPECT_EQ(moved[1]["device_udids"], Json::array({"dev2"}));

  // A group that does not exist: nothing is taken out either.
  EXPECT_EQ(error("assign_chat", R"({"handles":["+1"],"groupGuid":"chat1","groupId":"nope"})"),
            "That group no longer exists.");
  EXPECT_EQ(value("list_groups", "{}"), moved);

  // Update: lists in the argument are ignored; the name is trimmed; errors in their order.
  EXPECT_EQ(value("update_group", R"({"group":{"id":")" + id_b +
                                      R"(","name":" Office ","color":"gray","handles":["zzz"]}})"),
            Json(nullptr));
  Json listed = value("list_groups", "{}");
  EXPECT_EQ(listed[1]["name"], "Office");
  EXPECT_EQ(listed[1]["color"], "gray");
  // The update left out the icon, and the stored one is now empty: an omitted field is cleared,
  // not kept.
  EXPECT_EQ(listed[1]["icon"], "");
  EXPECT_EQ(listed[1]["handles"], Json::array({"x@y", "+1"}));
  // Both the name and the id are wrong here. The name is checked first, so its message is the one
  // returned.
  EXPECT_EQ(error("update_group", R"({"group":{"id":"nope","name":"  ","color":"c"}})"),
            "A group needs a name.");
  EXPECT_EQ(error("update_group", R"({"group":{"id":"nope","name":"N","color":"c"}})"),
            "That group no longer exists.");
  // A missing name, unlike a blank one, fails while the arguments are read, so the message names
  // the argument and the command.
  EXPECT_EQ(error("update_group", R"({"group":{"id":"nope","color":"c"}})"),
            "invalid args `group` for command `update_group`: missing field `name`");

  // Out of every group; an unknown id deletes nothing but rewrites the same bytes.
  Json out = value("assign_chat", R"({"handles":["+1"],"groupGuid":null,"groupId":null})");
  EXPECT_EQ(out[1]["handles"], Json::array({"x@y"}));
  std::string before = read_file(file);
  EXPECT_EQ(value("delete_group", R"({"id":"nope"})"), Json(nullptr));
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(value("delete_group", R"({"id":")" + id_a + R"("})"), Json(nullptr));
  EXPECT_EQ(value("list_groups", "{}").size(), 1u);
  // The file ends with its closing brace, with no newline after it.
  EXPECT_EQ(read_file(file).back(), '}');
  EXPECT_EQ(read_file(file).substr(0, 16), "{\n  \"groups\": [\n");
}

// The first change carries the legacy groups over into groups.json together with the new one. From
// then on the legacy file is neither read nor written.
TEST_F(GroupCommandsTest, LegacyFileIsReadUntilGroupsJsonExists) {
  given(legacy, R"({"groups":[{"id":"old","name":"Old","color":"c"}]})");
  const std::string legacy_text = read_file(legacy);
  EXPECT_EQ(value("list_groups", "{}")[0]["id"], "old");
  value("create_group", R"({"name":"New","color":"c"})");
  EXPECT_EQ(read_file(legacy), legacy_text);
  // Emptying the legacy file shows where the list comes from: "old" can now only be found in
  // groups.json.
  write_file(legacy, R"({"groups":[]})");
  Json listed = value("list_groups", "{}");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "old");

  // A groups.json that does not parse lists as nothing; clients.json is not consulted.
  write_file(legacy, R"({"groups":[{"id":"old","name":"Old","color":"c"}]})");
  write_file(file, "{not json");
  EXPECT_EQ(value("list_groups", "{}"), Json::array());
}

// Listing a damaged file gives no groups and leaves the file alone. The next command that writes
// first moves the old bytes to another name, so nothing the user had is lost.
TEST_F(GroupCommandsTest, UnreadableFileIsKeptAsideNotReplaced) {
  given(file, "{\"groups\": [{\"id\": \"g1\", \"name\": \"Fam");
  EXPECT_EQ(value("list_groups", "{}"), Json::array());
  value("create_group", R"({"name":"A","color":"c"})");
  EXPECT_EQ(read_file(sandbox.app_config() / "groups.json.unreadable"),
            "{\"groups\": [{\"id\": \"g1\", \"name\": \"Fam");
  // Only the new group is listed: nothing is salvaged from the damaged text.
  EXPECT_EQ(value("list_groups", "{}").size(), 1u);
  // This text is valid JSON, but its group has no name. It counts as unreadable all the same, and
  // the number in the new name keeps the first copy from being overwritten.
  write_file(file, R"({"groups":[{"id":"g1"}]})");
  value("create_group", R"({"name":"B","color":"c"})");
  EXPECT_EQ(read_file(sandbox.app_config() / "groups.json.unreadable-2"), R"({"groups":[{"id":"g1"}]})");
  EXPECT_EQ(value("list_groups", "{}").size(), 1u);
}

// Each assignment reads the file, changes it and writes it back. If two overlapped, the later
// write would drop the earlier one's handle and the counts below would fall short of 50.
TEST_F(GroupCommandsTest, ParallelAssignmentsLoseNothing) {
  std::string id = value("create_group", R"({"name":"All","color":"c"})")["id"];
  std::vector<std::future<app::Answer>> running;
  for (int i = 0; i < 50; ++i) {
    Json args = {{"handles", Json::array({"+" + std::to_string(i)})},
                 {"groupGuid", "guid" + std::to_string(i)},
                 {"groupId", id},
                 {"deviceUdid", "dev" + std::to_string(i % 3)}};
    // Everything is started before the first result is awaited. Waiting inside this loop would run
    // the commands one by one and test nothing.
    running.push_back(start("assign_chat", args));
  }
  for (auto& r : running) EXPECT_TRUE(r.get().ok());
  Json group = value("list_groups", "{}")[0];
  EXPECT_EQ(group["handles"].size(), 50u);
  EXPECT_EQ(group["group_guids"].size(), 50u);
  // `i % 3` gives only dev0, dev1 and dev2, so 50 assignments leave three devices: repeats are not
  // added.
  EXPECT_EQ(group["device_udids"].size(), 3u);
  EXPECT_TRUE(parse_groups_file(read_file(file)).ok());
}

TEST(GroupMerge, ByIdThenByTrimmedAsciiCaseInsensitiveName) {
  struct Case {
    const char* local_name;
    const char* bundle_id;
    const char* bundle_name;
    bool merged;
  };
  const Case cases[] = {
      {"Family", "new", " fAMILY\t", true},
      {"Family", "local", "Something else", true},  // the id wins over the name
      {"Family", "new", "Famil", false},
      {"Äpfel", "new", "äpfel", false},  // non-ASCII letters must match exactly
      {"Äpfel", "new", " Äpfel ", true},
      {"straße", "new", "STRASSE", false},
  };
  for (const auto& c : cases) {
    GroupsFile local{{named("local", c.local_name)}};
    // The local "+1" stays in front and only the missing "+2" is appended, although the bundle
    // lists them the other way round. When nothing matches, the incoming group is added as it is,
    // with its own order.
    local.groups[0].handles = {"+1"};
    Group incoming = named(c.bundle_id, c.bundle_name);
    incoming.handles = {"+2", "+1"};
    incoming.device_udids = {"d"};
    merge_groups(local, GroupsFile{{incoming}});
    SCOPED_TRACE(c.bundle_name);
    if (c.merged) {
      ASSERT_EQ(local.groups.size(), 1u);
      // The local name stays, even when the match was by id and the bundle calls the group
      // something else.
      EXPECT_EQ(local.groups[0].name, c.local_name);
      EXPECT_EQ(local.groups[0].handles, (std::vector<std::string>{"+1", "+2"}));
      EXPECT_EQ(local.groups[0].device_udids, std::vector<std::string>{"d"});
    } else {
      ASSERT_EQ(local.groups.size(), 2u);
      EXPECT_EQ(local.groups[1], incoming);
    }
  }
  // A later group of the same bundle joins one the bundle added.
  GroupsFile local;
  // The local side starts empty, so "TRIP" can only match the "Trip" added a moment before. A
  // lookup built once from the local groups would miss it.
  merge_groups(local, GroupsFile{{named("b1", "Trip"), named("b2", "TRIP")}});
  EXPECT_EQ(local.groups.size(), 1u);
}

// The merge read a second way, one group and one value at a time, on random files whose ids,
// names and handles collide often: the merge gives the same groups in the same order.
TEST(GroupMerge, SameResultAsMergingOneValueAtATime) {
  // Takes the local file by value and returns the merged copy, so the caller's groups stay
  // unchanged.
  auto reference = [](GroupsFile local, const GroupsFile& bundle) {
    auto folded = [](std::string s) {
      s = util::trim(s);
      // Adds 32 to 'A' to 'Z' only, so 'T' (84) becomes 't' (116). The bytes of "Ä" are left
      // alone, which keeps "Äpfel" and "äpfel" apart.
      for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return s;
    };
    auto add = [](std::vector<std::string>& into, const std::vector<std::string>& values) {
      // Looks only at the values coming in: repeats already in the target list stay there, and the
      // merge has to leave them too.
      for (const auto& v : values)
        if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
    };
    for (const Group& in : bundle.groups) {
      Group* match = nullptr;
      // All ids are tried before any name, and the first hit is kept. With a single loop for both,
      // an earlier group with the same name would win over a later one with the same id.
      for (auto& g : local.groups)
        if (!match && g.id == in.id) match = &g;
      for (auto& g : local.groups)
        if (!match && folded(g.name) == folded(in.name)) match = &g;
      if (!match) {
        // Adding a group may move the others in memory, so `match` is looked up afresh for each
        // incoming group.
        local.groups.push_back(in);
        continue;
      }
      add(match->handles, in.handles);
      add(match->group_guids, in.group_guids);
      add(match->device_udids, in.device_udids);
    }
    return local;
  };
  // The fixed seed repeats the same files on each run, so a failing round can be reproduced by its
  // number.
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto make = [&](int groups) {
    GroupsFile f;
    // Six spellings but four names after trimming and folding: the three trips are one, Family
    // another, and the two spellings of Äpfel differ.
    const char* names[] = {"Trip", " trip", "TRIP ", "Family", "Äpfel", "äpfel"};
    for (int i = 0; i < groups; ++i) {
      Group g = named("g" + std::to_string(pick(6)), names[pick(6)]);
      // Up to 23 handles, so that merges run both below and above the direct-comparison size.
      for (int h = pick(24); h > 0; --h) g.handles.push_back("+" + std::to_string(pick(30)));
      for (int h = pick(3); h > 0; --h) g.group_guids.push_back("chat" + std::to_string(pick(4)));
      for (int h = pick(3); h > 0; --h) g.device_udids.push_back("d" + std::to_string(pick(2)));
      f.groups.push_back(std::move(g));
    }
    return f;
  };
  for (int round = 0; round < 300; ++round) {
    // Up to four local groups meet up to six from the bundle, and either side can be empty.
    GroupsFile local = make(pick(5)), bundle = make(pick(7));
    // The merge changes its first argument, so it works on a copy and the reference starts from
    // the same untouched groups.
    GroupsFile merged = local;
    merge_groups(merged, bundle);
    ASSERT_EQ(merged, reference(local, bundle)) << "round " << round;
  }
}

TEST_F(GroupCommandsTest, BundleMergeAndExport) {
  // No file yet gives no value, which is different from a file with an empty list.
  EXPECT_FALSE(all_groups_json().has_value());
  value("create_group", R"({"name":"Family","color":"c"})");
  std::string before = read_file(file);
  EXPECT_EQ(all_groups_json(), before);

  auto invalid = merge_from_bundle(R"({"groups":[{"id":"x"}]})");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Bundle's groups.json is invalid: missing field `name`");
  EXPECT_TRUE(merge_from_bundle(R"({"groups":[]})").ok());
  // Neither the refused bundle nor the empty one has changed a byte.
  EXPECT_EQ(read_file(file), before);

  // " family " matches the local "Family" once trimmed and folded, so the handle joins that group
  // and no second one appears.
  EXPECT_TRUE(merge_from_bundle(
                  R"({"groups":[{"id":"b","name":" family ","color":"z","handles":["+9"]}]})")
                  .ok());
  Json listed = value("list_groups", "{}");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["handles"], Json::array({"+9"}));
}

}  // namespace
}  // namespace qv::groups
