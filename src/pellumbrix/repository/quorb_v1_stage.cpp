// The Quorb V1 stage.
// stages.h holds JSON values by value: the full JSON header comes first.
#include <nlohmann/json.hpp>

#include "pellumbrix/repository/quorb_v1_stage.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <variant>

#include "atif/document.h"
#include "pellumbrix/repository/lean_session.h"
#include "pellumbrix/repository/recipe.h"
#include "platform/queue.h"
#include "platform/text.h"
#include "user_home/user_home.h"

namespace pellumbrix::repository::quorb_v1 {

namespace engine = ::quorb::task::quorb_v1;

// `delegates` looks for this whole text, character for character. Any change to the wording means
// that prompts holding the earlier wording no longer match.
const std::string_view delegation_instruction =
    "Delegate the file edits in this task to the codex agent with acp_subagent: give it the task, the files involved, "
    "and how to check the result. Then read its changes and run the checks yourself before you answer. Answer "
    "questions and do read-only lookups yourself with read-only commands; never delegate them. If Codex is "
    "unavailable or out of capacity, do the edits yourself and say so.";

namespace {

constexpr std::string_view kV1Key = "quorb_v1";
constexpr auto kV1Tick = std::chrono::milliseconds(250);

// The exit code under "exit" when it is a signed 64-bit integer.
std::optional<std::int64_t> v1_exit(const Json* output) {
  if (!output || !output->is_object()) return std::nullopt;
  auto found = output->find("exit");
  if (found == output->end()) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, so they are excluded here and
  // range-checked below. For example, -1 passes here and 0 stored as unsigned passes below, while
  // 9223372036854775808 and 1.0 give none.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return std::nullopt;
}

struct V1Environment {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::filesystem::path state;
};

// Collects the engine's variables and picks its state folder. Without a login environment the
// pairs stay empty, and the folder comes from the fallbacks below.
V1Environment v1_environment(Host& host, const Services& services) {
  V1Environment out;
  if (auto login = host.login_environment()) {
    for (auto& [name, value] : *login) {
      // A pair is dropped whole when either its name or its value is not UTF-8.
      if (platform::text::is_utf8(name) && platform::text::is_utf8(value)) out.pairs.emplace_back(name, value);
    }
  }
  std::optional<std::filesystem::path> home;
  for (const auto& [name, value] : out.pairs) {
    if (name == "HOME") {
      home = std::filesystem::path(value);
      break;
    }
  }
  if (!home) home = services.home ? services.home() : user_home::home_dir();
  // With HOME=/home/u the state is /home/u/.velquarine/quorb; with no home at all it is the quorb
  // folder in the host's store.
  out.state = home ? *home / ".velquarine" / "quorb" : host.store_directory() / "quorb";
  return out;
}

}  // namespace

std::string session(std::string_view task_id) {
  return platform::text::replace_all(engine::session_for(fmt::format("task-{}", task_id)), "agent-", "");
}

bool delegates(std::string_view prompt) { return prompt.find(delegation_instruction) != std::string_view::npos; }

// `count` and `model` belong to the caller and carry over from event to event. Model events only
// update the name and write nothing to the trace.
void hear(Host& host, const engine::Event& event, std::uint64_t& count, std::string& model) {
  if (const auto* named = std::get_if<engine::event::Model>(&event)) {
    // An empty name leaves the last reported model in place.
    if (!named->model.empty()) model = named->model;
    return;
  }
  const auto* tool = std::get_if<engine::event::Tool>(&event);
  // Events of a call still running are skipped, so a command enters the trace and the count once
  // it has finished, not when it starts.
  if (!tool || tool->name != "Run" || tool->running) return;
  // Raised before the id is made, so the first call is "quorb_v1-1".
  ++count;
  const Json* input = tool->input.get();
  const Json* output = tool->output.get();
  std::string command;
  if (input && input->is_string()) {
    command = input->get<std::string>();
  } else if (input) {
    command = atif::document::compact(*input);
  } else {
    // Stands for a call that came without any input.
    command = "null";
  }
  std::string text;
  if (output && output->is_object()) {
    auto found = output->find("output");
    if (found != output->end() && found->is_string()) text = found->get<std::string>();
  }
  const auto exit = v1_exit(output);
  atif::document::Call call;
  call.id = fmt::format("{}-{}", kV1Key, count);
  call.name = "Bash";
  *call.arguments = Json{{"command", command}};
  call.output = lean_session::bounded(text, lean_session::output_cap);
  // A missing or unreadable exit code is an empty optional, which does not equal 0, so such a call
  // is recorded as failed and its note holds a null exit.
  call.outcome = exit == 0 ? atif::document::Outcome::Completed : atif::document::Outcome::Failed;
  auto step = atif::document::Step::called(std::move(call))
                  .noting(fmt::format("{}_tool", kV1Key), Json{{"exit", exit ? Json(*exit) : Json(nullptr)}});
  if (auto appended = host.append(step); !appended) host.fail(appended.error().message());
}

Ended turn(const std::filesystem::path& program, Host& host, const Route& route, const recipe::Recipe* recipe,
           const Services& services) {
  lean_session::Record record;
  record.engine = "quorb-v1";
  record.label = "Quorb";
  const std::string name = session(host.task_id());
  // True once an earlier turn has left a note under this key, which the last append of this
  // function writes.
  const bool resumed = host.earlier_note(kV1Key).has_value();
  const std::string prompt = recipe::agent_prompt(recipe, host, resumed);
  V1Environment environment = v1_environment(host, services);

  Json intent = Json::object();
  intent["program"] = platform::text::path_text(program);
  intent["cwd"] = platform::text::path_text(host.checkout());
  intent["session"] = name;
  intent["state"] = platform::text::path_text(environment.state);
  intent["route_model"] = route.model;
  intent["resume"] = resumed;
  intent["prompt_chars"] = platform::text::char_count(prompt);
  // Recorded before the engine is created, so the trace shows the attempt even if the engine
  // fails. If it cannot be recorded, nothing is started.
  auto effect = host.effect(kV1Key, intent);
  if (!effect) {
    record.error = effect.error().message();
    return record.ended();
  }

  engine::Turn job{host.checkout(), environment.state, name, prompt, std::nullopt, false, delegates(prompt), false};
  // Only the chosen branch is evaluated, so the pairs are moved once; they must not be read after
  // this, while the state path stays usable. A factory may return null, which the worker turns
  // into a failed ending.
  std::unique_ptr<engine::Engine> runner = services.engine ? services.engine(program, std::move(environment.pairs))
                                                           : std::make_unique<engine::Cli>(
                                                                 program, std::move(environment.pairs), services.clock);
  platform::queue::Bounded<engine::Event> events(services.queue_capacity);
  std::atomic<bool> stop{false};
  engine::Ended ending = engine::ended::Failed{"the engine did not start"};
  {
    // The thread joins at the end of this block, which is what makes reading `ending` below free
    // of a race. Everything it captures by reference is declared outside the block and outlives
    // it.
    std::jthread worker([&] {
      // An exception leaving the thread function would terminate the process, and it would also
      // skip closing the queue.
      try {
        ending = runner ? runner->turn(job, stop,
                                       [&events](const engine::Event& event) {
                                         (void)events.push(event);
                                         return false;
                                       })
                        : engine::Ended{engine::ended::Failed{"the engine did not start"}};
      } catch (const std::exception& error) {
        ending = engine::ended::Failed{error.what()};
      } catch (...) {
        ending = engine::ended::Failed{"the engine thread failed"};
      }
      // Closed only after `ending` is set and on every path; without it the loop below would never
      // see the end of the queue.
      events.close_sender();
    });

    std::uint64_t count = 0;
    std::string model;
    const auto& clock = *services.clock;
    auto tick = clock.now() + kV1Tick;
    for (;;) {
      // Returns at the latest at the tick, so cancellation is noticed even while the engine is
      // silent.
      auto popped = events.pop_until(tick, clock);
      if (auto* event = std::get_if<engine::Event>(&popped)) {
        hear(host, *event, count, model);
        // Keeps a busy stream from postponing the cancellation check. With a tick at 250 ms,
        // events handled at 100 and 200 go straight back to the queue, while one handled at 260
        // falls through to the check and the next tick is 510.
        if (clock.now() < tick) continue;
      } else if (std::holds_alternative<platform::queue::End>(popped)) {
        break;
      }
      // Setting the flag does not leave the loop: events are still taken until the queue ends, so
      // a worker waiting on a full queue can go on and finish.
      if (host.cancelled()) (void)stop.exchange(true);
      tick = clock.now() + kV1Tick;
    }
    record.tool_calls = count;
    // Falls back to the admitted model, so the field is always set when the closing note
    // dereferences it.
    record.model = model.empty() ? route.model : model;
  }
  record.session = name;
  record.resumed = resumed;

  Json result;
  if (const auto* reply = std::get_if<engine::ended::Replied>(&ending)) {
    record.text = lean_session::bounded(reply->reply, lean_session::message_cap);
    // A blank reply gets no step in the trace, though the turn still counts as answered.
    if (!platform::text::trim_white_space(record.text).empty()) {
      (void)host.append(atif::document::Step::said(atif::document::Source::Agent, record.text));
    }
    record.output_tokens = reply->tokens;
    record.stop = Ended::Stop::normal;
    result = Json{{"status", "answered"}, {"tokens", reply->tokens}};
  } else if (const auto* failed = std::get_if<engine::ended::Failed>(&ending)) {
    // The turn record keeps the whole error text; only the copy in the effect's result is cut to
    // the cap.
    record.error = fmt::format("Quorb stopped: {}", failed->error);
    result = Json{{"status", "failed"}, {"error", lean_session::bounded(failed->error, lean_session::error_cap)}};
  } else {
    // A cancelled turn carries no error, only its stop reason.
    record.stop = Ended::Stop::cancelled;
    result = Json{{"status", "cancelled"}};
  }
  // An engine failure noted above is kept; the recording error is reported only when there is no
  // earlier one.
  if (auto recorded = host.result(*effect, kV1Key, result); !recorded && !record.error) {
    record.error = recorded.error().message();
  }
  (void)host.append(atif::document::Step::said(atif::document::Source::System, "The Quorb V1 session this turn ran in.")
                        .noting(kV1Key, Json{{"session", name}, {"model", *record.model}, {"resumed", resumed}}));
  return record.ended();
}

}  // namespace pellumbrix::repository::quorb_v1
