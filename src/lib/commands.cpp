/*
 * Joins the command rows of every feature area listed below into one flat table, calling each
 * area's list function once and keeping the order of the calls.
 */
#include "lib/commands.h"

#include "backup/keys.h"
#include "backup/listing.h"
#include "contacts/commands.h"
#include "link_preview/fetch.h"
#include "messages/commands.h"
#include "messages/search_commands.h"
#include "settings/locations.h"

namespace qv::lib {

std::vector<app::Command> command_table() {
  std::vector<app::Command> table;
  // Rows are appended unchecked: a name given by two areas would stand in the table twice.
  auto add = [&](std::vector<app::Command> rows) {
    for (auto& r : rows) table.push_back(std::move(r));
  };
  add(builtin_commands());
  add(settings::location_commands());
  add(backup::listing_commands());
  add(backup::key_commands());
  add(messages::message_commands());
  add(messages::search_commands());
  add(contacts::contact_commands());
  add(link_preview::link_preview_commands());
  return table;
}

}  // namespace qv::lib
