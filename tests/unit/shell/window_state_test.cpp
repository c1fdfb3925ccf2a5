// Window-state memory: geometry survives, visibility never does, the splash is never touched.
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/json.h"

namespace qv::shell {
namespace {

// Writes a state file by hand, reads it through the store, and checks both what comes back and
// what a save leaves on disk. The store is given a path and the labels it must ignore; restore
// answers nothing for an ignored label, a missing file or an entry it cannot use. What is passed
// to remember is in the file after save.
TEST(WindowState, RestoresGeometryButNeverVisibilityOrTheSplash) {
  test::TempDir dir;
  auto file = dir / "window-state.json";
  test::write_file(file, R"({
    "main": {"x": 40, "y": 30, "width": 1000, "height": 700, "maximized": false,
             "fullscreen": false, "decorated": true, "visible": true},
    "splashscreen": {"x": 1, "y": 2, "width": 360, "height": 360, "maximized": false,
                     "fullscreen": false, "decorated": false}
  })");
  WindowStateStore store(file, {"splashscreen"});
  auto main = store.restore("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->x, 40);
  EXPECT_EQ(main->y, 30);
  EXPECT_EQ(main->width, 1000);
  EXPECT_EQ(main->height, 700);
  EXPECT_FALSE(store.restore("splashscreen"));

  store.remember("splashscreen", {5, 5, 360, 360, false, false, false});
  store.remember("main", {50, 60, 900, 650, true, false, true});
  ASSERT_TRUE(store.save());
  auto saved = json::parse_strict(test::read_file(file));
  ASSERT_TRUE(saved);
  // The save also drops the splashscreen entry that the file held at first.
  EXPECT_FALSE(saved->contains("splashscreen"));
  // Comparing the whole text shows that these seven keys are all there is, so "visible" is gone.
  EXPECT_EQ(json::dump_compact(*saved),
            R"({"main":{"x":50,"y":60,"width":900,"height":650,"maximized":true,)"
            R"("fullscreen":false,"decorated":true}})");
}

TEST(WindowState, MalformedFilesAndEntriesCountAsEmpty) {
  // One fault each: no JSON at all, an array as root, an entry that is no object, missing fields,
  // a number as text, a zero width, a repeated key. An unusable entry is dropped whole; no
  // defaults are filled in.
  const char* files[] = {
      "", "not json", "[]", R"({"main": 3})", R"({"main": {"x": 1}})",
      R"({"main": {"x": "1", "y": 0, "width": 10, "height": 10, "maximized": false, "fullscreen": false, "decorated": true}})",
      R"({"main": {"x": 1, "y": 0, "width": 0, "height": 10, "maximized": false, "fullscreen": false, "decorated": true}})",
      R"({"main": {"x": 1, "x": 2, "y": 0, "width": 10, "height": 10, "maximized": false, "fullscreen": false, "decorated": true}})",
  };
  for (const char* text : files) {
    test::TempDir dir;
    test::write_file(dir / "w.json", text);
    WindowStateStore store(dir / "w.json", {"splashscreen"});
    EXPECT_FALSE(store.restore("main")) << text;
  }
  test::TempDir dir;
  WindowStateStore missing(dir / "nested" / "w.json", {});
  EXPECT_FALSE(missing.restore("main"));
  missing.remember("main", {1, 2, 3, 4, false, false, true});
  EXPECT_TRUE(missing.save()) << "creates its folder";
}

}  // namespace
}  // namespace qv::shell
