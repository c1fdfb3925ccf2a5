// The handler of chosen menu items: help pages go to the shell's opener, every other id to the
// page as the "menu" event.
#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

namespace qv::app {

// The handler that start-up registers with the menu; `shell` must outlive it. Main thread.
std::function<void(const std::string& id)> menu_handler(shell::Shell& shell);

}  // namespace qv::app
