// Search command handlers: open the backup, then search or warm the index up.
#include "messages/search/commands.h"

#include "backup/open_device.h"
#include "backup/reader.h"
#include "messages/search/index.h"
#include "messages/sms_db.h"

namespace qv::messages {

Result<std::vector<SearchHit>> search_messages(backup::BackupKeys& keys, std::string udid,
                                               std::string query,
                                               std::optional<SearchFilters> filters) {
  // Opening comes before anything looks at the query, so a locked or missing backup is reported
  // even when the query would find nothing.
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  return search_messages_impl(backup, query, filters.value_or(SearchFilters{}));
}

Status<> prewarm_search_index(backup::BackupKeys& keys, util::ElasticPool& blocking,
                              std::string udid) {
  // The work can outlast this call, so `udid` is moved into the closure. `keys` is only referenced
  // and must outlive the pool's work.
  blocking.submit([&keys, udid = std::move(udid)] {
    auto backup = backup::open_device(keys, udid);
    if (!backup) return;
    auto sms = messages::sms_connection(*backup);
    if (!sms) return;
    search_index::prewarm(*backup, *sms);
  });
  return ok();
}

}  // namespace qv::messages
