// The application's entry.
#include "app/run.h"
#include "shell_backends/gtk/desktop_factory.h"

// The desktop outlives what run built, and goes before the process ends: nothing of the
// shell is left for exit to tear down.
int main(int argc, char** argv) {
  auto desktop = qv::shell::gtk::make_desktop();
  return qv::app::run(argc, argv, *desktop);
}
