// The fake engine of tests/fake_pmd3 for one test: a scenario file, the environment pointing
// at both while the object lives, the call log, and a timing that records instead of sleeping.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pmd3/engine.h"
#include "support/test_support.h"
#include "util/json.h"

namespace qv::pmd3::test {

inline const std::string kFakeEngine = QV_SOURCE_DIR "/tests/fake_pmd3/pymobiledevice3";

using qv::test::EnvVar;

class FakeEngine {
 public:
  // `rules` is the scenario's "rules" list (see tests/fake_pmd3/README.md).
  explicit FakeEngine(json::Json rules, std::string engine = kFakeEngine)
      : engine_var_("QUILLVAULT_PMD3", std::move(engine)),
        scenario_var_("QV_FAKE_PMD3_SCENARIO", (dir_ / "scenario.json").string()) {
    json::Json scenario = {{"calls", (dir_ / "calls.jsonl").string()}, {"rules", std::move(rules)}};
    qv::test::write_file(dir_ / "scenario.json", scenario.dump());
  }

  // Every begin and end the engine logged, in order.
  std::vector<json::Json> calls() const {
    std::vector<json::Json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    return out;
  }
  std::vector<json::Json> started() const {
    std::vector<json::Json> out;
    for (auto& c : calls())
      if (c["event"] == "begin") out.push_back(c["argv"]);
    return out;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  qv::test::TempDir dir_;
  EnvVar engine_var_, scenario_var_;
};

// Records the pauses and the nominal limits; every limit becomes `used`.
struct RecordingTiming {
  std::vector<milliseconds> pauses, limits;
  milliseconds used{5000};
  Timing timing() {
    return {[this](milliseconds d) { pauses.push_back(d); },
            [this](milliseconds d) {
              limits.push_back(d);
              return used;
            }};
  }
};

}  // namespace qv::pmd3::test
