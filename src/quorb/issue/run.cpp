// The issue run's state and its driver: waiting for turns, the gate and fix turns
// and the commit (the three landing roads are run_landing.cpp's).
#include "quorb/issue/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atif/log.h"
#include "orwick/client.h"
#include "orwick_hosted/resolve.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/locked_file.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorb/delegate_door.h"
#include "quorb/issue/gate.h"
#include "quorb/land/claim.h"
#include "quorb/land/land_queue.h"
#include "quorb/runs/autostart.h"
#include "quorb/runs/settings.h"
#include "quorb/task/local.h"
#include "quorb/task/store.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/issue.h"
#include "secret_screen/secret_screen.h"
#include "user_home/user_home.h"

namespace quorb::task::issue_run {

namespace {

constexpr std::chrono::seconds run_pause{1};
constexpr std::string_view run_stopped_text = "Stopped by the person who started it.";

// The first `count` characters of a task id (all of it when shorter).
std::string run_first(std::string_view text, std::size_t count) {
  return std::string(platform::text::first_chars(text, count));
}

bool issue_run_plain_name(std::string_view task) {
  return !task.empty() && task != "." && task != ".." && task.find('/') == std::string_view::npos &&
         task.find('\0') == std::string_view::npos;
}

}  // namespace

std::string run_git_or_empty(const std::filesystem::path& worktree, const std::vector<std::string>& arguments) {
  auto out = quorb::task::local::git_out(worktree, arguments);
  return out ? std::move(*out) : std::string();
}

std::string run_index_tree(const std::filesystem::path& worktree) {
  return std::string(platform::text::trim_white_space(run_git_or_empty(worktree, {"write-tree"})));
}

std::string as_told(std::string_view text) {
  // Plain words first, so that no escape sequence splits a secret the screen then misses.
  return secret_screen::screen_text(user_home::home_written(platform::text::readable_plain(text)));
}

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Told before it is cut: a secret the cut fell inside would keep too little of its
  // shape for the screen to know it afterwards.
  std::string told = as_told(text);
  if (told.size() <= limit) return told;
  return fmt::format("{}…", platform::text::prefix_within(told, limit));
}

namespace {

std::expected<void, quorb::task::autostart::PrivateWriteError> issue_flow_write(const std::filesystem::path& store,
                                                                                const Flow& flow) {
  std::string bytes;
  try {
    bytes = flow.to_json().dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(quorb::task::autostart::PrivateWriteError{std::string(error.what()), {}});
  }
  return quorb::task::autostart::write_private_file(flow_path(store, flow.task), bytes);
}

// Why the flow has no run record to work from: none there, or one that is there but
// cut short or not the task's, which names its file and what is wrong with it, as a
// broken job or flow record does.
std::string issue_flow_record_problem(const std::filesystem::path& store, std::string_view task) {
  const std::filesystem::path path = quorb::task::local::record_path(store, task);
  auto bytes = platform::files::read_file(path, SIZE_MAX, platform::files::Links::refuse, platform::files::Wipe::never);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return "This issue flow's run has no record.";
  std::string why;
  if (!bytes) {
    why = platform::files::io_error_text(bytes.error());
  } else if (auto parsed = quorb::task::local::Record::parse(*bytes); !parsed) {
    why = std::move(parsed.error());
  } else if (parsed->schema != quorb::task::local::record_schema) {
    why = fmt::format("its schema is {}, not {}", parsed->schema, quorb::task::local::record_schema);
  } else if (parsed->task != task) {
    why = fmt::format("it belongs to the task {}, not {}", parsed->task, task);
  } else {
    why = "it changed while it was read";
  }
  return fmt::format("This issue flow's run record {} cannot be read: {}.", path.string(), why);
}

}  // namespace

std::expected<void, std::string> save(const std::filesystem::path& store, const Flow& flow) {
  auto saved = issue_flow_write(store, flow);
  if (!saved) return std::unexpected(std::move(saved.error().text));
  return {};
}

std::expected<void, std::string> save_described(const std::filesystem::path& store, const Flow& flow) {
  auto saved = issue_flow_write(store, flow);
  if (!saved) return std::unexpected(saved.error().described());
  return {};
}

Runner Runner::create(const std::filesystem::path& store, std::string_view task) {
  Runner out;
  std::shared_ptr<const ::orwick::client::Client> orwick;
  if (auto door = quorb::delegate_door::orwick_from(orwick_hosted::environment())) {
    orwick = std::make_shared<const ::orwick::client::Client>(std::move(door->client));
  }
  // The task's worktree is its agents', as is every other task's of the store, and so
  // are the places the settings let every agent write and the agents' caches: no
  // program found by its name is taken from them (`wall::mark_lasting_places`).
  quorb_boundary::wall::mark_lasting_places(
      quorb_boundary::wall::scene_of(quorb_boundary::source::this_computer(), user_home::env_lookup),
      quorb::task::local::worktrees(store), quorb::task::settings::agent_places().places);
  out.programs = quorb::task::local::Programs::find();
  out.artifacts = quorb::task::run_artifacts::from_env();
  out.tracker = std::make_shared<quorb::claim::Gh>(out.programs->gh);
  out.clock = platform::clock::system();
  quorb_delegate::issue::confined::Given given;
  if (issue_run_plain_name(task)) {
    auto places = quorb::task::settings::agent_places();
    given.settings = std::move(places.places);
    given.record = store / "local" / fmt::format("{}.issue.wall.jsonl", task);
    // Settings that cannot be read give the checks nothing of theirs: the record says why.
    if (places.problem) {
      nlohmann::ordered_json note = nlohmann::ordered_json::object();
      note["settings"] = *places.problem;
      (void)quorb_boundary::wall::add_to_record(*given.record, platform::json::compact(note) + "\n");
      quorb_boundary::wall::say_settings_unread(*places.problem);
    }
    out.landing = quorb::task::landing::walled_confinement(given.settings, given.record);
  }
  out.wall_settings = given.settings;
  out.wall_record = given.record;
  out.checks = std::make_shared<Gate>(store, orwick, out.clock, given);
  out.local = std::make_shared<quorb::task::local::Local>(quorb::task::local::Local::here(store));
  // The engine program the fix turns launch is found now, before the run waits for
  // any turn, and only this one is launched later.
  (void)quorb::task::local::controller();
  out.now = &quorb::task::autostart::unix_now;
  out.interrupt = platform::signals::interrupt_token();
  return out;
}

// ---- the run's state ----

Run::Run(Work& work, Flow& flow, quorb::task::local::Record& record, const Issue& issue, std::string repository)
    : work(work),
      flow(flow),
      record(record),
      issue(issue),
      repository(std::move(repository)),
      worktree(record.worktree) {}

const platform::clock::Clock& Run::clock() const {
  return work.runner.clock ? *work.runner.clock : platform::clock::real();
}

void Run::save_flow() {
  auto saved = save_described(work.store, flow);
  if (saved) {
    unsaved.reset();
  } else {
    unsaved = std::move(saved.error());
  }
}

void Run::stage(const Stage& next) {
  if (flow.stage && *flow.stage == next) return;
  flow.stage = next;
  save_flow();
}

void Run::note(const std::string& text) {
  // A turn that never started is no turn: what is noted after it follows the turn before.
  flow.notes.push_back(Note{.after_turn = unstarted && turn > 0 ? turn - 1 : turn, .text = as_told(text)});
  save_flow();
}

bool Run::interrupted() const { return work.runner.interrupt.stop_requested(); }

std::optional<std::string> Run::git_changed() {
  if (!pin) return std::nullopt;
  auto why = pin->changed();
  if (!why) return std::nullopt;
  return fmt::format("The worktree's git changed during the run, so Quorb ran no more git there: {}.", *why);
}

bool Run::stop_asked() const { return interrupted() || stop_requested(work.store, record.task); }

std::string Run::resolve_base() {
  for (const std::string& revision : {fmt::format("refs/remotes/origin/{}", work.branch), record.base}) {
    if (revision.empty() || revision == "refs/remotes/origin/") continue;
    const std::string id(platform::text::trim_white_space(
        run_git_or_empty(worktree, {"rev-parse", "-q", "--verify", fmt::format("{}^{{commit}}", revision)})));
    if (!id.empty()) return id;
  }
  return {};
}

std::string Run::started_on() {
  if (base.empty()) return record.base;
  auto fork = quorb::task::local::git_out(worktree, {"merge-base", "HEAD", base});
  if (fork && !platform::text::trim_white_space(*fork).empty())
    return std::string(platform::text::trim_white_space(*fork));
  return base;
}

std::string Run::run_line() {
  const auto fresh = quorb::task::local::record(work.store, record.task);
  // A turn that never started is no turn, and ran on nothing.
  std::size_t turns = fresh ? fresh->turns.size() : 1;
  if (unstarted && turns > 0) turns -= 1;
  std::set<std::string> providers;
  if (fresh) {
    for (std::size_t at = 0; at < fresh->turns.size() && at < turns; ++at) {
      providers.insert(fmt::format("{} {}", fresh->turns[at].provider, fresh->turns[at].model));
    }
  }
  std::string used;
  for (const auto& provider : providers) {
    if (!used.empty()) used += ", ";
    used += provider;
  }
  if (used.empty() && !nothing_ran()) used = "a local provider";
  return fmt::format("**Run**: task `{}`, {} ({}){}, from a Velquarine chat {}.", run_first(record.task, 12),
                     platform::text::counted(turns, "turn"), platform::text::counted(fixes, "fix turn"),
                     used.empty() ? std::string() : " on " + used, placement());
}

// ---- waiting for a turn ----

Waited Run::wait() {
  if (work.runner.wait_turn) return work.runner.wait_turn(*this);
  using quorb::task::Store;
  const auto& now = work.runner.now;
  std::uint64_t since = now();
  if (auto fresh = quorb::task::local::record(work.store, record.task)) {
    for (const auto& start : fresh->turns) {
      if (start.turn == turn) {
        since = start.at;
        break;
      }
    }
  }
  const quorb::task::Seams store_seams{.writer = work.runner.store_writer,
                                       .clock = std::const_pointer_cast<platform::clock::Clock>(work.runner.clock)};
  quorb::task::Reading reading(quorb::task::interactive_wait, std::chrono::seconds(120), store_seams);
  while (true) {
    // An interrupt ends the wait at once; the engine's owner stops the turn on the
    // cancel, in its own time.
    if (interrupted()) {
      (void)work.runner.local->stop(record.task, interrupted_stop);
      return {Waited::Kind::stopped, std::string(interrupted_stop)};
    }
    // The interrupt's own stop writes the marker just after the interrupt is seen:
    // looked at again, so the cancel keeps the signal's reason.
    if (stop_requested(work.store, record.task)) {
      (void)work.runner.local->stop(record.task,
                                    interrupted() ? interrupted_stop : quorb::task::local::person_stop_reason);
    }
    // A turn whose process ended without recording its end is settled here; where the
    // store cannot take that end (a full disk, which the turn's process itself waited
    // out before it ended), no reading will ever show it, so the wait ends saying why.
    if (auto opened = Store::open_waiting(work.store, quorb::task::interactive_wait, store_seams)) {
      if (auto settled = opened->settle(record.task); !settled) {
        return {Waited::Kind::failed, fmt::format("Quorb could not record in its task store how the turn ended: {}",
                                                  settled.error().message())};
      }
    }
    auto shown = reading.show(work.store, record.task);
    if (!shown) {
      return {Waited::Kind::failed, fmt::format("Quorb's task could not be read: {}", shown.error().message())};
    }
    if (*shown) {
      const quorb::task::Task& task = **shown;
      const std::size_t runs = task.earlier.size() + (task.run ? 1 : 0);
      if (runs >= turn) {
        const auto& run = turn - 1 < task.earlier.size() ? task.earlier[turn - 1] : *task.run;
        if (auto ended = quorb::task::local::run_ending(work.store, run, turn, worktree)) {
          const auto& ending = ended->event;
          using Kind = velquarine_chat::quorb_events::QuorbEvent::Kind;
          // A run whose start its host refused ran nothing: the turn did not start. Its
          // refusal is said whole (the chat side's event cuts a long one).
          if (ended->refused && ending.kind() == Kind::Failure) {
            std::string text = fmt::format("Quorb could not start: {}", *ended->refused);
            if (!text.ends_with('.')) text += '.';
            return {Waited::Kind::failed, std::move(text), false};
          }
          // A run whose process ended without its result may have said why in its
          // launch diagnostic, which is whole now that the process has ended: a start
          // refused after its admission (its cause named) ran nothing of the turn.
          if (run.result->ending == "owner_process_ended") {
            if (auto refusal = quorb::task::local::launch_refusal(work.store, record.task, since)) {
              std::string text = quorb::task::local::refused_start(*refusal);
              if (!text.ends_with('.')) text += '.';
              return {Waited::Kind::failed, std::move(text), !refusal->cause.has_value()};
            }
          }
          switch (ending.kind()) {
            case Kind::Question:
            case Kind::Approval: return {Waited::Kind::asked, ending.get<velquarine_chat::quorb_events::Asked>()->text};
            case Kind::Result:
              return {Waited::Kind::finished, ending.get<velquarine_chat::quorb_events::Finished>()->summary};
            case Kind::Failure:
              return {Waited::Kind::failed, ending.get<velquarine_chat::quorb_events::Failure>()->message};
            case Kind::Stopped:
              return {Waited::Kind::stopped, ending.get<velquarine_chat::quorb_events::Stopped>()->message};
            default: return {Waited::Kind::failed, fmt::format("Quorb ended as {}.", run.result->ending)};
          }
        }
      } else if (task.status == quorb::task::Status::cancelled) {
        return {Waited::Kind::stopped, "Quorb stopped before the turn started.", false};
      } else if (auto refused = quorb::task::local::unadmitted(work.store, record.task, since, now())) {
        return {Waited::Kind::failed, std::move(*refused), false};
      }
    }
    clock().sleep_for(run_pause, work.runner.interrupt);
  }
}

// ---- the state machine ----

std::expected<void, Run::NotStarted> Run::start_turn(const std::string& request, std::string_view stopped_text) {
  if (work.runner.start_turn) {
    auto started = work.runner.start_turn(*this, request);
    if (!started) return std::unexpected(NotStarted{std::move(started.error()), false});
    return {};
  }
  auto idle = quorb::task::local::await_checks(
      work.store, record.task, [this] { return stop_asked(); }, run_pause, clock(), work.runner.interrupt);
  if (!idle) return std::unexpected(NotStarted{idle.error().message(), false});
  if (!*idle) return std::unexpected(NotStarted{std::string(stopped_text), true});
  auto answered = work.runner.local->answer_session(record.task, request, std::nullopt);
  if (!answered) return std::unexpected(NotStarted{answered.error().message(), false});
  return {};
}

Checked Run::run_checks() {
  // Failures already on the job's own branch are forgiven, not those of `main`: on
  // the base the flow resolved itself, and the code run is that of the tree the
  // commit will carry.
  const std::string against = base.empty() ? fmt::format("origin/{}", work.branch) : base;
  if (checked_tree.empty()) return work.runner.checks->check_against(worktree, work.policy, {}, against);
  return work.runner.checks->check_tree(worktree, work.policy, against, checked_tree);
}

void Run::drive() {
  // The worktree's git is held to what the task's first pin found (its first turn's
  // admission, before that turn's agent started; or this, when none pinned it yet):
  // what a turn changed of it since ends the run.
  const std::filesystem::path git = work.runner.programs ? work.runner.programs->git
                                                         : quorb::task::local::git_program();
  auto taken = quorb::task::local::GitPin::kept(work.store, record.task, worktree, git);
  if (!taken) {
    return failed(fmt::format("Quorb cannot read the worktree's git, so it pushed nothing: {}", taken.error().text),
                  std::nullopt);
  }
  pin = std::move(*taken);
  pin->record_walls(quorb_boundary::step::Record::of(work.runner.wall_record), work.runner.wall_settings);
  // The base is resolved once, here, from the person's repository: nothing the turns
  // write moves it.
  base = resolve_base();
  // The person's hooks that the repository holds run as that base holds them; one
  // that cannot run stops a change that lands unreviewed, as a refusal does.
  pin->hooks_from(base, work.policy.land != Land::pull_request);
  while (true) {
    if (fixes == 0) stage(Stage{Stage::Coding{}});
    const Waited waited = wait();
    switch (waited.kind) {
      case Waited::Kind::asked:
        return failed(fmt::format("Quorb asked a question instead of finishing: {}",
                                  cut(platform::text::trim_white_space(waited.text), 600)),
                      std::nullopt);
      case Waited::Kind::stopped:
      case Waited::Kind::failed:
        // A turn that did not start is not counted as one, nor as a fix turn.
        if (!waited.started) {
          unstarted = true;
          if (fixes > 0) fixes -= 1;
        }
        if (waited.kind == Waited::Kind::stopped) return stopped(waited.text);
        return failed(waited.text, std::nullopt);
      case Waited::Kind::finished: break;
    }
    if (std::string said_now(platform::text::trim_white_space(waited.text)); !said_now.empty())
      said.push_back(std::move(said_now));
    note_takes();
    if (stop_asked()) return stopped(std::string(run_stopped_text));
    if (auto changed = git_changed()) return failed(*changed, std::nullopt);
    // A filter that fails (inside the run's sandbox, where the person's filters run)
    // fails the staging: the change is not taken for none. The staging comes before
    // the turns' commits are folded, so that a failed one leaves them on their branch.
    if (auto added = quorb::task::local::git_out(worktree, {"add", "-A"}); !added) {
      if (auto changed = git_changed()) return failed(*changed, std::nullopt);
      return failed(fmt::format("Git could not stage the change, so Quorb pushed nothing: {}",
                                cut(added.error().message(), 1200)),
                    std::nullopt);
    }
    fold_commits();
    auto staged = quorb::task::local::git_out(worktree, {"diff", "--cached", "--name-only"});
    if (!staged) {
      if (auto changed = git_changed()) return failed(*changed, std::nullopt);
      return failed(fmt::format("Git could not read the staged change, so Quorb pushed nothing: {}",
                                cut(staged.error().message(), 1200)),
                    std::nullopt);
    }
    if (platform::text::trim_white_space(*staged).empty()) return no_change();
    checked_tree = run_index_tree(worktree);
    if (checked_tree.empty()) {
      return failed("Git could not write the change's tree, so Quorb pushed nothing.", std::nullopt);
    }
    note("Running the repository's checks on the change.");
    stage(Stage{Stage::Checks{}});
    gate_result = run_checks();
    if (stop_asked()) return stopped(std::string(run_stopped_text));
    // What the checks ran may have changed the worktree's git: no fix turn, no commit.
    if (auto changed = git_changed()) return failed(*changed, std::nullopt);
    if (gate_result.refused) {
      // No fix turn makes the sandbox work.
      push_nothing = true;
      note(fmt::format("The checks ran none of the change's code: {}.", *gate_result.refused));
      return failed(
          fmt::format("The repository's checks could not run the change's code inside the run's sandbox ({}), "
                      "so Quorb pushed nothing.",
                      *gate_result.refused),
          gate_result.problems);
    }
    if (gate_result.problems.empty()) {
      note("The checks pass.");
      break;
    }
    std::string joined;
    for (const auto& problem : gate_result.problems) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    const std::string problems = cut(joined, 600);
    const std::size_t count = gate_result.problems.size();
    if (fixes >= work.policy.fix_rounds) {
      note(fmt::format("The checks still find {} after {}: {}", platform::text::counted(count, "problem"),
                       platform::text::counted(fixes, "fix turn"), problems));
      return failed(fmt::format("The repository's checks still fail after {}, so Quorb pushed nothing.",
                                platform::text::counted(fixes, "fix turn")),
                    gate_result.problems);
    }
    // `fixes` counts the fix turns that started: a turn that cannot start is not
    // reported as one.
    const std::uint64_t next_fix = fixes + 1;
    stage(Stage{Stage::Fix{.turn = next_fix}});
    note(fmt::format("The checks find {}: {}. Quorb fixes them (fix turn {} of {}).",
                     platform::text::counted(count, "problem"), problems, next_fix, work.policy.fix_rounds));
    const std::string request = quorb_delegate::issue::fix_request(worktree, issue.number, gate_result.problems);
    auto started = start_turn(request, std::string(run_stopped_text));
    if (!started) {
      if (started.error().stopped) return stopped(std::move(started.error().text));
      return failed(fmt::format("The fix turn could not start: {}", started.error().text), gate_result.problems);
    }
    fixes = next_fix;
    ++turn;
  }
  switch (work.policy.land) {
    case Land::queue: return land_queue();
    case Land::pull_request: return land_pull_request();
    case Land::main: return land_main();
  }
}

void Run::fold_commits() {
  const auto id = [this](const std::string& revision) {
    return std::string(platform::text::trim_white_space(
        run_git_or_empty(worktree, {"rev-parse", "-q", "--verify", fmt::format("{}^{{commit}}", revision)})));
  };
  const std::string head = id("HEAD");
  if (head.empty() || base.empty()) return;
  // Where the worktree's branch left the job's branch, as the flow resolved it; a
  // history that shares nothing with it is folded onto the base itself, so that the
  // one commit the flow lands is its own.
  std::string fork(platform::text::trim_white_space(run_git_or_empty(worktree, {"merge-base", "HEAD", base})));
  if (fork.empty()) fork = base;
  if (fork == head) return;
  const std::string count(
      platform::text::trim_white_space(run_git_or_empty(worktree, {"rev-list", "--count", fork + "..HEAD"})));
  if (!quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", fork})) return;
  const auto commits = platform::text::unsigned_decimal(count);
  note(!commits ? std::string("The commits the turns made on the worktree's branch are part of the change.")
                : fmt::format("The {} the turns made on the worktree's branch {} part of the change.",
                              platform::text::counted(*commits, "commit"), *commits == 1 ? "is" : "are"));
}

void Run::no_change() {
  flow.link.outcome = "unchanged";
  std::string joined;
  for (const auto& text : said) {
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  const std::string told(platform::text::trim_white_space(joined));
  const std::string what = told.empty() ? std::string("It gave no summary.")
                                        : fmt::format("**What Quorb said**\n\n{}", cut(told, 3000));
  const std::string body = fmt::format(
      "Quorb worked this issue and changed nothing, so nothing landed and the issue stays open.\n\n{}\n\n{}{}\n\n{}",
      what, run_line(), artifacts(std::nullopt), release_marker);
  const std::string with = commented(work.runner.tracker->comment(repository, issue.number, as_told(body)));
  end(fmt::format("Quorb changed nothing, so nothing landed; #{} stays open{}.", issue.number, with));
}

std::expected<std::string, std::string> Run::commit() {
  if (auto changed = git_changed()) return std::unexpected(std::move(*changed));
  if (auto added = quorb::task::local::git_out(worktree, {"add", "-A"}); !added) {
    return std::unexpected(fmt::format("Git could not stage the change, so Quorb committed nothing: {}",
                                       cut(added.error().message(), 1200)));
  }
  // What lands is the tree the checks ran on.
  const std::string tree = run_index_tree(worktree);
  if (!checked_tree.empty() && tree != checked_tree) {
    return std::unexpected(std::string("The worktree changed after the checks ran, so Quorb committed nothing."));
  }
  std::string body;
  for (const auto& text : said) {
    if (!body.empty()) body += "\n\n";
    body += platform::text::trim_white_space(text);
  }
  if (said.empty()) body = "Worked by Quorb.";
  body = cut(body, 4000);
  std::string model;
  if (auto fresh = quorb::task::local::record(work.store, record.task); fresh && !fresh->turns.empty()) {
    model = fmt::format(" ({} {})", fresh->turns.front().provider, fresh->turns.front().model);
  }
  std::string message = fmt::format("{}\n\nWorked by Quorb from a Velquarine chat{} for issue #{}.\nIssue: {}", body,
                                    model, issue.number, issue.url);
  if (work.policy.trailer) message += fmt::format("\n\n{}", platform::text::trim_white_space(*work.policy.trailer));
  if (auto committed = commit_staged(fmt::format("{}\n\n{}\n", issue.title, message), {}); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  auto head = quorb::task::local::git_out(worktree, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error().message());
  const std::string id(platform::text::trim_white_space(*head));
  if (!tree.empty() &&
      platform::text::trim_white_space(run_git_or_empty(worktree, {"rev-parse", id + "^{tree}"})) != tree) {
    (void)quorb::task::local::git_out(worktree, {"reset", "-q", "--soft", "HEAD~1"});
    return std::unexpected(std::string("Git committed another tree than the one the checks ran on, so Quorb pushed "
                                       "nothing."));
  }
  return id;
}

std::expected<void, std::string> Run::commit_staged(const std::string& message, std::vector<std::string> options) {
  // The message goes to git through a file of this run's own, in a private folder
  // held while it is there, so that one a killed run left goes with the next.
  auto folder = platform::files::make_held_temporary_dir(platform::files::temporary_folder(), "quorb-message-");
  if (!folder) {
    return std::unexpected(fmt::format("Git could not commit: cannot write the message: {}",
                                       platform::files::io_error_text(folder.error())));
  }
  const quorb_boundary::boundary::Temporary removed_with_it(folder->path, std::move(folder->held), "message");
  const std::filesystem::path& file = removed_with_it.path();
  if (auto written = platform::files::write_new(file, message); !written) {
    return std::unexpected(fmt::format("Git could not commit: cannot write the message: {}",
                                       platform::files::io_error_text(written.error())));
  }
  // The person's pre-commit and commit-msg hooks run on what is committed, inside the
  // run's sandbox; the message is the one commit-msg leaves.
  if (pin) {
    for (const auto& [hook, arguments] :
         {std::pair<const char*, std::vector<std::string>>{"pre-commit", {}},
          std::pair<const char*, std::vector<std::string>>{"commit-msg", {file.string()}}}) {
      auto said = pin->person_hook(hook, arguments, {}, {file.parent_path()});
      if (!said) {
        // What the person's hook refused, or could not check, is kept on no branch of
        // origin either: it stays in the worktree.
        push_nothing = true;
        return std::unexpected(said.error().text);
      }
      if (!said->empty()) {
        note(*said);
        hooks_said.push_back(std::move(*said));
      }
    }
  }
  options.insert(options.end(), {"commit", "-q", "--no-verify", "-F", file.string()});
  auto committed = quorb::task::local::git_out(worktree, options);
  if (!committed) return std::unexpected(fmt::format("Git could not commit: {}", committed.error().message()));
  return {};
}

// ---- starting ----

Finished Started::finish() && {
  Flow flow;
  if (auto loaded = load(work.store, record.task)) {
    flow = std::move(*loaded);
  } else {
    flow.task = record.task;
    flow.link.repository = repository;
    flow.link.number = issue.number;
    flow.link.title = issue.title;
    flow.link.url = issue.url;
    flow.link.outcome = "working";
    flow.process_id = static_cast<std::uint32_t>(::getpid());
    flow.stage = Stage{Stage::FindingFiles{}};
  }
  Run run(work, flow, record, issue, repository);
  // The delegate's gate runs its git through the shared runner, under the pin.
  const quorb_delegate::host_git::Use delegate_git(&quorb::task::local::delegate_git);
  // An interrupt stops whatever git the flow runs (a filter or merge driver of the
  // person's that hangs in the staging or the rebase), and no git runs after it.
  const quorb::task::local::GitStops git_stops(work.runner.interrupt);
  run.drive();
  return Finished{.flow = std::move(flow), .unsaved = std::move(run.unsaved)};
}

std::expected<Flow, std::string> drive(const std::filesystem::path& store, std::string_view task) {
  return drive(store, task, Runner::create(store, task));
}

std::expected<Flow, std::string> drive(const std::filesystem::path& store, std::string_view task, Runner runner) {
  // A task is one name inside the store's `local` folder; anything that would make its
  // files' paths leave that folder names no flow.
  if (!issue_run_plain_name(task)) return std::unexpected(std::string("This task has no issue flow."));
  // A record that is there but broken says which file it is and what is wrong.
  auto read = read_flow(store, task);
  if (!read) return std::unexpected(read.error().message());
  auto flow = std::move(*read);
  if (!flow) return std::unexpected(std::string("This task has no issue flow."));
  if (flow->finished) return std::move(*flow);
  auto job = read_job(store, task);
  if (!job) return std::unexpected(job.error().message());
  auto record = quorb::task::local::record(store, task);
  if (!record) return std::unexpected(issue_flow_record_problem(store, task));
  // One process drives a flow: a second one would commit, push and comment twice.
  auto lock = platform::locked_file::open_shared_file(drive_lock_path(store, task), 0600);
  if (!lock) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", drive_lock_path(store, task).string(), lock.error().message()));
  }
  auto held = platform::locked_file::try_lock(lock->get());
  if (!held || !*held) return std::unexpected(std::string("This issue flow is already running in another process."));
  // Another process may have finished the flow between the first read and the lock.
  read = read_flow(store, task);
  if (!read) return std::unexpected(read.error().message());
  flow = std::move(*read);
  if (!flow) return std::unexpected(std::string("This task has no issue flow."));
  if (flow->finished) return std::move(*flow);
  flow->process_id = static_cast<std::uint32_t>(::getpid());
  // The file and the system's reason, so a full disk says what it is.
  if (auto saved = save_described(store, *flow); !saved) return std::unexpected(std::move(saved.error()));
  if (!runner.clock) runner.clock = platform::clock::system();
  if (!runner.now) runner.now = &quorb::task::autostart::unix_now;
  if (!runner.programs) runner.programs = quorb::task::local::Programs::find();
  Started started{.work = Work{.policy = job->policy,
                               .store = store,
                               .branch = job->branch,
                               .top = job->top,
                               .runner = std::move(runner)},
                  .record = std::move(*record),
                  .issue = job->issue,
                  .repository = job->repository};
  Finished finished = std::move(started).finish();
  if (finished.unsaved) {
    return std::unexpected(fmt::format("The issue flow's record could not be saved: {}. The flow ended: {}",
                                       *finished.unsaved, finished.flow.closing));
  }
  return std::move(finished.flow);
}

}  // namespace quorb::task::issue_run
