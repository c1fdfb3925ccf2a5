// The command table: the built-in commands and the rows that each module's binding provides.
#include "app/commands.h"

#include "app/bindings/bindings.h"

namespace qv::app {

// Collects the rows of the built-in commands and of each module's binding into one vector, which
// start-up hands to the Dispatcher.
std::vector<app::Command> command_table() {
  std::vector<app::Command> table;
  auto add = [&](std::vector<app::Command> rows) {
    for (auto& r : rows) table.push_back(std::move(r));
  };
  // Order decides a repeated name: the Dispatcher emplaces rows into a map, so the earlier row
  // stays and a later one is dropped silently.
  add(builtin_commands());
  add(app::bindings::settings_commands());
  add(app::bindings::backup_commands());
  add(app::bindings::messages_commands());
  add(app::bindings::contacts_commands());
  add(app::bindings::link_preview_commands());
  add(app::bindings::groups_commands());
  add(app::bindings::archives_commands());
  add(app::bindings::verified_export_commands());
  add(app::bindings::pmd3_commands());
  add(app::bindings::update_commands());
  add(app::bindings::export_commands());
  add(app::bindings::bundles_commands());
  add(app::bindings::ai_commands());
  add(app::bindings::backup_run_commands());
  return table;
}

}  // namespace qv::app
