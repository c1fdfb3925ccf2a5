// The dispatcher: finds a command by its exact name, runs it where its row says, and gives the
// page exactly one answer, also when a handler throws.
#include "app/dispatcher.h"

#include <exception>
#include <optional>

#include "util/deadline.h"
#include "util/sqlite.h"

namespace qv::app {

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Dispatcher::Dispatcher(App& app, std::vector<Command> table) : app_(app) {
  for (auto& c : table) {
    std::string name = c.name;
    table_.emplace(std::move(name), std::move(c));
  }
}

namespace {
// A handler that throws breaks its contract; the page still gets its one answer.
Answer call_guarded(const Command& c, const Context& ctx, const Json& args) {
  std::optional<util::CommandDeadline> deadline;
  if (c.reads_backups) deadline.emplace(sqlite::backup_deadline_from_now());
  try {
    return c.call(ctx, args);
  } catch (...) {
    return fail(Json(panic_text(std::current_exception())));
  }
}
}  // namespace

bool Dispatcher::dispatch(std::string_view name, Json args, Responder respond,
                          std::string_view window) {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return false;
  const Command& c = it->second;
  Context ctx{app_, std::string(window)};
  if (c.runs == Runs::Task) {
    app_.tasks().submit([&c, ctx = std::move(ctx), args = std::move(args),
                         respond = std::move(respond)] { respond(call_guarded(c, ctx, args)); });
    return true;
  }
  respond(call_guarded(c, ctx, args));
  return true;
}

void Dispatcher::invoke(std::string_view name, Json args, Responder respond,
                        std::string_view window) {
  auto answered = std::make_shared<Responder>(std::move(respond));
  if (!dispatch(name, std::move(args), [answered](Answer a) { (*answered)(std::move(a)); },
                window))
    (*answered)(fail(Json(command_not_found(name))));
}

}  // namespace qv::app
