// The task store on disk at its bounds: proving a 16 MiB task file of 2,048
// commands and 64 runs (time, and peak memory against the file's size), applying
// one more command to a task that holds 1,000 (on tmpfs, where flushes are cheap),
// and listing a store of 1,024 small tasks.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=QuorbStore
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_folder.h"
#include "nostr/contracts/json.h"
#include "peak_memory.h"
#include "quorb/task/command.h"
#include "quorb/task/files.h"
#include "quorb/task/layout.h"
#include "quorb/task/owner/event.h"
#include "quorb/task/store.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;

struct StoreBenchFolder : bench_support::Folder {
  StoreBenchFolder() : Folder("quorb-store-bench", true) {}
};

// The command is returned as its compact JSON text because callers digest and store exactly these
// bytes. The submit passes no revision; later commands pass the task's current one. compact() is
// dereferenced unchecked, so the action must be one that encodes.
std::string store_bench_command(std::string command_id, std::optional<std::uint64_t> revision, qt::Action action) {
  qt::Command command{std::string(qt::command_schema), std::move(command_id), "t1", revision, std::move(action)};
  return *command.compact();
}

// The workspace path set here comes back in store_bench_admission, which reads it from the task's
// intent rather than repeating it.
qt::TaskIntent store_bench_intent() {
  qt::TaskIntent intent;
  intent.title = "Fix the login form";
  intent.prompt = "Make the submit button send the form.";
  intent.workspace.path = "/srv/repo";
  intent.configuration = {"pellumbrix-repository", "gpt-5"};
  return intent;
}

// The admission of the task's next run, with a grant of no requirements.
qo::Admission store_bench_admission(const qt::Task& task) {
  // Built anew for every run, because the grant and the context both carry the task's revision at
  // this moment, and that moves on as commands and events are applied. The fields are filled in
  // dependency order: first the grant, then its text and digest, and the context's digest last.
  qo::Admission a;
  qo::Grant& g = a.grant;
  g.schema = std::string(qo::grant_schema);
  g.task_id = task.task_id;
  g.intent_digest = task.intent_digest;
  g.expected_revision = task.revision;
  g.program = *qt::PathText::from(std::string("/bin/bash"));
  g.write_workspace = true;
  g.stream_bytes = 65'536;
  g.memory_bytes = 1ULL << 30;
  // emplace() creates the optional configuration inside the grant and c refers to it, so these
  // assignments must come before g.pretty() or the grant's text would lack them.
  qt::adapter::Configuration& c = g.adapter_configuration.emplace();
  c.schema = std::string(qt::adapter::configuration_schema);
  c.provider = "codex";
  c.model = "gpt-5";
  c.generation_endpoint = "https://api.example.com/v1";
  c.decision_endpoint = "https://decide.example.com/v1";
  c.decision_model = "judge-1";
  c.route = "never";
  c.knowledge = "off";
  // The digest on the next line covers this exact text, so any change to the grant after this
  // point would leave the two disagreeing.
  a.grant_request = g.pretty();
  a.grant_digest = nostr::contracts::json::digest_bytes(a.grant_request);
  a.workspace = *qt::PathText::from(task.intent.workspace.path);
  a.source_revision = std::string(40, '1');
  a.source_snapshot = std::string(64, 'd');
  a.program_digest = "sha256:" + std::string(64, 'e');
  a.adapter = "pellumbrix-repository";
  a.network = "external_ip_denied_localhost_allowed";
  a.read_scope = "workspace_and_system";
  a.authority = "local_os_user";
  // The run's number is one more than the count of earlier runs: with none earlier it is 1, with
  // 63 earlier it is 64.
  a.trace_file = task.trace_file(task.earlier.size() + 1);
  a.context.schema = std::string(qt::checks::context_schema);
  a.context.task_revision = task.revision;
  a.context.prompt = std::string(task.effective_prompt());
  a.context.lineage = qt::checks::lineage::Lineage::of(nullptr);
  // Computed from the context itself, so it has to follow every other context field.
  a.context.digest = a.context.expected_digest();
  return a;
}

// A task file built the way the store builds one.
class StoreBenchJournal {
 public:
  // Parses the bytes, applies the command to tasks_, and only then records the bytes with their
  // receipt and an identity line. A refused command is not added to the file; its error is kept
  // for error().
  void command(const std::string& bytes) {
    auto command = qt::parse_command(bytes);
    if (!command) return fail("a command was refused: " + command.error().message());
    auto receipt = qt::transition(*command, nostr::contracts::json::digest_bytes(bytes), ++sequence_, tasks_);
    if (!receipt) return fail("a transition was refused: " + receipt.error().message());
    file_.commands.push_back({bytes, *receipt});
    // The third field marks whether this command is a submit. The lines gather here and
    // write_store puts them in identities.log.
    identities_ += qt::Identity{command->command_id, command->task_id,
                                std::holds_alternative<qt::Action::Submit>(command->action.value)}
                       .line();
  }
  void event(qo::Event event) {
    // Events draw from the same counter as commands, so one sequence orders both. In
    // largest_journal the submit takes 1, the 1,984 corrections 2 to 1985, the first run's three
    // events 1986 to 1988, and the first continue 1989.
    qo::Record record{++sequence_, "t1", task().run ? task().run->epoch : 1, std::move(event)};
    if (auto applied = qo::transition(record, tasks_); !applied) {
      return fail(std::string(record.event.type()) + " was refused: " + applied.error().message());
    }
    // Moved only after the transition accepted it, since the refusal message above still reads the
    // event's type.
    file_.host_events.push_back(std::move(record));
  }
  // A run admitted, its command recorded, finished with exit code 0.
  void run() {
    // Each event is built from a fresh task(), because the one before it has changed the task: the
    // effect id below is derived from the task as it stands after admission.
    event(qo::Event{qo::Event::Admitted{store_bench_admission(task())}});
    event(qo::Event{qo::Event::EffectIntent{qo::effect_id_for(task())}});
    qo::ResultRecord result;
    result.ending = "model_finished";
    result.exit_code = 0;
    result.group_clear = true;
    result.elapsed_ms = 1200;
    result.trace_digest = std::string("sha256:").append(64, 'f');
    result.cost_status = "unknown";
    event(qo::Event{qo::Event::Result{result}});
  }
  // The task must already be in the map, so an accepted submit has to come before any other use of
  // the journal.
  qt::Task& task() { return tasks_.at("t1"); }
  // Returns an empty string after an earlier refusal or when encoding fails. Encoding can itself
  // record an error, so call this before reading error().
  std::string bytes() {
    if (!error_.empty()) return {};
    // The task is copied in at encoding time, so the file reflects every command and event applied
    // so far.
    file_.task = task();
    auto encoded = qt::encode_task_file(file_);
    if (!encoded) fail(encoded.error().message());
    return encoded ? *encoded : std::string();
  }
  // The first refusal met while building, empty when none.
  const std::string& error() const { return error_; }
  // Writes the task file, the identity log and a marker: an initialized store.
  void write_store(const fs::path& root) {
    (void)qt::initialize(root);
    (void)qt::replace_file(root / "task", "t1.json", bytes());
    (void)qt::replace_file(root, "identities.log", identities_);
    (void)qt::open_lock(root / "tasks.lock");
  }

 private:
  void fail(std::string error) {
    // Later failures often follow from the first, so only the first message is kept.
    if (error_.empty()) error_ = std::move(error);
  }

  qt::TaskMap tasks_;
  qt::TaskFile file_;
  std::string error_;
  std::string identities_;
  // Raised before use, so the first record is number 1.
  std::uint64_t sequence_ = 0;
};

// 2,048 commands (a submit, corrections with prompts of `prompt_bytes`, and the
// continues between 64 runs).
StoreBenchJournal largest_journal(std::size_t prompt_bytes) {
  StoreBenchJournal journal;
  journal.command(store_bench_command("submit", std::nullopt, qt::Action{qt::Action::Submit{store_bench_intent()}}));
  constexpr std::size_t runs = 64;
  // Leaves room for the one submit and the 63 continues: 2,048 - 1 - 63 = 1,984 corrections, which
  // brings the total exactly to the limit.
  const std::size_t corrections = qt::max_task_commands - 1 - (runs - 1);
  for (std::size_t i = 0; i < corrections; ++i) {
    journal.command(
        store_bench_command("fix-" + std::to_string(i), journal.task().revision,
                            qt::Action{qt::Action::Correct{std::string(prompt_bytes, 'p'), "scope changed"}}));
  }
  for (std::size_t run = 0; run < runs; ++run) {
    journal.run();
    // The last run gets no continue, so the journal ends on a finished run and the command count
    // stays at the limit.
    if (run + 1 < runs) {
      journal.command(store_bench_command("continue-" + std::to_string(run), journal.task().revision,
                                          qt::Action{qt::Action::Continue{"Go on with the next part."}}));
    }
  }
  return journal;
}

// The largest prompt that keeps the file within 16 MiB (the size grows in step with
// the prompt); empty and the error when the journal could not be built.
std::string largest_task_file(std::string& error) {
  // Builds a whole journal just to measure its encoded size for one prompt length.
  auto size_with = [&](std::size_t prompt) {
    StoreBenchJournal journal = largest_journal(prompt);
    const std::size_t size = journal.bytes().size();
    error = journal.error();
    return size;
  };
  const std::size_t small = size_with(1024);
  const std::size_t large = size_with(2048);
  // The sizes are unsigned, so a larger prompt that did not give a larger file would make the
  // subtraction below wrap.
  if (!error.empty() || large <= small) return {};
  // Fits a straight line through the two sizes. Say they were 3,000,000 and 5,048,000: per_byte is
  // 2,048,000 / 1024 = 2000, fixed is 952,000, and the prompt is (16,777,216 - 16,384 - 952,000) /
  // 2000 = 7904, rounded down. The 16,384 keeps some room below the limit for parts that do not
  // grow evenly.
  const std::size_t per_byte = (large - small) / 1024;
  const std::size_t fixed = small - per_byte * 1024;
  const std::size_t prompt = (qt::max_task_file_bytes - 16'384 - fixed) / per_byte;
  StoreBenchJournal journal = largest_journal(prompt);
  std::string bytes = journal.bytes();
  error = journal.error();
  return bytes;
}

// Peak resident memory of one read, above what the process held before it.
double peak_read_ratio(const fs::path& path, std::size_t file_bytes) {
  // The peak is reset just before the read, so what was used while building the file does not
  // count. The rise comes back in KiB: 32,768 KiB over a 16 MiB file gives a ratio of 2.
  const std::uint64_t before = bench_support::reset_peak_kib();
  {
    auto read = qt::read_task_file(path, "t1");
    benchmark::DoNotOptimize(read);
  }
  return static_cast<double>(bench_support::peak_rise_kib(before) * 1024) / static_cast<double>(file_bytes);
}

void QuorbStoreReadTaskFile16MiB(benchmark::State& state) {
  StoreBenchFolder folder;
  const fs::path path = folder.path() / "t1.json";
  // Only the size outlives the block below; the built text is destroyed before the memory
  // measurement, so it is not held alongside the read.
  std::size_t size = 0;
  {
    std::string error;
    const std::string bytes = largest_task_file(error);
    if (bytes.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    size = bytes.size();
    (void)qt::write_new(path, bytes);
  }
  state.counters["file_mib"] = static_cast<double>(size) / (1 << 20);
  // Measured on one separate read ahead of the timed loop, so resetting and reading the peak adds
  // nothing to the times.
  state.counters["peak_memory_per_file_byte"] = peak_read_ratio(path, size);
  for (auto _ : state) {
    auto read = qt::read_task_file(path, "t1");
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(QuorbStoreReadTaskFile16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void QuorbStoreApplyToATaskOf1000Commands(benchmark::State& state) {
  StoreBenchFolder folder;
  StoreBenchJournal journal;
  journal.command(store_bench_command("submit", std::nullopt, qt::Action{qt::Action::Submit{store_bench_intent()}}));
  // Starts at 1 because the submit is the first command: 999 corrections make 1,000.
  for (int i = 1; i < 1000; ++i) {
    journal.command(store_bench_command("fix-" + std::to_string(i), journal.task().revision,
                                        qt::Action{qt::Action::Correct{"Use the other form.", "scope changed"}}));
  }
  if (!journal.error().empty()) {
    state.SkipWithError(journal.error().c_str());
    return;
  }
  journal.write_store(folder.path());
  auto store = qt::Store::open(folder.path());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  // The store was written from this journal, so its task stands at the same revision.
  std::uint64_t revision = journal.task().revision;
  int next = 0;
  for (auto _ : state) {
    // Each command needs an unused id, hence the counter, and the revision the previous receipt
    // returned; reusing the old revision would name a state the task has left.
    auto receipt = store->apply(store_bench_command("more-" + std::to_string(next++), revision,
                                                    qt::Action{qt::Action::Correct{"And the reset link.", "scope"}}));
    if (!receipt) {
      state.SkipWithError(receipt.error().message().c_str());
      break;
    }
    revision = receipt->revision;
  }
}
// The count is fixed because each iteration adds a command: the task grows from 1,000 to 1,100 and
// no further, which keeps the measured size close to the stated one.
BENCHMARK(QuorbStoreApplyToATaskOf1000Commands)->Unit(benchmark::kMillisecond)->Iterations(100);

void QuorbStoreList1024Tasks(benchmark::State& state) {
  StoreBenchFolder folder;
  (void)qt::initialize(folder.path());
  (void)qt::open_lock(folder.path() / "tasks.lock");
  for (int i = 0; i < 1024; ++i) {
    const std::string id = "task-" + std::to_string(i);
    qt::Command submit{std::string(qt::command_schema), "submit-" + id, id, std::nullopt,
                       qt::Action{qt::Action::Submit{store_bench_intent()}}};
    // Encoded once, so the digest in the transition and the command kept in the file are of the
    // same bytes.
    const std::string bytes = *submit.compact();
    // A fresh map for each task, so every submit is the first record of its own history and takes
    // sequence 1.
    qt::TaskMap tasks;
    auto receipt = qt::transition(submit, nostr::contracts::json::digest_bytes(bytes), 1, tasks);
    qt::TaskFile file;
    file.task = tasks.at(id);
    file.commands.push_back({bytes, *receipt});
    (void)qt::replace_file(folder.path() / "task", id + ".json", *qt::encode_task_file(file));
  }
  auto store = qt::Store::open(folder.path());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto tasks = store->list();
    // Checks the count as well as success, so a listing that left out some tasks is not reported
    // as a fast one.
    if (!tasks || tasks->size() != 1024) state.SkipWithError("the listing is short");
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(QuorbStoreList1024Tasks)->Unit(benchmark::kMillisecond);

}  // namespace
