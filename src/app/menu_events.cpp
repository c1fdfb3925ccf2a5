// Menu items reach the opener or the page; a page that cannot be opened or an event that cannot
// be sent is dropped, as a menu has nobody to tell.
#include "app/menu_events.h"

#include "menu/menu.h"

namespace qv::app {

std::function<void(const std::string&)> menu_handler(shell::Shell& shell) {
  return [&shell](const std::string& id) {
    menu::on_event(
        id, [&shell](const std::string& url) { (void)shell.open_url(url); },
        [&shell](std::string_view chosen) { (void)shell.emit("menu", json::Json(std::string(chosen))); });
  };
}

}  // namespace qv::app
