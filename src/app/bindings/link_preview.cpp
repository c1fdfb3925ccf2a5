// Command binding of link previews, which need nothing of the application.
#include "app/bindings/bindings.h"
#include "link_preview/fetch.h"

namespace qv::app::bindings {

std::vector<Command> link_preview_commands() {
  return {command<link_preview::fetch_link_preview>("fetch_link_preview", Runs::Task, "url")};
}

}  // namespace qv::app::bindings
