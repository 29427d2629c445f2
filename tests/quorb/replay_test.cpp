// A recorded journal of one task (commands and owner events sharing one sequence)
// replayed from nothing through the same gate and transitions gives back every
// stored receipt and the stored task, field for field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

#include "nostr/contracts/json.h"
#include "quorb/fixtures.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/event.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qt = quorb::task;
namespace qo = quorb::task::owner;

// The journal as a task file keeps it: accepted commands and owner records, as text.
struct RecordedJournal {
  qt::TaskMap live;
  // Both lists draw from this one counter, raised before use, so the first entry gets 1 and the
  // lists can later be merged back into a single order.
  std::uint64_t sequence = 0;
  std::vector<std::string> commands;  // compact `Accepted` entries
  std::vector<std::string> events;    // compact owner records

  // Runs the command from its serialized text rather than from `c`: the same bytes are parsed,
  // digested and stored as the request, so a replay can recompute an equal digest from the stored
  // entry. A failing ASSERT here leaves this helper, not the test that called it.
  void command(std::optional<std::uint64_t> revision, qt::Action action, std::string id) {
    qt::Command c;
    c.command_id = std::move(id);
    c.task_id = "t1";
    c.expected_revision = revision;
    c.action = std::move(action);
    const std::string bytes = *c.compact();
    auto parsed = qt::parse_command(bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto receipt = qt::transition(*parsed, nostr::contracts::json::digest_bytes(bytes), ++sequence, live);
    ASSERT_TRUE(receipt) << receipt.error().message();
    commands.push_back(qt::Accepted{bytes, *receipt}.compact());
  }
  // The caller picks the epoch, while the sequence comes from the shared counter. The record is
  // stored after the transition accepts it, so a refused event does not enter the journal.
  void event(std::uint64_t epoch, qo::Event e) {
    qo::Record record{++sequence, "t1", epoch, std::move(e)};
    auto r = qo::transition(record, live);
    ASSERT_TRUE(r) << record.event.type() << ": " << r.error().message();
    events.push_back(record.compact());
  }
  qt::Task& task() { return live.at("t1"); }
  // Built from the task as it stands at the moment of the call, so it has to be asked for after
  // the command that queued the run, not prepared in advance.
  qo::Admission next_admission() { return fx::admission_for(task(), fx::grant_for(task(), fx::requirements())); }
};

// The journal gets sixteen entries: commands at sequences 1, 7, 14, 15 and 16, events at 2 to 6
// and 8 to 13. The merge therefore has to change lists in both directions and ends with commands
// alone.
TEST(QuorbReplay, AJournalReplaysToTheStoredReceiptsAndTask) {
  const std::string candidate = fx::bare_digest('5');
  RecordedJournal journal;
  // A run with checks.
  journal.command(std::nullopt, qt::Action{qt::Action::Submit{fx::repository_intent()}}, "submit-1");
  journal.event(1, qo::Event{qo::Event::Admitted{journal.next_admission()}});
  journal.event(1, qo::Event{qo::Event::EffectIntent{"t1:1:command"}});
  qo::ResultRecord first = fx::result(0);
  // The same digest goes into the passing report below, so the checks speak of the candidate that
  // this result names.
  first.candidate_snapshot = candidate;
  first.set_cost(qo::Cost::from_usd(0.25, 0.0000025));
  first.payer = model_access::Paid::ours;
  journal.event(1, qo::Event{qo::Event::Result{first}});
  journal.event(1, qo::Event{qo::Event::CheckIntent{}});
  // Reads the admission from the current run, which exists because the Admitted event was applied
  // before.
  journal.event(1, qo::Event{qo::Event::Checked{fx::passing_report(journal.task().run->admission, candidate)}});
  ASSERT_EQ(journal.task().checks, qt::Checks::passed);
  // A continue, then a run whose owner is lost and whose checks lose theirs.
  journal.command(journal.task().revision, qt::Action{qt::Action::Continue{"Also handle the reset link."}}, "follow-1");
  journal.event(1, qo::Event{qo::Event::Admitted{journal.next_admission()}});
  journal.event(1, qo::Event{qo::Event::EffectIntent{"t1:2:command"}});
  // The epoch rises from 1 to 2 with the lost owner, and the result and check intent that follow
  // are recorded under 2. The lost checker raises it again, to the 3 expected of the second
  // earlier run.
  journal.event(2, qo::Event{qo::Event::OwnerLost{}});
  qo::ResultRecord settled = fx::result(std::nullopt);
  settled.ending = "owner_process_ended";
  settled.output_incomplete = true;
  journal.event(2, qo::Event{qo::Event::Result{settled}});
  journal.event(2, qo::Event{qo::Event::CheckIntent{}});
  journal.event(3, qo::Event{qo::Event::CheckOwnerLost{}});
  ASSERT_EQ(journal.task().checks, qt::Checks::unavailable);
  // A correction, another continue and a cancel of the queued task.
  journal.command(journal.task().revision, qt::Action{qt::Action::Correct{"Handle only the reset link.", "scope"}},
                  "fix-1");
  journal.command(journal.task().revision, qt::Action{qt::Action::Continue{"Go on."}}, "follow-2");
  journal.command(journal.task().revision, qt::Action{qt::Action::Cancel{"Done by hand."}}, "cancel-1");
  // Taken as text once the last command is applied, so the replay is compared with a serialized
  // task and not with the live object.
  const std::string stored_task = journal.task().compact();

  // Replay from nothing, merging both lists by sequence.
  qt::TaskMap replayed;
  std::size_t next_command = 0;
  std::size_t next_event = 0;
  // Each round parses the head of both lists but consumes one of them; the other head is parsed
  // again in the next round.
  while (next_command < journal.commands.size() || next_event < journal.events.size()) {
    std::optional<qt::Accepted> entry;
    if (next_command < journal.commands.size()) {
      auto read = qt::Accepted::from_json(fx::parse(journal.commands[next_command]));
      ASSERT_TRUE(read);
      entry = *read;
    }
    std::optional<qo::Record> record;
    if (next_event < journal.events.size()) {
      auto read = qo::Record::from_json(fx::parse(journal.events[next_event]));
      ASSERT_TRUE(read) << read.error();
      record = *read;
    }
    // The lower sequence goes first, and a command also goes when no event is left. At the start
    // command 1 precedes event 2; then command 7 waits until events 2 to 6 are applied. After
    // event 13 the commands 14 to 16 run without a comparison.
    if (entry && (!record || entry->receipt.sequence < record->sequence)) {
      auto command = qt::parse_command(entry->request);
      ASSERT_TRUE(command);
      // Passes the recorded sequence and a digest recomputed from the stored request, so the
      // receipt can equal the stored one without copying any of it.
      auto receipt = qt::transition(*command, nostr::contracts::json::digest_bytes(entry->request),
                                    entry->receipt.sequence, replayed);
      ASSERT_TRUE(receipt);
      EXPECT_EQ(*receipt, entry->receipt);
      ++next_command;
    } else {
      // `record` is set whenever this branch is reached: either no command is left and the loop
      // condition promises an event, or the comparison above found one with a lower sequence.
      ASSERT_TRUE(qo::transition(*record, replayed));
      ++next_event;
    }
  }
  auto stored = qt::Task::from_json(fx::parse(stored_task));
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed.at("t1"), *stored);
  EXPECT_EQ(replayed.at("t1").compact(), stored_task);
  // One revision for each of the sixteen journal entries, events as well as commands.
  EXPECT_EQ(stored->revision, 16u);
  EXPECT_EQ(stored->status, qt::Status::cancelled);
  EXPECT_EQ(stored->earlier.size(), 2u);
  EXPECT_EQ(stored->earlier[1].recovery_reason, "checker_owner_lost");
  EXPECT_EQ(stored->earlier[1].epoch, 3u);
  EXPECT_EQ(stored->effective_prompt(), "Go on.");

  // The first command's receipt, by exact text.
  const std::string submit_bytes = *fx::parse(journal.commands[0])["request"].get_ptr<const std::string*>();
  EXPECT_EQ(journal.commands[0],
            R"({"request":)" + nlohmann::ordered_json(submit_bytes).dump() +
                R"(,"receipt":{"schema":"velquarine.quorb.task-receipt.v1","command_id":"submit-1","task_id":"t1",)"
                R"("request_digest":")" +
                nostr::contracts::json::digest_bytes(submit_bytes) +
                R"(","sequence":1,"revision":1,"status":"queued","execution":"not_started","checks":"not_run"}})");
}

TEST(QuorbReplay, ARefusedOrForeignEventBreaksTheReplay) {
  RecordedJournal journal;
  journal.command(std::nullopt, qt::Action{qt::Action::Submit{fx::repository_intent()}}, "submit-1");
  // Starts from a copy of the live table after the submit, so the next sequence is 2 and the
  // refused events leave the journal's own table out of it.
  qt::TaskMap replayed = journal.live;
  // An event in a later epoch than the run has is refused and changes nothing.
  auto admitted = qo::Record{2, "t1", 2, qo::Event{qo::Event::Admitted{journal.next_admission()}}};
  const qt::TaskMap before = replayed;
  EXPECT_EQ(qo::transition(admitted, replayed).error().kind(), qt::Error::Kind::InvalidTransition);
  EXPECT_EQ(replayed, before);
  // The table holds just "t1", so an event for "t2" fails on the lookup, with another kind of
  // error than an event its task refuses.
  auto foreign = qo::Record{2, "t2", 1, qo::Event{qo::Event::OwnerLost{}}};
  EXPECT_EQ(qo::transition(foreign, replayed).error().kind(), qt::Error::Kind::NotFound);
}

}  // namespace
