// The menu model against the table it must show, the routing of chosen items, and qv-dev
// choosing items as the user would.
#include "menu/menu.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::menu {
namespace {

// One line per entry: depth, kind, id, label, accelerator.
void flatten(const std::vector<Entry>& entries, int depth, std::vector<std::string>& out) {
  // Indexed by the numeric value of the entry's kind, so the names must follow the enum's order; a
  // kind added there needs its name here at the same place.
  static const char* kinds[] = {"item", "separator", "submenu", "about", "quit",
                                "cut",  "copy",      "paste",   "select-all", "full-screen"};
  for (const auto& e : entries) {
    out.push_back(std::string(depth * 2, ' ') + kinds[static_cast<int>(e.kind)] + "|" + e.id + "|" +
                  e.label + "|" + e.accelerator + (e.enabled ? "" : "|disabled"));
    // Children follow their parent directly, one level deeper, so both nesting and order show in
    // the flat list.
    flatten(e.children, depth + 1, out);
  }
}

// Compares the complete list, so an added, moved or renamed entry fails until the table is changed
// too. The doubled ampersand in the backup label is the model's own form, which display_label
// turns into one.
TEST(Menu, TheWholeModelIsTheTable) {
  Menu m = build();
  std::vector<std::string> lines;
  flatten(m.submenus, 0, lines);
  const std::vector<std::string> expected = {
      "submenu||Quillvault|",
      "  about||About Quillvault|",
      "  separator|||",
      "  item|check-updates|Check for Updates\u2026|",
      "  separator|||",
      "  submenu||Settings|",
      "    item|ai-settings|AI Summary|",
      "  separator|||",
      "  quit||Quit Quillvault|",
      "submenu||File|",
      "  item|backup|Back Up && Archive|CmdOrCtrl+B",
      "  item|refresh|Refresh Devices|CmdOrCtrl+R",
      "  separator|||",
      "  item|show-welcome|Show Welcome Screen|",
      "submenu||Edit|",
      "  cut|||",
      "  copy|||",
      "  paste|||",
      "  select-all|||",
      "  separator|||",
      "  item|find|Find|CmdOrCtrl+F",
      "submenu||View|",
      "  full-screen|||",
      "submenu||Message|",
      "  item|export-pdf|Export to PDF\u2026|CmdOrCtrl+Alt+P",
      "  item|export-csv|Export to CSV\u2026|CmdOrCtrl+Alt+C",
      "  item|export-txt|Export to Text\u2026|CmdOrCtrl+Alt+T",
      "  separator|||",
      "  item|print|Print\u2026|CmdOrCtrl+P",
      "submenu||Help|",
      "  item|help|Quillvault Help|",
      "  separator|||",
      "  item|help-getting-started|Getting Started|",
      "  item|help-encrypted-backups|Encrypted Backups|",
      "  item|help-device-not-detected|Device Not Detected|",
      "  item|help-ai-summary|Using AI Summary|",
      "  separator|||",
      "  item|report-problem|Report a Problem\u2026|",
  };
  EXPECT_EQ(lines, expected);
  // The ellipsis is the one character U+2026, never three full stops.
  for (const auto& l : lines) EXPECT_EQ(l.find("..."), std::string::npos) << l;

  EXPECT_EQ(m.about.name, "Quillvault");
  EXPECT_EQ(m.about.version, "1.1.0");
  EXPECT_FALSE(m.about.notice.empty());
  EXPECT_TRUE(m.about.website.starts_with("https://"));
  EXPECT_FALSE(m.about.website_label.empty());
  // The size is asserted before the byte count, which is 128 * 128 * 4 = 65536, four bytes a
  // pixel.
  ASSERT_EQ(m.about.icon.width, 128);
  ASSERT_EQ(m.about.icon.height, 128);
  EXPECT_EQ(m.about.icon.rgba.size(), 65536u);
}

TEST(Menu, IconsAreALightTileWithTheBlueLogo) {
  auto icons = app_icons();
  ASSERT_EQ(icons.size(), 3u);
  for (const auto& icon : icons) {
    ASSERT_EQ(icon.rgba.size(), std::size_t(icon.width) * icon.height * 4);
    // Points at the four bytes of a pixel, red, green, blue and alpha, with rows stored one after
    // another from the top.
    auto px = [&](int x, int y) { return &icon.rgba[(std::size_t(y) * icon.width + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0) << icon.width << ": the rounded corner is transparent";
    // An eighth in from the left at half height: past the transparent corner, and expected to be
    // bare tile at each of the sizes.
    const uint8_t* tile = px(icon.width / 8, icon.height / 2);
    EXPECT_EQ(tile[3], 255);
    // The smallest of the three channels is above 0xE0, so all three are, which means a light,
    // nearly neutral colour.
    EXPECT_GT(std::min({tile[0], tile[1], tile[2]}), 0xE0) << icon.width << ": a light tile";
    int blue = 0;
    for (int y = 0; y < icon.height; ++y)
      for (int x = 0; x < icon.width; ++x)
        blue += px(x, y)[2] > 0xE0 && px(x, y)[0] < 0x80;
    // Scales with the size: more than 25 blue pixels at 32 by 32, more than 409 at 128 by 128.
    EXPECT_GT(blue, icon.width * icon.height / 40) << icon.width << ": the logo is drawn";
  }
  // The order matters as well as the sizes, because the next test takes the 128-pixel icon by its
  // index.
  EXPECT_EQ(icons[0].width, 32);
  EXPECT_EQ(icons[1].width, 128);
  EXPECT_EQ(icons[2].width, 256);
}

// The About box's icon as it describes it: two overlapping speech bubbles, the front one blue
// with three white dots in a row, the one behind it a lighter blue.
TEST(Menu, TheIconIsTwoSpeechBubblesWithThreeDots) {
  const Icon& icon = app_icons()[1];
  auto px = [&](int x, int y) { return &icon.rgba[(std::size_t(y) * icon.width + x) * 4]; };
  // White needs all channels above 0xF0, while blue needs a high blue and a red below 0x80, so no
  // pixel can be both.
  auto white = [](const uint8_t* p) { return std::min({p[0], p[1], p[2]}) > 0xF0; };
  auto blue = [](const uint8_t* p) { return p[2] > 0xE0 && p[0] < 0x80; };
  // Along the dots' row inside the front bubble: blue, then white and blue in turn three times.
  std::string row;
  // Repeated letters collapse into one, and pixels that are neither colour, such as blended edges,
  // are skipped: b b . w w . b becomes bwb. Three dots on blue therefore give exactly bwbwbwb.
  for (int x = 24; x < 88; ++x) {
    char c = white(px(x, 68)) ? 'w' : blue(px(x, 68)) ? 'b' : '.';
    if (c != '.' && (row.empty() || row.back() != c)) row.push_back(c);
  }
  EXPECT_EQ(row, "bwbwbwb");
  // The bubble behind, up and to the right: lighter than the front one, and not the tile.
  const uint8_t* back = px(96, 40);
  EXPECT_EQ(back[3], 255);
  // Red tells the three surfaces apart: below 0x80 on the front bubble, between 0x90 and 0xC0
  // here, and above 0xE0 on the tile.
  EXPECT_GT(back[0], 0x90);
  EXPECT_LT(back[0], 0xC0);
  EXPECT_GT(back[2], 0xE0);
}

TEST(Menu, HelpIdsOpenPagesAndEveryOtherIdReachesThePage) {
  const std::string base(help_base_url());
  // Topic pages are formed by appending a slash and the topic, so a trailing slash here would
  // double it.
  EXPECT_FALSE(base.ends_with("/"));
  // In each case one of opened and emitted is empty, which means that callback must not run at
  // all.
  struct Case {
    std::string id;
    std::string opened;
    std::string emitted;
  };
  const Case cases[] = {
      {"help", base, ""},
      {"help-ai-summary", base + "/ai-summary/", ""},
      {"help-encrypted-backups", base + "/encrypted-backups/", ""},
      {"help-", "", "help-"},  // no topic: not a help page
      {"helper", "", "helper"},
      {"export-csv", "", "export-csv"},
      {"check-updates", "", "check-updates"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened, emitted;
    on_event(c.id, [&](const std::string& u) { opened.push_back(u); },
             [&](std::string_view id) { emitted.emplace_back(id); });
    // Compares the whole list of calls, so a second call with the same address fails too.
    EXPECT_EQ(opened, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened}) << c.id;
    EXPECT_EQ(emitted, c.emitted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.emitted}) << c.id;
  }
}

// The toolkit form has CmdOrCtrl as Control and the key letter in lower case; an entry without an
// accelerator stays empty.
TEST(Menu, LabelsAndAcceleratorsAsTheToolkitTakesThem) {
  EXPECT_EQ(display_label("Back Up && Archive"), "Back Up & Archive");
  EXPECT_EQ(display_label("Find"), "Find");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Alt+P"), "<Control><Alt>p");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+B"), "<Control>b");
  EXPECT_EQ(gtk_accelerator(""), "");
}

}  // namespace
}  // namespace qv::menu

namespace qv::test {
namespace {

// Runs the real program once per item and compares its complete output, including the final
// newline. Ids that name a help page appear as an opener line with the address, other ids as a
// menu event carrying the id.
TEST(QvDev, MenuItemsReachThePageOrTheOpener) {
  const std::string base(menu::help_base_url());
  struct Case {
    std::string id;
    std::string out;
  };
  const Case cases[] = {
      {"export-csv", "{\"event\":\"menu\",\"payload\":\"export-csv\"}\n"},
      {"help", "{\"opener\":\"open_url " + base + "\"}\n"},
      {"help-ai-summary", "{\"opener\":\"open_url " + base + "/ai-summary/\"}\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run_process({QV_QV_DEV, "menu", c.id});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.id;
  }
  // Leaving out the item id is a usage error, told apart from success by exit code 2.
  EXPECT_EQ(run_process({QV_QV_DEV, "menu"}).exit_code, 2);
}

}  // namespace
}  // namespace qv::test
