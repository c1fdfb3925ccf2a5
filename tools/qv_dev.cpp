// qv-dev: runs commands through the real dispatcher without a window, for tests and
// developers. Prints one line per event emitted, then one line with the answer.
//
//   qv-dev invoke NAME [JSON]     one command; exit 0 when it answered a value, 1 on failure
//   qv-dev session                one {"cmd":..,"args":..} object per line on stdin
//
// Exit status 2 is a usage error.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/dispatcher.h"
#include "lib/commands.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"

namespace {

using qv::app::Answer;
using qv::json::Json;

void print_line(const Json& line) {
  std::string text = qv::json::dump_compact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_answer(const Answer& a) {
  Json line = Json::object();
  line["ok"] = a.ok();
  if (a.ok())
    line["value"] = a.value();
  else
    line["error"] = a.error();
  print_line(line);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "qv-dev: %s\nusage: qv-dev invoke NAME [JSON] | qv-dev session\n",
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
  qv::app::Dispatcher dispatcher{*app, qv::lib::command_table()};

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

int invoke(const std::string& name, const std::string& args_text) {
  auto args = parse_args(args_text);
  if (!args) return usage(args.error());
  Runner runner;
  Answer a = runner.run(name, std::move(args).value());
  runner.drain();
  print_answer(a);
  return a.ok() ? 0 : 1;
}

int session() {
  Runner runner;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no mode given");
  std::string mode = argv[1];
  if (mode == "invoke") {
    if (argc < 3 || argc > 4) return usage("invoke takes NAME and optional JSON");
    return invoke(argv[2], argc == 4 ? argv[3] : "{}");
  }
  if (mode == "session") {
    if (argc != 2) return usage("session takes no arguments");
    return session();
  }
  return usage("unknown mode " + mode);
}
