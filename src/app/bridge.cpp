// The page's channel to the backend: shell functions checked against the window's capability,
// every other command handed to the dispatcher with the calling window's label.
#include "app/bridge.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace qv::app {

using json::Json;

// Takes the answer whole: a tree is moved into the envelope, not copied, and a written value
// is wrapped as text, with the bytes dump_compact gives the same envelope.
Envelope envelope(app::Answer answer) {
  // ok() is tested first because a failed answer has no value to ask whether it is written.
  if (answer.ok() && answer->is_written()) {
    // In place: a long list's text is neither copied nor allocated again.
    std::string text = std::move(*answer).compact();
    // The text `[1,2]` becomes `{"ok":true,"value":[1,2]}`. The text must already be one complete
    // JSON value, since it isn't parsed here.
    text.insert(0, R"({"ok":true,"value":)");
    text.push_back('}');
    return json::Document::written(std::move(text));
  }
  // The tree form carries either "value" or "error" beside "ok", never both.
  Json e = Json::object();
  e["ok"] = answer.ok();
  if (answer.ok())
    e["value"] = std::move(answer).value().tree();
  else
    e["error"] = std::move(answer).error();
  return e;
}

// Shell, dispatcher and configuration are held by reference and must outlive the bridge; the
// window label is its own copy.
Bridge::Bridge(shell::Shell& shell, app::Dispatcher& dispatcher, const AppConfig& config,
               std::string window)
    : shell_(shell), dispatcher_(dispatcher), config_(config), window_(std::move(window)) {}

void Bridge::handle(const Json& message, Reply reply) {
  const Json* cmd = json::member(message, "cmd");
  const Json* args = json::member(message, "args");
  // Missing and null "args" both pass and become an empty object below; an array, string or number
  // is refused before any command is looked up.
  if (!cmd || !cmd->is_string() || (args && !args->is_object() && !args->is_null())) {
    reply(envelope(fail(Json("a bridge message is {\"cmd\": NAME, \"args\": {...}}"))));
    return;
  }
  std::string name = cmd->get<std::string>();
  Json call_args = args && args->is_object() ? *args : Json::object();
  // The prefix alone decides the route: "plugin:event|listen" is handled here, while "list_chats"
  // goes to the dispatcher.
  if (name.starts_with("plugin:")) {
    shell_function(name, call_args, std::move(reply));
    return;
  }
  // The callback owns the reply and does not capture the bridge, so it can answer after handle()
  // has returned.
  dispatcher_.invoke(
      name, std::move(call_args),
      [reply = std::move(reply)](app::Answer a) { reply(envelope(std::move(a))); }, window_);
}

// Listeners are keyed by id, so the event name has to be searched for. Several ids may hold the
// same event, and it counts as listened to until the last one is removed.
bool Bridge::listens(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const auto& l) { return l.second == event; });
}

namespace {

// Reads the arguments of shell functions with the dispatcher's failure texts.
template <class T>
Result<T> arg(const Json& args, const std::string& name, const char* key) {
  return app::ArgReader<T>::read(args, key, name);
}

// Missing or null filters give an empty list. One malformed entry fails the whole call, and a bad
// "name" is reported ahead of bad "extensions".
Result<std::vector<shell::FileFilter>> filters(const Json& args, const std::string& name) {
  std::vector<shell::FileFilter> out;
  const Json* list = json::member(args, "filters");
  if (!list || list->is_null()) return out;
  if (!list->is_array())
    return fail(app::invalid_args("filters", name, json::invalid_type(*list, "a sequence")));
  for (const auto& f : *list) {
    auto filter_name = json::required_field<std::string>(f, "name");
    auto exts = json::required_field<std::vector<std::string>>(f, "extensions");
    if (!filter_name) return fail(app::invalid_args("filters", name, filter_name.error()));
    if (!exts) return fail(app::invalid_args("filters", name, exts.error()));
    out.push_back({*filter_name, *exts});
  }
  return out;
}

std::string kind_of(const std::optional<std::string>& kind) { return kind.value_or(""); }

// The failure text of the first argument that could not be read, in order.
template <class... R>
std::optional<std::string> first_failure(const R&... results) {
  // The fold stops at the first failure: for ok, error "a", error "b" it yields "a". Empty means
  // that every result may be dereferenced.
  std::optional<std::string> out;
  ((out || results.ok() || (out = results.error(), true)), ...);
  return out;
}

}  // namespace

void Bridge::shell_function(const std::string& name, const Json& args, Reply reply) {
  auto answer = [&reply](auto a) { reply(envelope(app::Answer(std::move(a)))); };
  auto refuse = [&](std::string text) { answer(fail(Json(std::move(text)))); };
  // Runs before any branch, so a function the window isn't granted has no effect at all.
  if (auto acl = check_acl(config_.capability, window_, name); !acl) return refuse(acl.error());

  if (name == "plugin:app|name") return answer(Json(config_.product_name));
  if (name == "plugin:app|version") return answer(Json(config_.version));
  if (name == "plugin:app|identifier") return answer(Json(config_.identifier));

  if (name == "plugin:event|listen") {
    auto event = arg<std::string>(args, name, "event");
    if (!event) return refuse(event.error());
    std::lock_guard lock(mutex_);
    // The id is taken under the lock and the counter only moves forward, so removing a listener
    // does not free its id for another.
    int64_t id = next_listener_++;
    listeners_.emplace(id, *event);
    return answer(Json(id));
  }
  if (name == "plugin:event|unlisten") {
    auto id = arg<int64_t>(args, name, "id");
    if (!id) return refuse(id.error());
    std::lock_guard lock(mutex_);
    // Erasing an id that isn't registered does nothing, and the page still gets null.
    listeners_.erase(*id);
    return answer(Json(nullptr));
  }
  if (name == "plugin:event|emit") {
    auto event = arg<std::string>(args, name, "event");
    if (!event) return refuse(event.error());
    // An event without a payload is sent with null.
    const Json* payload = json::member(args, "payload");
    auto sent = shell_.emit(*event, payload ? *payload : Json(nullptr));
    if (!sent) return refuse(sent.error());
    return answer(Json(nullptr));
  }

  // Dialog callbacks can fire after this function returns, so they share ownership of the reply.
  // From here on `reply` is moved from: use `shared`, not answer() or refuse().
  auto shared = std::make_shared<Reply>(std::move(reply));
  if (name == "plugin:dialog|message" || name == "plugin:dialog|confirm") {
    auto text = arg<std::string>(args, name, "message");
    auto title = arg<std::optional<std::string>>(args, name, "title");
    auto kind = arg<std::optional<std::string>>(args, name, "kind");
    auto ok_label = arg<std::optional<std::string>>(args, name, "okLabel");
    auto cancel_label = arg<std::optional<std::string>>(args, name, "cancelLabel");
    // All five are read for both dialogs, so a cancelLabel of the wrong type fails a plain message
    // too.
    if (auto e = first_failure(text, title, kind, ok_label, cancel_label))
      return (*shared)(envelope(fail(Json(*e))));
    if (name == "plugin:dialog|message") {
      shell_.message_dialog({*text, title->value_or(""), kind_of(*kind), *ok_label},
                            [shared] { (*shared)(envelope(app::Answer(Json(nullptr)))); });
    } else {
      shell_.confirm_dialog({*text, title->value_or(""), kind_of(*kind), *ok_label, *cancel_label},
                            [shared](bool yes) { (*shared)(envelope(app::Answer(Json(yes)))); });
    }
    return;
  }
  // No path is a successful null, not an error.
  auto path_answer = [shared](std::optional<std::string> path) {
    (*shared)(envelope(app::Answer(path ? Json(*path) : Json(nullptr))));
  };
  if (name == "plugin:dialog|open") {
    auto directory = arg<std::optional<bool>>(args, name, "directory");
    auto multiple = arg<std::optional<bool>>(args, name, "multiple");
    auto f = filters(args, name);
    auto title = arg<std::optional<std::string>>(args, name, "title");
    if (auto e = first_failure(directory, multiple, f, title))
      return (*shared)(envelope(fail(Json(*e))));
    // A missing "directory" or "multiple" counts as false.
    shell_.open_dialog({directory->value_or(false), multiple->value_or(false), *f, *title},
                       path_answer);
    return;
  }
  if (name == "plugin:dialog|save") {
    auto default_path = arg<std::optional<std::string>>(args, name, "defaultPath");
    auto f = filters(args, name);
    if (auto e = first_failure(default_path, f)) return (*shared)(envelope(fail(Json(*e))));
    shell_.save_dialog({*default_path, *f}, path_answer);
    return;
  }
  if (name == "plugin:opener|open_url") {
    auto url = arg<std::string>(args, name, "url");
    if (!url) return (*shared)(envelope(fail(Json(url.error()))));
    // The scope is checked before the shell sees the URL; passing the ACL for this function isn't
    // enough.
    if (!url_in_scope(config_.capability.opener_url_scope, *url))
      return (*shared)(envelope(fail(Json(fmt::format("Not allowed to open url {}", *url)))));
    auto opened = shell_.open_url(*url);
    return (*shared)(envelope(opened ? app::Answer(Json(nullptr)) : fail(Json(opened.error()))));
  }
  if (name == "plugin:opener|reveal_item_in_dir") {
    auto path = arg<std::string>(args, name, "path");
    if (!path) return (*shared)(envelope(fail(Json(path.error()))));
    auto shown = shell_.reveal_item(*path);
    return (*shared)(envelope(shown ? app::Answer(Json(nullptr)) : fail(Json(shown.error()))));
  }
  // Granted but not provided by this shell.
  (*shared)(envelope(fail(Json(fmt::format("Command {} not allowed by ACL", name)))));
}

}  // namespace qv::app
