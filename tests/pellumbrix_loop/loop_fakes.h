#pragma once
// Stand-ins for what the step loop talks to: an in-memory environment (scripted
// command results, files, steering, a stop switch), a generator that plays a
// script of replies, a judge that answers per question set, an observer that
// records every event, and hook registries of test hooks.
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/run.h"
#include "quorb_delegate/session.h"
#include "quorb_sdk/hooks.h"
#include "quorb_sdk/registry.h"

namespace loop_fakes {

using Json = nlohmann::ordered_json;
namespace env = pellumbrix_loop::env;
namespace models = pellumbrix_loop::models;
namespace run = pellumbrix_loop::run;
namespace state = pellumbrix_loop::state;

// A command result that passed, or that exited with `code`.
inline state::CommandResult exited(std::string command, int code, std::string output = {}) {
  return state::CommandResult{std::move(command), code, false, 0.5, std::move(output)};
}

// An environment held in memory. Commands answer from `answers` (by exact text),
// else `on_run`, else exit 0 with no output; "ls -1 {dir}/*.sh 2>/dev/null" lists the
// ".sh" files of `files` under that folder.
class FakeEnv final : public env::Env {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, state::CommandResult> answers;
  std::function<std::optional<state::CommandResult>(std::string_view)> on_run;
  std::deque<std::vector<std::string>> steering_batches;  // one batch per call
  std::function<bool()> stop_when;
  std::vector<std::string> ran;
  std::vector<std::chrono::seconds> timeouts;
  std::vector<std::string> reads;

  state::CommandResult run(std::string_view command, std::chrono::seconds timeout) override {
    ran.emplace_back(command);
    timeouts.push_back(timeout);
    if (auto found = answers.find(std::string(command)); found != answers.end()) {
      state::CommandResult result = found->second;
      result.command = std::string(command);
      return result;
    }
    if (on_run) {
      if (auto result = on_run(command)) {
        result->command = std::string(command);
        return *result;
      }
    }
    const std::string_view ls = "ls -1 ";
    if (command.starts_with(ls) && command.ends_with("/*.sh 2>/dev/null")) {
      const std::string folder(command.substr(ls.size(), command.size() - ls.size() - 17));
      std::string listing;
      for (const auto& [path, text] : files) {
        if (path.starts_with(folder + "/") && path.ends_with(".sh")) listing += path + "\n";
      }
      return exited(std::string(command), 0, listing);
    }
    return exited(std::string(command), 0);
  }

  std::optional<std::string> read(std::string_view path) override {
    reads.emplace_back(path);
    auto found = files.find(std::string(path));
    if (found == files.end()) return std::nullopt;
    return found->second;
  }

  std::vector<std::string> steering() override {
    if (steering_batches.empty()) return {};
    std::vector<std::string> batch = std::move(steering_batches.front());
    steering_batches.pop_front();
    return batch;
  }

  bool stopped() override { return stop_when ? stop_when() : false; }
};

// A next action record from its parts.
inline models::NextAction action(std::string rationale, std::vector<std::string> commands = {}, bool finished = false) {
  models::NextAction out;
  out.rationale = std::move(rationale);
  out.commands = std::move(commands);
  out.finished = finished;
  return out;
}

// A generation of `next` at an exact price.
inline models::Generated reply(models::NextAction next, double usd = 0.01) {
  models::Generated out;
  out.action = std::move(next);
  out.model = "test-model";
  out.usd = usd;
  out.known_usd = usd;
  return out;
}

// A generation whose reply could not be used.
inline models::Generated bad_reply(std::string error) {
  models::Generated out;
  out.action = std::unexpected(std::move(error));
  out.model = "test-model";
  out.usd = 0.0;
  return out;
}

// Plays its replies in order; past the end, a bad reply "no more replies".
class ScriptedGenerator final : public models::Generate {
 public:
  std::deque<models::Generated> replies;
  std::vector<std::pair<std::string, std::string>> calls;  // (system, prompt)
  std::size_t warms = 0;
  std::optional<models::Exhausted> out_of_capacity;
  std::function<void()> on_generate;  // runs at each call (moves a clock, say)

  models::Generated generate(std::string_view system, std::string_view prompt) override {
    calls.emplace_back(std::string(system), std::string(prompt));
    if (on_generate) on_generate();
    if (replies.empty()) return bad_reply("no more replies");
    models::Generated next = std::move(replies.front());
    replies.pop_front();
    return next;
  }
  void warm(std::string_view) override { ++warms; }
  std::optional<models::Exhausted> exhausted() const override { return out_of_capacity; }
};

// A judgment with these answers, at `usd`.
inline models::Judgment judgment(models::Answers answers, std::optional<double> usd = 0.001) {
  models::Judgment out;
  out.answers = std::move(answers);
  out.usd = usd;
  return out;
}

// Answers each question set by its id (`by_set`), else with no answers at no cost;
// records every request.
class ScriptedJudge final : public models::Judge {
 public:
  struct Asked {
    std::string set;
    std::vector<std::string> questions;
    Json state;
  };
  std::map<std::string, std::function<models::Judgment(const Json&)>> by_set;
  std::vector<Asked> asked;

  models::Judgment judge(const models::QuestionSet& set, const Json& state) override {
    Asked one{set.id, {}, state};
    for (const auto& question : set.questions) one.questions.push_back(question.id);
    asked.push_back(std::move(one));
    if (auto found = by_set.find(set.id); found != by_set.end()) return found->second(state);
    return judgment({}, 0.0);
  }

  // The requests of one set, in order.
  std::vector<Asked> of(std::string_view set) const {
    std::vector<Asked> out;
    for (const auto& one : asked) {
      if (one.set == set) out.push_back(one);
    }
    return out;
  }
};

inline constexpr std::string_view judge_set = "velquarine.pellumbrix.judge.v1";

// Records every event as its JSON form.
class RecordingObserver final : public run::Observer {
 public:
  std::vector<Json> events;
  std::vector<double> seconds;

  void event(const run::Event& event, double at) override {
    events.push_back(run::to_json(event));
    seconds.push_back(at);
  }

  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("event").get<std::string>());
    return out;
  }
  std::vector<Json> of(std::string_view tag) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e.at("event") == tag) out.push_back(e);
    }
    return out;
  }
};

// An ordinary test hook on `event` that answers with `decide`.
inline quorb_sdk::registry::Hook test_hook(
    std::string name, quorb_sdk::events::Event event,
    std::function<quorb_sdk::outcome::HookOutcome(const quorb_sdk::events::Call&)> decide) {
  quorb_sdk::registry::Hook hook;
  hook.name = std::move(name);
  hook.event = event;
  hook.decide = quorb_sdk::decide::make(
      [decide = std::move(decide)](const quorb_sdk::events::Call& call) -> quorb_sdk::decide::Decision {
        return decide(call);
      });
  return hook;
}

// A hook runner over these hooks, as the loop's backend fires them.
inline quorb_sdk::hooks::Hooks hooks_of(std::vector<quorb_sdk::registry::Hook> hooks) {
  quorb_sdk::registry::Registry registry;
  for (auto& hook : hooks) (void)registry.add(std::move(hook));
  return std::move(*quorb_sdk::hooks::Hooks::make(std::move(registry), 4000, 32000,
                                                  quorb_delegate::session::HookBackend::QuorbLoop));
}

// Limits for tests: 10 steps, $100, no acceptance tests.
inline run::Limits test_limits() {
  run::Limits limits;
  limits.max_steps = 10;
  limits.max_usd = 100;
  limits.command_seconds = 30;
  limits.test_seconds = 20;
  limits.max_bad_replies = 3;
  limits.max_idle_replies = 3;
  limits.max_refused_finishes = 3;
  limits.green_nudge = 2;
  limits.green_stop = 5;
  limits.strong_steps = 2;
  return limits;
}

// A loop run's parts, held together for one test.
struct Rig {
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
  std::vector<quorb_sdk::registry::Hook> hooks;
  ScriptedGenerator generator;
  ScriptedGenerator strong;
  ScriptedJudge judge;
  RecordingObserver observer;
  models::QuestionSet questions = models::question_set();
  models::QuestionSet route = models::route_set();
  run::Limits limits = test_limits();
  state::State start;
  bool with_strong = false;
  const knowledge::search::Retriever* retriever = nullptr;
  platform::clock::ManualClock clock;

  Rig() {
    start.task = "Write hello.txt.";
    start.environment = "A Debian container.";
  }

  run::Finished go(std::string_view instruction = "Do the task.") {
    env::Hooked hooked(env, hooks_of(std::move(hooks)));
    run::Crew crew{generator, judge, questions, route, with_strong ? &strong : nullptr, retriever};
    return run::run(start, instruction, hooked, crew, limits, observer, clock);
  }
};

}  // namespace loop_fakes
