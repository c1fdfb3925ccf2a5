// Reading and writing the summarisation engine's configuration record of settings.json.
#include "settings/engine_cfg.h"

namespace qv::settings {

Result<AiEngineCfg> read_engine_cfg(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AiEngineCfg"));
  auto kind = json::required_field<std::string>(v, "kind");
  if (!kind) return fail(kind.error());
  AiEngineCfg cfg{*kind, "", "", ""};
  for (auto [key, field] : {std::pair{"provider", &cfg.provider}, std::pair{"base_url", &cfg.base_url},
                            std::pair{"model", &cfg.model}}) {
    const json::Json* m = json::member(v, key);
    if (!m) continue;
    auto s = json::read_string(*m);
    if (!s) return fail(s.error());
    *field = std::move(s).value();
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
