// Search command handlers: open the backup, then search or warm the index up.
#include "messages/search_commands.h"

#include "backup/keys.h"
#include "backup/reader.h"
#include "messages/sms_db.h"
#include "messages/search_index.h"

namespace qv::messages {

using app::Runs;

Result<std::vector<SearchHit>> search_messages(app::App& app, std::string udid, std::string query,
                                               std::optional<SearchFilters> filters) {
  auto backup = backup::open_device(app, udid);
  if (!backup) return fail(std::move(backup).error());
  return search_messages_impl(*backup, query, filters.value_or(SearchFilters{}));
}

Status<> prewarm_search_index(app::App& app, std::string udid) {
  // The job owns its udid, since the parameter dies when this function returns, but it holds app
  // only by reference, so app must outlive the job.
  app.blocking().submit([&app, udid = std::move(udid)] {
    auto backup = backup::open_device(app, udid);
    if (!backup) return;
    auto sms = messages::sms_connection(*backup);
    if (!sms) return;
    search_index::prewarm(*backup, *sms);
  });
  // Success here means the job was handed over, not that it worked: a backup that does not open or
  // has no sms.db ends the job early without telling the caller.
  return ok();
}

std::vector<app::Command> search_commands() {
  return {
      app::command<search_messages>("search_messages", Runs::Task, "udid", "query", "filters"),
      app::command<prewarm_search_index>("prewarm_search_index", Runs::Task, "udid"),
  };
}

}  // namespace qv::messages
