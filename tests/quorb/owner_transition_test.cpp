// The run state machine: every event's accepted states and refusals, the
// admission policy's rows, the workspace test, and refusals that change nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "nostr/contracts/json.h"
#include "quorb/fixtures.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/event.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;
using Kind = qt::Error::Kind;

// One task's map and the owner events recorded against it.
struct OwnerBench {
  // A bench is a plain value. Tests copy one midway to try two different continuations from the
  // same state, and neither copy sees the other's events.
  qt::TaskMap tasks;
  std::string id = "t1";

  // Without requirements the grant carries none, and check_intent is then refused, so tests that
  // go on to checks need the default.
  explicit OwnerBench(bool with_requirements = true, std::string workspace = "/r") {
    tasks.emplace(id, fx::submitted(id, std::move(workspace)));
    requirements = with_requirements;
  }
  // This is a live reference into the map. Tests use it to set states by hand, which skips
  // transition and leaves the revision as it was.
  qt::Task& task() { return tasks.at(id); }
  // Built from the task as it stands at the call, so its revision and digests fit that moment.
  // Build it after any change to the task, or the ties no longer hold.
  qo::Admission admission() {
    return fx::admission_for(task(),
                             fx::grant_for(task(), requirements ? std::optional(fx::requirements()) : std::nullopt));
  }
  qt::Result<void> record(std::uint64_t epoch, qo::Event event) {
    return qo::transition(fx::event(id, epoch, std::move(event)), tasks);
  }
  // Records an event that must be accepted and raise the revision by one.
  void accept(std::uint64_t epoch, qo::Event event) {
    const std::uint64_t before = task().revision;
    auto r = record(epoch, std::move(event));
    // A failed ASSERT returns from this helper only; the calling test carries on with the state it
    // has.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(task().revision, before + 1);
  }
  // Records an event that must be refused with `kind`, leaving the map unchanged.
  void refuse(std::uint64_t epoch, qo::Event event, Kind kind) {
    // The whole map is compared, so a refused event may not touch another task either, nor leave a
    // half-applied change in this one.
    const qt::TaskMap before = tasks;
    auto r = record(epoch, std::move(event));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
    EXPECT_EQ(tasks, before);
  }
  void admit() { accept(1, qo::Event{qo::Event::Admitted{admission()}}); }
  // Three events at epoch 1, so the revision ends three higher. No spawned event is among them: a
  // result is accepted without a process id.
  void run_to_result(qo::ResultRecord result) {
    admit();
    accept(1, qo::Event{qo::Event::EffectIntent{qo::effect_id_for(task())}});
    accept(1, qo::Event{qo::Event::Result{std::move(result)}});
  }

  bool requirements = true;
};

qo::Event admitted_with(qo::Admission admission) { return qo::Event{qo::Event::Admitted{std::move(admission)}}; }
qo::Event result_event(qo::ResultRecord result) { return qo::Event{qo::Event::Result{std::move(result)}}; }

TEST(QuorbOwnerTransition, AdmittedChecksEveryTie) {
  OwnerBench bench;
  struct Case {
    std::string name;
    std::function<void(qo::Admission&)> change;
    Kind kind;
  };
  // Most rows break one tie between admission, grant and task, which is an InvalidTransition. The
  // two InvalidCommand rows are different in kind: there the grant request does not read as a
  // grant, or the grant itself is out of bounds.
  const Case cases[] = {
      {"grant for another revision", [](qo::Admission& a) { a.grant.expected_revision = 0; }, Kind::InvalidTransition},
      {"grant for another intent", [](qo::Admission& a) { a.grant.intent_digest = fx::prefixed_digest('a'); },
       Kind::InvalidTransition},
      {"trace file of run 2", [](qo::Admission& a) { a.trace_file = "t1.2.atif.jsonl"; }, Kind::InvalidTransition},
      {"another authority", [](qo::Admission& a) { a.authority = "remote"; }, Kind::InvalidTransition},
      {"host network under boundary access", [](qo::Admission& a) { a.network = "host_network"; },
       Kind::InvalidTransition},
      {"snapshot not a digest", [](qo::Admission& a) { a.source_snapshot = "abc"; }, Kind::InvalidTransition},
      {"context of another revision",
       [](qo::Admission& a) {
         // The digest is computed again after the change, which leaves the revision as the only
         // mismatch. The next row does the reverse: it changes the prompt and keeps the old
         // digest.
         a.context.task_revision = 2;
         a.context.digest = a.context.expected_digest();
       },
       Kind::InvalidTransition},
      {"context digest stale", [](qo::Admission& a) { a.context.prompt = "other"; }, Kind::InvalidTransition},
      {"grant request one byte off", [](qo::Admission& a) { a.grant_request += " "; }, Kind::InvalidTransition},
      {"upper-case grant digest",
       [](qo::Admission& a) {
         // toupper is undefined for negative values, hence the cast to unsigned char first.
         for (char& ch : a.grant_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       Kind::InvalidTransition},
      {"grant request of another grant",
       [](qo::Admission& a) {
         // Request and digest agree with each other here, so a digest check alone would let this
         // pass. It is refused because the request, once read, differs from the grant in
         // write_workspace.
         qo::Grant other = a.grant;
         other.write_workspace = false;
         a.grant_request = other.compact();
         a.grant_digest = nostr::contracts::json::digest_bytes(a.grant_request);
       },
       Kind::InvalidTransition},
      {"grant request not a grant",
       [](qo::Admission& a) {
         a.grant_request = "{}";
         a.grant_digest = nostr::contracts::json::digest_bytes(a.grant_request);
       },
       Kind::InvalidCommand},
      {"grant out of bounds", [](qo::Admission& a) { a.grant.stream_bytes = 1; }, Kind::InvalidCommand},
  };
  // One bench serves all rows because a refusal changes nothing; only the admission is built
  // afresh for each.
  for (const auto& c : cases) {
    qo::Admission admission = bench.admission();
    c.change(admission);
    SCOPED_TRACE(c.name);
    bench.refuse(1, admitted_with(admission), c.kind);
  }
  // The admission is sound this time and the epoch alone is wrong: a task's first run starts at
  // epoch 1.
  bench.refuse(2, admitted_with(bench.admission()), Kind::InvalidTransition);

  // A request spelled differently, with its own digest, is the same grant.
  qo::Admission respelled = bench.admission();
  respelled.grant_request = respelled.grant.compact();
  respelled.grant_digest = nostr::contracts::json::digest_bytes(respelled.grant_request);
  respelled.network = "network_namespace_isolated";
  bench.accept(1, admitted_with(respelled));
  EXPECT_EQ(bench.task().status, qt::Status::running);
  EXPECT_EQ(bench.task().execution, qt::Execution::running);
  ASSERT_TRUE(bench.task().run);
  EXPECT_EQ(bench.task().run->epoch, 1u);
  EXPECT_EQ(bench.task().run->admission, respelled);
  bench.refuse(1, admitted_with(bench.admission()), Kind::InvalidTransition);  // already has a run

  OwnerBench cancelled;
  cancelled.task().status = qt::Status::cancelled;
  cancelled.refuse(1, admitted_with(cancelled.admission()), Kind::InvalidTransition);
  OwnerBench missing;
  // The map holds only t1, so t9 is reported as NotFound before its state could matter.
  auto r = qo::transition(fx::event("t9", 1, qo::Event{qo::Event::OwnerLost{}}), missing.tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotFound);
}

TEST(QuorbOwnerTransition, EffectAndSpawn) {
  // The order is admitted, effect intent, spawned, each accepted once per run. The effect id is
  // task, run number and "command", so "t1:2:command" is refused for the first run even at the
  // right epoch, and the right id is refused at epoch 2.
  OwnerBench bench;
  bench.refuse(1, qo::Event{qo::Event::EffectIntent{"t1:1:command"}}, Kind::InvalidTransition);  // no run
  bench.admit();
  bench.refuse(1, qo::Event{qo::Event::Spawned{42}}, Kind::InvalidTransition);  // before the effect intent
  bench.refuse(1, qo::Event{qo::Event::EffectIntent{"t1:2:command"}}, Kind::InvalidTransition);
  bench.refuse(2, qo::Event{qo::Event::EffectIntent{"t1:1:command"}}, Kind::InvalidTransition);
  bench.accept(1, qo::Event{qo::Event::EffectIntent{"t1:1:command"}});
  bench.refuse(1, qo::Event{qo::Event::EffectIntent{"t1:1:command"}}, Kind::InvalidTransition);  // a second one
  // Process id 0 is never accepted. The refusal leaves the run without an id, so 42 can still be
  // recorded next.
  bench.refuse(1, qo::Event{qo::Event::Spawned{0}}, Kind::InvalidTransition);
  bench.accept(1, qo::Event{qo::Event::Spawned{42}});
  EXPECT_EQ(bench.task().run->process_id, 42u);
  bench.refuse(1, qo::Event{qo::Event::Spawned{43}}, Kind::InvalidTransition);

  OwnerBench stopping;
  stopping.admit();
  // A stop asked for between admission and effect intent still prevents the effect.
  stopping.task().status = qt::Status::cancel_requested;
  stopping.refuse(1, qo::Event{qo::Event::EffectIntent{"t1:1:command"}}, Kind::InvalidTransition);

  // The third run of a task names its trace and effect by number 3.
  qt::Task third = fx::submitted("t1");
  // Run numbers count the earlier runs plus one: two earlier runs make this the third. Both stand
  // at epoch 1, which shows that the number does not come from the epoch.
  third.earlier.assign(2, qo::Run{.epoch = 1, .admission = fx::admission_for(third, fx::grant_for(third))});
  EXPECT_EQ(third.trace_file(third.earlier.size() + 1), "t1.3.atif.jsonl");
  EXPECT_EQ(qo::effect_id_for(third), "t1:3:command");
}

TEST(QuorbOwnerTransition, ResultDecidesStatusAndExecution) {
  struct Case {
    std::string name;
    qo::ResultRecord result;
    bool cancel_requested;
    qt::Status status;
    qt::Execution execution;
  };
  // Starts from the fixture's result and changes one aspect, so a row shows only what matters to
  // it.
  auto with = [](std::function<void(qo::ResultRecord&)> change) {
    qo::ResultRecord r = fx::result();
    change(r);
    return r;
  };
  // The group is looked at first: if it is not clear, status and execution are unknown even with
  // exit code 0. Otherwise the status is finished, and a stop request, from the result or from the
  // task's own status, gives stopped despite exit code 0. Without one, 0 means finished, and any
  // other code or none means failed.
  const Case cases[] = {
      {"exit 0", fx::result(0), false, qt::Status::finished, qt::Execution::finished},
      {"exit 1", fx::result(1), false, qt::Status::finished, qt::Execution::failed},
      {"no exit code", fx::result(std::nullopt), false, qt::Status::finished, qt::Execution::failed},
      {"stop requested, exit 0", with([](auto& r) { r.stop_requested = true; }), false, qt::Status::finished,
       qt::Execution::stopped},
      {"exit 0 while cancel requested", fx::result(0), true, qt::Status::finished, qt::Execution::stopped},
      {"group not clear", fx::result(0, false), false, qt::Status::unknown, qt::Execution::unknown},
      {"upper-case bare trace digest", with([](auto& r) { r.trace_digest = std::string(64, 'A'); }), false,
       qt::Status::finished, qt::Execution::finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerBench bench(false);
    bench.admit();
    // Set after the admission and by hand, so the result is the event that meets the cancel
    // request.
    if (c.cancel_requested) bench.task().status = qt::Status::cancel_requested;
    bench.accept(1, result_event(c.result));
    EXPECT_EQ(bench.task().status, c.status);
    EXPECT_EQ(bench.task().execution, c.execution);
    EXPECT_EQ(bench.task().run->result, c.result);
    // A result is final for an ordinary run; even the identical record is refused a second time.
    bench.refuse(1, result_event(c.result), Kind::InvalidTransition);  // the run has a result
  }

  // These fail before any state is decided: a digest one digit short, a cost status its amounts do
  // not support, and an ended owner whose group is not clear. An unclear group alone is accepted,
  // as the table above shows, and gives unknown.
  const qo::ResultRecord refused[] = {
      with([](auto& r) { r.trace_digest = std::string(63, 'a'); }),
      with([](auto& r) { r.cost_status = "priced"; }),
      with([](auto& r) {
        r.ending = "owner_process_ended";
        r.group_clear = false;
      }),
  };
  for (const auto& result : refused) {
    OwnerBench bench(false);
    bench.admit();
    bench.refuse(1, result_event(result), Kind::InvalidTransition);
    // A sound result at the wrong epoch is refused just the same, so the epoch is checked as well
    // as the content.
    bench.refuse(2, result_event(fx::result()), Kind::InvalidTransition);
  }
  OwnerBench queued(false);
  queued.refuse(1, result_event(fx::result()), Kind::InvalidTransition);
}

TEST(QuorbOwnerTransition, ALostOwnerRaisesTheEpoch) {
  OwnerBench bench(false);
  bench.admit();
  // The event must carry the run's epoch plus one. With the run at 1, the current 1 and the
  // skipped 3 are both refused, and 2 becomes the run's new epoch.
  bench.refuse(1, qo::Event{qo::Event::OwnerLost{}}, Kind::InvalidTransition);
  bench.refuse(3, qo::Event{qo::Event::OwnerLost{}}, Kind::InvalidTransition);
  bench.accept(2, qo::Event{qo::Event::OwnerLost{}});
  EXPECT_EQ(bench.task().status, qt::Status::unknown);
  EXPECT_EQ(bench.task().execution, qt::Execution::unknown);
  EXPECT_EQ(bench.task().run->epoch, 2u);
  EXPECT_EQ(bench.task().run->recovery_reason, "owner_lost_effects_not_replayed");
  bench.refuse(2, qo::Event{qo::Event::OwnerLost{}}, Kind::InvalidTransition);  // unknown now
  // After the loss only a settlement can close the run: a result with the ending
  // owner_process_ended, sent at the raised epoch. It has no exit code, so the execution becomes
  // failed, while the status moves from unknown to finished.
  qo::ResultRecord settled = fx::result(std::nullopt);
  settled.ending = "owner_process_ended";
  settled.output_incomplete = true;
  bench.refuse(1, result_event(settled), Kind::InvalidTransition);        // the lost owner's epoch
  bench.refuse(2, result_event(fx::result(0)), Kind::InvalidTransition);  // not a settlement
  bench.accept(2, result_event(settled));
  EXPECT_EQ(bench.task().status, qt::Status::finished);
  EXPECT_EQ(bench.task().execution, qt::Execution::failed);
}

TEST(QuorbOwnerTransition, ChecksStartEndAndLoseTheirOwner) {
  OwnerBench bench;
  // Checks can start only once the run has its result, and check_intent must carry the run's
  // current epoch.
  bench.run_to_result(fx::result(0));
  bench.refuse(2, qo::Event{qo::Event::CheckIntent{}}, Kind::InvalidTransition);
  bench.accept(1, qo::Event{qo::Event::CheckIntent{}});
  EXPECT_EQ(bench.task().checks, qt::Checks::running);
  bench.refuse(1, qo::Event{qo::Event::CheckIntent{}}, Kind::InvalidTransition);

  // This refers into bench's own map, so the run has to stay in place while the reports below are
  // built from it.
  const qo::Admission& admission = bench.task().run->admission;
  qt::checks::Report running = fx::unavailable_report(admission);
  // A report ends the checks, so "running" is no verdict it may carry.
  running.verdict = qt::Checks::running;
  bench.refuse(1, qo::Event{qo::Event::Checked{running}}, Kind::InvalidTransition);
  qt::checks::Report other_schema = fx::unavailable_report(admission);
  other_schema.schema = "velquarine.quorb.task-checks.v2";
  bench.refuse(1, qo::Event{qo::Event::Checked{other_schema}}, Kind::InvalidTransition);
  bench.refuse(1, qo::Event{qo::Event::Checked{fx::unavailable_report(admission, fx::bare_digest('7'))}},
               Kind::InvalidTransition);  // names a candidate the run has not

  // Copied while the checks are running: bench goes on to end them with a report, and lost ends
  // them by losing the checker.
  OwnerBench lost = bench;
  bench.accept(1, qo::Event{qo::Event::Checked{fx::unavailable_report(admission)}});
  EXPECT_EQ(bench.task().checks, qt::Checks::unavailable);
  EXPECT_TRUE(bench.task().run->check_report);
  // The checks are over, so a second report is refused. Stale checks behave differently, as the
  // test on passing evidence shows.
  bench.refuse(1, qo::Event{qo::Event::Checked{fx::unavailable_report(admission)}}, Kind::InvalidTransition);

  // As with owner_lost, the event carries the next epoch, 2 after 1. The raised epoch then shuts
  // out a late report from the lost checker, which still speaks for epoch 1.
  lost.refuse(1, qo::Event{qo::Event::CheckOwnerLost{}}, Kind::InvalidTransition);
  lost.accept(2, qo::Event{qo::Event::CheckOwnerLost{}});
  EXPECT_EQ(lost.task().checks, qt::Checks::unavailable);
  EXPECT_EQ(lost.task().run->epoch, 2u);
  EXPECT_EQ(lost.task().run->recovery_reason, "checker_owner_lost");
  lost.refuse(1, qo::Event{qo::Event::Checked{fx::unavailable_report(admission)}}, Kind::InvalidTransition);

  OwnerBench plain(false);  // a grant without requirements has no checks
  plain.run_to_result(fx::result(0));
  plain.refuse(1, qo::Event{qo::Event::CheckIntent{}}, Kind::InvalidTransition);
}

TEST(QuorbOwnerTransition, PassingEvidenceAndStaleChecks) {
  const std::string candidate = fx::bare_digest('5');
  OwnerBench bench;
  qo::ResultRecord result = fx::result(0);
  // The run must record the candidate first, because a report that names a candidate the run lacks
  // is refused.
  result.candidate_snapshot = candidate;
  bench.run_to_result(result);
  bench.accept(1, qo::Event{qo::Event::CheckIntent{}});
  // A copy this time, so the reports for all three benches rest on the same admission whatever
  // happens to the first.
  const qo::Admission admission = bench.task().run->admission;

  // The report claims a pass for candidate 5 while its evidence ends on snapshot 6. The verdict is
  // therefore tested against the evidence, and is not taken at its word.
  OwnerBench forged = bench;
  qt::checks::Report overclaimed = fx::passing_report(admission, candidate);
  (**overclaimed.evidence)["after_snapshot"] = fx::bare_digest('6');
  forged.refuse(1, qo::Event{qo::Event::Checked{overclaimed}}, Kind::InvalidTransition);

  OwnerBench stale = bench;
  bench.accept(1, qo::Event{qo::Event::Checked{fx::passing_report(admission, candidate)}});
  EXPECT_EQ(bench.task().checks, qt::Checks::passed);

  // A correction after admission makes the checks stale: any report gives disputed,
  // and a further report is accepted while they are.
  qt::Task& task = stale.task();
  // The correction's revision lies above the one the admission froze, and that is what makes the
  // checks stale. Pushing it by hand leaves the task's own revision alone, so accept still sees a
  // rise of exactly one.
  task.corrections.push_back({task.revision + 1, "new prompt", "wrong file"});
  stale.accept(1, qo::Event{qo::Event::Checked{fx::passing_report(admission, candidate)}});
  EXPECT_EQ(stale.task().checks, qt::Checks::disputed);
  stale.accept(1, qo::Event{qo::Event::Checked{fx::passing_report(admission, candidate)}});
  EXPECT_EQ(stale.task().checks, qt::Checks::disputed);
}

TEST(QuorbOwnerTransition, CheckIntentRespectsTheFrozenRevision) {
  // A correction at exactly the revision the checks were frozen at is not stale.
  qt::TaskMap tasks{{"t1", fx::submitted("t1")}};
  qt::Command correct;
  correct.command_id = "fix";
  correct.task_id = "t1";
  // The command expects revision 1 and its acceptance raises the task to 2. The admission made
  // afterwards freezes 2, equal to the correction's own revision, so only a strictly later
  // correction may count as stale.
  correct.expected_revision = 1;
  correct.action.value = qt::Action::Correct{"new prompt", "wrong file"};
  ASSERT_TRUE(qt::transition(correct, "d", 2, tasks));
  OwnerBench bench;
  // The bench's own t1 gives way to the corrected one; its id stays the same, so the helpers go on
  // working.
  bench.tasks = tasks;
  bench.run_to_result(fx::result(0));
  EXPECT_EQ(bench.task().run->admission.context.task_revision, 2u);
  OwnerBench stale = bench;
  bench.accept(1, qo::Event{qo::Event::CheckIntent{}});

  // Revision 9 is later than the frozen 2, so the checks may not even begin.
  stale.task().corrections.push_back({9, "later prompt", "again"});
  stale.refuse(1, qo::Event{qo::Event::CheckIntent{}}, Kind::InvalidTransition);
}

TEST(QuorbOwnerTransition, WorkspacesOfLiveRunsDoNotOverlap) {
  // Another task's run in /r/sub, in the state given; then "admitted" for /r.
  struct Case {
    std::string name;
    std::string other_workspace;
    qt::Status status;
    qt::Checks checks;
    bool busy;
  };
  // A workspace is held while the other run is running or unknown, and also after it has finished
  // while its checks still run. Holding counts against the same folder and against folders above
  // or below it: /r collides with /r/sub but not with /q.
  const Case cases[] = {
      {"running below", "/r/sub", qt::Status::running, qt::Checks::not_run, true},
      {"same folder, unknown", "/r", qt::Status::unknown, qt::Checks::not_run, true},
      {"finished, checks passed", "/r/sub", qt::Status::finished, qt::Checks::passed, false},
      {"finished, checks running", "/r/sub", qt::Status::finished, qt::Checks::running, true},
      {"beside, running", "/q", qt::Status::running, qt::Checks::not_run, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerBench bench;
    qt::Task other = fx::submitted("t2", c.other_workspace);
    // The other task's run is put in place by hand, because the rows need states that would
    // otherwise take several events to reach.
    other.run = qo::Run{.epoch = 1, .admission = fx::admission_for(other, fx::grant_for(other))};
    other.status = c.status;
    other.checks = c.checks;
    bench.tasks.emplace("t2", other);
    if (c.busy) {
      bench.refuse(1, admitted_with(bench.admission()), Kind::WorkspaceBusy);
    } else {
      bench.accept(1, admitted_with(bench.admission()));
    }
  }
  // Siblings whose names share a beginning do not overlap.
  OwnerBench sibling(true, "/r/sub2");
  qt::Task other = fx::submitted("t2", "/r/sub");
  other.run = qo::Run{.epoch = 1, .admission = fx::admission_for(other, fx::grant_for(other))};
  other.status = qt::Status::running;
  sibling.tasks.emplace("t2", other);
  sibling.accept(1, admitted_with(sibling.admission()));

  // "check_intent" takes the same test with the run's admitted workspace.
  OwnerBench checker;
  checker.run_to_result(fx::result(0));
  // Added only after the checker's run has its result; any earlier and the admission for /r would
  // already have been refused as busy.
  checker.tasks.emplace("t2", other);
  checker.tasks.at("t2").run->admission.workspace = *qt::PathText::from(std::string("/r"));
  checker.refuse(1, qo::Event{qo::Event::CheckIntent{}}, Kind::WorkspaceBusy);
  // Once the other run is gone the same event succeeds, which shows the refusal left no trace on
  // the checks.
  checker.tasks.erase("t2");
  checker.accept(1, qo::Event{qo::Event::CheckIntent{}});
}

TEST(QuorbOwnerAdmission, EveryRowOfTheAdmissionTable) {
  struct Case {
    std::string name;
    std::function<void(qt::Task&, qo::Admission&)> change;
    bool fits;
  };
  auto container_profile = [] {
    qt::adapter::container::Profile p;
    p.schema = "velquarine.pellumbrix.container.v1";
    return p;
  };
  // Network and read scope must both fit the access the grant gives. Boundary access takes either
  // of two networks, toolchains and full access need host_network with a read scope of their own,
  // and a container needs its own pair although the access setting is left alone. Changing the
  // access without the other two fails, as in "full with the boundary row".
  const Case cases[] = {
      {"boundary, external IP denied", [](qt::Task&, qo::Admission&) {}, true},
      {"boundary, own network namespace", [](qt::Task&, qo::Admission& a) { a.network = "network_namespace_isolated"; },
       true},
      {"boundary, host network", [](qt::Task&, qo::Admission& a) { a.network = "host_network"; }, false},
      {"boundary, other read scope", [](qt::Task&, qo::Admission& a) { a.read_scope = "host_user"; }, false},
      {"toolchains",
       [](qt::Task&, qo::Admission& a) {
         a.grant.adapter_configuration->access = qt::adapter::Access::toolchains;
         a.network = "host_network";
         a.read_scope = "workspace_system_and_toolchains";
       },
       true},
      {"full",
       [](qt::Task&, qo::Admission& a) {
         a.grant.adapter_configuration->access = qt::adapter::Access::full;
         a.network = "host_network";
         a.read_scope = "host_user";
       },
       true},
      {"full with the boundary row",
       [](qt::Task&, qo::Admission& a) { a.grant.adapter_configuration->access = qt::adapter::Access::full; }, false},
      {"container",
       [&](qt::Task&, qo::Admission& a) {
         a.grant.adapter_configuration->container = container_profile();
         a.network = "container_network_none";
         a.read_scope = "workspace_host_reads_and_pinned_container_image";
       },
       true},
      {"model the configuration does not admit",
       [](qt::Task& t, qo::Admission&) { t.intent.configuration.model = "other-model"; }, false},
      {"task without a model", [](qt::Task& t, qo::Admission&) { t.intent.configuration.model.reset(); }, false},
      {"another adapter than asked", [](qt::Task& t, qo::Admission&) { t.intent.configuration.adapter = "x"; }, false},
      {"bounded command",
       [](qt::Task& t, qo::Admission& a) {
         // A bounded command has neither an adapter configuration nor a model; naming a model is
         // enough to refuse it, as the next row shows.
         t.intent.configuration = {"bounded-command", std::nullopt};
         a.grant.adapter_configuration.reset();
         a.adapter = "bounded-command";
       },
       true},
      {"bounded command naming a model",
       [](qt::Task& t, qo::Admission& a) {
         t.intent.configuration = {"bounded-command", "m"};
         a.grant.adapter_configuration.reset();
         a.adapter = "bounded-command";
       },
       false},
  };
  for (const auto& c : cases) {
    qt::Task task = fx::submitted("t1");
    qo::Admission admission = fx::admission_for(task, fx::grant_for(task));
    c.change(task, admission);
    // real_admission_refused reports a refusal, so the negation turns it into "fits". The scripted
    // test must stay false for every row, fitting or not, to keep the two kinds of admission
    // apart.
    EXPECT_EQ(!qo::real_admission_refused(task, admission), c.fits) << c.name;
    EXPECT_FALSE(qo::scripted_admission(task, admission)) << c.name;
  }

  // Builds an admission that passes as scripted. Each check below starts from a fresh one and
  // changes a single thing, so each refusal has one cause.
  const auto scripted = [](qt::Task& task) {
    qo::Admission a = fx::admission_for(task, fx::grant_for(task));
    a.grant.adapter_configuration.reset();
    a.grant.program = *qt::PathText::from(std::string("/opt/x/scripted-engine.json"));
    a.adapter = "scripted";
    a.network = "none_scripted";
    a.read_scope = "workspace_scripted";
    return a;
  };
  qt::Task task = fx::submitted("t1");
  qo::Admission a = scripted(task);
  EXPECT_TRUE(qo::scripted_admission(task, a));
  a.grant.arguments = {"--fast"};
  EXPECT_FALSE(qo::scripted_admission(task, a));
  a = scripted(task);
  // The program's file name has to match as a whole; a name that merely begins with it is refused.
  a.grant.program = *qt::PathText::from(std::string("/opt/x/scripted-engine.json.bak"));
  EXPECT_FALSE(qo::scripted_admission(task, a));
  a = scripted(task);
  // The task changes here and the admission stays good: a scripted run still needs a model in the
  // task's configuration.
  task.intent.configuration.model.reset();
  EXPECT_FALSE(qo::scripted_admission(task, a));
}

}  // namespace
