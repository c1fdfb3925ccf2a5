// Reading and writing the summarisation engine's configuration record of settings.json.
#include "settings/engine_cfg.h"

namespace qv::settings {

// Converts the record between its struct and JSON. Writing puts out every member, so one that was
// absent when read comes back as an empty string.
Result<AiEngineCfg> read_engine_cfg(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AiEngineCfg"));
  QV_TRY_ASSIGN(auto kind, json::required_field<std::string>(v, "kind"));
  AiEngineCfg cfg{std::move(kind), "", "", ""};
  // Pairing each name with its field's address lets one body fill all three; a member that is
  // present but fails read_string fails the whole record.
  for (auto [key, field] : {std::pair{"provider", &cfg.provider}, std::pair{"base_url", &cfg.base_url},
                            std::pair{"model", &cfg.model}}) {
    const json::Json* m = json::member(v, key);
    if (!m) continue;
    QV_TRY_ASSIGN(*field, json::read_string(*m));
  }
  return cfg;
}

json::Json to_json(const AiEngineCfg& cfg) {
  json::Json j = json::Json::object();
  j["kind"] = cfg.kind;
  j["provider"] = cfg.provider;
  j["base_url"] = cfg.base_url;
  j["model"] = cfg.model;
  return j;
}

}  // namespace qv::settings
