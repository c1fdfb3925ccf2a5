// KnownBackup records: their JSON shape and the order listings show them in.
#include "backup/known_backup.h"

#include <algorithm>

namespace qv::backup {
// Converts KnownBackup records to JSON and back, and orders a list of them by date. Writing puts
// every field in the object; reading also accepts one that lacks the optional keys, and stops at
// the first field that fails. The sort works in place.
json::Json to_json(const KnownBackup& b) {
  json::Json j = json::Json::object();
  j["udid"] = b.udid;
  j["device_name"] = json::nullable(b.device_name);
  j["product_type"] = json::nullable(b.product_type);
  j["product_version"] = json::nullable(b.product_version);
  j["last_backup_date_ms"] = json::nullable(b.last_backup_date_ms);
  j["encrypted"] = b.encrypted;
  j["connected"] = b.connected;
  return j;
}

Result<KnownBackup> read_known_backup(const json::Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct KnownBackup"));
  KnownBackup b;
  QV_TRY_ASSIGN(auto udid, json::required_field<std::string>(v, "udid"));
  b.udid = udid;
  QV_TRY_ASSIGN(auto encrypted, json::required_field<bool>(v, "encrypted"));
  b.encrypted = encrypted;
  // Pointers to the members let one loop fill all three; a wrong type in one returns its error and
  // drops the half-filled record.
  for (auto [key, field] : {std::pair{"device_name", &b.device_name},
                            std::pair{"product_type", &b.product_type},
                            std::pair{"product_version", &b.product_version}}) {
    QV_TRY_ASSIGN(auto text, json::optional_field<std::string>(v, key));
    *field = text;
  }
  QV_TRY_ASSIGN(auto date, json::optional_field<int64_t>(v, "last_backup_date_ms"));
  b.last_backup_date_ms = date;
  // A boolean that may be absent, not a nullable one: null is a wrong type, as in ArchiveInfo.
  QV_TRY_ASSIGN(auto connected, json::defaulted_field<bool>(v, "connected", false));
  b.connected = connected;
  return b;
}

void sort_known_backups(std::vector<KnownBackup>& list) {
  std::stable_sort(list.begin(), list.end(), [](const KnownBackup& a, const KnownBackup& b) {
    if (a.last_backup_date_ms.has_value() != b.last_backup_date_ms.has_value())
      return a.last_backup_date_ms.has_value();
    // Here both records have a date or neither has. The first operand makes two undated records
    // equal and keeps an empty optional from being dereferenced. Dates 5, none, 9 come out as 9,
    // 5, none.
    return a.last_backup_date_ms && *a.last_backup_date_ms > *b.last_backup_date_ms;
  });
}

}  // namespace qv::backup
