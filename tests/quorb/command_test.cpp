// Task commands: the gate's every refusal in its order, the writer's exact bytes,
// receipts and journal entries, and every row of the command transition table.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "nostr/contracts/json.h"
#include "quorb/fixtures.h"
#include "quorb/task/command.h"

namespace {

namespace fx = quorb::task::fixtures;
namespace qt = quorb::task;
using qt::Error;

// Follows a task command along its whole path: compact writes it, parse_command admits or refuses
// the text, and transition applies it to a TaskMap and returns the receipt that a journal entry
// stores beside the request. The expected texts are compared byte for byte and by digest, so this
// intent's key order, spacing and explicit nulls all count. Two tables hold the gate's refusals
// and the transitions between task states. Every test builds its own map, so none depends on
// another having run.
constexpr std::string_view worked_intent =
    R"({"title":"Fix the login form","prompt":"The submit button does nothing.\nMake it send the form.",)"
    R"("workspace":{"path":"/srv/repo","source_revision":null},"configuration":{"adapter":"scripted","model":null}})";

// Puts worked_intent into a submission of task t7; the doubled braces are fmt's escape for literal
// ones. The result serves both as parser input and as the writer's expected output, so any change
// to it, even a space, also changes the 345 bytes and the digests expected below.
std::string submit_text() {
  return fmt::format(
      R"({{"schema":"velquarine.quorb.task-command.v1","command_id":"c1","task_id":"t7","expected_revision":null,)"
      R"("action":{{"type":"submit","intent":{}}}}})",
      worked_intent);
}

// A command of task t7 with the given members around an action.
std::string command_text(std::string_view revision, std::string_view action,
                         std::string_view ids = R"("command_id":"c2","task_id":"t7")",
                         std::string_view schema = "velquarine.quorb.task-command.v1") {
  // Arguments go in as raw JSON with nothing escaped. That lets a case pass a revision such as 3.0
  // or null, or slip an extra member into ids, which a typed builder could not express.
  return fmt::format(R"({{"schema":"{}",{},"expected_revision":{},"action":{}}})", schema, ids, revision, action);
}

TEST(QuorbTaskCommand, WriterGivesTheExactBytesAndDigests) {
  qt::Command submit;
  submit.command_id = "c1";
  submit.task_id = "t7";
  // The intent comes from its own reader, so the comparison below also shows that reading and
  // writing it loses nothing, including the two null members.
  auto intent = qt::intent_from_json(fx::parse(worked_intent));
  ASSERT_TRUE(intent);
  submit.action.value = qt::Action::Submit{*intent};
  auto bytes = submit.compact();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, submit_text());
  // If the writer's output changes on purpose, the size, this digest and the request digest in the
  // receipt test have to change together.
  EXPECT_EQ(bytes->size(), 345u);
  EXPECT_EQ(nostr::contracts::json::digest_bytes(*bytes),
            "sha256:0ce7ae1a49a781ade90b8dbef25455040ed871f5beb6fcf856c5c6abee1c5263");

  qt::Command cancel;
  cancel.command_id = "c2";
  cancel.task_id = "t7";
  cancel.expected_revision = 1;
  // One reason covers the escaping choices: the quote and the tab are written as escapes, while
  // the slash and the non-ASCII letter go out unchanged.
  cancel.action.value = qt::Action::Cancel{"not needed \"now\"/\tlater é"};
  bytes = cancel.compact();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"schema":"velquarine.quorb.task-command.v1","command_id":"c2","task_id":"t7","expected_revision":1,)"
            R"("action":{"type":"cancel","reason":"not needed \"now\"/\tlater é"}})");
  EXPECT_EQ(nostr::contracts::json::digest_bytes(*bytes),
            "sha256:b618a3ede1f55be8b726f2fa9c6dc21b59971324a7f48e82501e2de1d58ead26");
  auto parsed = qt::parse_command(*bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, cancel);  // the same command always gives the same bytes

  // A lone 0xFF byte is not valid UTF-8, so no JSON text can carry it. The writer returns an
  // error, in the words the gate uses for bad JSON, rather than bytes that could not be read back.
  cancel.action.value = qt::Action::Cancel{"bad \xff"};
  auto refused = cancel.compact();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the command must be strict JSON without duplicate keys");
}

// Rows with two defects fix the order of the checks. A repeated schema key is reported as bad JSON
// before the shape is looked at, an extra key is reported before a wrong schema, and a wrong
// schema before a bad identifier. Moving a check changes which error a sender sees.
TEST(QuorbTaskCommand, GateRefusesInOrder) {
  // These texts are part of what is tested, so rewording a message in the gate means changing it
  // here too.
  const std::string strict = "the command must be strict JSON without duplicate keys";
  const std::string closed = "the command does not match the closed task schema";
  const std::string identities = "command and task identities must be distinct bounded identifiers";
  const std::string cancellation = "cancellation requires a revision and a nonempty bounded reason";
  const std::string cancel = R"({"type":"cancel","reason":"r"})";
  // With an empty sentence only the kind is compared, as for the unsupported schema.
  struct Case {
    std::string name;
    std::string text;
    Error::Kind kind;
    std::string sentence;  // empty: the kind's own
  };
  // Several rows sit one step past a limit. The first is a valid command padded with spaces,
  // harmless in JSON, to 65,537 bytes, so only its size can refuse it. The long reason is 2047
  // letters plus a two-byte é, 2049 bytes but only 2048 characters, which shows that the bound
  // counts bytes. Revision 2^53 already fails as strict JSON, while 3.0 and -1 pass that stage and
  // fail on the shape.
  const Case cases[] = {
      {"65,537 bytes", command_text("1", cancel) + std::string(65'537 - command_text("1", cancel).size(), ' '),
       Error::Kind::LimitExceeded, "the task inbox capacity is exhausted"},
      {"byte order mark", "\xEF\xBB\xBF" + command_text("1", cancel), Error::Kind::InvalidCommand, strict},
      {"duplicate key", R"({"schema":"x","schema":"x"})", Error::Kind::InvalidCommand, strict},
      {"trailing data", command_text("1", cancel) + "{}", Error::Kind::InvalidCommand, strict},
      {"revision 2^53", command_text("9007199254740992", cancel), Error::Kind::InvalidCommand, strict},
      {"extra top-level key", command_text("1", cancel).insert(1, R"("x":1,)"), Error::Kind::InvalidCommand, closed},
      {"extra action key", command_text("1", R"({"type":"cancel","reason":"r","x":1})"), Error::Kind::InvalidCommand,
       closed},
      {"extra intent key",
       command_text("null", R"({"type":"submit","intent":{"title":"T","prompt":"P","workspace":{"path":"/w"},)"
                            R"("configuration":{"adapter":"a"},"x":1}})"),
       Error::Kind::InvalidCommand, closed},
      {"missing type", command_text("1", R"({"reason":"r"})"), Error::Kind::InvalidCommand, closed},
      {"type a number", command_text("1", R"({"type":1,"reason":"r"})"), Error::Kind::InvalidCommand, closed},
      {"unknown type", command_text("1", R"({"type":"stop","reason":"r"})"), Error::Kind::InvalidCommand, closed},
      {"revision 3.0", command_text("3.0", cancel), Error::Kind::InvalidCommand, closed},
      {"revision -1", command_text("-1", cancel), Error::Kind::InvalidCommand, closed},
      {"missing task id", R"({"schema":"velquarine.quorb.task-command.v1","command_id":"c","action":)" + cancel + "}",
       Error::Kind::InvalidCommand, closed},
      {"wrong schema and bad identifier", command_text("1", cancel, R"("command_id":"-c","task_id":"t7")", "v2"),
       Error::Kind::UnsupportedSchema, ""},
      {"wrong schema and extra key", command_text("1", cancel, R"("command_id":"c","task_id":"t7","x":0)", "v2"),
       Error::Kind::InvalidCommand, closed},
      {"command id of 129 bytes",
       command_text("1", cancel, fmt::format(R"("command_id":"{}","task_id":"t7")", std::string(129, 'c'))),
       Error::Kind::InvalidCommand, identities},
      {"command id beginning with -", command_text("1", cancel, R"("command_id":"-c","task_id":"t7")"),
       Error::Kind::InvalidCommand, identities},
      {"command id beginning with _", command_text("1", cancel, R"("command_id":"_c","task_id":"t7")"),
       Error::Kind::InvalidCommand, identities},
      {"command id with a slash", command_text("1", cancel, R"("command_id":"c/d","task_id":"t7")"),
       Error::Kind::InvalidCommand, identities},
      {"command id with a colon", command_text("1", cancel, R"("command_id":"c:d","task_id":"t7")"),
       Error::Kind::InvalidCommand, identities},
      {"bad task id", command_text("1", cancel, R"("command_id":"c","task_id":"t 7")"), Error::Kind::InvalidCommand,
       identities},
      {"equal identities", command_text("1", cancel, R"("command_id":"t7","task_id":"t7")"),
       Error::Kind::InvalidCommand, identities},
      {"submission with revision 0",
       command_text("0", fmt::format(R"({{"type":"submit","intent":{}}})", worked_intent)), Error::Kind::InvalidCommand,
       "submission requires a null expected revision"},
      {"submission with a bad intent",
       command_text("null", R"({"type":"submit","intent":{"title":" ","prompt":"P","workspace":{"path":"/w"},)"
                            R"("configuration":{"adapter":"a"}}})"),
       Error::Kind::InvalidCommand,
       "task intent has an invalid title, prompt, workspace, revision, or requested configuration"},
      {"cancellation without revision", command_text("null", cancel), Error::Kind::InvalidCommand, cancellation},
      {"reason of spaces and tabs", command_text("1", R"({"type":"cancel","reason":" \t "})"),
       Error::Kind::InvalidCommand, cancellation},
      {"reason with U+0085", command_text("1", R"({"type":"cancel","reason":"a\u0085b"})"), Error::Kind::InvalidCommand,
       cancellation},
      {"reason with U+0007", command_text("1", R"({"type":"cancel","reason":"a\u0007b"})"), Error::Kind::InvalidCommand,
       cancellation},
      {"reason of 2,049 bytes",
       command_text("1", fmt::format(R"({{"type":"cancel","reason":"{}é"}})", std::string(2047, 'r'))),
       Error::Kind::InvalidCommand, cancellation},
      {"correction with an empty reason", command_text("1", R"({"type":"correct","prompt":"p","reason":""})"),
       Error::Kind::InvalidCommand, "correction requires a revision, prompt, and reason"},
      {"correction without revision", command_text("null", R"({"type":"correct","prompt":"p","reason":"r"})"),
       Error::Kind::InvalidCommand, "correction requires a revision, prompt, and reason"},
      {"follow-up of 32,769 bytes",
       command_text("1", fmt::format(R"({{"type":"continue","prompt":"{}"}})", std::string(32'769, 'p'))),
       Error::Kind::InvalidCommand, "a follow-up requires a revision and a bounded prompt"},
  };
  for (const auto& c : cases) {
    auto parsed = qt::parse_command(c.text);
    // The assertion has to stop the test here, because the next lines read error(), which exists
    // only on a refused result.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.name;
    if (!c.sentence.empty()) EXPECT_EQ(parsed.error().message(), c.sentence) << c.name;
  }
}

// Holds the accepted neighbours of the refused rows above, so each bound is pinned from both
// sides.
TEST(QuorbTaskCommand, GateAccepts) {
  const std::string cancel = R"({"type":"cancel","reason":"r"})";
  // Pads with spaces to exactly 65,536 bytes, the largest text the gate takes.
  const std::string exact = command_text("1", cancel) + std::string(65'536 - command_text("1", cancel).size(), ' ');
  // Revision 0 is fine for a cancellation, although a submission must have null. The long reason
  // is 2046 letters plus two bytes for é, exactly 2048. A newline inside a reason is allowed,
  // unlike U+0007 and U+0085. The correction puts "reason" before "type", so members may come in
  // any order.
  const std::string accepted[] = {
      exact,
      submit_text(),
      command_text("0", cancel),
      command_text("1", cancel, fmt::format(R"("command_id":"{}","task_id":"t7")", std::string(128, 'c'))),
      command_text("1", R"({"type":"cancel","reason":"first line\nsecond line"})"),
      command_text("1", fmt::format(R"({{"type":"cancel","reason":"{}é"}})", std::string(2046, 'r'))),
      command_text("4", R"({"reason":"r","type":"correct","prompt":"p"})"),
      command_text("4", fmt::format(R"({{"type":"continue","prompt":"{}"}})", std::string(32'768, 'p'))),
  };
  // Only the first 200 characters are printed, since two of these texts run to tens of thousands
  // of bytes.
  for (const auto& text : accepted) EXPECT_TRUE(qt::parse_command(text).has_value()) << text.substr(0, 200);

  // A submission without the key reads as one with null.
  std::string without = submit_text();
  // Cuts the member out together with its trailing comma, so what remains is still valid JSON.
  without.erase(without.find(R"("expected_revision":null,)"), std::string_view(R"("expected_revision":null,)").size());
  auto a = qt::parse_command(without);
  auto b = qt::parse_command(submit_text());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal commands can have different request digests, because the digest covers the bytes as sent
  // and not their meaning. Code that compares digests will treat these two texts as different
  // requests.
  EXPECT_NE(nostr::contracts::json::digest_bytes(without), nostr::contracts::json::digest_bytes(submit_text()));
}

TEST(QuorbTaskCommand, ReceiptAndJournalEntryTexts) {
  qt::TaskMap tasks;
  auto command = qt::parse_command(submit_text());
  ASSERT_TRUE(command);
  // The digest and the sequence number are supplied by the caller; transition only copies them
  // into the receipt. The task it adds to the map is examined below.
  auto receipt = qt::transition(*command, nostr::contracts::json::digest_bytes(submit_text()), 1, tasks);
  ASSERT_TRUE(receipt);
  const std::string expected =
      R"({"schema":"velquarine.quorb.task-receipt.v1","command_id":"c1","task_id":"t7",)"
      R"("request_digest":"sha256:0ce7ae1a49a781ade90b8dbef25455040ed871f5beb6fcf856c5c6abee1c5263",)"
      R"("sequence":1,"revision":1,"status":"queued","execution":"not_started","checks":"not_run"})";
  EXPECT_EQ(receipt->compact(), expected);
  // A task without a run, corrections or follow-ups has no keys for them, while the cancellation
  // reason is written even when null. The intent digest differs from the request digest because it
  // covers the intent alone, not the command around it.
  EXPECT_EQ(
      tasks.at("t7").compact(),
      fmt::format(R"({{"task_id":"t7","revision":1,"intent":{},)"
                  R"("intent_digest":"sha256:669bb487b1cb225b362fba2fcc70139f78a000e7025baa1f8f1675d13cd03651",)"
                  R"("status":"queued","execution":"not_started","checks":"not_run","cancellation_reason":null}})",
                  worked_intent));

  const qt::Accepted entry{submit_text(), *receipt};
  auto read = qt::Accepted::from_json(fx::parse(entry.compact()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, entry);
  // The request is kept as text and must come back byte for byte, or its digest would no longer
  // match the one in the receipt.
  EXPECT_EQ(read->request, submit_text());

  // The first entry lacks its receipt. The second has a key too many beside an empty receipt.
  const char* refused[] = {
      R"({"request":"x"})",
      R"({"request":"x","receipt":{},"extra":1})",
  };
  for (const char* text : refused) EXPECT_FALSE(qt::Accepted::from_json(fx::parse(text))) << text;
  std::string other_state = expected;
  // The 8 is the length of "queued" with its two quotes. Status names are case-sensitive, so one
  // capital letter is enough for a refusal.
  other_state.replace(other_state.find("\"queued\""), 8, "\"Queued\"");
  EXPECT_FALSE(qt::Receipt::from_json(fx::parse(other_state)));
}

// --- the transition table ---

qt::Command make_command(std::string task_id, std::optional<std::uint64_t> revision, qt::Action action) {
  // Builds the command directly, so nothing here passes through the gate. The command id is the
  // same each time, which works because transition does not refuse a repeated one: the tests below
  // submit and then cancel under the same id.
  qt::Command command;
  command.command_id = "cmd";
  command.task_id = std::move(task_id);
  command.expected_revision = revision;
  command.action = std::move(action);
  return command;
}

// Sets the state by hand instead of reaching it through commands, so a row can start from any mix
// of status, checks and run. Revision 3 makes an expected 3 match, a 2 mismatch, and every
// accepted command end at 4.
qt::Task task_in(qt::Status status, qt::Checks checks = qt::Checks::not_run, bool with_run = false) {
  qt::Task task = fx::submitted("t1");
  task.revision = 3;
  task.status = status;
  task.checks = checks;
  if (with_run) {
    // The grant and admission are made from a freshly submitted t1, not from the altered task
    // being built here.
    task.run = quorb::task::owner::Run{
        .epoch = 1, .admission = fx::admission_for(fx::submitted("t1"), fx::grant_for(fx::submitted("t1")))};
  }
  return task;
}

TEST(QuorbTaskTransition, EveryRowOfTheTable) {
  using qt::Checks;
  using qt::Status;
  const qt::Action cancel{qt::Action::Cancel{"no longer needed"}};
  const qt::Action correct{qt::Action::Correct{"new prompt", "wrong file"}};
  const qt::Action follow{qt::Action::Continue{"and also this"}};
  // When refusal is set, status and checks are never read, and the rows leave them as empty
  // braces.
  struct Case {
    std::string name;
    qt::Task before;
    qt::Action action;
    std::optional<std::uint64_t> revision;
    std::optional<Error::Kind> refusal;
    Status status;
    Checks checks;
  };
  // Cancelling a finished task without a revision reports the mismatch, not the bad transition, so
  // the revision is compared first. A correction of a running task asks for a stop and disputes
  // its checks, but checks still running on a finished task stay as they are. A continue puts a
  // finished or cancelled task back in the queue and resets passed checks to not_run; while checks
  // are running it is refused.
  const Case cases[] = {
      {"cancel queued", task_in(Status::queued), cancel, 3, {}, Status::cancelled, Checks::not_run},
      {"cancel running",
       task_in(Status::running, Checks::not_run, true),
       cancel,
       3,
       {},
       Status::cancel_requested,
       Checks::not_run},
      {"cancel cancelled", task_in(Status::cancelled), cancel, 3, Error::Kind::InvalidTransition, {}, {}},
      {"cancel cancel_requested",
       task_in(Status::cancel_requested, Checks::not_run, true),
       cancel,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
      {"cancel finished",
       task_in(Status::finished, Checks::not_run, true),
       cancel,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
      {"cancel unknown",
       task_in(Status::unknown, Checks::not_run, true),
       cancel,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
      {"cancel without revision",
       task_in(Status::finished),
       cancel,
       std::nullopt,
       Error::Kind::RevisionMismatch,
       {},
       {}},
      {"correct with another revision", task_in(Status::queued), correct, 2, Error::Kind::RevisionMismatch, {}, {}},
      {"correct queued without run", task_in(Status::queued), correct, 3, {}, Status::queued, Checks::not_run},
      {"correct running",
       task_in(Status::running, Checks::not_run, true),
       correct,
       3,
       {},
       Status::cancel_requested,
       Checks::disputed},
      {"correct finished with checks running",
       task_in(Status::finished, Checks::running, true),
       correct,
       3,
       {},
       Status::finished,
       Checks::running},
      {"correct unknown with a run",
       task_in(Status::unknown, Checks::passed, true),
       correct,
       3,
       {},
       Status::unknown,
       Checks::disputed},
      {"continue finished",
       task_in(Status::finished, Checks::passed, true),
       follow,
       3,
       {},
       Status::queued,
       Checks::not_run},
      {"continue cancelled without run", task_in(Status::cancelled), follow, 3, {}, Status::queued, Checks::not_run},
      {"continue finished with checks running",
       task_in(Status::finished, Checks::running, true),
       follow,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
      {"continue queued", task_in(Status::queued), follow, 3, Error::Kind::InvalidTransition, {}, {}},
      {"continue running",
       task_in(Status::running, Checks::not_run, true),
       follow,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
      {"continue cancel_requested",
       task_in(Status::cancel_requested, Checks::not_run, true),
       follow,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
      {"continue unknown",
       task_in(Status::unknown, Checks::not_run, true),
       follow,
       3,
       Error::Kind::InvalidTransition,
       {},
       {}},
  };
  for (const auto& c : cases) {
    qt::TaskMap tasks{{"t1", c.before}};
    // The copy has to be taken before the call, because transition changes the map in place.
    const qt::TaskMap before = tasks;
    auto receipt = qt::transition(make_command("t1", c.revision, c.action), fx::prefixed_digest('9'), 5, tasks);
    if (c.refusal) {
      ASSERT_FALSE(receipt) << c.name;
      EXPECT_EQ(receipt.error().kind(), *c.refusal) << c.name;
      // A refusal must leave the whole map as it was, so a caller can report the error without
      // undoing anything.
      EXPECT_EQ(tasks, before) << c.name;
      continue;
    }
    ASSERT_TRUE(receipt) << c.name;
    const qt::Task& after = tasks.at("t1");
    // Every accepted command raises the revision by one, even where status and checks stay the
    // same, as when a queued task is corrected. A sender still holding revision 3 is then refused.
    EXPECT_EQ(after.revision, 4u) << c.name;
    EXPECT_EQ(after.status, c.status) << c.name;
    EXPECT_EQ(after.checks, c.checks) << c.name;
    EXPECT_EQ(receipt->revision, 4u);
    EXPECT_EQ(receipt->sequence, 5u);
    EXPECT_EQ(receipt->request_digest, fx::prefixed_digest('9'));
    // The receipt reports the state after the change, not the one the command found.
    EXPECT_EQ(receipt->status, after.status);
    EXPECT_EQ(receipt->execution, after.execution);
    EXPECT_EQ(receipt->checks, after.checks);
  }
}

TEST(QuorbTaskTransition, WhatEachActionWrites) {
  qt::TaskMap tasks;
  // Submit into an empty map; again with the same id, even cancelled, is refused.
  auto submit = make_command("t1", std::nullopt, qt::Action{qt::Action::Submit{fx::repository_intent()}});
  auto receipt = qt::transition(submit, fx::prefixed_digest('1'), 1, tasks);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(tasks.at("t1").intent_digest, qt::intent_digest(fx::repository_intent()));
  // Without corrections, the effective prompt is the one from the intent.
  EXPECT_EQ(tasks.at("t1").effective_prompt(), fx::repository_intent().prompt);
  // A submission leaves its task at revision 1, so that is what the first cancellation must
  // expect.
  auto cancel = make_command("t1", 1, qt::Action{qt::Action::Cancel{"stop"}});
  ASSERT_TRUE(qt::transition(cancel, fx::prefixed_digest('2'), 2, tasks));
  EXPECT_EQ(tasks.at("t1").cancellation_reason, "stop");
  // Sending the same cancellation again fails on the revision: the task is now at 2 and the
  // command still expects 1. With 2 filled in, the revision passes and the cancelled status
  // refuses it instead.
  EXPECT_EQ(qt::transition(cancel, fx::prefixed_digest('2'), 3, tasks).error().kind(), Error::Kind::RevisionMismatch);
  cancel.expected_revision = 2;
  EXPECT_EQ(qt::transition(cancel, fx::prefixed_digest('2'), 3, tasks).error().kind(), Error::Kind::InvalidTransition);
  EXPECT_EQ(qt::transition(submit, fx::prefixed_digest('1'), 3, tasks).error().kind(), Error::Kind::InvalidTransition);
  // An unknown task is reported as not found, although the command carries a revision that could
  // not match either.
  EXPECT_EQ(qt::transition(make_command("t9", 1, cancel.action), fx::prefixed_digest('2'), 1, tasks).error().kind(),
            Error::Kind::NotFound);

  // A correction of a running task stops it with the fixed reason.
  qt::TaskMap running{{"t1", task_in(qt::Status::running, qt::Checks::not_run, true)}};
  // The "d" is no real digest; transition takes it as given and does not check its form.
  ASSERT_TRUE(qt::transition(make_command("t1", 3, qt::Action{qt::Action::Correct{"p2", "r2"}}), "d", 4, running));
  const qt::Task& corrected = running.at("t1");
  // The sender's own reason, "r2", is kept in the correction record. The cancellation reason gets
  // this fixed sentence instead.
  EXPECT_EQ(corrected.cancellation_reason, "instructions corrected; current context superseded");
  ASSERT_EQ(corrected.corrections.size(), 1u);
  EXPECT_EQ(corrected.corrections[0], (qt::Correction{4, "p2", "r2"}));
  // Once there is a correction, its prompt takes the place of the intent's.
  EXPECT_EQ(corrected.effective_prompt(), "p2");

  // A continue moves the run to `earlier` and clears the reason.
  qt::Task finished = task_in(qt::Status::finished, qt::Checks::passed, true);
  // An old reason is planted so that clearing it can be seen.
  finished.cancellation_reason = "old";
  qt::TaskMap done{{"t1", finished}};
  ASSERT_TRUE(qt::transition(make_command("t1", 3, qt::Action{qt::Action::Continue{"more"}}), "d", 4, done));
  const qt::Task& continued = done.at("t1");
  EXPECT_FALSE(continued.run);
  ASSERT_EQ(continued.earlier.size(), 1u);
  // The map holds a copy, so the local task still has its run to compare with the one that was
  // moved.
  EXPECT_EQ(continued.earlier[0], *finished.run);
  EXPECT_FALSE(continued.cancellation_reason);
  EXPECT_EQ(continued.execution, qt::Execution::not_started);
  EXPECT_EQ(continued.follow_ups, (std::vector<qt::FollowUp>{{4, "more"}}));
}

TEST(QuorbTaskTransition, BoundsOfTasksAndEarlierRuns) {
  qt::TaskMap tasks;
  // Fills the map directly, leaving room for exactly one more: the next submission makes 1024
  // tasks and the one after it is refused.
  for (int i = 0; i < 1023; ++i) tasks.emplace("x" + std::to_string(i), fx::submitted("x" + std::to_string(i)));
  auto submit = [](std::string id) {
    return make_command(std::move(id), std::nullopt, qt::Action{qt::Action::Submit{fx::repository_intent()}});
  };
  ASSERT_TRUE(qt::transition(submit("last"), "d", 1, tasks));
  auto full = qt::transition(submit("over"), "d", 1, tasks);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), Error::Kind::LimitExceeded);
  EXPECT_EQ(tasks.size(), 1024u);

  qt::Task task = task_in(qt::Status::finished, qt::Checks::passed, true);
  // Starting from 62 earlier runs, a continue moves the current run across and makes 63, the most
  // the list may hold.
  task.earlier.assign(62, *task.run);
  qt::TaskMap one{{"t1", task}};
  ASSERT_TRUE(qt::transition(make_command("t1", 3, qt::Action{qt::Action::Continue{"again"}}), "d", 4, one));
  EXPECT_EQ(one.at("t1").earlier.size(), 63u);
  // The continue left the task queued, and a queued task would be refused for its status. Setting
  // it to cancelled lets the command get as far as the bound. The task has no run at this point,
  // so the refusal comes from the 63 runs already listed and not from one about to be added.
  one.at("t1").status = qt::Status::cancelled;
  const qt::TaskMap before = one;
  auto refused = qt::transition(make_command("t1", 4, qt::Action{qt::Action::Continue{"again"}}), "d", 5, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::LimitExceeded);
  EXPECT_EQ(one, before);
}

TEST(QuorbTaskTransition, AnIntentThatCannotBeEncodedIsRefused) {
  qt::TaskIntent intent = fx::repository_intent();
  // The command is built without the gate, so invalid UTF-8 can get as far as transition. It has
  // to answer with an error and add no task.
  intent.prompt = "bad \xff";
  qt::TaskMap tasks;
  auto receipt = qt::transition(make_command("t1", std::nullopt, qt::Action{qt::Action::Submit{intent}}), "d", 1,
                                tasks);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().message(), "the task intent could not be encoded");
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
