// qv-dev: runs commands through the real dispatcher without a window, for tests and
// developers. Prints one line per event emitted, then one line with the answer.
//
//   qv-dev invoke [--dialog-answers FILE] NAME [JSON]
//                                 one command; exit 0 when it answered a value, 1 on failure
//   qv-dev session [--dialog-answers FILE]
//                                 one {"cmd":..,"args":..} object per line on stdin
//   qv-dev serve --sandbox DIR    the loopback bridge for browser tests (see serve below)
//   qv-dev menu ID                chooses the menu item ID as the user would: prints the events
//                                 it sends and one {"opener":..} line per opener call
//   qv-dev commands               the command table's names, one per line, sorted
//
// FILE holds a JSON array: each dialog a command shows takes the next element as its answer
// (ignored for a message, a boolean for a confirm, a path or null for the file dialogs); when
// they run out, dialogs answer as cancelled. Exit status 2 is a usage error.
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "app/commands.h"
#include "app/config.h"
#include "app/dispatcher.h"
#include "app/menu_events.h"
#include "shell/assets.h"
#include "shell/loopback_http.h"
#include "shell/media_server.h"
#include "shell_backends/headless/headless_shell.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using qv::app::Answer;
using qv::json::Json;

void print_line(qv::json::Document line) {
  std::string text = std::move(line).compact() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_answer(Answer a) { print_line(qv::app::envelope(std::move(a))); }

int usage(const std::string& why) {
  std::fprintf(stderr,
               "qv-dev: %s\nusage: qv-dev invoke [--dialog-answers FILE] NAME [JSON] | "
               "qv-dev session [--dialog-answers FILE] | qv-dev serve --sandbox DIR | qv-dev menu ID | "
               "qv-dev commands\n",
               why.c_str());
  return 2;
}

struct Runner {
  qv::shell::HeadlessShell shell{[](std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(line);
  }};
  std::unique_ptr<qv::app::App> app = std::make_unique<qv::app::App>(shell);
  qv::app::Dispatcher dispatcher{*app, qv::app::command_table()};

  // Dispatches on this (the main) thread and keeps running main-thread jobs until answered.
  Answer run(const std::string& name, Json args) {
    std::optional<Answer> answer;
    dispatcher.invoke(name, std::move(args), [this, &answer](Answer a) {
      auto shared = std::make_shared<Answer>(std::move(a));
      shell.run_on_main([&answer, shared] { answer = std::move(*shared); });
    });
    shell.run_until([&] { return answer.has_value(); });
    return std::move(*answer);
  }

  // Jobs that nobody awaits (a prewarm, say) still run to their end before the process exits.
  void drain() { app.reset(); }
};

qv::Result<Json> parse_args(const std::string& text) {
  auto args = qv::json::parse_strict(text);
  if (!args) return qv::fail("arguments are not JSON: " + args.error());
  if (!args->is_object()) return qv::fail("arguments must be a JSON object");
  return args;
}

// The answers of a --dialog-answers file, in order.
qv::Result<std::vector<Json>> read_dialog_answers(const std::string& path) {
  auto text = qv::util::read_file(path);
  if (!text) return qv::fail("cannot read the dialog answers: " + text.error());
  auto answers = qv::json::parse_strict(*text);
  if (!answers) return qv::fail("dialog answers are not JSON: " + answers.error());
  if (!answers->is_array()) return qv::fail("dialog answers must be a JSON array");
  return std::vector<Json>(answers->begin(), answers->end());
}

int invoke(const std::string& name, const std::string& args_text,
           const std::vector<Json>& dialog_answers) {
  auto args = parse_args(args_text);
  if (!args) return usage(args.error());
  Runner runner;
  for (const auto& answer : dialog_answers) runner.shell.queue_dialog_answer(answer);
  Answer a = runner.run(name, std::move(args).value());
  runner.drain();
  const bool ok = a.ok();
  print_answer(std::move(a));
  return ok ? 0 : 1;
}

int session(const std::vector<Json>& dialog_answers) {
  Runner runner;
  for (const auto& answer : dialog_answers) runner.shell.queue_dialog_answer(answer);
  bool malformed = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = qv::json::parse_strict(line);
    const Json* cmd = request ? qv::json::member(*request, "cmd") : nullptr;
    const Json* args = request ? qv::json::member(*request, "args") : nullptr;
    if (!cmd || !cmd->is_string() || (args && !args->is_object() && !args->is_null())) {
      malformed = true;
      print_answer(qv::fail(Json("qv-dev: each line must be {\"cmd\": NAME, \"args\": {...}}")));
      continue;
    }
    Json call_args = (args && args->is_object()) ? *args : Json::object();
    print_answer(runner.run(cmd->get<std::string>(), std::move(call_args)));
  }
  runner.drain();
  return malformed ? 2 : 0;
}


// ---- serve: the production page against the real backend, for browser tests ----
//
// Listens on 127.0.0.1 at a free port and prints one line {"url":..,"token":..,"media":..}
// (media: the base URL of the media server for audio and video). Every request
// must carry the token in the X-QV-Token header, name this server in Host, and, when it has an
// Origin, come from this server's origin. It serves the embedded assets as the app scheme does,
// POST /__qv/invoke answers one bridge message {"cmd","args"} with its envelope, and
// GET /__qv/events?after=N waits for the events after N that the page listens to, and
// POST /__qv/dialog-answers queues a JSON array of dialog answers as --dialog-answers does
// (the test answers the save dialog the page is about to show), POST /__qv/menu chooses the
// menu item named by a JSON string as the user would, and GET /__qv/opener-log answers the
// opener calls so far ("open_url URL", ...). HOME and the XDG folders point
// into the sandbox folder for the whole run.

struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Json> events;  // {"seq","event","payload"}
  int64_t last_seq = 0;
};

bool enter_sandbox(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root)) return false;
  const std::pair<const char*, fs::path> vars[] = {{"HOME", root},
                                                   {"XDG_CONFIG_HOME", root / ".config"},
                                                   {"XDG_DATA_HOME", root / ".local/share"},
                                                   {"XDG_CACHE_HOME", root / ".cache"}};
  for (const auto& [name, path] : vars) {
    fs::create_directories(path, ec);
    if (ec || setenv(name, path.c_str(), 1) != 0) return false;
  }
  return true;
}

qv::shell::http::Response json_response(qv::json::Document body) {
  qv::shell::http::Response r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body).compact();
  return r;
}

int serve(int argc, char** argv) {
  using qv::shell::http::Request;
  using qv::shell::http::Response;
  if (argc != 4 || std::string(argv[2]) != "--sandbox")
    return usage("serve needs --sandbox DIR and nothing else");
  if (!enter_sandbox(argv[3])) return usage(std::string("no sandbox folder at ") + argv[3]);

  auto config = qv::app::build_app_config();
  if (!config) {
    std::fprintf(stderr, "qv-dev: %s\n", config.error().c_str());
    return 1;
  }
  EventLog log;
  std::unique_ptr<qv::app::Bridge> bridge;
  qv::shell::HeadlessShell shell([&](std::string_view event, const Json& payload) {
    if (!bridge || !bridge->listens(event)) return;
    std::lock_guard lock(log.mutex);
    log.events.push_back(Json{{"seq", ++log.last_seq}, {"event", event}, {"payload", payload}});
    log.changed.notify_all();
  });
  shell.add_window(std::string(qv::shell::kMainWindow), false);
  shell.add_window(std::string(qv::shell::kSplashWindow), true);
  qv::app::App app(shell);
  qv::app::Dispatcher dispatcher(app, qv::app::command_table());
  bridge = std::make_unique<qv::app::Bridge>(shell, dispatcher, *config,
                                             std::string(qv::shell::kMainWindow));

  std::string token = qv::util::random_name_part() + qv::util::random_name_part();
  std::string host;  // set once the port is known, before any request can arrive
  std::mutex host_mutex;

  auto handle = [&](const Request& req) -> Response {
    {
      std::lock_guard lock(host_mutex);
      if (req.header("host") != host) return Response::text(403, "wrong host");
      std::string origin = req.header("origin");
      if (!origin.empty() && origin != "http://" + host) return Response::text(403, "wrong origin");
    }
    if (!qv::shell::http::same_secret(req.header("x-qv-token"), token))
      return Response::text(403, "token required");
    auto path = req.path();
    if (!path) return Response::text(400, "bad path");
    if (*path == "/__qv/invoke") {
      if (req.method != "POST") return Response::text(405, "POST only");
      auto message = qv::json::parse_strict(req.body);
      if (!message) return Response::text(400, "not JSON: " + message.error());
      auto answered = std::make_shared<std::promise<qv::app::Envelope>>();
      auto done = answered->get_future();
      shell.post_to_main([&, msg = std::move(message).value(), answered] {
        bridge->handle(msg, [answered](qv::app::Envelope envelope) {
          answered->set_value(std::move(envelope));
        });
      });
      return json_response(done.get());
    }
    if (*path == "/__qv/dialog-answers") {
      if (req.method != "POST") return Response::text(405, "POST only");
      auto answers = qv::json::parse_strict(req.body);
      if (!answers || !answers->is_array()) return Response::text(400, "a JSON array of answers");
      auto queued = std::make_shared<std::promise<void>>();
      auto done = queued->get_future();
      // The shell's dialog queue belongs to the main thread.
      shell.post_to_main([&shell, list = std::move(answers).value(), queued] {
        for (const auto& answer : list) shell.queue_dialog_answer(answer);
        queued->set_value();
      });
      done.wait();
      return json_response(Json{{"queued", true}});
    }
    if (*path == "/__qv/menu") {
      if (req.method != "POST") return Response::text(405, "POST only");
      auto id = qv::json::parse_strict(req.body);
      if (!id || !id->is_string()) return Response::text(400, "a JSON string: the item id");
      auto chosen = std::make_shared<std::promise<void>>();
      auto done = chosen->get_future();
      shell.post_to_main([&shell, item = id->get<std::string>(), chosen] {
        qv::app::menu_handler(shell)(item);
        chosen->set_value();
      });
      done.wait();
      return json_response(Json{{"chosen", true}});
    }
    if (*path == "/__qv/opener-log") {
      if (req.method != "GET") return Response::text(405, "GET only");
      auto copied = std::make_shared<std::promise<Json>>();
      auto done = copied->get_future();
      shell.post_to_main([&shell, copied] {
        Json calls = Json::array();
        for (const auto& call : shell.opener_log()) calls.push_back(call);
        copied->set_value(std::move(calls));
      });
      return json_response(done.get());
    }
    if (*path == "/__qv/events") {
      if (req.method != "GET") return Response::text(405, "GET only");
      int64_t after = 0;
      if (auto a = req.query("after")) after = std::atoll(a->c_str());
      std::unique_lock lock(log.mutex);
      log.changed.wait_for(lock, std::chrono::seconds(20), [&] { return log.last_seq > after; });
      Json out = Json::array();
      for (const auto& e : log.events) {
        if (e["seq"].get<int64_t>() > after) out.push_back(e);
      }
      return json_response(out);
    }
    if (req.method != "GET" && req.method != "HEAD") return Response::text(405, "GET or HEAD");
    auto asset = qv::shell::serve_asset(config->assets, *path);
    if (!asset) return Response::text(500, asset.error());
    Response r;
    r.headers.emplace_back("Content-Type", asset->media_type);
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::move(asset->bytes);
    return r;
  };
  std::unique_lock hold_requests(host_mutex);
  auto server = qv::shell::http::Server::start(handle);
  if (!server) {
    std::fprintf(stderr, "qv-dev: %s\n", server.error().c_str());
    return 1;
  }
  host = "127.0.0.1:" + std::to_string((*server)->port());
  hold_requests.unlock();
  // Audio and video reach the page through the media server, as in the window; the harness
  // hands its base URL to the page.
  auto media = qv::shell::MediaServer::start(shell.asset_scope());
  if (!media) {
    std::fprintf(stderr, "qv-dev: %s\n", media.error().c_str());
    return 1;
  }
  print_line(Json{{"url", "http://" + host + "/"}, {"token", token}, {"media", (*media)->base_url()}});
  // Runs the main thread's jobs until the process is ended.
  shell.run_until([] { return false; });
  return 0;
}

// The menu's handler as start-up registers it, on the headless shell.
int choose_menu_item(const std::string& id) {
  Runner runner;
  qv::app::menu_handler(runner.shell)(id);
  runner.drain();
  for (const auto& call : runner.shell.opener_log()) print_line(Json{{"opener", call}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no mode given");
  if (std::string(argv[1]) == "menu") {
    if (argc != 3) return usage("menu takes one item id");
    return choose_menu_item(argv[2]);
  }
  std::string mode = argv[1];
  if (mode == "commands") {
    if (argc != 2) return usage("commands takes no arguments");
    std::vector<std::string> names;
    for (const auto& c : qv::app::command_table()) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  std::vector<Json> dialog_answers;
  int first = 2;  // the first argument after the mode and its option
  if ((mode == "invoke" || mode == "session") && argc > 2 &&
      std::string(argv[2]) == "--dialog-answers") {
    if (argc < 4) return usage("--dialog-answers needs a FILE");
    auto answers = read_dialog_answers(argv[3]);
    if (!answers) return usage(answers.error());
    dialog_answers = std::move(answers).value();
    first = 4;
  }
  if (mode == "invoke") {
    if (argc - first < 1 || argc - first > 2) return usage("invoke takes NAME and optional JSON");
    return invoke(argv[first], argc - first == 2 ? argv[first + 1] : "{}", dialog_answers);
  }
  if (mode == "session") {
    if (argc != first) return usage("session takes no arguments but --dialog-answers FILE");
    return session(dialog_answers);
  }
  if (mode == "serve") return serve(argc, argv);
  return usage("unknown mode " + mode);
}
