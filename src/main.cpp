// The application's entry.
#include "app/run.h"
#include "shell/gtk/desktop_factory.h"

int main(int argc, char** argv) {
  auto desktop = qv::shell::gtk::make_desktop();
  qv::app::run(argc, argv, *desktop);
  return 0;
}
