// Running commands through one qv-dev session, as the page would in one process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace qv::test {

// Sends each (command, arguments) to `qv-dev session` under the environment entries `env` and
// returns one answer per call, {"ok":true,"value":..} or {"ok":false,"error":..}; a session
// that fails or answers a different number of lines fails the current test.
std::vector<json::Json> qv_dev_session(const std::vector<std::pair<std::string, json::Json>>& calls,
                                       const std::vector<std::string>& env);

}  // namespace qv::test
