#include "app/dispatcher.h"

#include <exception>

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
Answer call_guarded(const Command& c, App& app, const Json& args) {
  try {
    return c.call(app, args);
  } catch (...) {
    return fail(Json(panic_text(std::current_exception())));
  }
}
}  // namespace

bool Dispatcher::dispatch(std::string_view name, Json args, Responder respond) {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return false;
  const Command& c = it->second;
  if (c.runs == Runs::Task) {
    app_.tasks().submit([&c, &app = app_, args = std::move(args), respond = std::move(respond)] {
      respond(call_guarded(c, app, args));
    });
    return true;
  }
  respond(call_guarded(c, app_, args));
  return true;
}

void Dispatcher::invoke(std::string_view name, Json args, Responder respond) {
  auto answered = std::make_shared<Responder>(std::move(respond));
  if (!dispatch(name, std::move(args), [answered](Answer a) { (*answered)(std::move(a)); }))
    (*answered)(fail(Json(command_not_found(name))));
}

}  // namespace qv::app
