// Command bindings of the conversation groups: groups.json needs nothing of the application;
// the group view's search takes the key cache and the blocking pool.
#include "app/bindings/bindings.h"
#include "backup/key_cache.h"
#include "groups/commands.h"
#include "groups/conversations.h"

namespace qv::app::bindings {
namespace {

Result<groups::GroupConversationsResult> group_conversations(const Context& ctx,
                                                             std::string group_id) {
  return groups::group_conversations_of(ctx.app.backup_keys(), ctx.app.blocking(), group_id);
}

}  // namespace

std::vector<Command> groups_commands() {
  return {
      command<groups::list_groups>("list_groups", Runs::Task),
      command<groups::create_group>("create_group", Runs::Task, "name", "color", "icon", "note"),
      command<groups::update_group>("update_group", Runs::Task, "group"),
      command<groups::delete_group>("delete_group", Runs::Task, "id"),
      command<groups::assign_chat>("assign_chat", Runs::Task, "handles", "groupGuid", "groupId",
                                   "deviceUdid"),
      command<group_conversations>("group_conversations", Runs::Task, "groupId"),
  };
}

}  // namespace qv::app::bindings
