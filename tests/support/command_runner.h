// Commands run through the real dispatcher inside the test's process, as the page runs them: a
// start that gives the answer's future, and blocking forms that expect success or failure.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"

namespace qv::test {

struct CommandRunner {
  app::Dispatcher& dispatcher;

  std::future<app::Answer> start(const std::string& name, json::Json args) {
    auto answered = std::make_shared<std::promise<app::Answer>>();
    auto done = answered->get_future();
    dispatcher.invoke(name, std::move(args), [answered](app::Answer a) { answered->set_value(std::move(a)); });
    return done;
  }
  app::Answer call(const std::string& name, json::Json args) { return start(name, std::move(args)).get(); }
  // The value of a command expected to succeed (null, with a failed expectation, otherwise).
  json::Json value(const std::string& name, json::Json args) {
    app::Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error().dump());
    return a.ok() ? a->tree() : json::Json();
  }
  // The failure text of a command expected to fail.
  std::string error(const std::string& name, json::Json args) {
    app::Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.ok()) << name;
    return a.ok() ? "" : a.error().get<std::string>();
  }
};

}  // namespace qv::test
