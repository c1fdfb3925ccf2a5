// The command table rows of each domain module: one thin binding file per module hands each
// core exactly the pieces of the application it uses.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace qv::app::bindings {

std::vector<Command> settings_commands();
std::vector<Command> backup_commands();
std::vector<Command> messages_commands();
std::vector<Command> contacts_commands();
std::vector<Command> link_preview_commands();
std::vector<Command> groups_commands();
std::vector<Command> archives_commands();
std::vector<Command> verified_export_commands();
std::vector<Command> pmd3_commands();
std::vector<Command> update_commands();
std::vector<Command> export_commands();
std::vector<Command> bundles_commands();
std::vector<Command> ai_commands();
std::vector<Command> backup_run_commands();

}  // namespace qv::app::bindings
