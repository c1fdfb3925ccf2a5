// The command dispatcher: one table from exact command name to how the command runs and to a
// call that reads its arguments and runs its handler. Exactly one answer goes back per
// invocation, on the responder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::app {

using json::Json;

// What goes back to the page: the value, or the failure (a message string; a record for the
// few commands whose failures are records).
using Answer = Result<json::Document, Json>;
using Responder = std::function<void(Answer)>;

// Main: run on the main thread before dispatch returns. Task: run on the task pool.
// Dispatcher: answered by the dispatcher itself on the main thread.
enum class Runs { Main, Task, Dispatcher };

// What a handler gets besides its arguments, never from the page: the application's services
// and the label of the window that invoked the command ("main" from qv-dev and tests).
struct Context {
  App& app;
  std::string window;
};

struct Command {
  std::string name;
  Runs runs;
  // Reads the arguments and runs the handler; a parameter that cannot be read is answered as
  // the failure without running the handler.
  std::function<Answer(const Context&, const Json& args)> call;
  // The command answers by reading backup databases: it runs under one deadline for all of
  // them (sqlite::backup_deadline_from_now), on every thread it starts. Commands whose long
  // work lies elsewhere (copying, packing, the network) keep a limit per connection instead.
  bool reads_backups = false;
};

// `c`, marked as answering by reading backup databases.
inline Command reading_backups(Command c) {
  c.reads_backups = true;
  return c;
}

// "Command {} not found": the shell's rejection of a name the dispatcher declined.
std::string command_not_found(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(App& app, std::vector<Command> table);

  // Returns false, without answering, when no command has exactly this name. Otherwise it has
  // taken charge of the one answer: given already, or left to the task it started. `window`
  // is the label of the calling window.
  bool dispatch(std::string_view name, Json args, Responder respond,
                std::string_view window = shell::kMainWindow);

  // dispatch, and when the name is unknown the rejection that the shell gives.
  void invoke(std::string_view name, Json args, Responder respond,
              std::string_view window = shell::kMainWindow);

 private:
  App& app_;
  std::unordered_map<std::string, Command> table_;
};

// ---- Reading handler parameters from the arguments object ----

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

template <class T>
struct ArgReader {
  // A required argument: absent fails with "command {} missing required key {}"; any other
  // value, null included, is read by the record's or type's own reader.
  static Result<T> read(const Json& args, std::string_view key, std::string_view command) {
    const Json* v = json::member(args, key);
    if (!v) {
      return fail(invalid_args(key, command,
                               fmt::format("command {} missing required key {}", command, key)));
    }
    auto r = json::read_value<T>(*v);
    if (!r) return fail(invalid_args(key, command, r.error()));
    return std::move(r).value();
  }
};

template <class T>
struct ArgReader<std::optional<T>> {
  // An optional argument: absent and null both give no value.
  static Result<std::optional<T>> read(const Json& args, std::string_view key,
                                       std::string_view command) {
    const Json* v = json::member(args, key);
    if (!v || v->is_null()) return std::optional<T>{};
    QV_TRY_ASSIGN(auto r, ArgReader<T>::read(args, key, command));
    return std::optional<T>{std::move(r)};
  }
};

// Turns a handler's value into JSON; records provide to_json(const T&) -> Json.
inline Json to_answer_json(Json v) { return v; }
inline Json to_answer_json(Unit) { return nullptr; }
template <class T>
Json to_answer_json(const T& v);
template <class T>
Json to_answer_json(const std::optional<T>& v) {
  return v ? to_answer_json(*v) : Json(nullptr);
}
template <class T>
Json to_answer_json(const std::vector<T>& v) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(v.size());
  for (const auto& item : v) out.push_back(to_answer_json(item));
  return out;
}
template <class T>
Json to_answer_json(const T& v) {
  if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(v);
  } else {
    return to_json(v);
  }
}

// A record that writes itself (write_json(json::Writer&, const T&)) goes back as written text,
// and so does a list of such records: a long list is never built as a tree.
template <class T>
concept WritesItself = requires(json::Writer& w, const T& v) {
  write_json(w, v);
};

inline json::Document to_answer_value(Json v) { return v; }
inline json::Document to_answer_value(json::Document v) { return v; }
template <class T>
json::Document to_answer_value(const T& v) {
  if constexpr (WritesItself<T>) {
    json::Writer w;
    write_json(w, v);
    return json::Document::written(w.take());
  } else {
    return to_answer_json(v);
  }
}
template <WritesItself T>
json::Document to_answer_value(const std::vector<T>& v) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : v) write_json(w, item);
  w.end_array();
  return json::Document::written(w.take());
}

namespace detail {

template <class F>
struct HandlerTraits;
// A handler takes the context first when it needs a service or the calling window; one that
// needs neither takes only its arguments.
template <class R, class... Args>
struct HandlerTraits<R (*)(Args...)> {
  using Params = std::tuple<std::decay_t<Args>...>;
  template <class F>
  static decltype(auto) call(F&& handler, const Context&, auto&&... p) {
    return handler(std::forward<decltype(p)>(p)...);
  }
};
template <class R, class... Args>
struct HandlerTraits<R (*)(const Context&, Args...)> {
  using Params = std::tuple<std::decay_t<Args>...>;
  template <class F>
  static decltype(auto) call(F&& handler, const Context& ctx, auto&&... p) {
    return handler(ctx, std::forward<decltype(p)>(p)...);
  }
};

template <class Params, std::size_t... I, class Keys>
Result<Params> read_params([[maybe_unused]] const Json& args, [[maybe_unused]] const Keys& keys,
                           [[maybe_unused]] std::string_view command,
                           std::index_sequence<I...>) {
  Params out;
  std::string error;
  // Left to right; the first parameter that cannot be read stops the rest.
  bool all = ((error.empty() && [&] {
    auto r = ArgReader<std::tuple_element_t<I, Params>>::read(args, keys[I], command);
    if (!r) {
      error = r.error();
      return false;
    }
    std::get<I>(out) = std::move(r).value();
    return true;
  }()) && ...);
  if (!all) return fail(std::move(error));
  return out;
}

template <class R>
Answer to_answer(R&& result) {
  if (!result) return fail(Json(std::forward<R>(result).error()));
  try {
    return to_answer_value(std::forward<R>(result).value());
  } catch (const std::exception& e) {
    return fail(Json(std::string(e.what())));
  }
}

}  // namespace detail

// Builds a table row for a handler `Result<V, E> handler(const Context&, P1, P2, ...)` (or
// without the context) whose parameters are read from the arguments under the given keys, in
// order.
template <auto Handler, class... Keys>
Command command(std::string name, Runs runs, Keys... keys) {
  using Traits = detail::HandlerTraits<decltype(Handler)>;
  using Params = typename Traits::Params;
  static_assert(std::tuple_size_v<Params> == sizeof...(Keys), "one key per parameter");
  std::array<std::string, sizeof...(Keys)> key_list{std::string(keys)...};
  std::string command_name = name;
  auto call = [key_list, command_name](const Context& ctx, const Json& args) -> Answer {
    auto params = detail::read_params<Params>(
        args, key_list, command_name, std::make_index_sequence<std::tuple_size_v<Params>>{});
    if (!params) return fail(Json(params.error()));
    return detail::to_answer(std::apply(
        [&](auto&&... p) { return Traits::call(Handler, ctx, std::move(p)...); },
        std::move(params).value()));
  };
  return Command{std::move(name), runs, std::move(call)};
}

}  // namespace qv::app
