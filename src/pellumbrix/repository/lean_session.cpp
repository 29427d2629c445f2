// The lean command-line session stage, the text cutter and usage reading the
// agent stages share, and the host's defaults for what only the agent stages ask.
// stages.h holds JSON values by value: the full JSON header comes first.
#include <nlohmann/json.hpp>

#include "pellumbrix/repository/lean_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "pellumbrix/repository/claude_session.h"
#include "pellumbrix/repository/codex_session.h"
#include "pellumbrix/repository/hooks.h"
#include "pellumbrix/repository/recipe.h"
#include "pellumbrix_loop/failover.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "quorb/runs/capacity.h"
#include "user_home/user_home.h"

namespace pellumbrix::repository {

std::string Host::task_id() const { return {}; }
std::optional<std::string> Host::start_refusal() const { return std::nullopt; }
std::optional<std::string> Host::origin_refusal() { return std::nullopt; }
quorb::task::Result<CommandRun> Host::check(std::chrono::seconds limit, std::string_view command) {
  return this->command(limit, command);
}
std::optional<Json> Host::earlier_note(std::string_view) const { return std::nullopt; }
std::optional<std::vector<std::pair<std::string, std::string>>> Host::login_environment() { return std::nullopt; }

namespace lean_session {

namespace {

using quorb_delegate::delegate::Report;
using quorb_delegate::delegate::Status;
namespace stream = quorb_delegate::stream;
using atif::document::Source;
using atif::document::Step;

constexpr std::string_view kEllipsis = "…";
constexpr auto kLeanWatchPeriod = std::chrono::seconds(2);
// The least time between two readings of the task store by the drive's cancel
// check, which the drive asks at every tick.
constexpr auto kLeanAskPeriod = std::chrono::milliseconds(250);

// Whether the usage object reports `key` as a whole number of tokens.
bool lean_reports(const Json& usage, std::string_view key) {
  auto found = usage.find(std::string(key));
  return found != usage.end() &&
         (found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0));
}

std::uint64_t lean_non_negative(const Json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

bool lean_blank(std::string_view text) { return platform::text::trim_white_space(text).empty(); }

Json lean_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json lean_optional_count(const std::optional<std::uint64_t>& count) { return count ? Json(*count) : Json(nullptr); }

// The limit as the effect result writes it.
Json lean_limit_json(const quorb_delegate::limit::Limit& limit) {
  Json out = Json::object();
  out["provider"] = limit.agent;
  out["message"] = limit.message;
  out["resets_at"] = limit.resets_at ? Json(*limit.resets_at) : Json(nullptr);
  out["window"] = lean_optional_text(limit.kind);
  out["status"] = limit.status ? Json(*limit.status) : Json(nullptr);
  return out;
}

Json lean_result_json(const Report& report) {
  const auto& summary = report.summary;
  const Json* usage = summary.usage && (*summary.usage)->is_object() ? &**summary.usage : nullptr;
  const auto [input, cache_read, cache_creation] = input_parts(usage);
  Json out = Json::object();
  out["status"] = report.status.name();
  out["status_detail"] = report.status.display();
  out["session"] = lean_optional_text(summary.session_id);
  out["model"] = lean_optional_text(summary.model);
  out["version"] = lean_optional_text(summary.version);
  out["num_turns"] = lean_optional_count(summary.turns);
  out["items"] = lean_optional_count(summary.items);
  out["cost_usd"] = summary.cost_usd ? Json(*summary.cost_usd) : Json(nullptr);
  out["usage"] = summary.usage ? **summary.usage : Json(nullptr);
  out["input_tokens"] = input;
  out["cache_read_input_tokens"] = cache_read;
  out["cache_creation_input_tokens"] = cache_creation;
  out["milliseconds"] = report.elapsed_ms;
  out["limit"] = summary.limit ? lean_limit_json(*summary.limit) : Json(nullptr);
  out["stream"] = report.stream ? **report.stream : Json(nullptr);
  out["stderr_tail"] = report.status.kind == Status::Kind::answered ? Json(nullptr)
                                                                    : Json(bounded(report.notes_tail, error_cap));
  return out;
}

// The login environment's pairs that are valid UTF-8, and the home folder.
struct LeanEnvironment {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::filesystem::path> home;
};

LeanEnvironment lean_environment(Host& host, const Services& services) {
  LeanEnvironment out;
  if (auto login = host.login_environment()) {
    for (auto& [name, value] : *login) {
      if (platform::text::is_utf8(name) && platform::text::is_utf8(value)) out.pairs.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : out.pairs) {
    if (name == "HOME") {
      out.home = std::filesystem::path(value);
      break;
    }
  }
  if (!out.home) out.home = services.home ? services.home() : user_home::home_dir();
  return out;
}

Json lean_intent(const std::filesystem::path& program, const Host& host, const Route& route, std::string_view effort,
                 const quorb_delegate::delegate::Cli& cli, const LeanAgent& agent,
                 const std::optional<std::string>& resume, const quorb_delegate::delegate::Briefing& briefing) {
  Json out = Json::object();
  out["program"] = platform::text::path_text(program);
  out["cwd"] = platform::text::path_text(host.checkout());
  out["model"] = route.model;
  out["effort"] = effort;
  out["tools"] = lean_optional_text(cli.tools);
  out["prompt_cache_ttl"] = lean_optional_text(cli.prompt_cache_ttl);
  out["system"] = cli.system ? Json(cli.system->sections) : Json(nullptr);
  out["codex_config"] = agent.config_overrides;
  out["resume"] = lean_optional_text(resume);
  out["briefing_chars"] = briefing.chars();
  out["briefing_sha256"] = briefing.sha256();
  out["artifacts"] = cli.folder_text;
  return out;
}

// Asks the host every 2 s whether the task was cancelled, until it says so or the
// watcher is dropped.
class LeanWatcher {
 public:
  LeanWatcher(Host& host, std::shared_ptr<platform::clock::Clock> clock)
      : thread_([this, &host, clock = std::move(clock)](std::stop_token stop) {
          while (clock->sleep_for(kLeanWatchPeriod, stop)) {
            if (host.cancelled()) {
              won_ = true;
              return;
            }
          }
        }) {}
  bool won() const { return won_.load(); }

 private:
  std::atomic<bool> won_{false};
  std::jthread thread_;
};

// The highest turn number of the "delegate-{n}." files in the session folder, 0
// without any. Every run of a task shares its folder, and each run's executor counts
// its turns from 1: a later run numbers its files after the earlier runs' so that
// their streams stay what their traces name.
std::uint32_t lean_turns_in(const std::filesystem::path& folder) {
  constexpr std::string_view prefix = "delegate-";
  std::uint32_t highest = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto number = platform::text::ascii_digits(rest.substr(0, rest.find('.')));
    if (number && *number < std::numeric_limits<std::uint32_t>::max()) {
      highest = std::max(highest, static_cast<std::uint32_t>(*number));
    }
  }
  return highest;
}

pellumbrix_loop::capacity::Refusal lean_own_refusal(pellumbrix_loop::capacity::Provider provider,
                                                    const quorb_delegate::limit::Limit& limit, std::uint64_t now) {
  using pellumbrix_loop::capacity::Kind;
  const Kind kind = limit.status == 429 && !limit.kind ? Kind::rate_limit : Kind::usage_limit;
  return pellumbrix_loop::capacity::Refusal(provider, kind, now, limit.resets_at);
}

}  // namespace

std::string bounded(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(platform::text::prefix_within(text, max));
  out += kEllipsis;
  return out;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> input_parts(const Json* usage) {
  if (!usage || !usage->is_object()) return {0, 0, 0};
  return {lean_non_negative(*usage, "input_tokens"), lean_non_negative(*usage, "cache_read_input_tokens"),
          lean_non_negative(*usage, "cache_creation_input_tokens")};
}

Ended Record::ended() const {
  Ended out;
  out.usd = cost_usd;
  out.error = error;
  out.asked = asked;
  out.stop = refused && stop == Ended::Stop::incomplete ? Ended::Stop::refused : stop;
  out.stop_note = stop_note;
  Json& details = *out.details;
  details["engine"] = engine;
  details["label"] = label;
  details["text"] = text;
  details["session"] = lean_optional_text(session);
  details["model"] = lean_optional_text(model);
  details["cost_usd"] = cost_usd ? Json(*cost_usd) : Json(nullptr);
  details["input_tokens"] = input_tokens;
  details["output_tokens"] = output_tokens;
  Json stats = Json::object();
  for (const auto& [name, value] : turn_stats) stats[name] = value;
  details["turn_stats"] = std::move(stats);
  details["tool_calls"] = tool_calls;
  details["resumed"] = resumed;
  if (refused) details["refused"] = *refused;
  details["stop_reason"] = stop == Ended::Stop::normal      ? Json("end_turn")
                           : stop == Ended::Stop::cancelled ? Json("cancelled")
                           : stop == Ended::Stop::refused   ? Json("refusal")
                                                            : Json(nullptr);
  return out;
}

const LeanAgent& codex() {
  static const LeanAgent agent{"codex-session",
                               "Codex",
                               "codex_session",
                               "codex-session",
                               "medium",
                               [](std::string_view model, const std::optional<std::string>& effort) {
                                 return codex_session::executor(model, effort);
                               },
                               [](const std::optional<std::filesystem::path>& home) {
                                 return codex_session::credential(home, quorb_delegate::delegate::process_lookup());
                               },
                               {"service_tier=\"default\""},
                               pellumbrix_loop::capacity::Provider::codex};
  return agent;
}

const LeanAgent& claude() {
  static const LeanAgent agent{"claude-code-session",
                               "Claude Code",
                               "claude_session",
                               "claude-session",
                               "medium",
                               [](std::string_view model, const std::optional<std::string>& effort) {
                                 return claude_session::executor(model, effort);
                               },
                               [](const std::optional<std::filesystem::path>& home) {
                                 return claude_session::credential(home, quorb_delegate::delegate::process_lookup());
                               },
                               {},
                               pellumbrix_loop::capacity::Provider::claude};
  return agent;
}

void Transcript::append(const Step& step) {
  if (auto appended = host_.append(step); !appended) host_.fail(appended.error().message());
}

void Transcript::hear(const stream::Event& event) {
  if (const auto* done = std::get_if<stream::kind::CommandCompleted>(&event.kind)) {
    ++heard_;
    atif::document::Call call;
    call.id = fmt::format("{}-{}", agent_.key, event.seq);
    call.name = "Bash";
    *call.arguments = Json{{"command", done->command}};
    call.output = bounded(done->output, output_cap);
    call.outcome = done->exit_code && *done->exit_code != 0 ? atif::document::Outcome::Failed
                                                            : atif::document::Outcome::Completed;
    append(Step::called(std::move(call))
               .by(model_)
               .noting(fmt::format("{}_tool", agent_.key),
                       Json{{"exit_code", done->exit_code ? Json(*done->exit_code) : Json(nullptr)}}));
  } else if (const auto* changed = std::get_if<stream::kind::ArtifactChanged>(&event.kind)) {
    ++heard_;
    append(Step::said(Source::System, fmt::format("{} changed {} ({}).", agent_.label, changed->path, changed->change))
               .noting(fmt::format("{}_artifact", agent_.key),
                       Json{{"path", changed->path}, {"change", changed->change}}));
  } else if (const auto* claim = std::get_if<stream::kind::AssistantClaim>(&event.kind)) {
    if (lean_blank(claim->text)) return;
    last_ = bounded(claim->text, message_cap);
    append(Step::said(Source::Agent, last_).by(model_));
  }
}

namespace {

struct LeanRun {
  const std::filesystem::path& program;
  const LeanAgent& agent;
  Host& host;
  const Route& route;
  const recipe::Recipe* recipe;
  const Services& services;
};

std::uint64_t lean_now(const Services& services) {
  return services.unix_now ? services.unix_now() : pellumbrix_loop::failover::unix_now();
}

// Books a limit the agent hit after doing some work.
void lean_book(const LeanRun& run, const quorb_delegate::limit::Limit& limit) {
  const auto now = lean_now(run.services);
  const auto refusal = run.services.from_limit ? run.services.from_limit(run.agent.provider, limit, now)
                                               : quorb::task::capacity::from_limit(run.agent.provider, limit, now);
  if (auto booked = pellumbrix_loop::capacity::record(run.host.store_directory(), refusal); !booked) {
    (void)platform::stream::write(
        stderr, fmt::format("pellumbrix: the capacity book was not updated: {}\n", booked.error().message()));
  }
}

// The turn ends on `error`.
TurnResult lean_failed(Record& record, std::string error) {
  record.error = std::move(error);
  return record.ended();
}

// The effort: the recipe's for the agent, else the route's, else the agent's default.
std::optional<std::string> lean_effort(const LeanRun& run) {
  std::optional<std::string> effort;
  if (run.recipe) effort = run.recipe->effort(run.agent.recipe_key, run.route.effort);
  if (!effort) effort = run.route.effort;
  if (!effort) effort = run.agent.default_effort;
  return effort;
}

// The session the earlier turn noted, to resume.
std::optional<std::string> lean_resume(const LeanRun& run) {
  std::optional<std::string> resume;
  if (auto earlier = run.host.earlier_note(run.agent.key); earlier && earlier->is_object()) {
    auto session = earlier->find("session");
    if (session != earlier->end() && session->is_string()) resume = session->get<std::string>();
  }
  return resume;
}

// The task's session folder of the agent in the store, made when missing.
std::expected<std::filesystem::path, std::string> lean_session_folder(const LeanRun& run) {
  std::string folder_name = run.agent.key;
  std::replace(folder_name.begin(), folder_name.end(), '_', '-');
  const std::filesystem::path folder = run.host.store_directory() / folder_name / run.host.task_id();
  // In the task store, which is private.
  if (auto made = platform::files::ensure_private_dir(folder); !made) {
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), made.error().message()));
  }
  return folder;
}

// Whose own login the agent's sandbox keeps.
quorb_boundary::privacy::Agent lean_sandbox_agent(quorb_delegate::delegate::Agent agent) {
  switch (agent) {
    case quorb_delegate::delegate::Agent::Claude: return quorb_boundary::privacy::Agent::claude;
    case quorb_delegate::delegate::Agent::OpenCode: return quorb_boundary::privacy::Agent::opencode;
    case quorb_delegate::delegate::Agent::Codex:
    case quorb_delegate::delegate::Agent::Dravenhal: break;
  }
  return quorb_boundary::privacy::Agent::codex;
}

// The agent's command line for this turn, its files in `folder`.
quorb_delegate::delegate::Cli lean_executor(const LeanRun& run, const std::filesystem::path& folder,
                                            const std::optional<std::string>& effort) {
  LeanEnvironment environment = lean_environment(run.host, run.services);
  const auto credential = run.agent.credential(environment.home);
  const auto policy = run.agent.executor(run.route.model, effort);
  quorb_delegate::policy::Inputs inputs;
  inputs.workdir = run.host.checkout();
  inputs.folder = folder;
  inputs.folder_text = platform::text::path_text(folder);
  inputs.environment = std::move(environment.pairs);
  inputs.program = platform::text::path_text(run.program);
  // A provider key that is the session's own credential stays in its environment.
  inputs.keep_provider_keys = credential.kind == quorb_delegate::delegate::Credential::Kind::anthropic_key ||
                              credential.kind == quorb_delegate::delegate::Credential::Kind::openai_key;
  inputs.credential = credential.kind;
  inputs.runner = run.services.runner;
  auto cli = quorb_delegate::policy::executor(policy, std::move(inputs));
  cli.codex_config = run.agent.config_overrides;
  cli.run = lean_turns_in(folder);
  // Its session's files in the task store (its briefing and system prompt), which the
  // run writes: read-only, and nothing else of the store.
  cli.sandbox = private_launch(run.host, lean_sandbox_agent(cli.agent), {folder});
  cli.sandbox_unstarted = [&host = run.host](std::string_view why) { host.fail(why); };
  return cli;
}

// What one attempt gave: the agent's report, and whether the task was cancelled.
struct LeanRan {
  Report report;
  bool cancelled = false;
};

// Runs the agent once, the transcript hearing its events, while the watcher and the
// drive's cancel check ask the host whether the task was cancelled.
LeanRan lean_run_watched(const LeanRun& run, quorb_delegate::delegate::Cli& cli,
                         const quorb_delegate::delegate::Briefing& briefing, const std::optional<std::string>& resume,
                         Transcript& transcript) {
  std::atomic<bool> cancel_seen{false};
  LeanRan out;
  LeanWatcher watcher(run.host, run.services.clock);
  // Asking the host reads the task's record and journal: at the 50 ms tick, for
  // a session of days, that was most of the turn's work. Between two readings
  // the watcher's answer stands.
  std::optional<platform::clock::Time> asked;
  out.report = cli.execute_watched(
      briefing, resume, [&transcript](const stream::Event& event) { transcript.hear(event); },
      [&] {
        if (cancel_seen || watcher.won()) return cancel_seen = true;
        const auto now = run.services.clock->now();
        if (!asked || now - *asked >= kLeanAskPeriod) {
          asked = now;
          if (run.host.cancelled()) cancel_seen = true;
        }
        return cancel_seen.load();
      });
  out.cancelled = watcher.won() || cancel_seen.load();
  return out;
}

// A resumed attempt that gave nothing at all: the earlier session did not resume.
bool lean_resume_gave_nothing(const Report& report, const Transcript& transcript) {
  const bool answered = report.status.kind == Status::Kind::answered;
  return !answered && (!report.summary.text || report.summary.text->empty()) && transcript.heard() == 0;
}

const Json* lean_usage(const quorb_delegate::delegate::Summary& summary) {
  return summary.usage && (*summary.usage)->is_object() ? &**summary.usage : nullptr;
}

// The session, model, cost, tokens, counts and reply the agent's summary reports.
void lean_summary_counts(Record& record, const quorb_delegate::delegate::Summary& summary, const Route& route) {
  const Json* usage = lean_usage(summary);
  const auto [input, cache_read, cache_creation] = input_parts(usage);
  record.session = summary.session_id;
  record.model = summary.model ? *summary.model : route.model;
  record.cost_usd = summary.cost_usd;
  record.input_tokens = input + cache_read + cache_creation;
  record.output_tokens = usage ? lean_non_negative(*usage, "output_tokens") : 0;
  record.turn_stats["input_uncached"] = static_cast<double>(input);
  record.turn_stats["cache_read_input_tokens"] = static_cast<double>(cache_read);
  record.turn_stats["cache_creation_input_tokens"] = static_cast<double>(cache_creation);
  if (summary.turns) record.turn_stats["num_turns"] = static_cast<double>(*summary.turns);
  if (summary.items) record.turn_stats["items"] = static_cast<double>(*summary.items);
  if (summary.text && !lean_blank(*summary.text)) record.text = bounded(*summary.text, message_cap);
}

// Notes the session the turn ran in, with the turn's tokens when the agent reported them.
void lean_note_session(const LeanRun& run, const Record& record, const quorb_delegate::delegate::Summary& summary,
                       bool resumed) {
  if (!summary.session_id) return;
  const Json* usage = lean_usage(summary);
  auto step = Step::said(Source::System, fmt::format("The {} session this turn ran in.", run.agent.label))
                  .noting(run.agent.key,
                          Json{{"session", *summary.session_id}, {"model", *record.model}, {"resumed", resumed}});
  // The turn's tokens, every input token (cached or not) as the prompt; none
  // unless the agent reported both its input and its output.
  if (usage && lean_reports(*usage, "input_tokens") && lean_reports(*usage, "output_tokens")) {
    step.tokens = atif::document::Tokens{record.input_tokens, record.output_tokens};
  }
  (void)run.host.append(step);
}

// The turn's ending from the attempt's report: the reply, a capacity refusal before
// any work (booked instead after some), or the report's status as the error.
TurnResult lean_finish(const LeanRun& run, Record& record, const Report& report, bool resumed,
                       const Transcript& transcript) {
  const auto& summary = report.summary;
  lean_summary_counts(record, summary, run.route);
  lean_note_session(run, record, summary, resumed);
  if (report.status.kind == Status::Kind::answered) {
    record.stop = Ended::Stop::normal;
    return record.ended();
  }
  if (summary.limit) {
    if (transcript.heard() == 0) {
      return lean_own_refusal(run.agent.provider, *summary.limit, lean_now(run.services));
    }
    lean_book(run, *summary.limit);
  }
  return lean_failed(record, report.status.display());
}

TurnResult lean_turn(const LeanRun& run) {
  Record record;
  record.engine = run.agent.stage_id;
  record.label = run.agent.label;
  const std::optional<std::string> effort = lean_effort(run);
  std::optional<std::string> resume = lean_resume(run);
  const auto folder = lean_session_folder(run);
  if (!folder) return lean_failed(record, folder.error());
  auto cli = lean_executor(run, *folder, effort);
  std::optional<quorb_sdk::bridge::Host> bridge;
  if (run.services.hooks) bridge = hooks::install(cli, run.host.checkout());

  // At most two attempts: a resume that gives nothing is tried once in a new session.
  Transcript transcript(run.route.model, run.host, run.agent);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const bool resumed = resume.has_value();
    quorb_delegate::delegate::Briefing briefing;
    briefing.text = recipe::agent_prompt(run.recipe, run.host, resumed);
    auto effect = run.host.effect(
        run.agent.key, lean_intent(run.program, run.host, run.route, *effort, cli, run.agent, resume, briefing));
    if (!effect) return lean_failed(record, effect.error().message());
    const LeanRan ran = lean_run_watched(run, cli, briefing, resume, transcript);
    record.tool_calls = transcript.heard();
    record.text = transcript.last();
    record.resumed = resumed;
    if (ran.cancelled) {
      (void)run.host.result(*effect, run.agent.key, Json{{"cancelled", true}});
      record.stop = Ended::Stop::cancelled;
      return record.ended();
    }
    if (auto recorded = run.host.result(*effect, run.agent.key, lean_result_json(ran.report)); !recorded) {
      record.error = recorded.error().message();
    }
    if (resumed && attempt == 1 && lean_resume_gave_nothing(ran.report, transcript)) {
      (void)run.host.append(
          Step::said(Source::System,
                     fmt::format("{} couldn't resume the earlier session, so a new one starts.", run.agent.label)));
      resume.reset();
      continue;
    }
    return lean_finish(run, record, ran.report, resumed, transcript);
  }
  return record.ended();
}

}  // namespace

TurnResult turn(const std::filesystem::path& program, const LeanAgent& agent, Host& host, const Route& route,
                const recipe::Recipe* recipe, const Services& services) {
  return lean_turn(LeanRun{program, agent, host, route, recipe, services});
}

}  // namespace lean_session

}  // namespace pellumbrix::repository
