// Running commands through one qv-dev session, as the page would in one process.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "util/json.h"

namespace qv::test {

// Sends each (command, arguments) to `qv-dev session` under the environment entries `env` and
// returns one answer per call, {"ok":true,"value":..} or {"ok":false,"error":..}; a session
// that fails or answers a different number of lines fails the current test.
std::vector<json::Json> qv_dev_session(const std::vector<std::pair<std::string, json::Json>>& calls,
                                       const std::vector<std::string>& env);

// Generates qv-fixture's tree of locations in `dir` and writes a settings.json naming its
// locations into the sandbox; returns the generator's description of the tree.
json::Json generate_location_tree(const Sandbox& sandbox, const std::filesystem::path& dir);

}  // namespace qv::test
