// The benchmark run driver.
#include "pellumbrix/go.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "knowledge/snapshot.h"
#include "orwick_hosted/resolve.h"
#include "pellumbrix/announce.h"
#include "pellumbrix/generator.h"
#include "pellumbrix/run_dir.h"
#include "pellumbrix/show.h"
#include "pellumbrix_loop/env.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace pellumbrix {
namespace {

namespace drive_run = pellumbrix_loop::run;
namespace drive_models = pellumbrix_loop::models;

// The run's lines on standard output, one writer at a time. An interrupt closes
// it: nothing that the abandoned work would still print gets through, and the
// interrupt's own line is the last.
class RunOutput {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    closed_ = false;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Runs `write` unless the output is closed; whether it ran.
  template <class Write>
  bool with(Write&& write) {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    write();
    return true;
  }
  // Writes the closing line, closed or not; on standard error when standard
  // output can no longer be written (its reader is gone).
  void last(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (!platform::stream::write(stdout, text)) (void)platform::stream::write(stderr, text);
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

RunOutput run_output;

void print_out(std::string_view text) {
  (void)run_output.with([text] { (void)platform::stream::write(stdout, text); });
}

void say_line(std::string_view line) {
  (void)run_output.with([line] { tbench::say(line); });
}

// The last `count` lines of a text, joined with line feeds.
std::string last_lines(std::string_view text, std::size_t count) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::size_t start = text.size();
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

// Parks the calling thread for good: the work of an abandoned run goes no further.
[[noreturn]] void park_for_good() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// How an interrupt (Ctrl-C, SIGTERM, SIGHUP, or a write to a closed standard
// stream) is answered as the run goes on. At any phase before the result stands it
// abandons the run at once: the output is closed, every process the run started is
// stopped (SIGTERM, 250 ms, SIGKILL; the processes are taken before the run's stop
// is requested, so that a build step in a session of its own is among them; before
// the environment is up they are held still and killed at once, and have ended
// before the stop is requested), and the run's stop token is requested. Before the run folder is being made the
// watcher then ends the process with exit code 1; while it is made, the run's own
// thread ends it, silently, once the record is open (`enter`); from the
// environment's start on the run's own thread ends it at its next step (`settle`,
// `finish`, the race): it prints the interrupt's line, removes the environment and
// exits with 1. Once the result stands (`finish`) an interrupt is ignored.
//
// It also holds the run folder of a run that has not run yet (`unran`, until the
// loop's first event: `ran`): a run that ends before, interrupted or not, a closed
// pipe included, takes its folder with it, so that nothing counts it as a run.
class InterruptWatch {
 public:
  // Before the run folder is made, while it is, from the environment's start until
  // the result stands, after.
  enum class Phase { Preparing, Recording, Started, Done };

  InterruptWatch() {
    run_output.open();
    installed_ = platform::signals::install_interrupt_handler(true).has_value();
    if (installed_) watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~InterruptWatch() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }

  std::stop_token token() const { return stop_.get_token(); }

  // An interrupt that came while the run folder was made ends the run here, before
  // anything starts.
  void enter(Phase phase) {
    {
      const std::lock_guard lock(mutex_);
      const bool leaving_record = phase_ == Phase::Recording && phase != Phase::Recording;
      if (!leaving_record || !interrupted()) {
        phase_ = phase;
        return;
      }
      abandon();
    }
    exit_interrupted();
  }

  // The run branch's calls pass here first: once the run is abandoned, the calling
  // thread parks and starts nothing more.
  void hold() const {
    if (abandoned_.load()) park_for_good();
  }

  // After a step of bring-up, the reference solution or grading: ends the run when
  // an interrupt arrived.
  void settle(std::string_view environment) {
    if (interrupted()) end(environment);
  }

  // The result stands from here on: an interrupt that came before ends the run, a
  // later one is ignored.
  void finish(std::string_view environment) {
    {
      const std::lock_guard lock(mutex_);
      if (!interrupted()) {
        phase_ = Phase::Done;
        return;
      }
    }
    end(environment);
  }

  // The environment's start has come back with its containers up.
  void up() { up_.store(true); }

  // Abandons the run (unless the watcher already did), prints the interrupt's line,
  // removes the environment (also under --keep) and ends the process with 1. The
  // line says what goes: the container once it is up, before that (an image build,
  // the project's bring-up) what the start made so far.
  [[noreturn]] void end(std::string_view environment) {
    {
      const std::lock_guard lock(mutex_);
      abandon();
    }
    run_output.last(up_.load() ? "\nInterrupted; removing the container.\n"
                               : "\nInterrupted; stopping the environment's start and removing what it made.\n");
    if (const auto stayed = tbench::remove(environment); !stayed.empty()) {
      (void)platform::stream::write(stderr, fmt::format("pellumbrix: {}\n", tbench::stayed_text(stayed)));
    }
    exit_interrupted();
  }

  // The run folder that goes unless the run gets to run; `ran` keeps it for good.
  void unran(const std::filesystem::path& folder) {
    const std::lock_guard lock(unran_mutex_);
    unran_ = folder;
  }
  void ran() {
    const std::lock_guard lock(unran_mutex_);
    unran_.reset();
  }
  // Removes the folder of a run that did not run, if any.
  void drop_unran() {
    std::optional<std::filesystem::path> folder;
    {
      const std::lock_guard lock(unran_mutex_);
      folder = std::exchange(unran_, std::nullopt);
    }
    if (!folder) return;
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  }

 private:
  static constexpr std::chrono::milliseconds kGrace{250};
  static constexpr std::chrono::seconds kAfterKill{2};

  bool interrupted() const { return abandoned_.load() || (installed_ && platform::signals::interrupted()); }

  void watch(std::stop_token stop) {
    while (platform::signals::wait_for_interrupt(stop)) {
      const std::lock_guard lock(mutex_);
      if (phase_ == Phase::Done) {
        platform::signals::clear_interrupt();
        continue;
      }
      abandon();
      if (phase_ == Phase::Preparing) exit_interrupted();
      return;
    }
  }

  // Once per run, under `mutex_`.
  void abandon() {
    if (abandoned_.exchange(true)) return;
    run_output.close();
    if (!up_.load()) {
      // The environment's start (an image build, the project's bring-up) needs no
      // grace, and its processes react to SIGTERM by ending their parents first: it is
      // held still and ended whole before the run's stop is asked, so that what it made
      // is removed only once nothing of it runs (a build step's runtime, in a session
      // of its own, included).
      (void)platform::process::Descendants::held_still_below(platform::process::own_id())
          .end_now(kAfterKill, platform::clock::real());
      stop_.request_stop();
      return;
    }
    auto started = platform::process::Descendants::below(platform::process::own_id());
    stop_.request_stop();
    (void)started.stop(kGrace, kAfterKill, platform::clock::real());
  }

  // Stops whatever started while the run was abandoned, removes the folder of a run
  // that did not run and ends the process.
  [[noreturn]] void exit_interrupted() {
    (void)platform::process::Descendants::below(platform::process::own_id())
        .stop(kGrace, kAfterKill, platform::clock::real());
    drop_unran();
    // A stream closed by a failed write is not written again.
    if (!platform::stream::closed(stdout)) std::fflush(stdout);
    if (!platform::stream::closed(stderr)) std::fflush(stderr);
    std::_Exit(1);
  }

  bool installed_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> up_{false};
  std::mutex mutex_;
  Phase phase_ = Phase::Preparing;
  std::mutex unran_mutex_;
  std::optional<std::filesystem::path> unran_;
  std::stop_source stop_;
  std::jthread watcher_;
};

// The run branch's model, decision service, environment and observer, each held
// at the watch before and after a call: an abandoned run starts nothing more, and
// nothing of it is printed or recorded.
class HeldGenerator final : public drive_models::Generate {
 public:
  HeldGenerator(drive_models::Generate& inner, const InterruptWatch& watch) : inner_(inner), watch_(watch) {}
  drive_models::Generated generate(std::string_view system, std::string_view prompt) override {
    watch_.hold();
    auto generated = inner_.generate(system, prompt);
    watch_.hold();
    return generated;
  }
  void warm(std::string_view system) override {
    watch_.hold();
    inner_.warm(system);
  }
  std::optional<drive_models::Exhausted> exhausted() const override { return inner_.exhausted(); }

 private:
  drive_models::Generate& inner_;
  const InterruptWatch& watch_;
};

class HeldJudge final : public drive_models::Judge {
 public:
  HeldJudge(drive_models::Judge& inner, const InterruptWatch& watch) : inner_(inner), watch_(watch) {}
  drive_models::Judgment judge(const drive_models::QuestionSet& set, const Json& state) override {
    watch_.hold();
    auto judgment = inner_.judge(set, state);
    watch_.hold();
    return judgment;
  }

 private:
  drive_models::Judge& inner_;
  const InterruptWatch& watch_;
};

class HeldEnv final : public pellumbrix_loop::env::Env {
 public:
  HeldEnv(pellumbrix_loop::env::Docker inner, const InterruptWatch& watch) : inner_(std::move(inner)), watch_(watch) {}
  pellumbrix_loop::state::CommandResult run(std::string_view command, std::chrono::seconds timeout) override {
    watch_.hold();
    auto result = inner_.run(command, timeout);
    watch_.hold();
    return result;
  }
  std::optional<std::string> read(std::string_view path) override {
    watch_.hold();
    auto text = inner_.read(path);
    watch_.hold();
    return text;
  }

 private:
  pellumbrix_loop::env::Docker inner_;
  const InterruptWatch& watch_;
};

// The loop's first event is where the run has run: from it on the run folder is its
// record for good. It is marked under the output's lock, so an interrupt either finds
// the folder kept with the event in it, or drops it with no event written.
class HeldObserver final : public drive_run::Observer {
 public:
  HeldObserver(drive_run::Observer& inner, InterruptWatch& watch) : inner_(inner), watch_(watch) {}
  void event(const drive_run::Event& event, double seconds) override {
    const bool written = run_output.with([&] {
      watch_.ran();
      inner_.event(event, seconds);
    });
    if (!written) park_for_good();
  }

 private:
  drive_run::Observer& inner_;
  InterruptWatch& watch_;
};

// Counts the model's calls as the run's events report them, then hands each event on.
class CallCounter final : public drive_run::Observer {
 public:
  CallCounter(ModelCalls& calls, drive_run::Observer& inner) : calls_(calls), inner_(inner) {}
  void event(const drive_run::Event& event, double seconds) override {
    if (const auto* generated = std::get_if<drive_run::Event::Generated>(&event.value)) {
      calls_.count(drive_models::to_json(generated->generated));
    }
    inner_.event(event, seconds);
  }

 private:
  ModelCalls& calls_;
  drive_run::Observer& inner_;
};

// What the run branch needs, kept alive by the branch itself: an interrupted run
// leaves the branch behind and ends the process without waiting for it.
struct Branch {
  explicit Branch(pellumbrix_loop::env::Docker docker) : environment(std::move(docker)) {}

  pellumbrix_loop::env::Docker environment;
  std::string network;
  std::string instruction;
  std::string prompt;
  drive_run::Limits limits;
  std::unique_ptr<Generator> model;
  std::unique_ptr<Generator> strong;
  std::unique_ptr<drive_models::OrwickJudge> judge;
  drive_models::QuestionSet questions;
  drive_models::QuestionSet route;
  const knowledge::search::Retriever* retriever = nullptr;
  show::Terminal* terminal = nullptr;
  show::Record* record = nullptr;
  const platform::clock::Clock* clock = nullptr;
  InterruptWatch* watch = nullptr;

  std::mutex mutex;
  std::optional<drive_run::Finished> finished;
  // Counted on the loop's thread; read once it has ended.
  ModelCalls calls;
};

void run_branch(Branch& branch) {
  InterruptWatch& watch = *branch.watch;
  auto environment = std::make_shared<HeldEnv>(branch.environment, watch);
  const auto probe = environment->run(probe_command, std::chrono::seconds(30));
  const std::string text = environment_text(branch.network, branch.environment.workdir, probe.output);
  print_out(show::terminal_text(tbench::indent_block(text)) + "\n");

  pellumbrix_loop::state::State initial;
  initial.environment = text;
  initial.task = branch.instruction;
  pellumbrix_loop::env::Hooked hooked(environment, pellumbrix_loop::env::held_hooks(branch.environment.workdir, true));
  HeldGenerator model(*branch.model, watch);
  std::optional<HeldGenerator> strong;
  if (branch.strong) strong.emplace(*branch.strong, watch);
  HeldJudge judge(*branch.judge, watch);
  drive_run::Crew crew{model, judge, branch.questions, branch.route, strong ? &*strong : nullptr, branch.retriever};
  show::Both both(*branch.terminal, *branch.record);
  HeldObserver held(both, watch);
  CallCounter observer(branch.calls, held);
  auto finished = drive_run::run(std::move(initial), branch.prompt, hooked, crew, branch.limits, observer,
                                 *branch.clock);
  const std::lock_guard lock(branch.mutex);
  branch.finished = std::move(finished);
}

std::string result_line(const Options& options, const tbench::Verdict& verdict, const drive_run::Outcome& outcome,
                        std::string_view basis) {
  const std::string ending = outcome.ending.kind == drive_run::Ending::Kind::Finished
                                 ? std::string("the model finishing")
                                 : show::ending_text(outcome.ending);
  const std::string knowledge = outcome.knowledge_assisted
                                    ? fmt::format(" · knowledge-assisted ({})",
                                                  platform::text::counted(outcome.knowledge.size(), "entry"))
                                    : std::string();
  return fmt::format("\n{} · reward {} · {} · {} · {} (model {} {}, Orwick {}, embeddings {}) · ended by {}{}\n",
                     options.task, reward_text(verdict), platform::text::counted(outcome.steps, "step"),
                     show::clock(outcome.seconds), drive_run::total_text(outcome), show::dollars(outcome.model_usd, 4),
                     basis, show::dollars(outcome.orwick_usd, 5), show::dollars(outcome.embedding_usd, 6), ending,
                     knowledge);
}

// Writes the summary in one plain write that creates or replaces the file, private
// as the rest of the run's record.
platform::files::Result write_summary(const std::filesystem::path& path, const Json& value,
                                      platform::files::Writer& writer) {
  const std::string text = platform::json::pretty(value);
  auto fd = platform::files::open_private_truncated(path);
  if (!fd) return std::unexpected(fd.error());
  return platform::files::write_all(writer, fd->get(), text);
}

// Says on standard error which file of the run's record could not be written, and
// why; true when nothing was lost.
bool record_complete(const show::Record& record, const std::filesystem::path& summary_path,
                     const platform::files::Result& summary_written) {
  std::string lost;
  if (const auto& failure = record.failure()) {
    lost += fmt::format("pellumbrix: can't write {}: {}; the run's record is incomplete\n", record.path().string(),
                        failure->message());
  }
  if (!summary_written) {
    lost += fmt::format("pellumbrix: can't write {}: {}; the run's record is incomplete\n", summary_path.string(),
                        summary_written.error().message());
  }
  if (lost.empty()) return true;
  (void)platform::stream::write(stderr, lost);
  return false;
}

struct RunGenerators {
  BuiltGenerator model;
  BuiltGenerator strong;
};

// The model's and the strong model's generators. A grading check calls no model, so
// it builds none and needs no login.
std::expected<RunGenerators, std::string> run_generators(const Options& options, const GeneratorRequest& request) {
  RunGenerators built;
  if (options.check_grading) return built;
  auto model = build_generator(options.model, request);
  if (!model) return std::unexpected(model.error().message());
  auto strong = build_generator(options.strong_model, request);
  if (!strong) return std::unexpected(strong.error().message());
  built.model = std::move(*model);
  built.strong = std::move(*strong);
  return built;
}

// The environment once the run has its result: left running for the person under
// --keep, which says so and how to remove it (and, after a grading check, the run
// folder that holds its folders: `leftover`), removed otherwise.
void end_environment(const Options& options, const std::string& name,
                     const std::optional<std::filesystem::path>& leftover = std::nullopt) {
  if (!options.keep) {
    tbench::remove(name);
    return;
  }
  tbench::keep(name);
  const std::string then = leftover ? fmt::format(", then its folders with `rm -rf {}`",
                                                  platform::text::shell_word(platform::text::path_text(*leftover)))
                                    : std::string();
  print_out(fmt::format("The environment {} is still running (--keep).\nRemove it with `{}`{}.\n", name,
                        tbench::down_command(name), then));
}

// The grading check, which calls no model: its run folder goes with it, unless
// --keep leaves the environment running with its folders in that run folder.
int check_grading(const tbench::Task& task, const Options& options, const std::string& name,
                  const tbench::Started& started, const std::filesystem::path& dir, InterruptWatch& watch) {
  const tbench::Context context{watch.token()};
  say_line("running the task's reference solution");
  auto solved = tbench::solve(task, name, started.environment, context);
  watch.settle(name);
  if (!solved) print_out(show::terminal_text(fmt::format("        {}\n", solved.error().message())));
  if (task.separate_verifier) {
    tbench::collect(name, task, say_line, context);
    watch.settle(name);
  }
  const auto verdict = tbench::verify(task, started.environment.container, name, say_line, context);
  watch.finish(name);
  print_out(fmt::format("grading check: reference solution {} · reward {}\n", solved ? "ran" : "failed",
                        reward_text(verdict)));
  if (!verdict.passed()) print_out(show::terminal_text(tbench::indent_block(verdict.output)) + "\n");
  if (options.keep) {
    watch.ran();
    end_environment(options, name, dir);
  } else {
    end_environment(options, name);
    watch.drop_unran();
  }
  return verdict.passed() ? 0 : 1;
}

// What the run is prepared with: the task, its network, the generators, the
// question sets, the decision service and the knowledge.
struct GoPrepared {
  tbench::Task task;
  std::string network;
  RunGenerators generators;
  drive_models::QuestionSet questions;
  drive_models::QuestionSet route;
  // None for a grading check: it asks the decision service nothing either, so it
  // builds no client and needs no key and no route, and its records name the run's
  // decision target.
  std::optional<orwick::client::Client> client;
  KnowledgeState knowledge;
};

std::string go_container_name(const Options& options) {
  return options.container_name ? *options.container_name
                                : fmt::format("pellumbrix-{}-{}", options.task, static_cast<std::uint32_t>(::getpid()));
}

std::expected<GoPrepared, std::string> go_prepare(const Options& options, const InterruptWatch& watch) {
  auto task = tbench::find(tbench::tasks_dir(), options.task);
  if (!task) return std::unexpected(task.error().message());
  // A grading check runs the task's reference solution: without one it has nothing
  // to check, and starts nothing.
  if (options.check_grading) {
    if (auto missing = tbench::missing_solution(*task)) {
      return std::unexpected(fmt::format("{}: there is nothing for --check-grading to check", missing->message()));
    }
  }
  // What runs killed before their teardown left goes first, their environments
  // with it, so that it holds no name nor anything else of this run's.
  tbench::remove_killed_runs(say_line, tbench::Context{watch.token()});
  // Bring-up would clear a project of that name and the teardown remove it: an
  // environment kept by an earlier run (or another run's) is never taken over.
  if (auto taken = tbench::name_in_use(go_container_name(options), tbench::Context{watch.token()})) {
    return std::unexpected(std::move(*taken));
  }
  const std::string network = options.network ? *options.network : std::string(task->agent_network.compose());
  const GeneratorRequest request{options.task, options.provider, options.effort, options.kb_private.has_value(),
                                 watch.token()};
  auto generators = run_generators(options, request);
  if (!generators) return std::unexpected(generators.error());
  auto questions = drive_models::question_set();
  auto route = drive_models::route_set();
  std::optional<orwick::client::Client> client;
  orwick_hosted::Base decision = orwick_hosted::engine_base();
  if (!options.check_grading) {
    auto built = orwick_client();
    if (!built) return std::unexpected(built.error().message());
    decision = orwick_hosted::Base{built->inner().base_url, built->inner().model};
    client.emplace(std::move(*built));
  }
  const std::string& decision_url = decision.url;
  const std::string& decision_model = decision.model;
  auto knowledge = set_up_knowledge(options,
                                    recipients(generators->model.recipients, generators->strong.recipients,
                                               options.limits.route, decision_url, decision_model),
                                    decision_url, decision_model);
  if (!knowledge) return std::unexpected(knowledge.error().message());
  return GoPrepared{std::move(*task), network,           std::move(*generators), std::move(questions),
                    std::move(route), std::move(client), std::move(*knowledge)};
}

// The run's opening lines; the task's reference result, when there is one.
std::optional<tbench::Baseline> go_announce(const Options& options, const GoPrepared& prepared) {
  print_out(banner(options, prepared.network));
  if (options.check_grading) print_out(grading_check_header());
  print_out(knowledge_lines(options, prepared.knowledge));
  auto baseline = tbench::fable(tbench::fable_file(), prepared.task.name);
  if (baseline) print_out(reference_line(*baseline));
  return baseline;
}

// The run folder (private, as every run folder is), holding the pinned input; the
// watch holds it until the run runs.
std::expected<std::filesystem::path, std::string> go_run_dir(const Options& options, const KnowledgeState& knowledge,
                                                             std::uint64_t start, InterruptWatch& watch) {
  auto dir = make_run_dir(options.task, options.run_dir, start);
  if (!dir) return std::unexpected(dir.error().message());
  watch.unran(*dir);
  if (knowledge.input) {
    auto written = ::knowledge::snapshot::write_new(*dir / "knowledge-input.json", knowledge.input->get());
    if (!written) return std::unexpected(written.error().message());
  }
  return std::move(*dir);
}

// The run's record with its first line.
std::expected<show::Record, std::string> go_open_record(const std::filesystem::path& dir,
                                                        platform::files::Writer& writer, const Options& options,
                                                        const RunFacts& facts) {
  const std::filesystem::path path = dir / "events.jsonl";
  auto record = show::Record::create(path, writer);
  if (!record) return std::unexpected(fmt::format("can't write {}: {}", path.string(), record.error().message()));
  // A record that loses its first line would lose the run: nothing is started (and
  // the run folder goes with its cut-off line).
  if (!record->write(started_event(options, facts))) {
    return std::unexpected(fmt::format("can't write {}: {}", path.string(), record->failure()->message()));
  }
  return std::move(*record);
}

// The task's environment, started.
std::expected<tbench::Started, std::string> go_start_environment(const tbench::Task& task, const std::string& name,
                                                                 const std::string& network, InterruptWatch& watch) {
  watch.enter(InterruptWatch::Phase::Started);
  auto started = tbench::start(task, name, network, say_line, tbench::Context{watch.token()});
  if (started) watch.up();
  watch.settle(name);
  if (!started) return std::unexpected(started.error().message());
  say_line(fmt::format("container {} is up; commands run in {}", started->environment.container,
                       started->environment.workdir));
  return std::move(*started);
}

// The model run on a thread of its own, raced against Ctrl-C; the branch it ran in.
std::shared_ptr<Branch> go_run_model(GoPrepared& prepared, const Options& options, const tbench::Started& started,
                                     show::Terminal& terminal, show::Record& record,
                                     const platform::clock::Clock& clock, InterruptWatch& watch,
                                     const std::string& name) {
  // The folder stays unran until the loop's first event (HeldObserver): a run ended
  // before its loop began, by an interrupt or a closed pipe, takes its folder with it.
  auto branch = std::make_shared<Branch>(started.environment);
  branch->network = prepared.network;
  branch->instruction = prepared.task.instruction;
  branch->prompt = options.prompt;
  branch->limits = options.limits;
  branch->model = std::move(prepared.generators.model.generator);
  branch->strong = std::move(prepared.generators.strong.generator);
  branch->judge = std::make_unique<drive_models::OrwickJudge>(*prepared.client, clock);
  branch->judge->set_stop(watch.token());
  branch->questions = std::move(prepared.questions);
  branch->route = std::move(prepared.route);
  branch->retriever = prepared.knowledge.retriever ? &*prepared.knowledge.retriever : nullptr;
  branch->terminal = &terminal;
  branch->record = &record;
  branch->clock = &clock;
  branch->environment.stop = watch.token();
  branch->watch = &watch;
  std::stop_source branch_done;
  std::thread runner([branch, done = branch_done]() mutable {
    run_branch(*branch);
    done.request_stop();
  });
  if (platform::signals::wait_for_interrupt(branch_done.get_token())) {
    // The step in flight is abandoned: the process ends without waiting for it.
    runner.detach();
    watch.end(name);
  }
  runner.join();
  return branch;
}

// The verifier's verdict on the environment, its artifacts saved in the run folder.
tbench::Verdict go_grade(const tbench::Task& task, const std::string& name, const tbench::Started& started,
                         const std::filesystem::path& dir, InterruptWatch& watch) {
  const tbench::Context grading{watch.token()};
  if (task.separate_verifier) {
    tbench::collect(name, task, say_line, grading);
    watch.settle(name);
  }
  tbench::save_artifacts(task, name, dir / "artifacts", say_line, grading);
  watch.settle(name);
  auto verdict = tbench::verify(task, started.environment.container, name, say_line, grading);
  watch.finish(name);
  print_out(show::terminal_text(tbench::indent_block(last_lines(verdict.output, 12))) + "\n");
  return verdict;
}

// What the run found (the result, the summary and the record's last line), the
// environment kept or removed; the exit code.
int go_report(const Options& options, const RunFacts& facts, const GoPrepared& prepared, const std::string& name,
              const tbench::Started& started, const Branch& branch, const tbench::Verdict& verdict,
              const std::optional<tbench::Baseline>& baseline, const std::filesystem::path& dir, show::Record& record,
              platform::files::Writer& writer) {
  const drive_run::Finished& finished = *branch.finished;
  std::optional<std::string> local_provider;
  if (const auto* chain = branch.model->chain()) local_provider = chain->provider();
  const std::string basis(cost_basis(local_provider ? *local_provider : options.provider));
  print_out(show::terminal_text(result_line(options, verdict, finished.outcome, basis)));
  if (baseline) print_out(reference_line_short(*baseline));

  const Finish finish{&prepared.task,    name,     started.image, &finished.state,
                      &finished.outcome, &verdict, local_provider};
  const std::filesystem::path summary_path = dir / "summary.json";
  const auto summary_written = write_summary(summary_path, summary(options, facts, finish), writer);
  record.write(verified_event(verdict));
  print_out(fmt::format("Record: {}\n", dir.string()));
  end_environment(options, name);
  // A run whose record was lost in part never counts as passed.
  if (!record_complete(record, summary_path, summary_written)) return 1;
  return verdict.passed() ? 0 : 1;
}

}  // namespace

std::expected<int, std::string> go(const Options& options, const platform::clock::Clock& clock,
                                   platform::files::Writer& writer) {
  InterruptWatch watch;
  auto prepared = go_prepare(options, watch);
  if (!prepared) return std::unexpected(prepared.error());
  show::Terminal terminal = show::Terminal::standard();
  const auto baseline = go_announce(options, *prepared);

  // From here until the loop begins, a run that ends takes its folder with it.
  const auto unran = [&watch](std::string error) -> std::expected<int, std::string> {
    watch.drop_unran();
    return std::unexpected(std::move(error));
  };
  watch.enter(InterruptWatch::Phase::Recording);
  const std::uint64_t start = start_millis(clock);
  auto dir = go_run_dir(options, prepared->knowledge, start, watch);
  if (!dir) return unran(dir.error());
  const RunFacts facts{prepared->network, &prepared->knowledge};
  auto record = go_open_record(*dir, writer, options, facts);
  if (!record) return unran(record.error());

  const std::string name = go_container_name(options);
  // A kept environment's folders stay with the run's record, not in the temporary
  // folder after the person has taken the environment down.
  std::optional<tbench::ScratchRoot> kept_scratch;
  if (options.keep) kept_scratch.emplace(*dir / "environment");
  auto started = go_start_environment(prepared->task, name, prepared->network, watch);
  if (!started) return unran(started.error());
  if (options.check_grading) return check_grading(prepared->task, options, name, *started, *dir, watch);

  const auto branch = go_run_model(*prepared, options, *started, terminal, *record, clock, watch, name);
  // Work that no model answered for is graded by no test: the run could not run.
  if (const auto unanswered = branch->calls.unanswered()) {
    watch.finish(name);
    const auto verdict = tbench::Verdict::unknown(*unanswered, "");
    (void)go_report(options, facts, *prepared, name, *started, *branch, verdict, baseline, *dir, *record, writer);
    (void)platform::stream::write(
        stderr, branch->calls.made == 0
                    ? std::string("pellumbrix: the run made no model call; the task's tests were not run\n")
                    : fmt::format("pellumbrix: the model could not be reached ({}); the task's tests were not run\n",
                                  *unanswered));
    return 2;
  }
  const auto verdict = go_grade(prepared->task, name, *started, *dir, watch);
  return go_report(options, facts, *prepared, name, *started, *branch, verdict, baseline, *dir, *record, writer);
}

}  // namespace pellumbrix
