// The command table of the application: every command the interface can invoke, gathered from
// the modules that own them.
#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace qv::app {

std::vector<app::Command> command_table();

// The small commands the dispatcher answers itself.
std::vector<app::Command> builtin_commands();

}  // namespace qv::app
