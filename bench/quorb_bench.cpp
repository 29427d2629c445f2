// The Quorb task records at their bounds: the command gate on a 65,536-byte
// submission, the owner transition of an admission whose grant text is 64 KiB with
// 64 protected checks (the grant parsed and validated again), and the replay of a
// journal of 2,048 commands (parse, digest, transition, receipt comparison).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Quorb
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/contracts/json.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/event.h"

namespace {

namespace qt = quorb::task;
namespace qo = quorb::task::owner;

// Only the prompt's length varies between intents. The filler letter needs no JSON escape, so
// `prompt_bytes` is also what the prompt adds to a serialized command.
qt::TaskIntent bench_intent(std::size_t prompt_bytes) {
  qt::TaskIntent intent;
  intent.title = "Fix the login form";
  intent.prompt = std::string(prompt_bytes, 'p');
  intent.workspace.path = "/srv/repo";
  intent.configuration = {"pellumbrix-repository", "gpt-5"};
  return intent;
}

// A submit command of exactly `size` bytes: a full prompt, then images, then blanks.
std::string submit_of_size(std::size_t size) {
  qt::Command command;
  command.command_id = "c1";
  command.task_id = "t1";
  qt::TaskIntent intent = bench_intent(32'768);
  std::string bytes =
      *qt::Command{command.schema, "c1", "t1", std::nullopt, qt::Action{qt::Action::Submit{intent}}}.compact();
  // Stops within 200 bytes of the target: for 65,536 the last image is added while the text is
  // below 65,336 bytes. One serialized image has to fit in that margin, or the text would pass
  // `size`.
  while (bytes.size() + 200 < size) {
    intent.images.push_back({"sha256:" + std::string(64, 'a'), "image/png", 1024, "screenshot.png"});
    bytes = *qt::Command{command.schema, "c1", "t1", std::nullopt, qt::Action{qt::Action::Submit{intent}}}.compact();
  }
  // Blanks after the JSON value are plain whitespace to a parser. The subtraction is unsigned, so
  // `size` must be at least the length reached above, which the 32,768-byte prompt alone puts
  // beyond 32 KiB.
  bytes.append(size - bytes.size(), ' ');
  return bytes;
}

void QuorbParseSubmitCommand64KiB(benchmark::State& state) {
  const std::string bytes = submit_of_size(65'536);
  for (auto _ : state) {
    auto command = qt::parse_command(bytes);
    if (!command) state.SkipWithError("the command was refused");
    benchmark::DoNotOptimize(command);
  }
  // Bytes over all iterations, from which the library reports a rate per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(QuorbParseSubmitCommand64KiB);

// Builds one requirement backed by `checks` suites. Each check's id goes into three places that
// have to agree: the plan's check list, the requirement's list and the lineage.
qt::checks::Requirements requirements_of(std::size_t checks) {
  nlohmann::ordered_json plan = {{"schema", "velquarine.verification.v1"},
                                 {"input_digest", "{candidate_digest}"},
                                 {"seconds", 3600},
                                 {"allow_unrestricted_reads", true},
                                 {"allow_network", true},
                                 {"checks", nlohmann::ordered_json::array()}};
  qt::checks::Requirements out;
  out.schema = std::string(qt::checks::requirements_schema);
  out.version = 1;
  qt::checks::Requirement requirement{"all-pass", "Every suite passes on the candidate.", {}};
  // `plan` and `requirement` are filled here and moved into `out` only after the loop, so a new
  // per-check field has to be added before those moves.
  for (std::size_t i = 0; i < checks; ++i) {
    const std::string id = "check-" + std::to_string(i);
    plan["checks"].push_back({{"id", id},
                              {"manifest", "/opt/suites/" + id + ".json"},
                              {"manifest_digest", std::string(64, 'b')},
                              {"arguments", {"{candidate_digest}"}},
                              {"seconds", 600},
                              {"output_bytes", 16384},
                              {"acceptance",
                               {{"kind", "suite"},
                                {"suite_digest", "sha256:" + std::string(64, 'c')},
                                {"input_digest", "{candidate_digest}"}}}});
    requirement.checks.push_back(id);
    out.check_lineage.push_back({id, {"suite-vendor"}});
  }
  out.requirements.push_back(std::move(requirement));
  out.plan = std::move(plan);
  out.task_sources = {"issue-1"};
  return out;
}

// Takes the task id, intent digest and revision from `task`, so the task must already have been
// submitted. The steps run in a fixed order: grant fields, grant text, text digest, then the check
// context derived from the grant.
qo::Admission admission_for_bench(const qt::Task& task, std::size_t request_bytes) {
  qo::Admission a;
  qo::Grant& g = a.grant;
  g.schema = std::string(qo::grant_schema);
  g.task_id = task.task_id;
  g.intent_digest = task.intent_digest;
  g.expected_revision = task.revision;
  g.program = *qt::PathText::from(std::string("/bin/bash"));
  g.stream_bytes = 65'536;
  g.memory_bytes = 1ULL << 30;
  g.requirements = requirements_of(64);
  // A reference into the grant itself: the fields set through it are part of the text that
  // `pretty` writes below, so they must be set before that call.
  qt::adapter::Configuration& c = g.adapter_configuration.emplace();
  c.schema = std::string(qt::adapter::configuration_schema);
  c.provider = "codex";
  c.model = "gpt-5";
  c.generation_endpoint = "https://api.example.com/v1";
  c.decision_endpoint = "https://decide.example.com/v1";
  c.decision_model = "judge-1";
  c.route = "never";
  c.knowledge = "off";
  a.grant_request = g.pretty();
  // `request_bytes` is a minimum: a shorter text is padded with blanks, a longer one stays as it
  // is. The digest is taken after the padding because it covers the blanks too.
  if (a.grant_request.size() < request_bytes) a.grant_request.append(request_bytes - a.grant_request.size(), ' ');
  a.grant_digest = nostr::contracts::json::digest_bytes(a.grant_request);
  a.workspace = *qt::PathText::from(task.intent.workspace.path);
  a.source_revision = std::string(40, '1');
  a.source_snapshot = std::string(64, 'd');
  a.program_digest = "sha256:" + std::string(64, 'e');
  a.adapter = "pellumbrix-repository";
  a.network = "external_ip_denied_localhost_allowed";
  a.read_scope = "workspace_and_system";
  a.authority = "local_os_user";
  a.trace_file = task.trace_file(1);
  qt::checks::Context& context = a.context;
  context.schema = std::string(qt::checks::context_schema);
  context.task_revision = task.revision;
  context.prompt = std::string(task.effective_prompt());
  auto plan = g.requirements->validate();
  // The context repeats what the validated plan says of each suite, so both come from one source.
  // The requirements must pass `validate`, since its result is used here directly.
  for (const auto& check : plan->checks) {
    context.suites.push_back({check.id, check.manifest, check.manifest_digest,
                              *qt::PathText::from(std::string("/opt/suites/run")),
                              check.acceptance.suite()->suite_digest});
  }
  context.lineage = qt::checks::lineage::Lineage::of(&*g.requirements);
  // Computed last, when the suites and the lineage are in place; a context field changed after
  // this line would leave the digest stale.
  context.digest = context.expected_digest();
  return a;
}

// The submission is applied once, outside the timing, to create task "t1" with sequence 1; the
// admission is then built from that stored task.
void QuorbOwnerAdmitted64KiBGrant(benchmark::State& state) {
  qt::TaskMap tasks;
  qt::Command submit{std::string(qt::command_schema), "c1", "t1", std::nullopt,
                     qt::Action{qt::Action::Submit{bench_intent(1000)}}};
  (void)qt::transition(submit, "sha256:" + std::string(64, '0'), 1, tasks);
  const qo::Record record{2, "t1", 1, qo::Event{qo::Event::Admitted{admission_for_bench(tasks.at("t1"), 65'536)}}};
  state.counters["grant_bytes"] =
      static_cast<double>(std::get<qo::Event::Admitted>(record.event.value).admission.grant_request.size());
  // The transition changes the map it is given, so every round starts from a fresh copy in which
  // the task is not yet admitted. The time of that copy is part of the result.
  for (auto _ : state) {
    qt::TaskMap map = tasks;
    auto r = qo::transition(record, map);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(QuorbOwnerAdmitted64KiBGrant)->Unit(benchmark::kMicrosecond);

// 512 tasks, each submitted, corrected, cancelled and continued: 2,048 commands.
std::vector<qt::Accepted> recorded_journal() {
  std::vector<qt::Accepted> out;
  qt::TaskMap tasks;
  std::uint64_t sequence = 0;
  // Keeps the exact bytes beside the receipt they produced, which is what the replay compares. The
  // lambda shares `tasks` and `sequence` across calls, so each command meets the state left by
  // those before it. Every command has to be accepted, as the receipt is dereferenced at once.
  auto apply = [&](qt::Command command) {
    const std::string bytes = *command.compact();
    auto receipt = qt::transition(command, nostr::contracts::json::digest_bytes(bytes), ++sequence, tasks);
    out.push_back({bytes, *receipt});
  };
  // The numbers 1, 2 and 3 after the task id follow the order of the commands, so reordering them
  // means renumbering. Sequences run on across tasks: "task-2" gets 9 to 12.
  for (int i = 0; i < 512; ++i) {
    const std::string id = "task-" + std::to_string(i);
    const std::string schema(qt::command_schema);
    apply({schema, id + "-submit", id, std::nullopt, qt::Action{qt::Action::Submit{bench_intent(600)}}});
    apply({schema, id + "-correct", id, 1, qt::Action{qt::Action::Correct{std::string(400, 'c'), "scope changed"}}});
    apply({schema, id + "-cancel", id, 2, qt::Action{qt::Action::Cancel{"done by hand"}}});
    apply({schema, id + "-continue", id, 3, qt::Action{qt::Action::Continue{std::string(300, 'f')}}});
  }
  return out;
}

// The journal is recorded once, untimed. Each round replays it from an empty map, so the tasks are
// built up anew instead of meeting commands already applied.
void QuorbReplay2048Commands(benchmark::State& state) {
  const std::vector<qt::Accepted> journal = recorded_journal();
  for (auto _ : state) {
    qt::TaskMap tasks;
    for (const auto& entry : journal) {
      auto command = qt::parse_command(entry.request);
      // The digest is computed again from the stored bytes and the sequence comes from the stored
      // receipt, so equal receipts show that the replay took the same transitions.
      auto receipt = qt::transition(*command, nostr::contracts::json::digest_bytes(entry.request),
                                    entry.receipt.sequence, tasks);
      // The missing receipt is tested first, since the comparison dereferences it.
      if (!receipt || *receipt != entry.receipt) state.SkipWithError("the replay differs");
    }
    benchmark::DoNotOptimize(tasks);
  }
  state.counters["commands"] = static_cast<double>(journal.size());
}
BENCHMARK(QuorbReplay2048Commands)->Unit(benchmark::kMillisecond);

}  // namespace
