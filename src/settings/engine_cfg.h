// AiEngineCfg: the summarisation engine's configuration as settings.json carries it.
#pragma once

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace qv::settings {

struct AiEngineCfg {
  std::string kind;
  std::string provider;
  std::string base_url;
  std::string model;
  bool operator==(const AiEngineCfg&) const = default;
};

// `kind` is required; the other members are "" when absent. Unknown members are ignored.
Result<AiEngineCfg> read_engine_cfg(const json::Json& value);
// The four members, in the order kind, provider, base_url, model.
json::Json to_json(const AiEngineCfg& cfg);

}  // namespace qv::settings
