// The adapter host of a repository run, against a real Git checkout, task store
// and trace: admission, the trace gate, stop, reads, host commands and finish.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>

#include "atif/log.h"
#include "fixtures.h"
#include "host_support.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "quorb/task/adapter/policy.h"
#include "quorb/task/store.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/snapshot.h"
#include "store_support.h"
#include "support/env.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace {

namespace qt = quorb::task;
namespace qa = quorb::task::adapter;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qt::host_support::noted;
using TaskRun = qt::host_support::Run;
using Kind = qt::Error::Kind;

TEST(HostAdmission, RefusesABadGrantBeforeTheStoreIsOpened) {
  TaskRun run;
  struct Case {
    std::function<void(qt::owner::Grant&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& g) { g.adapter_configuration->knowledge = "frozen-context"; },
       "frozen knowledge context differs from the execution grant"},
      {[](auto& g) { g.arguments = {""}; }, "repository admission supplies no fixed command arguments"},
      // Without a configuration the missing wall time is not the complaint.
      {[](auto& g) {
         g.adapter_configuration.reset();
         g.wall_seconds = 0;
       },
       "repository admission requires an explicit adapter configuration"},
  };
  for (const auto& c : cases) {
    auto grant = run.grant();
    c.change(grant);
    auto host = run.admit(grant);
    ASSERT_FALSE(host) << c.message;
    EXPECT_EQ(host.error().message(), c.message);
  }
  EXPECT_EQ(run.task().status, qt::Status::queued);
}

TEST(HostAdmission, RefusesWhatDoesNotMatchAndReleasesTheOwnerLock) {
  TaskRun run;
  struct Case {
    std::function<void(qt::owner::Grant&)> change;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& g) { g.expected_revision += 1; }, Kind::RevisionMismatch, ""},
      {[](auto& g) { g.adapter_configuration->model = "other"; }, Kind::InvalidCommand,
       "requested and granted adapter or model differ"},
      {[](auto& g) { g.program = *qt::PathText::from(std::string("/bin/../bin/sh")); }, Kind::InvalidCommand,
       "the granted program must be the canonical system shell"},
      {[](auto& g) { g.expected_source_snapshot = std::string(64, 'a'); }, Kind::SourceSnapshot,
       "the workspace changed since its source snapshot was granted"},
  };
  for (const auto& c : cases) {
    auto grant = run.grant();
    c.change(grant);
    auto host = run.admit(grant);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().kind(), c.kind) << host.error().message();
    if (!c.message.empty()) EXPECT_EQ(host.error().message(), c.message);
  }
  EXPECT_EQ(run.task().status, qt::Status::queued) << "nothing was recorded";
  EXPECT_TRUE(run.admit()) << "the refusals released the owner lock";
}

TEST(HostAdmission, RefusesASubfolderAndAStoreInsideTheWorkspace) {
  {
    TaskRun run;
    fs::create_directories(run.workspace() / "sub");
    auto grant = run.grant();
    auto store = qt::Store::open(run.store());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply(qt::store_support::submit_bytes("t2", "submit-t2", (run.workspace() / "sub").string())));
    auto other = qt::fixtures::grant_for(store->show("t2").value());
    other.program = grant.program;
    auto host = qa::Host::admit(run.store(), other.pretty());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), "the workspace is not the top level of a Git checkout");
  }
  {
    TaskRun run;
    auto store = qt::Store::open(run.workspace() / ".quorb");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply(qt::store_support::submit_bytes("t3", "submit-t3", run.workspace().string())));
    auto grant = qt::fixtures::grant_for(store->show("t3").value());
    grant.program = run.grant().program;
    auto host = qa::Host::admit(run.workspace() / ".quorb", grant.pretty());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().kind(), Kind::UnsafePath);
  }
}

// A workspace Git cannot answer for is refused for what it is, not for how the
// question failed; a repository's main checkout (a plain clone), whose Git folder
// the person's own work shares, is refused saying how to make the task's worktree.
TEST(HostAdmission, RefusesAFolderThatIsNoCheckoutOrHasNoCommit) {
  struct Case {
    std::string setup;    // run in the new folder
    std::string message;  // "{plain}" stands for the folder
  } cases[] = {
      {"true", "the workspace is not the top level of a Git checkout"},
      {"git init -q", "the workspace's Git checkout has no commit yet"},
      {"git init -q && git -c user.name=A -c user.email=a@example.invalid commit -q --allow-empty -m first",
       "the workspace is a repository's main checkout, not a linked worktree: make one for the task with `git -C "
       "{plain} worktree add -b quorb/t2 {plain}-t2` and name that folder as the task's workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    TaskRun run;
    const fs::path plain = run.dir().path() / "plain";
    fs::create_directories(plain);
    qt::host_support::sh("cd " + plain.string() + " && " + c.setup);
    auto store = qt::Store::open(run.store());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply(qt::store_support::submit_bytes("t2", "submit-t2", fs::canonical(plain).string())));
    auto grant = qt::fixtures::grant_for(store->show("t2").value());
    grant.program = run.grant().program;
    auto host = qa::Host::admit(run.store(), grant.pretty());
    ASSERT_FALSE(host);
    std::string expected = c.message;
    for (std::size_t at = expected.find("{plain}"); at != std::string::npos; at = expected.find("{plain}")) {
      expected.replace(at, 7, fs::canonical(plain).string());
    }
    EXPECT_EQ(host.error().message(), expected);
  }
}

// A boundary that cannot be built is refused with why: a missing bubblewrap with its
// package, any other cause with the boundary's own message. A build-lease shims
// folder that is not there (none is made where no script goes in) is no cause: the
// toolchains access starts without it, and none is made for it.
TEST(HostAdmission, ABoundaryRefusalKeepsItsCause) {
  const auto admitted = [](TaskRun& run, const qa::LeaseSettings& leased) {
    auto grant = run.grant();
    grant.adapter_configuration->access = qa::Access::toolchains;
    qa::Settings settings;
    settings.services.run_leases = [leased](const fs::path&) { return std::optional<qa::LeaseSettings>(leased); };
    return run.admit(grant, std::move(settings));
  };
  {
    TaskRun run;
    const fs::path leases = fs::canonical(run.dir().path()) / "leases";
    fs::create_directories(leases);
    auto host = admitted(run, {leases / "shims", leases, std::nullopt});
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_FALSE(fs::exists(leases / "shims"));
  }
  {
    TaskRun run;
    const fs::path leases = fs::canonical(run.dir().path()) / "leases";
    fs::create_directories(leases);
    auto host = admitted(run, {leases, leases, leases / "velquarine"});
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), "the repository boundary cannot be enforced: can't find " +
                                          (leases / "velquarine").string() +
                                          ": No such file or directory (os error 2)");
  }
  // Without bubblewrap, or with one that cannot confine a command here, the cause
  // names the package that provides it.
  EXPECT_EQ(qa::CommandPolicy{}.boundary_cause(quorb_boundary::boundary::Error::not_installed("/usr/bin/bwrap")),
            "the sandbox program /usr/bin/bwrap is not installed (the package bubblewrap provides it; it keeps the "
            "agent's processes away from this account's keys and other processes)");
}

// A boundary this computer cannot build, kept as a refused start: the run is admitted
// only to be ended with why, and nothing runs through it.
TEST(HostAdmission, AKeptStartRefusalAdmitsARunThatRunsNothing) {
  TaskRun run;
  qa::Settings settings;
  settings.sandbox_program = "/nonexistent/bwrap";
  EXPECT_FALSE(run.admit(run.grant(), settings)) << "kept only when asked";
  settings.keep_start_refusals = true;
  auto host = run.admit(run.grant(), settings);
  ASSERT_TRUE(host) << host.error().message();
  const std::string why =
      "the repository boundary cannot be enforced: the sandbox program /nonexistent/bwrap is not installed (the "
      "package bubblewrap provides it; it keeps the agent's processes away from this account's keys and other "
      "processes)";
  EXPECT_EQ(host->start_refusal(), why);
  EXPECT_EQ(run.task().status, qt::Status::running);
  auto ran = host->command("true", std::chrono::seconds(5));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), quorb::task::Error::Kind::InvalidTransition);
  EXPECT_EQ(host->fault(), why);
  EXPECT_FALSE(host->private_command("/bin/true"));
}

TEST(HostAdmission, AdmitsARunRecordsItAndSeedsItsTrace) {
  TaskRun fresh;
  auto grant = fresh.grant();
  // A granted snapshot digest in another accepted spelling still matches.
  std::string upper = quorb_boundary::snapshot::Snapshot::observe(fresh.workspace()).digest();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  grant.expected_source_snapshot = "sha256:" + upper;
  auto host = fresh.admit(grant);
  ASSERT_TRUE(host) << host.error().message();

  const auto task = fresh.task();
  EXPECT_EQ(task.status, qt::Status::running);
  ASSERT_TRUE(task.run);
  EXPECT_EQ(task.run->effect_id, "t1:1:command");
  EXPECT_EQ(task.run->admission.trace_file, "t1.1.atif.jsonl");
  EXPECT_EQ(task.run->admission.network, "external_ip_denied_localhost_allowed");

  const auto trace = fresh.trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0]["session"]["id"], "t1-1");
  EXPECT_EQ(trace[1]["step"]["message"], "Make the submit button send the form.");
  const auto environment = noted(trace, "command_environment");
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0], Json::parse(R"({"source":"cleared","path":"/usr/bin:/bin:/run/current-system/sw/bin"})"));
  const auto& admitted = trace.back()["step"]["extensions"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : admitted.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"admission", "controller", "capabilities", "command_environment",
                                            "toolchains", "source_guard"}));
  EXPECT_EQ(host->trace_bytes(), fs::file_size(fresh.store() / "t1.1.atif.jsonl"));

  const auto scope = host->observations();
  EXPECT_EQ(scope.generation, 1u);
  EXPECT_EQ(scope.turn, 1u);
  EXPECT_EQ(host->execution_workspace(), fresh.workspace());
  EXPECT_TRUE(host->workspace_identity());
  host->fail("a");
  host->fail("b");
  EXPECT_EQ(host->fault(), "a");
  EXPECT_TRUE(host->cancelled()) << "a host fault stops the run";
}

class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admitted = run.admit();
    ASSERT_TRUE(admitted) << admitted.error().debug();
    host.emplace(std::move(*admitted));
  }
  TaskRun run;
  std::optional<qa::Host> host;
};

atif::document::Step big_step(std::size_t json_length) {
  const auto base = atif::document::Step::said(atif::document::Source::System, "").compact().size();
  return atif::document::Step::said(atif::document::Source::System, std::string(json_length - base, 'x'));
}

TEST_F(HostRun, TheTraceGateKeepsItsBoundsWithOneCappedNote) {
  // Lines are counted, not parsed: the trace holds steps of megabytes.
  const auto trace_lines = [this] {
    const std::string text = test_support::read_text(run.store() / "t1.1.atif.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  struct Case {
    std::uint64_t charged;
    std::size_t json;
    bool written;
  };
  const std::vector<Case> cases = {
      {0, 8'388'353, false},
      {50'331'648, 65'280, true},
      {50'331'648, 65'281, false},
      {49'000'000, 1'000'000, true},
      {49'500'000, 1'000'000, false},
      {58'720'256 - 65'536, 65'280, true},
      {58'720'256 - 65'535, 65'280, false},
  };
  for (const auto& c : cases) {
    host->charge_for_tests(c.charged);
    const auto before = trace_lines();
    ASSERT_TRUE(host->append(big_step(c.json)));
    if (c.written) {
      EXPECT_EQ(host->trace_bytes(), c.charged + c.json + 256) << c.charged << " " << c.json;
      EXPECT_EQ(trace_lines(), before + 1);
    } else {
      EXPECT_EQ(host->trace_bytes(), c.charged) << "the capped note is not charged";
      EXPECT_TRUE(host->marks().evidence_incomplete);
    }
  }
  const auto capped = noted(run.trace(), "evidence_capped");
  ASSERT_EQ(capped.size(), 1u) << "one capped note";
  EXPECT_EQ(capped[0]["omitted_bytes"], 8'388'353 + 256);
  EXPECT_EQ(capped[0]["trace_limit"], 50'331'648);
}

TEST_F(HostRun, EffectsAreNumberedAndReadingsCarryTheOutcomeKey) {
  EXPECT_EQ(host->effect("probe", Json::object()), 1u);
  EXPECT_EQ(host->effect("probe", Json::object()), 2u);
  auto step = atif::document::Step::said(atif::document::Source::System, "decided")
                  .noting("decision_readings", Json::array({Json::object(), {{"outcome_key", "old"}}}));
  const auto original = step.compact();
  ASSERT_TRUE(host->append(step));
  EXPECT_EQ(step.compact(), original) << "the caller's step is unchanged";
  const auto readings = noted(run.trace(), "decision_readings");
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0][0]["outcome_key"], "t1-1");
  EXPECT_EQ(readings[0][1]["outcome_key"], "t1-1");

  route_contract::observation::Observation observation;
  observation.schema = std::string(route_contract::observation::schema);
  observation.scope = host->observations();
  observation.seq = 1;
  auto old = observation;
  observation.scope = host->observations();
  EXPECT_EQ(host->observe(old).error().message(), "this run has already moved on");
  auto pending = host->pending_authority(observation.scope);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->grant, host->admission().grant_digest);
  EXPECT_EQ(pending->target, host->workspace_identity().value());
  EXPECT_EQ(host->pending_authority(old.scope).error().message(), "this request is for another run");
  auto zero = observation;
  zero.seq = 0;
  EXPECT_EQ(host->observe(zero).error().message(), "this run has already moved on");

  run.cancel();
  EXPECT_TRUE(host->cancelled());
  EXPECT_TRUE(host->stop_asked());
  auto refused = host->effect("probe", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidTransition);
  EXPECT_EQ(host->effect_sequence(), 2u);
}

TEST_F(HostRun, ReadsAreRecordedEffects) {
  std::ofstream(run.workspace() / "exact.txt") << "12345";
  fs::create_symlink(run.workspace() / "notes.md", run.workspace() / "link.md");
  std::ofstream(run.workspace() / "two.md") << "x";
  fs::create_hard_link(run.workspace() / "two.md", run.workspace() / "two-again.md");
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::optional<Kind> error;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"notes.md", 0, Kind::LimitExceeded, {}},
      {"notes.md", 1'048'577, Kind::LimitExceeded, {}},
      {"exact.txt", 5, {}, "12345"},
      {"exact.txt", 4, {}, "1234"},
      {(run.workspace() / "exact.txt").string(), 1'048'576, {}, "12345"},
      {"/etc/passwd", 10, Kind::UnsafePath, {}},
      {"link.md", 10, Kind::UnsafePath, {}},
      {"./notes.md", 10, Kind::UnsafePath, {}},
      {"two.md", 10, Kind::UnsafePath, {}},
      {"missing/notes.md", 10, {}, {}},
  };
  for (const auto& c : cases) {
    auto read = host->read(c.path, c.cap);
    if (c.error) {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().kind(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message();
      EXPECT_EQ(*read, c.bytes) << c.path;
    }
  }
  const auto intents = noted(run.trace(), "effect");
  ASSERT_EQ(intents.size(), 7u) << "refused caps and outside paths record nothing";
  EXPECT_EQ(intents[2]["arguments"]["path"], "exact.txt") << "an absolute path is recorded relative";
  const auto results = noted(run.trace(), "effect_result");
  EXPECT_EQ(results[1]["result"]["observation"]["truncated"], true);
  EXPECT_EQ(results[1]["result"]["observation"]["digest"], nostr::contracts::json::digest_bytes("1234"));
  EXPECT_TRUE(results[3]["result"].contains("refused"));
  EXPECT_TRUE(results[6]["result"]["observation"].is_null());
}

TEST_F(HostRun, HostCommandsRunBoundedAndStreamTheirOutput) {
  auto seen = host->command("printf hello; printf oops >&2; exit 3", std::chrono::seconds(60));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->output, "hello\noops");
  EXPECT_EQ(seen->exit_code, 3);
  EXPECT_FALSE(seen->timed_out);

  auto only_err = host->command("printf e >&2", std::chrono::seconds(60));
  ASSERT_TRUE(only_err);
  EXPECT_EQ(only_err->output, "\ne");

  auto slow = host->command("exec /bin/sleep 30", std::chrono::milliseconds(300));
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->exit_code);

  auto written = host->command("echo x > new.txt", std::chrono::seconds(60));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->exit_code, 0) << written->output;
  EXPECT_TRUE(fs::exists(run.workspace() / "new.txt")) << "the granted workspace is writable";

  auto denied = host->command("echo x > " + run.store().string() + "/intruder", std::chrono::seconds(60));
  ASSERT_TRUE(denied);
  EXPECT_NE(denied->exit_code, 0) << "the store is sealed";

  EXPECT_EQ(host->command(std::string(65'537, 'x'), std::chrono::seconds(1)).error().kind(), Kind::LimitExceeded);
  EXPECT_EQ(host->command(std::string("a\0b", 3), std::chrono::seconds(1)).error().kind(), Kind::LimitExceeded);

  const auto trace = run.trace();
  const auto results = noted(trace, "effect_result");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["result"]["ending"], "exit 3");
  EXPECT_EQ(results[0]["result"]["stderr"], "oops");
  EXPECT_EQ(results[2]["result"]["ending"], "timed out");
  std::string streamed;
  for (const auto& chunk : noted(trace, "stream")) {
    if (chunk["effect"] == 1) {
      for (const auto& byte : chunk["bytes"]) streamed += static_cast<char>(byte.get<int>());
    }
  }
  for (const auto& byte : results[0]["result"]["stdout_tail"]) streamed += static_cast<char>(byte.get<int>());
  EXPECT_EQ(streamed, "hello");
  EXPECT_FALSE(host->fault()) << *host->fault();
}

// A check of the agent's work (a recipe's frozen check) runs inside the run's
// sandbox: it reads the workspace but writes nothing there, and the private places
// of the person's home are hidden from it.
TEST_F(HostRun, ACheckOfTheAgentsWorkLeavesTheWorkspaceAsItWasAndReadsNoSecret) {
  const std::string why = test_support::sandbox_unusable();
  if (!why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "bubblewrap: " << why;
    GTEST_SKIP() << "bubblewrap cannot confine a command here: " << why;
  }
  test_support::TempDir person;
  person.write(".ssh/id_rsa", "KEY\n");
  test_support::EnvGuard home("HOME", person.path().string().c_str());
  std::ofstream(run.workspace() / "src.txt") << "source\n";
  const std::string check = fmt::format(
      "cat src.txt; cat '{}' 2>/dev/null; {{ echo x > checked.txt; }} 2>/dev/null && echo wrote || echo refused",
      (person / ".ssh/id_rsa").string());
  auto seen = host->command(check, std::chrono::seconds(60), qa::Host::CommandFor::check);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->output, "source\nrefused\n") << seen->output;
  EXPECT_FALSE(fs::exists(run.workspace() / "checked.txt"));
  EXPECT_FALSE(host->fault()) << *host->fault();
}

TEST_F(HostRun, ACancelStopsARunningCommandAndRefusesTheNext) {
  std::jthread canceller([this] {
    test_support::wait_for_file(run.workspace() / "started");
    run.cancel();
  });
  auto seen = host->command("touch started; exec /bin/sleep 30", std::chrono::seconds(60));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(seen->timed_out) << seen->output << " " << seen->exit_code.value_or(-1);
  const auto results = noted(run.trace(), "effect_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["requested_stop"], true);
  EXPECT_EQ(host->command("true", std::chrono::seconds(1)).error().kind(), Kind::InvalidTransition);
}

TEST_F(HostRun, FinishRecordsTheResultWithTheTracesDigest) {
  ASSERT_TRUE(host->command("printf done", std::chrono::seconds(60)));
  host->set_cost(qt::owner::Cost{1'000, std::nullopt});
  auto task = qa::Host::finish(std::move(*host), "model_finished", true, Json{{"outcome", "done"}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->status, qt::Status::finished);
  ASSERT_TRUE(task->run && task->run->result);
  const auto& result = *task->run->result;
  EXPECT_EQ(result.ending, "model_finished");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.stop_requested);
  EXPECT_TRUE(result.group_clear);
  EXPECT_EQ(result.cost_status, "partial");
  const fs::path trace = run.store() / "t1.1.atif.jsonl";
  auto bytes = platform::files::read_file(trace);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(result.trace_digest, nostr::contracts::json::digest_bytes(*bytes));
  auto recording = atif::log::read(trace);
  ASSERT_TRUE(recording) << recording.error().message();
  EXPECT_TRUE(recording->faults.empty());
  const auto closing = noted(run.trace(), "adapter_summary");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["outcome"], "done");
  ASSERT_TRUE(result.artifact_file);
  EXPECT_TRUE(fs::exists(run.store() / *result.artifact_file));
}

TEST_F(HostRun, AnOversizedSummaryIsReplacedAndFaultsTheRun) {
  Json summary{{"text", std::string(1'048'576, 'x')}};
  auto task = qa::Host::finish(std::move(*host), "cancelled_or_host_refusal", true, summary);
  ASSERT_TRUE(task) << task.error().message();
  const auto& result = *task->run->result;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.ending, "host_fault");
  EXPECT_TRUE(result.output_incomplete);
  const auto closing = run.trace();
  const auto summaries = noted(closing, "adapter_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["omitted"], true);
  EXPECT_EQ(summaries[0]["digest"], atif::document::digest(summary));
  EXPECT_EQ(noted(closing, "host_fault")[0], "the final adapter summary exceeded its retained size bound");
}

// A disk whose writes fail with a full disk while `failures` is above zero.
class FillingDisk final : public platform::files::Writer {
 public:
  std::atomic<int> failures{0};
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (failures > 0) {
      --failures;
      return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    }
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int fd) override { return platform::files::system_writer().sync(fd); }
};

TEST(HostEvidence, AFullDiskIsWaitedOutThenBecomesTheRunsFault) {
  TaskRun run;
  auto disk = std::make_shared<FillingDisk>();
  auto clock = std::make_shared<platform::clock::ManualClock>();
  qa::Settings settings;
  settings.trace_writer = disk;
  settings.clock = clock;
  auto host = run.admit(run.grant(), std::move(settings));
  ASSERT_TRUE(host) << host.error().debug();

  disk->failures = 3;
  const auto before = host->trace_bytes();
  ASSERT_TRUE(host->append(atif::document::Step::said(atif::document::Source::System, "kept")));
  EXPECT_EQ(clock->sleeps().size(), 3u);
  EXPECT_GT(host->trace_bytes(), before);
  const auto charged = host->trace_bytes();
  EXPECT_FALSE(host->fault());

  disk->failures = 1'000'000;
  auto failed = host->append(atif::document::Step::said(atif::document::Source::System, "lost"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(host->trace_bytes(), charged);
  EXPECT_TRUE(host->marks().disk_full);
  EXPECT_TRUE(host->marks().evidence_incomplete);
  ASSERT_TRUE(host->fault());
  EXPECT_TRUE(host->fault()->starts_with("the disk is full, so task evidence could not be retained: "));
  EXPECT_TRUE(host->cancelled());

  disk->failures = 0;
  auto task = qa::Host::finish(std::move(*host), "model_finished", true, Json::object());
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->run->result->ending, "disk_full");
  EXPECT_EQ(task->run->result->exit_code, 1);
}

// A disk that takes the first write whole and is full from then on.
class FullAfterOneWrite final : public platform::files::Writer {
 public:
  std::atomic<int> writes{0};
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (writes++ > 0) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    return platform::files::system_writer().write(fd, bytes);
  }
  platform::files::Result sync(int fd) override { return platform::files::system_writer().sync(fd); }
};

// Whatever the disk lets through, a run's trace never holds a session that ended
// before its first step: the person's prompt lands with the session line.
TEST(HostEvidence, TheTraceOpensWithThePromptInOneWrite) {
  TaskRun run;
  auto disk = std::make_shared<FullAfterOneWrite>();
  qa::Settings settings;
  settings.trace_writer = disk;
  settings.clock = std::make_shared<platform::clock::ManualClock>();
  (void)run.admit(run.grant(), std::move(settings));  // admitted or refused, as the full disk allows
  auto recording = atif::log::read(run.store() / "t1.1.atif.jsonl");
  ASSERT_TRUE(recording) << recording.error().message();
  ASSERT_EQ(recording->steps.size(), 1u);
  EXPECT_EQ(recording->steps[0].source, atif::document::Source::User);
  EXPECT_EQ(recording->steps[0].message, "Make the submit button send the form.");
}

TEST(HostFullAccess, UsesTheOwnersLoginEnvironmentAndAPrivatePrefix) {
  TaskRun run;
  // The run's commands keep their caches in the product's folder of HOME.
  test_support::EnvGuard home("HOME", fs::canonical(run.dir().path()).string());
  const std::string saved_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
  const fs::path shell = run.dir().write("login.sh",
                                         "#!/bin/sh\nprintf '%s' __VELQUARINE_LOGIN_ENVIRONMENT__\n"
                                         "printf 'PATH=/usr/bin:/bin\\0FROM_LOGIN=yes\\0GITHUB_TOKEN=secret\\0'\n");
  fs::permissions(shell, fs::perms::owner_all);
  ::setenv("SHELL", shell.c_str(), 1);
  auto grant = run.grant();
  grant.adapter_configuration->access = qa::Access::full;
  qa::Settings settings;
  settings.install_parent = fs::canonical(run.dir().path());
  auto host = run.admit(grant, std::move(settings));
  ::setenv("SHELL", saved_shell.c_str(), 1);
  ASSERT_TRUE(host) << host.error().debug();
  EXPECT_EQ(host->admission().read_scope, "host_user");
  const auto prefix = noted(run.trace(), "install_prefix");
  ASSERT_EQ(prefix.size(), 1u);
  const fs::path root = prefix[0]["path"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(root));

  const auto& login = host->login_environment();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->source, "login_shell");
  EXPECT_EQ(qa::env_value(login->variables, "FROM_LOGIN"), "yes");
  EXPECT_FALSE(qa::env_value(login->variables, "GITHUB_TOKEN"));
  EXPECT_EQ(qa::env_value(login->variables, "GOBIN"), (root / "go/bin").string());
  const auto recorded = noted(run.trace(), "command_environment");
  ASSERT_EQ(recorded.size(), 2u) << "the admission's note and the login environment's";
  EXPECT_EQ(recorded[1]["source"], "login_shell");
  EXPECT_FALSE(recorded[1].dump().find("secret") != std::string::npos);

  auto seen = host->command("printf \"$FROM_LOGIN\"", std::chrono::seconds(60));
  ASSERT_TRUE(seen) << seen.error().message() << " " << host->fault().value_or("");
  EXPECT_EQ(seen->output, "yes");

  auto engine = host->engine_boundary({});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(),
            "an engine boundary is for a run under the boundary or this computer's toolchains");
  { auto gone = std::move(*host); }
  EXPECT_FALSE(fs::exists(root)) << "the prefix goes with the host";
}

// The login shell runs once, at admission, and admission waits for it: a shell
// that is still waiting when its time is up gives the fallback environment, and
// what the agent then writes into the login files (a line in ~/.profile) never
// runs, not even once that shell could go on.
TEST(HostFullAccess, CapturesTheLoginEnvironmentBeforeAnyAgentRuns) {
  TaskRun run;
  const fs::path home = fs::canonical(run.dir().path());
  const fs::path go = home / "go";
  const fs::path canary = home / "canary-ran";
  // A login shell that reads ~/.profile as a login shell does, once it may go on.
  const fs::path shell = run.dir().write(
      "login.sh",
      "#!/bin/sh\nuntil [ -e '" + go.string() +
          "' ]; do /bin/sleep 0.01; done\n"
          "[ -f \"$HOME/.profile\" ] && . \"$HOME/.profile\"\n"
          "printf '%s' __VELQUARINE_LOGIN_ENVIRONMENT__\nprintf 'PATH=/usr/bin:/bin\\0FROM_LOGIN=yes\\0'\n");
  fs::permissions(shell, fs::perms::owner_all);
  test_support::EnvGuard env;
  env.set("SHELL", shell.string()).set("HOME", home.string());
  auto grant = run.grant();
  grant.adapter_configuration->access = qa::Access::full;
  qa::Settings settings;
  settings.install_parent = home;
  settings.login_timeout = std::chrono::seconds(1);
  auto host = run.admit(grant, std::move(settings));
  ASSERT_TRUE(host) << host.error().debug();

  run.dir().write(".profile", ": > '" + canary.string() + "'\n");
  run.dir().write("go", "");
  auto seen = host->command("printf \"${FROM_LOGIN:-none}\"", std::chrono::seconds(60));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->output, "none");
  ASSERT_TRUE(host->login_environment());
  EXPECT_EQ(host->login_environment()->source, "fallback");
  ASSERT_TRUE(qa::Host::finish(std::move(*host), "model_finished", true, Json::object()));
  EXPECT_FALSE(fs::exists(canary)) << "the login shell read what was written after the admission";
}

// An admission refused while the login shell still runs stops that shell: nothing of
// the capture (its fresh cache folder in the temporary folder) outlives the refusal.
TEST(HostFullAccess, ARefusedAdmissionLeavesNothingOfTheLoginCapture) {
  TaskRun run;
  const fs::path home = fs::canonical(run.dir().path());
  const fs::path temporary = home / "tmp";
  fs::create_directories(temporary);
  const fs::path shell = run.dir().write("login.sh", "#!/bin/sh\nexec /bin/sleep 600\n");
  fs::permissions(shell, fs::perms::owner_all);
  test_support::EnvGuard env;
  env.set("SHELL", shell.string()).set("HOME", home.string()).set("TMPDIR", temporary.string());
  auto grant = run.grant();
  grant.adapter_configuration->access = qa::Access::full;
  grant.expected_source_snapshot = std::string(64, 'a');
  qa::Settings settings;
  settings.install_parent = home;
  settings.login_timeout = std::chrono::minutes(10);
  auto host = run.admit(grant, std::move(settings));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind(), Kind::SourceSnapshot);
  for (const auto& entry : fs::directory_iterator(temporary)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("login-shell-")) << entry.path();
  }
}

// Requirements whose one check is this computer's local-run check, with its
// manifest in `folder`.
qt::checks::Requirements local_run_requirements(const fs::path& folder) {
  auto requirements = qt::fixtures::requirements(1);
  requirements.schema = std::string(qt::checks::requirements_schema);
  requirements.version = 2;
  requirements.requirements[0].id = "quorb-local-run-checks";
  requirements.requirements[0].checks = {"local-run"};
  requirements.check_lineage = {{"local-run", {"quorb-host-local-checks"}}};
  auto plan = *requirements.plan;
  plan["checks"][0]["id"] = "local-run";
  plan["checks"][0]["manifest"] = (folder / "t1-1.suite.json").string();
  requirements.plan = plan;
  return requirements;
}

// The protected suite of those requirements: the local-run check's script and
// manifest in `folder`.
qt::checks::SuiteSource local_run_suite(const fs::path& folder) {
  return [folder](const qt::checks::Requirements&,
                  const fs::path&) -> qt::Result<std::vector<qt::checks::ProtectedSuite>> {
    qt::checks::ProtectedSuite suite;
    suite.check = "local-run";
    suite.manifest = *qt::PathText::from(folder / "t1-1.suite.json");
    suite.manifest_digest = qt::fixtures::bare_digest('b');
    suite.program = *qt::PathText::from(folder / "t1-1.suite.sh");
    suite.program_digest = qt::fixtures::prefixed_digest('c');
    return std::vector<qt::checks::ProtectedSuite>{suite};
  };
}

TEST(HostFinish, ASucceededRunWritesItsCheckScriptsThenRecordsTheCheckIntent) {
  TaskRun run;
  const fs::path grants = fs::canonical(run.dir().path()) / "grants";
  fs::create_directories(grants);
  auto grant = run.grant();
  grant.requirements = local_run_requirements(grants);
  ASSERT_TRUE(grant.requirements->validate()) << grant.requirements->validate().error().message();
  qa::Settings settings;
  settings.services.suites = local_run_suite(grants);
  // A leftover staging folder of an earlier finish is replaced.
  fs::create_directories(grants / "t1-1.suite.checks.partial");
  auto host = run.admit(grant, std::move(settings));
  ASSERT_TRUE(host) << host.error().debug();
  host->freeze_checks({"cargo build"});
  host->freeze_checks({"make check", "it's done"});
  auto task = qa::Host::finish(std::move(*host), "model_finished", true, Json::object());
  ASSERT_TRUE(task) << task.error().debug();
  const fs::path checks = grants / "t1-1.suite.checks";
  ASSERT_TRUE(fs::is_directory(checks));
  EXPECT_FALSE(fs::exists(grants / "t1-1.suite.checks.partial"));
  EXPECT_EQ(fs::status(checks).permissions() & fs::perms::all, fs::perms::owner_all) << "a private folder";
  const std::string first = test_support::read_text(checks / "001.sh");
  EXPECT_TRUE(first.ends_with("\nmake check\n")) << first;
  EXPECT_TRUE(first.find("export PATH\n") != std::string::npos) << first;
  EXPECT_TRUE(test_support::read_text(checks / "002.sh").ends_with("\nit's done\n"));
  EXPECT_FALSE(fs::exists(checks / "003.sh"));
  EXPECT_EQ(task->checks, qt::Checks::running) << "the check intent was recorded";
}

TEST(HostFinish, AFailedRunWritesNoScripts) {
  TaskRun run;
  const fs::path grants = fs::canonical(run.dir().path()) / "grants";
  fs::create_directories(grants);
  auto grant = run.grant();
  grant.requirements = local_run_requirements(grants);
  qa::Settings settings;
  settings.services.suites = [&](const qt::checks::Requirements&,
                                 const fs::path&) -> qt::Result<std::vector<qt::checks::ProtectedSuite>> {
    return std::vector<qt::checks::ProtectedSuite>{};
  };
  auto host = run.admit(grant, std::move(settings));
  ASSERT_TRUE(host) << host.error().debug();
  host->freeze_checks({"make check"});
  auto task = qa::Host::finish(std::move(*host), "model_finished", false, Json::object());
  ASSERT_TRUE(task) << task.error().debug();
  EXPECT_EQ(task->run->result->exit_code, 1);
  EXPECT_FALSE(fs::exists(grants / "t1-1.suite.checks"));
}

// The workspace's git is pinned at admission: a finish after the agent changed it
// (a clean filter in the repository's configuration) is the run's fault, the
// filter never runs, and no check script is written for the run.
TEST(HostFinish, AWorkspaceWhoseGitChangedIsTheRunsFault) {
  TaskRun run;
  const fs::path root = fs::canonical(run.dir().path());
  test_support::EnvGuard env("HOME", root.c_str());
  const fs::path grants = root / "grants";
  fs::create_directories(grants);
  auto grant = run.grant();
  grant.requirements = local_run_requirements(grants);
  qa::Settings settings;
  settings.services.suites = local_run_suite(grants);
  auto host = run.admit(grant, std::move(settings));
  ASSERT_TRUE(host) << host.error().debug();
  host->freeze_checks({"make check"});

  const fs::path canary_ran = root / "canary-ran";
  const fs::path canary = run.dir().write("canary", "#!/bin/sh\n: > '" + canary_ran.string() + "'\nexec /bin/cat\n");
  fs::permissions(canary, fs::perms::owner_all);
  std::ofstream(root / "main/.git/config", std::ios::app) << "[filter \"x\"]\n\tclean = " << canary.string() << "\n";
  std::ofstream(run.workspace() / ".gitattributes") << "* filter=x\n";
  std::ofstream(run.workspace() / "notes.md", std::ios::app) << "more\n";

  auto task = qa::Host::finish(std::move(*host), "model_finished", true, Json::object());
  ASSERT_TRUE(task) << task.error().debug();
  EXPECT_EQ(task->run->result->exit_code, 1);
  EXPECT_FALSE(fs::exists(grants / "t1-1.suite.checks"));
  EXPECT_FALSE(fs::exists(canary_ran));
  const auto faults = noted(run.trace(), "host_fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].get<std::string>().find("filter.x.clean was added (local file:"), std::string::npos) << faults[0];
}

TEST(HostTurns, AFollowUpRunCarriesTheEarlierConversation) {
  TaskRun run;
  {
    auto host = run.admit();
    ASSERT_TRUE(host) << host.error().debug();
    ASSERT_TRUE(host->append(atif::document::Step::said(atif::document::Source::Agent, "The button now submits.")));
    ASSERT_TRUE(qa::Host::finish(std::move(*host), "model_finished", true, Json::object()));
  }
  qt::Command follow;
  follow.command_id = "continue-t1";
  follow.task_id = "t1";
  follow.expected_revision = run.task().revision;
  follow.action.value = qt::Action::Continue{"Now add a test."};
  auto store = qt::Store::open(run.store());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply(*follow.compact()));
  auto host = run.admit();
  ASSERT_TRUE(host) << host.error().debug();
  ASSERT_EQ(host->turns().size(), 1u);
  EXPECT_EQ(host->turns()[0].reply, "The button now submits.");
  EXPECT_EQ(host->engine_prompt(),
            "This continues an earlier conversation in this repository. Earlier turns, oldest first:\n"
            "\nUser (turn 1):\nMake the submit button send the form.\n"
            "\nQuorb (turn 1):\nThe button now submits.\n"
            "\nThe user's new message:\nNow add a test.");
  const auto trace = run.trace(2);
  EXPECT_EQ(trace[0]["session"]["id"], "t1-2");
  EXPECT_EQ(noted(trace, "carried_from").size(), 2u);
  EXPECT_EQ(host->observations().turn, 2u);
  EXPECT_TRUE(host->earlier_note("adapter_summary"));
  EXPECT_FALSE(host->earlier_note("nothing_here"));
}

TEST(HostCommandOutput, GapsMarkTheEvidenceIncomplete) {
  TaskRun run;
  auto grant = run.grant();
  grant.stream_bytes = 1'024;
  auto host = run.admit(grant);
  ASSERT_TRUE(host) << host.error().debug();
  auto burst = host->command("head -c 300000 /dev/zero | tr '\\0' a", std::chrono::seconds(60));
  ASSERT_TRUE(burst) << burst.error().message();
  EXPECT_EQ(burst->exit_code, 0);
  EXPECT_LT(burst->output.size(), 300'000u) << "dropped bytes are left out, unmarked";
  EXPECT_EQ(burst->output.find_first_not_of('a'), std::string::npos);
  EXPECT_TRUE(host->marks().evidence_incomplete);
  bool gap = false;
  for (const auto& chunk : noted(run.trace(), "stream")) gap = gap || !chunk["gaps"].empty();
  EXPECT_TRUE(gap);

  // The stop past 2 MiB of kept output is measured by the benchmark of a flooding
  // command (bench/quorb_host_bench.cpp), which checks that it ended timed out: its
  // megabytes of trace are too slow to write under the sanitizers.
}

TEST_F(HostRun, WaitCancelledReturnsOnceTheTaskLeavesRunning) {
  EXPECT_FALSE(host->stop_asked());
  std::jthread canceller([this] { run.cancel(); });
  host->wait_cancelled();
  EXPECT_TRUE(host->cancelled());
  auto images = host->images();
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
}

}  // namespace
