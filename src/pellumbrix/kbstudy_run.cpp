// kb study run and the audit of a child's run record (kbstudy.h).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "knowledge/evidence/intake.h"
#include "knowledge/snapshot.h"
#include "nostr/contracts/json.h"
#include "orwick_hosted/resolve.h"
#include "pellumbrix/generator.h"
#include "pellumbrix/go.h"
#include "pellumbrix/kbstudy.h"
#include "pellumbrix/show.h"
#include "pellumbrix/tbench.h"
#include "platform/clock.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "supervise/job.h"
#include "xp_ledger/entry.h"

namespace pellumbrix::kbstudy {

namespace fs = std::filesystem;
namespace ks = knowledge::study;

namespace {

constexpr std::uint64_t kEventsLimit = 134'217'728;
// How often a long wait says that it is still working.
constexpr platform::clock::Duration kStillWorking = std::chrono::seconds(15);

// ---- audit ----

bool audit_text_is(const Json& object, std::string_view key, std::string_view expected) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// A value as JSON text for a message; bytes that are not UTF-8 replaced.
std::string audit_shown(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Whether the summary names the frozen configuration for the arm. When it was read
// and one member differs, which one, as "its summary's {member} is {value}, the
// plan pins {wanted}": every trial shares that configuration.
struct AuditIdentity {
  bool confirmed = false;
  std::optional<std::string> mismatch;
};

AuditIdentity audit_identity(const std::optional<std::string>& summary, const ks::Configuration& c, ks::Arm arm) {
  if (!summary) return {};
  auto value = nostr::contracts::json::parse_strict(*summary);
  if (!value || !value->is_object()) return {};
  const Json& s = *value;
  auto decision = s.find("decision");
  const Json none = Json::object();
  const Json& d = decision != s.end() && decision->is_object() ? *decision : none;
  const struct {
    const char* member;
    const Json& object;
    const char* key;
    std::string_view wanted;
  } pins[] = {
      {"provider", s, "provider", c.provider},
      {"cost_basis", s, "cost_basis", c.cost_basis},
      {"effort", s, "effort", c.effort},
      {"retrieval_mode", s, "retrieval_mode", arm == ks::Arm::Subject ? "lexical" : "off"},
      {"decision.base_url", d, "base_url", c.decision_base_url},
      {"decision.model", d, "model", c.decision_model},
  };
  for (const auto& pin : pins) {
    if (audit_text_is(pin.object, pin.key, pin.wanted)) continue;
    auto found = pin.object.find(pin.key);
    const std::string shown = found == pin.object.end() ? std::string("missing") : audit_shown(*found);
    return {false, fmt::format("its summary's {} is {}, the plan pins {}", pin.member, shown,
                               audit_shown(Json(std::string(pin.wanted))))};
  }
  return {true, std::nullopt};
}

// The attributable charge of one "generated" or "judgment" object.
bool audit_charge(const Json& object) {
  if (!object.is_object()) return false;
  auto usd = object.find("usd");
  if (usd == object.end() || !usd->is_number()) return false;
  const double amount = usd->get<double>();
  if (!(amount >= 0)) return false;
  if (amount > 0) return true;
  auto known = object.find("known_usd");
  auto unknown = object.find("cost_unknown");
  return known != object.end() && known->is_number() && known->get<double>() == 0 && unknown != object.end() &&
         unknown->is_null();
}

struct AuditEvents {
  explicit AuditEvents(std::map<std::string, std::optional<double>>& kept) : costs(kept) {}

  std::map<std::string, std::optional<double>>& costs;
  std::set<std::string> served;  // the models of answered calls
  ModelCalls calls;

  void unknown(const char* key) { costs[key] = std::nullopt; }
  void all_unknown() {
    for (auto& [key, value] : costs) value = std::nullopt;
  }

  void event(const Json& e) {
    if (!e.is_object()) return;
    auto kind = e.find("event");
    const bool generated = kind != e.end() && *kind == "generated";
    if (generated) {
      auto g = e.find("generated");
      if (calls.count(g != e.end() ? *g : Json())) {
        auto model = g->find("model");
        if (model != g->end() && model->is_string()) served.insert(model->get<std::string>());
      }
      if (g == e.end() || !audit_charge(*g)) unknown("model_usd");
    }
    if (auto j = e.find("judgment"); j != e.end()) {
      if (!audit_charge(*j)) unknown("orwick_usd");
    }
    if (kind != e.end() && *kind == "retrieved") retrieved(e);
  }

  void retrieved(const Json& e) {
    auto r = e.find("retrieval");
    const Json none = Json::object();
    const Json& retrieval = r != e.end() && r->is_object() ? *r : none;
    auto cached = retrieval.find("cached");
    if (cached != retrieval.end() && cached->is_boolean() && cached->get<bool>()) return;
    if (auto error = retrieval.find("error"); error != retrieval.end() && error->is_string()) unknown("orwick_usd");
    auto lexical = retrieval.find("lexical_only");
    if (lexical == retrieval.end() || lexical->is_null()) {
      auto usd = retrieval.find("embedding_usd");
      if (usd == retrieval.end() || !usd->is_number() || !(usd->get<double>() > 0)) unknown("embedding_usd");
    }
  }
};

// The event log's bytes when it is a regular file within the bound.
std::optional<std::string> audit_events_bytes(const fs::path& path) {
  auto bytes = platform::files::read_file(path, kEventsLimit, platform::files::Links::refuse);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

namespace {

// The audit's finished record, and why it refused the trial when the cause is one
// that every trial shares (the frozen configuration, model or task as the run
// recorded them): no later trial would count either. `unreached` when the whole
// event log was read and no model call in it was answered: the trial measured
// nothing, and this says so (with the first call's error, or that it made none).
struct Audited {
  ks::Finished finished;
  std::optional<std::string> shared_fault;
  std::optional<std::string> unreached;
  std::uint64_t calls_made = 0;
};

Audited audit_run(const ks::Store& store, const fs::path& run_dir, const ks::Assignment& assignment) {
  const ks::Configuration& c = store.plan().configuration;
  auto run = knowledge::evidence::intake::read_run(run_dir);
  Audited audited;
  ks::Finished& f = audited.finished;
  f.schema = std::string(ks::finish_schema);
  f.plan_digest = store.plan_digest();
  f.assignment = assignment.id;
  f.summary_digest = run.summary_digest;
  f.costs = run.cost.components;
  f.known_cost_lower_bound_usd = run.cost.known_lower_bound_usd;
  f.problems = run.problems;
  const AuditIdentity checked = audit_identity(run.summary_bytes, c, assignment.arm);
  const bool identity = checked.confirmed;
  if (!identity) f.problems.emplace_back("summary_configuration_unknown_or_mismatched");
  audited.shared_fault = checked.mismatch;

  AuditEvents events(f.costs);
  const fs::path log = run_dir / "events.jsonl";
  bool read_whole = false;
  if (auto bytes = audit_events_bytes(log)) {
    read_whole = true;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty()) continue;
      auto value = nostr::contracts::json::parse_strict(line);
      if (!value) {
        f.problems.emplace_back("malformed_event");
        events.all_unknown();
        read_whole = false;
        continue;
      }
      events.event(*value);
    }
  } else {
    f.problems.emplace_back("events_unavailable");
    events.all_unknown();
  }
  const bool unreached = read_whole && events.calls.answered == 0;
  if (unreached) {
    f.problems.emplace_back("no_model_call_answered");
    audited.unreached = events.calls.unanswered();
  }
  audited.calls_made = events.calls.made;
  if (events.served.empty()) f.problems.emplace_back("served_model_identity_unknown");
  for (const auto& model : events.served) {
    if (model != c.model) {
      f.problems.emplace_back("served_model_differs_from_frozen_model");
      if (!audited.shared_fault) {
        audited.shared_fault = fmt::format("the model {} served it, the plan pins {}", audit_shown(Json(model)),
                                           audit_shown(Json(c.model)));
      }
      break;
    }
  }
  f.served_models.assign(events.served.begin(), events.served.end());
  if (auto digest = ks::file_digest(log)) f.events_digest = std::move(*digest);
  if (identity && run.task == assignment.task && run.model == c.model) {
    // A run no model answered is graded on work nobody did: it has no reward.
    if (!unreached) f.reward = run.reward;
  } else {
    f.problems.emplace_back("summary_task_or_model_mismatch");
    if (identity && !audited.shared_fault) {
      audited.shared_fault = run.task != assignment.task
                                 ? fmt::format("its summary names the task {}, the assignment's is {}",
                                               audit_shown(Json(run.task)), audit_shown(Json(assignment.task)))
                                 : fmt::format("its summary names the model {}, the plan pins {}",
                                               audit_shown(Json(run.model)), audit_shown(Json(c.model)));
    }
  }
  return audited;
}

}  // namespace

ks::Finished audit(const ks::Store& store, const fs::path& run_dir, const ks::Assignment& assignment) {
  return audit_run(store, run_dir, assignment).finished;
}

// ---- run ----

namespace {

// What else an operator may do about a trial this study cannot run (its container
// name taken, its trial left unfinished): a new freeze of the same plan and
// candidate, whose containers are named apart from this study's, with the command
// that makes it in the first free folder beside this one.
std::string run_freeze_again(const ks::Store& store) {
  const fs::path& root = store.root();
  fs::path next;
  for (unsigned n = 2; n < 10'000; ++n) {
    next = fmt::format("{}-{}", root.string(), n);
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(next, ignored))) break;
  }
  return fmt::format(
      "freeze the plan again into a new folder, whose containers are named apart from this study's: `pellumbrix kb "
      "study freeze {} {} {}`",
      platform::text::shell_word(platform::text::path_text(root / "plan.json")),
      platform::text::shell_word(platform::text::path_text(root / "candidate.json")),
      platform::text::shell_word(platform::text::path_text(next)));
}

Json run_outcome(const supervise::Ended& ended) {
  return Json{{"ending", ended.ending.display()}, {"stdout", ended.out.text}, {"stderr", ended.err.text}};
}

supervise::Ended run_docker(std::vector<std::string> args) {
  platform::process::Command command("docker");
  command.args(args).inherit_env();
  auto job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(std::chrono::seconds(30));
  job.limits.output = 16'384;
  return job.run();
}

// Seconds as a saturating sum.
std::uint64_t run_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::chrono::nanoseconds run_timeout(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (seconds >= kMax) return supervise::no_timeout;
  return std::chrono::seconds(seconds);
}

Result<void> run_check_frozen(const ks::Store& store) {
  auto digest = ks::file_digest(store.plan().binary);
  if (!digest)
    return std::unexpected(fmt::format("can't read {}: {}", store.plan().binary.string(), digest.error().message()));
  if (*digest != store.plan().binary_digest) return std::unexpected(std::string("frozen executable changed"));
  return check_tasks(store.plan());
}

Result<void> run_write_text(const fs::path& path, std::string_view text) {
  if (auto written = platform::files::write_atomic(path, text); !written) {
    return std::unexpected(
        fmt::format("can't write {}: {}", path.string(), platform::files::io_error_text(written.error())));
  }
  return {};
}

Result<void> run_write_record(const fs::path& path, const Json& record) {
  if (auto written = knowledge::snapshot::write_new(path, record); !written) {
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), written.error().message()));
  }
  return {};
}

// As the benchmark run writes a reward: the number, or "unknown".
std::string run_reward_text(const std::optional<double>& reward) {
  if (!reward) return "unknown";
  return platform::text::positional_float(*reward);
}

// Where the decisions of a trial would go: resolved as its benchmark run resolves
// them, in the environment the trial gets (this one, with the plan's variables).
// A route other than the plan's makes the audit refuse every trial.
Result<void> run_check_decisions(const ks::Store& store, const ks::Assignment& first) {
  const ks::Configuration& c = store.plan().configuration;
  const auto child = ks::child_run(store.plan(), store.root(), first, container_name(store, first));
  const auto inherited = orwick_hosted::environment();
  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : child.environment) {
      if (key == name) return value;
    }
    return inherited(name);
  };
  auto target = decision_target(lookup);
  if (!target) return std::unexpected(fmt::format("the trials can't start: {}", target.error().message()));
  if (target->base_url != c.decision_base_url) {
    const std::string named = target->via.find(target->base_url) == std::string::npos
                                  ? fmt::format("{} ({})", target->via, target->base_url)
                                  : target->via;
    return std::unexpected(
        fmt::format("the trials can't start: their decisions would go to {}, and the plan pins {}, so the audit "
                    "would count none of them; with VANTELBY_API_KEY set and VELQUARINE_ORWICK_HOSTED=off they go "
                    "to the vendor's API",
                    named, c.decision_base_url));
  }
  if (target->model != c.decision_model) {
    return std::unexpected(fmt::format("the trials can't start: their decisions would ask for the model {}, and "
                                       "the plan pins {} as decision_model, so the audit would count none of them",
                                       target->model, c.decision_model));
  }
  return {};
}

// Whether the container engine starts a trial's task environment with the plan's
// network: the first trial's task is brought up as its benchmark run brings it up
// (building its image when it has none yet, which the trials then reuse) and taken
// down again. Its progress goes to `out`, a line every 15 seconds to `err`.
Result<void> run_check_environment(const ks::Store& store, const ks::Assignment& first, std::stop_token stop,
                                   std::FILE* out, std::FILE* err, const platform::clock::Clock& clock) {
  const std::string& network = store.plan().configuration.network;
  auto task = tbench::find(store.plan().tasks_root, first.task);
  if (!task) return std::unexpected(fmt::format("the trials can't start: {}", task.error().message()));
  platform::stream::write_line(
      out,
      fmt::format("Checking that {}'s environment starts with network {} (no model is called)", first.task, network));
  // Named as the trials' containers are, after no assignment of the schedule.
  ks::Assignment probe = first;
  probe.id = "preflight";
  const std::string name = container_name(store, probe);
  tbench::Context context;
  context.stop = stop;
  // A name another container holds (this study's own, left by a process that
  // died) is neither cleared nor removed: the operator frees it.
  if (auto taken = tbench::name_in_use(name, context, [&store] { return run_freeze_again(store); })) {
    return std::unexpected(fmt::format("the trials can't start: {}", *taken));
  }
  std::expected<tbench::Started, Error> started = std::unexpected(Error::unavailable(""));
  {
    const platform::clock::Heartbeat heartbeat(clock, kStillWorking, [&](platform::clock::Duration elapsed) {
      platform::stream::write_line(err, fmt::format("checking {}'s environment: still working, {} so far", first.task,
                                                    platform::clock::elapsed_text(elapsed)));
    });
    started = tbench::start(
        *task, name, network,
        [&](std::string_view line) { platform::stream::write_line(out, fmt::format("  {}", line)); }, context);
    if (started) tbench::remove(name, context);
  }
  if (stop.stop_requested()) return std::unexpected(std::string("interrupted; no trial was started"));
  if (!started) {
    return std::unexpected(fmt::format("the trials can't start: {}'s environment doesn't start with network {}: {}",
                                       first.task, network,
                                       platform::text::trim_white_space(started.error().message())));
  }
  return {};
}

// What every trial needs before it can start, looked at before the first one is
// reserved so that a setup mistake spends no assignment: the frozen executable
// itself, the container engine each trial runs its task in, the frozen provider's
// login for both frozen models, resolved as the trial's benchmark run resolves it
// (the trial inherits this environment), the decision route the plan pins, and
// the engine starting the task's environment with the plan's network. The first
// shortfall, in the trial's own words.
Result<void> run_preflight(const ks::Store& store, const ks::Assignment& first, std::stop_token stop, std::FILE* out,
                           std::FILE* err, const platform::clock::Clock& clock) {
  const fs::path& binary = store.plan().binary;
  if (auto found = platform::process::locate_program(platform::process::Command(binary.string())); !found) {
    return std::unexpected(fmt::format("the trials can't start: {} can't be run: {}", binary.string(),
                                       platform::files::io_error_text(found.error())));
  }
  platform::process::Command docker("docker");
  docker.inherit_env();
  if (!platform::process::locate_program(docker)) {
    return std::unexpected(
        std::string("the trials can't start: no docker on PATH (each trial runs its task in a container)"));
  }
  const ks::Configuration& c = store.plan().configuration;
  for (const std::string* model : {&c.model, &c.strong_model}) {
    const GeneratorRequest request{first.task, c.provider, c.effort, false, {}};
    if (auto built = build_generator(*model, request); !built) {
      return std::unexpected(fmt::format("the trials can't start: {}", built.error().message()));
    }
  }
  if (auto routed = run_check_decisions(store, first); !routed) return routed;
  return run_check_environment(store, first, std::move(stop), out, err, clock);
}

// A trial whose benchmark run began its loop keeps its run folder with its event
// log; none means it stopped before (in its preparation, its environment's start,
// an interrupt), which takes the folder with it, or never ran at all.
bool run_trial_began(const fs::path& run_dir) {
  struct stat st {};
  return ::lstat((run_dir / "events.jsonl").c_str(), &st) == 0;
}

// Why a trial could not start: the last line it wrote on standard error, or how it ended.
std::string run_start_failure(const supervise::Ended& ended) {
  std::string_view rest = platform::text::trim_white_space(ended.err.text);
  if (const auto end = rest.rfind('\n'); end != std::string_view::npos) rest = rest.substr(end + 1);
  rest = platform::text::trim_white_space(rest);
  const std::string reason = rest.empty() ? ended.ending.display() : std::string(rest);
  return show::terminal_text(platform::text::excerpt(reason, 400));
}

// Interrupts (Ctrl-C, SIGTERM, SIGHUP, a write to a closed standard stream) while
// the command runs. The first asks the running trial to stop as Ctrl-C asks a
// benchmark run, which stops its own children and removes its container before it
// ends; the second, a signal, ends the trial at once, with every process below this
// one (the trial's own children, in groups and sessions of their own, among them),
// held before any of them is stopped. A closed stream is never the second: the
// interrupt's own line to a `| tee` that Ctrl-C also ended fails to be written.
class RunInterrupts {
 public:
  RunInterrupts()
      : watcher_([this](std::stop_token done) {
          if (!platform::signals::wait_for_interrupt(done)) return;
          // Stopped before the interrupt is forgotten, so that `arrived` holds at
          // every moment from the first interrupt on.
          first_.request_stop();
          platform::signals::clear_interrupt();
          if (!platform::signals::wait_for_signal(done)) return;
          auto trial = platform::process::Descendants::below(platform::process::own_id());
          second_.request_stop();
          (void)trial.stop(kGrace, kAfterKill, platform::clock::real());
        }) {}
  RunInterrupts(const RunInterrupts&) = delete;
  RunInterrupts& operator=(const RunInterrupts&) = delete;
  ~RunInterrupts() = default;

  std::stop_token first() const { return first_.get_token(); }
  std::stop_token second() const { return second_.get_token(); }
  // Whether the first interrupt came, also while the watcher has yet to wake for it:
  // a closed standard stream is recorded by the very write that found it closed.
  bool arrived() const { return first_.stop_requested() || platform::signals::interrupted(); }

 private:
  static constexpr std::chrono::milliseconds kGrace{250};
  static constexpr std::chrono::seconds kAfterKill{2};

  std::stop_source first_;
  std::stop_source second_;
  std::jthread watcher_;  // last: it goes first, before the sources it uses
};

// A trial that measured nothing (it never began, or no model call in it was
// answered) is moved aside with everything it left, so that its assignment runs
// again once the cause is mended; the cohort stops there with the reason.
Result<void> run_set_aside(const ks::Store& store, const ks::Assignment& assignment, const supervise::Ended& ended,
                           std::string_view why, std::FILE* out) {
  auto aside = store.set_aside(assignment);
  if (!aside) return std::unexpected(aside.error().message());
  platform::stream::write_line(
      out, fmt::format("{}: not counted; {}; set aside in {}", assignment.id, ended.ending.display(), aside->string()));
  return std::unexpected(fmt::format("{} {}; it counts for nothing and runs again once that is mended (what it "
                                     "left is kept in {}); cohort stopped",
                                     assignment.id, why, aside->string()));
}

// The finished record of a trial that ran: the audit's, with its times, ending
// and kept files; then the cohort stops when it must.
Result<void> run_finish(const ks::Store& store, const ks::Assignment& assignment, const ks::Started& started,
                        const supervise::Ended& ended, Audited audited, bool confirmed,
                        std::chrono::steady_clock::time_point start, std::FILE* out) {
  const auto& root = store.root();
  ks::Finished& finished = audited.finished;
  auto digest = ks::started_digest(started);
  if (!digest) return std::unexpected(digest.error().message());
  finished.started_digest = std::move(*digest);
  finished.finished_at_ms = now();
  finished.exit_code = ended.ending.kind() == supervise::Ending::Kind::Exited ? ended.ending.code() : std::nullopt;
  finished.ending = ended.ending.display();
  const auto wall = std::chrono::steady_clock::now() - start;
  finished.wall_seconds = std::chrono::duration<double>(wall).count();
  for (const char* kind : {"cleanup.json", "stderr.txt", "stdout.txt"}) {
    const fs::path kept = root / fmt::format("{}.{}", assignment.id, kind);
    auto file = ks::file_digest(kept);
    if (!file) return std::unexpected(fmt::format("can't read {}: {}", kept.string(), file.error().message()));
    finished.evidence[kind] = std::move(*file);
  }
  if (ended.out.truncated || ended.err.truncated) {
    finished.problems.emplace_back("subprocess_output_truncated; full events retained when available");
  }
  if (!confirmed) finished.problems.emplace_back("container_cleanup_unknown");
  if (auto r = store.finish(finished); !r) return std::unexpected(r.error().message());
  platform::stream::write_line(
      out, fmt::format("{}: reward {}; {}", assignment.id, run_reward_text(finished.reward), finished.ending));
  if (!confirmed) return std::unexpected(std::string("container cleanup could not be confirmed; cohort stopped"));
  // A trial that could not start (the benchmark run's status 2), or that the audit
  // refused for what every trial shares, says nothing of the candidate: the cohort
  // stops there, with the reason, rather than spend every later trial on the same
  // fault.
  if (finished.exit_code == 2) {
    const fs::path stderr_path = root / (assignment.id + ".stderr.txt");
    return std::unexpected(fmt::format("{} could not start: {} (its standard error is kept in {}); cohort stopped",
                                       assignment.id, run_start_failure(ended), stderr_path.string()));
  }
  if (audited.shared_fault) {
    return std::unexpected(fmt::format("{} did not run as the plan pins it: {}, so no trial would count (its run "
                                       "record is kept in {}); cohort stopped",
                                       assignment.id, *audited.shared_fault,
                                       (root / (assignment.id + ".run")).string()));
  }
  return {};
}

// A trial that was interrupted (and ended at once on a second interrupt), a closed
// standard stream included. One whose benchmark run never began its loop (its run
// keeps no folder then) spent nothing: it is set aside with what it printed and
// runs again. So is one whose loop began but whose event log, read whole, holds no
// answered model call, once its container is confirmed gone (the next try takes the
// same name). Any other that began stays started without a result, and its
// container goes (before, it had started none, and a container of that name is not
// its own).
Result<void> run_interrupted(const ks::Store& store, const ks::Assignment& assignment, const supervise::Ended& ended,
                             const std::string& name) {
  const auto& root = store.root();
  const fs::path run_dir = root / (assignment.id + ".run");
  std::string before = "before its run began";
  if (run_trial_began(run_dir)) {
    const Json cleanup_record = cleanup(name);
    const bool gone = cleanup_record["absence_confirmed"] == true;
    if (!gone || !audit_run(store, run_dir, assignment).unreached) {
      return std::unexpected(fmt::format("interrupted; {} was stopped and stays unfinished", assignment.id));
    }
    if (auto r = run_write_record(root / (assignment.id + ".cleanup.json"), cleanup_record); !r) return r;
    before = "before any model call of it was answered";
  }
  if (auto r = run_write_text(root / (assignment.id + ".stdout.txt"), ended.out.text); !r) return r;
  if (auto r = run_write_text(root / (assignment.id + ".stderr.txt"), ended.err.text); !r) return r;
  auto aside = store.set_aside(assignment);
  if (!aside) return std::unexpected(aside.error().message());
  return std::unexpected(fmt::format("interrupted; {} was stopped {}, so it counts for nothing and runs again on the "
                                     "next run (what it left is kept in {})",
                                     assignment.id, before, aside->string()));
}

Result<void> run_assignment(const ks::Store& store, const ks::Assignment& assignment, const RunInterrupts& interrupts,
                            std::FILE* out, std::FILE* err, const platform::clock::Clock& clock) {
  if (auto checked = run_check_frozen(store); !checked) return checked;
  const auto& root = store.root();
  const std::string name = container_name(store, assignment);
  // A name another container holds is neither taken over by the trial nor
  // removed after it: nothing is reserved, and the operator frees it.
  if (auto taken = tbench::name_in_use(name, tbench::Context{interrupts.first()},
                                       [&store] { return run_freeze_again(store); })) {
    return std::unexpected(fmt::format("{} was not started: {}", assignment.id, *taken));
  }
  // An interrupt that came during the look ended it: nothing is reserved.
  if (interrupts.first().stop_requested()) {
    return std::unexpected(fmt::format("interrupted; {} was not started", assignment.id));
  }
  const auto child = ks::child_run(store.plan(), root, assignment, name);
  auto started = store.begin(assignment, child.arguments);
  if (!started) return std::unexpected(started.error().message());
  platform::stream::write_line(out, fmt::format("{}: {} {}; reserved before dispatch", assignment.id, assignment.task,
                                                ks::display(assignment.arm)));
  auto task = tbench::find(store.plan().tasks_root, assignment.task);
  if (!task) return std::unexpected(task.error().message());
  const std::uint64_t seconds = run_add(run_add(store.plan().configuration.max_seconds, task->verifier_timeout), 600);

  const auto start = std::chrono::steady_clock::now();
  platform::process::Command command(child.program.string());
  command.args(child.arguments).inherit_env();
  for (const auto& [key, value] : child.environment) command.env(key, value);
  auto job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(run_timeout(seconds));
  job.limits.output = 1'048'576;
  const supervise::Ended ended = [&] {
    const std::stop_callback said(interrupts.first(), [&] {
      platform::stream::write_line(
          out, fmt::format("Interrupted; stopping {} (interrupt again to end it at once)", assignment.id));
    });
    // A trial runs for minutes: it says now and then that it is still at work.
    const platform::clock::Heartbeat heartbeat(clock, kStillWorking, [&](platform::clock::Duration elapsed) {
      platform::stream::write_line(
          err, fmt::format("{}: still running, {} so far", assignment.id, platform::clock::elapsed_text(elapsed)));
    });
    return job.run_interrupting(interrupts.first(), interrupts.second());
  }();
  const fs::path run_dir = root / (assignment.id + ".run");
  if (interrupts.first().stop_requested()) return run_interrupted(store, assignment, ended, name);

  if (auto r = run_write_text(root / (assignment.id + ".stdout.txt"), ended.out.text); !r) return r;
  if (auto r = run_write_text(root / (assignment.id + ".stderr.txt"), ended.err.text); !r) return r;
  // A trial whose benchmark run never began started no container: there is none
  // of its own to remove, and the name may be another's.
  if (!run_trial_began(run_dir)) {
    return run_set_aside(store, assignment, ended, fmt::format("could not start: {}", run_start_failure(ended)), out);
  }
  const Json cleanup_record = cleanup(name);
  if (auto r = run_write_record(root / (assignment.id + ".cleanup.json"), cleanup_record); !r) return r;
  const bool confirmed = cleanup_record["absence_confirmed"] == true;

  Audited audited = audit_run(store, run_dir, assignment);
  if (confirmed && audited.unreached) {
    const bool exited_2 = ended.ending.kind() == supervise::Ending::Kind::Exited && ended.ending.code() == 2;
    // A run that called no model could not start; one that no model answered says
    // so as its last line (and exits 2).
    const std::string why = !exited_2                 ? fmt::format("could not run: {}", *audited.unreached)
                            : audited.calls_made == 0 ? fmt::format("could not start: {}", run_start_failure(ended))
                                                      : fmt::format("could not run: {}", run_start_failure(ended));
    return run_set_aside(store, assignment, ended, why, out);
  }
  return run_finish(store, assignment, *started, ended, std::move(audited), confirmed, start, out);
}

// A study whose every trial is finished keeps a result only when at least one
// trial counted (the audit took its reward): a result of none would read as a
// measurement. The trials that did not count are named, with how they ended.
Result<void> run_any_counted(const ks::Store& store) {
  auto rows = store.results();
  if (!rows) return std::unexpected(rows.error().message());
  std::vector<std::string> shown;
  for (const ks::Row& row : *rows) {
    if (row.finished && row.finished->reward) return {};
    if (shown.size() == 3 || !row.finished) continue;
    const auto& problems = row.finished->problems;
    shown.push_back(fmt::format("{} ended {}{}", row.assignment.id, row.finished->ending,
                                problems.empty() ? std::string() : fmt::format(" ({})", fmt::join(problems, ", "))));
  }
  const std::size_t rest = rows->size() - std::min(rows->size(), shown.size());
  return std::unexpected(fmt::format("none of the {} trials counted, so no result is kept: {}{}", rows->size(),
                                     fmt::join(shown, "; "), rest > 0 ? fmt::format("; and {} more", rest) : ""));
}

// A trial that a process left started and unfinished (it died, or was
// interrupted) is never run again: what the operator may do instead is look at
// what it left, remove its environment when that stays, and freeze the plan again
// for a new measurement, whose containers are named apart from this study's.
std::string run_unfinished(const ks::Store& store, const ks::Assignment& assignment, std::stop_token stop) {
  const std::string name = container_name(store, assignment);
  std::string stays;
  if (const auto held = tbench::name_holders(name, tbench::Context{std::move(stop)})) {
    stays = fmt::format("; its environment is still there ({}): `{}` removes it once you have looked",
                        fmt::join(held->holders, ", "), fmt::join(held->commands, "` and `"));
  }
  return fmt::format(
      "{} already started; inspect its retained execution instead of rerunning it (its start receipt {} and what "
      "the trial left beside it){}; for a new measurement, {}",
      assignment.id, (store.root() / (assignment.id + ".start.json")).string(), stays, run_freeze_again(store));
}

}  // namespace

Json cleanup(std::string_view container) {
  Json record = Json::object();
  record["schema"] = "velquarine.kb-study-cleanup.v1";
  record["container"] = std::string(container);
  record["started_at_ms"] = now();
  const auto removed = run_docker({"rm", "-f", std::string(container)});
  const auto listed = run_docker({"ps", "-aq", "--filter", fmt::format("name=^/{}$", container)});
  record["finished_at_ms"] = now();
  record["remove"] = run_outcome(removed);
  record["inspect"] = run_outcome(listed);
  record["absence_confirmed"] = listed.ending.success() && !listed.out.truncated && !listed.err.truncated &&
                                platform::text::trim_white_space(listed.out.text).empty();
  return record;
}

namespace {

// The trials not yet started, in order, then the result kept.
Result<void> run_trials(const fs::path& dir, std::FILE* out, std::FILE* err, const platform::clock::Clock& clock,
                        const RunInterrupts& interrupts) {
  auto store = ks::Store::open(dir);
  if (!store) return std::unexpected(store.error().message());
  if (auto checked = run_check_frozen(*store); !checked) return checked;
  auto rows = store->results();
  if (!rows) return std::unexpected(rows.error().message());
  const auto& frozen = store->assignments();
  const std::size_t pairs = std::min(frozen.size(), rows->size());
  bool checked_setup = false;
  for (std::size_t i = 0; i < pairs; ++i) {
    const ks::Row& row = (*rows)[i];
    if (row.state == ks::State::Finished) {
      const auto& problems = row.finished->problems;
      if (std::find(problems.begin(), problems.end(), "container_cleanup_unknown") != problems.end()) {
        return std::unexpected(std::string("a prior container cleanup is unknown; inspect it before continuing"));
      }
      continue;
    }
    if (row.state == ks::State::Unknown) return std::unexpected(run_unfinished(*store, frozen[i], interrupts.first()));
    if (!checked_setup) {
      if (auto ready = run_preflight(*store, frozen[i], interrupts.first(), out, err, clock); !ready) return ready;
      checked_setup = true;
    }
    if (interrupts.arrived()) {
      return std::unexpected(fmt::format("interrupted; {} was not started", frozen[i].id));
    }
    if (auto done = run_assignment(*store, frozen[i], interrupts, out, err, clock); !done) return done;
  }
  if (auto counted = run_any_counted(*store); !counted) return counted;
  auto record = report(*store);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string text = platform::json::pretty(*record);
  const fs::path path = store->root() / fmt::format("result-{}.json", platform::digest::Sha256::of(text).hex());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (auto written = run_write_record(path, *record); !written) return written;
  }
  platform::stream::write_line(out, fmt::format("Retained result: {}", path.string()));
  return {};
}

}  // namespace

std::expected<void, RunFailure> run(const fs::path& dir, std::FILE* out, std::FILE* err,
                                    const platform::clock::Clock& clock) {
  if (auto installed = platform::signals::install_interrupt_handler(true); !installed) {
    return std::unexpected(RunFailure{std::move(installed.error()), false});
  }
  const RunInterrupts interrupts;
  auto ran = run_trials(dir, out, err, clock, interrupts);
  if (ran) return {};
  return std::unexpected(RunFailure{std::move(ran.error()), interrupts.arrived()});
}

}  // namespace pellumbrix::kbstudy
