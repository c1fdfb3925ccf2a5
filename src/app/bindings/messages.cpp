// Command bindings of the Messages reader and its search: the key cache, and the asset scope
// for the two lists that show media.
#include "app/bindings/bindings.h"
#include "backup/key_cache.h"
#include "messages/commands.h"
#include "messages/search/commands.h"

namespace qv::app::bindings {
namespace {

// The asset scope belongs to the shell and the keys to App's own state; App only forwards the
// former.
Result<std::vector<messages::ChatSummary>> list_chats(const Context& ctx, std::string udid) {
  return messages::list_chats(ctx.app.backup_keys(), ctx.app.asset_scope(), std::move(udid));
}

// Returns a json::Document, which may hold text that is already written. The bridge's envelope()
// then wraps that text in place instead of building a tree.
Result<json::Document> list_messages(const Context& ctx, std::string udid, std::int64_t chat_id) {
  return messages::list_messages(ctx.app.backup_keys(), ctx.app.asset_scope(), std::move(udid),
                                 chat_id);
}

Result<messages::BackupStats> backup_stats(const Context& ctx, std::string udid) {
  return messages::backup_stats(ctx.app.backup_keys(), std::move(udid));
}

Result<std::string> read_attachment(const Context& ctx, std::string udid, std::string path) {
  return messages::read_attachment(ctx.app.backup_keys(), std::move(udid), std::move(path));
}

// An absent `filters` is passed on as an empty optional, so the core decides what searching
// without filters means.
Result<std::vector<messages::SearchHit>> search_messages(
    const Context& ctx, std::string udid, std::string query,
    std::optional<messages::SearchFilters> filters) {
  return messages::search_messages(ctx.app.backup_keys(), std::move(udid), std::move(query),
                                   std::move(filters));
}

// The one binding here that also needs the blocking pool. Its Status tells the page about success
// or failure only, with no data.
Status<> prewarm_search_index(const Context& ctx, std::string udid) {
  return messages::prewarm_search_index(ctx.app.backup_keys(), ctx.app.blocking(),
                                        std::move(udid));
}

}  // namespace

// Two rows stand outside reading_backups: read_attachment and prewarm_search_index. Wrapping or
// unwrapping a row changes how that command is registered, so decide it for each command.
std::vector<Command> messages_commands() {
  return {
      reading_backups(command<list_chats>("list_chats", Runs::Task, "udid")),
      reading_backups(command<list_messages>("list_messages", Runs::Task, "udid", "chatId")),
      reading_backups(command<backup_stats>("backup_stats", Runs::Task, "udid")),
      command<read_attachment>("read_attachment", Runs::Task, "udid", "path"),
      reading_backups(
          command<search_messages>("search_messages", Runs::Task, "udid", "query", "filters")),
      command<prewarm_search_index>("prewarm_search_index", Runs::Task, "udid"),
  };
}

}  // namespace qv::app::bindings
