// What start-up assembles: a desktop shell with its plug-ins, set-up hook and command handler,
// built from the application configuration and then running the event loop. The GTK backend
// implements it for the application; tests implement it to watch the order of assembly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/dispatcher.h"
#include "menu/menu.h"
#include "shell/shell.h"
#include "util/result.h"

namespace qv::app {

struct WindowStateSettings {
  std::vector<std::string> denylist;  // never remembered, never restored
  bool remember_visibility = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The shell that commands reach; it exists before the application is built.
  virtual shell::Shell& shell() = 0;

  // Registration, in the order start-up makes it; each once, before run().
  // The URL opener with its page script (link clicks handed to the system).
  virtual void add_opener_plugin() = 0;
  virtual void add_dialog_plugin() = 0;
  virtual void add_window_state_plugin(WindowStateSettings settings) = 0;
  // Runs once on the main thread after the windows exist.
  virtual void set_setup_hook(std::function<void()> hook) = 0;
  // The self-updater: its feed and key come from the configuration (the update module does the
  // work; the desktop only records that it is part of this application).
  virtual void add_updater_plugin() = 0;
  // The menu bar, and the handler of each chosen item's id (main thread).
  virtual void set_menu(menu::Menu menu, std::function<void(const std::string& id)> on_event) = 0;
  // Every command the page invokes goes here (shell functions are the shell's own).
  virtual void set_command_handler(app::Dispatcher& dispatcher) = 0;

  // This process holds the instance lock: from now on a second launch's request brings this
  // instance's window forward (once the event loop runs). Called before the start-up clean-up.
  virtual void listen_for_activation() = 0;

  // Another process holds the instance lock: says so and asks it to bring its window forward
  // where the desktop allows it. Returns after a bounded wait.
  virtual void signal_running_instance() = 0;

  // Builds the application from the configuration, creates its windows, runs the set-up hook
  // and the event loop until the user quits; answers the exit status. Fails when the shell
  // cannot be built or its event loop cannot start.
  virtual Result<int> run(const AppConfig& config) = 0;
};

}  // namespace qv::app
