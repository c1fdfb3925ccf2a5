// One qv-dev session per call list.
#include "support/qv_dev_session.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::test {

// All calls are written up front and the answers are read once the session has ended, so the
// arguments of one call cannot depend on the answer to an earlier one.
std::vector<json::Json> qv_dev_session(const std::vector<std::pair<std::string, json::Json>>& calls,
                                       const std::vector<std::string>& env) {
  std::string lines;
  for (const auto& [cmd, args] : calls) {
    lines += json::dump_compact(json::Json{{"cmd", cmd}, {"args", args}}) + "\n";
  }
  auto r = run_process({QV_QV_DEV, "session"}, lines, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<json::Json> answers;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    auto answer = json::parse_strict(line);
    EXPECT_TRUE(answer.ok()) << line;
    // A line that does not parse leaves a null in its place, which keeps later answers at the
    // index of their call.
    answers.push_back(answer.ok() ? *answer : json::Json());
  }
  EXPECT_EQ(answers.size(), calls.size()) << r.out;
  // Callers may index by call even after a mismatch: missing answers become null and surplus ones
  // are cut.
  answers.resize(calls.size());
  return answers;
}

json::Json generate_location_tree(const Sandbox& sandbox, const std::filesystem::path& dir) {
  run_fixture({"--scenario", "tree", "--out", (dir / "tree").string(), "--expect",
               (dir / "tree.json").string()});
  json::Json tree = *json::parse_strict(read_file(dir / "tree.json"));
  json::Json settings = json::Json::object();
  settings["locations"] = tree["settings_hint"]["locations"];
  settings["default_location"] = tree["settings_hint"]["default"];
  // write_file creates no folders, so this one must exist first.
  std::filesystem::create_directories(sandbox.app_config());
  write_file(sandbox.app_config() / "settings.json", json::dump_pretty(settings));
  return tree;
}

}  // namespace qv::test
