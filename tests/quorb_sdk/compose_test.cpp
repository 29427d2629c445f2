/*
 * Exercises the path from a registered hook to a composed verdict. Runner::fire takes one call,
 * runs the matching hooks of its registry and folds their outcomes into an Applied holding the
 * permission, stop request, context, input and failures. The runner carries session_used from one
 * call to the next, so the budget test fires more than once. Tests of names, registration and
 * matchers cover the ground below the runner. The last ones cover the layer above, where a backend
 * must be able to keep the safety rules and an ask is settled by an asker or becomes a deny.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/compose.h"
#include "quorb_sdk/hooks.h"
#include "support/blocking_clock.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using quorb_sdk::agent_hooks::HookBackend;
using quorb_sdk::agent_hooks::HookTier;
using quorb_sdk::compose::Applied;
using quorb_sdk::compose::FailureReason;
using quorb_sdk::compose::Runner;
using quorb_sdk::decide::Decision;
using quorb_sdk::events::Call;
using quorb_sdk::events::Event;
using quorb_sdk::outcome::Context;
using quorb_sdk::outcome::HookOutcome;
using quorb_sdk::outcome::Permission;
using quorb_sdk::outcome::StopRequest;
using quorb_sdk::registry::ChangeRule;
using quorb_sdk::registry::Hook;
using quorb_sdk::registry::Registry;

// Has no failure answer, so if the hook fails it adds no permission to the verdict. Tests that
// need a matcher, change rule or failure answer set it on the returned hook.
template <class F>
Hook ordinary_hook(std::string name, Event event, F decide) {
  Hook hook;
  hook.name = std::move(name);
  hook.event = event;
  hook.decide = quorb_sdk::decide::make(std::move(decide));
  return hook;
}

// The failure permission is what the verdict gets when decide errors, throws or runs late. It must
// not be an allow, or Registry::add refuses the hook.
template <class F>
Hook safety_rule(std::string name, Event event, Permission failure, F decide) {
  return Hook::floor_hook(std::move(name), event, std::move(failure), std::move(decide));
}

// The outcome is captured by value, so the hook owns its answer and can give it on each call.
// answers({}) is a hook that runs but decides nothing.
auto answers(HookOutcome outcome) {
  return [outcome](const Call&) -> Decision { return outcome; };
}

// The text is plain ASCII, so chars is both its byte count and its character count.
HookOutcome with_context(std::string label, std::size_t chars, std::int32_t priority) {
  HookOutcome outcome;
  outcome.context = Context{std::move(label), std::string(chars, 'x'), priority};
  return outcome;
}

Call bash_call(std::string command, Event event = Event::PreToolUse) {
  return Call::of_tool(event, "Bash", ordered_json{{"command", std::move(command)}});
}

// Clock and limits keep their defaults; the budget test relies on 4000 characters for an event and
// 32000 for a session.
Runner runner_with(Registry registry) {
  Runner runner;
  runner.registry = std::move(registry);
  return runner;
}

TEST(HookEvents, NamesReadBackExactly) {
  for (std::size_t i = 0; i < quorb_sdk::events::event_count; ++i) {
    const auto event = static_cast<Event>(i);
    EXPECT_EQ(quorb_sdk::events::from_name(quorb_sdk::events::name(event)), event);
    // The name table is indexed by the enum's numeric value, so the two must stay in the same
    // order.
    EXPECT_EQ(quorb_sdk::events::name(event), quorb_sdk::agent_hooks::hook_event_names[i]);
  }
  // Lookup is exact: wrong case, a trailing space or an unlisted event gives no value.
  for (const char* text : {"pretooluse", "PreToolUse ", "", "Notification"}) {
    EXPECT_EQ(quorb_sdk::events::from_name(text), std::nullopt) << text;
  }
  EXPECT_EQ(Call::of_tool(Event::Stop, "", ordered_json()).tool, std::optional<std::string>(""));
  // Each factory sets the permission alone; context, stop request and input change have to be
  // added by the hook.
  for (const HookOutcome& o : {HookOutcome::allow(), HookOutcome::deny("d"), HookOutcome::ask("a")}) {
    EXPECT_FALSE(o.context);
    EXPECT_EQ(o.stop, StopRequest::proceed());
    EXPECT_FALSE(o.updated_input);
  }
}

TEST(HookRegistry, RegistrationRules) {
  Registry registry;
  // A safety rule that allows on failure would stop protecting just when it can't answer, so it is
  // refused and the registry stays empty.
  auto refused = registry.add(safety_rule("floors", Event::PreToolUse, Permission::allow(), answers({})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), quorb_sdk::registry::Refusal::Kind::AllowsOnFailure);
  EXPECT_EQ(refused.error().message(), "The safety rule floors must ask or refuse when it can't answer.");
  EXPECT_TRUE(registry.empty());

  ASSERT_TRUE(registry.add(safety_rule("worktree", Event::PreToolUse, Permission::deny("x"), answers({}))));
  // A name is taken per event, even though the second rule has a different failure answer.
  auto twice = registry.add(safety_rule("worktree", Event::PreToolUse, Permission::deny("y"), answers({})));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), quorb_sdk::registry::Refusal::Kind::NameTaken);
  EXPECT_EQ(twice.error().message(), "A hook named worktree is already set for PreToolUse.");
  // The safety-rule check comes first, even for a taken name.
  auto both = registry.add(safety_rule("worktree", Event::PreToolUse, Permission::allow(), answers({})));
  EXPECT_EQ(both.error().kind(), quorb_sdk::registry::Refusal::Kind::AllowsOnFailure);
  EXPECT_EQ(both.error().message(), "The safety rule worktree must ask or refuse when it can't answer.");
  // The same name is accepted here because it belongs to another event.
  EXPECT_TRUE(registry.add(safety_rule("worktree", Event::PostToolUse, Permission::deny("x"), answers({}))));
  // Neither refused add left an entry behind or replaced the first one.
  EXPECT_EQ(registry.events().at(Event::PreToolUse).size(), 1u);
}

TEST(HookRegistry, Matchers) {
  struct Case {
    std::optional<std::string> matcher;
    std::optional<std::string> tool;
    bool matches;
  };
  // A matcher is split at "|" and each part is trimmed, the wide space U+3000 included, then
  // compared with case. "*" is a wildcard only when it stands alone: "Bash|*" matches a tool
  // literally named "*" but not "Edit". With no tool in the call, a named matcher fails, while "*"
  // or no matcher still matches.
  const Case cases[] = {
      {"Bash | Edit", "Edit", true},
      {"Bash | Edit", "edit", false},
      {"Bash | Edit", "Bash | Edit", false},
      {"*", "Anything", true},
      {"*", std::nullopt, true},
      {"Bash|*", "Bash", true},
      {"Bash|*", "*", true},
      {"Bash|*", "Edit", false},
      {"Bash", std::nullopt, false},
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, true},
      {"\tBash\u3000|Read", "Bash", true},
  };
  for (const Case& c : cases) {
    Hook hook = ordinary_hook("h", Event::PreToolUse, answers({}));
    hook.matcher = c.matcher;
    EXPECT_EQ(hook.matches(c.tool), c.matches) << c.matcher.value_or("(none)") << " / " << c.tool.value_or("(none)");
  }
  // The result keeps registration order: "b" is filtered out by its matcher, leaving "a" and then
  // "c".
  Registry registry;
  for (const char* name : {"a", "b", "c"}) {
    Hook hook = ordinary_hook(name, Event::PreToolUse, answers({}));
    if (std::string(name) == "b") hook.matcher = "Edit";
    ASSERT_TRUE(registry.add(std::move(hook)));
  }
  auto found = registry.matching(Event::PreToolUse, "Bash");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->name, "a");
  EXPECT_EQ(found[1]->name, "c");
  EXPECT_TRUE(registry.matching(Event::Stop, "Bash").empty());
}

// With nothing to run, fire returns a neutral verdict that carries the call's own tool, input and
// event, so a caller needs no special case.
TEST(Composer, NoMatchingHookLeavesTheCallUnchanged) {
  Runner runner;
  const Call call = bash_call("ls");
  const Applied applied = runner.fire(call);
  EXPECT_FALSE(applied.permission);
  EXPECT_FALSE(applied.decided_by);
  EXPECT_TRUE(applied.changed_by.empty() && applied.context.empty() && applied.dropped.empty() &&
              applied.failures.empty());
  EXPECT_EQ(applied.stop, StopRequest::proceed());
  EXPECT_EQ(applied.tool, call.tool);
  EXPECT_EQ(applied.input, call.input);
  EXPECT_EQ(applied.event, Event::PreToolUse);
}

// The permission fold: safety rules' answers first, deny over ask over allow, the
// first of equal rank wins.
TEST(Composer, PermissionFold) {
  struct Case {
    const char* name;
    std::vector<Hook> hooks;
    std::optional<Permission> permission;
    std::optional<std::string> decided_by;
  };
  std::vector<Case> cases;
  // The ordinary hook is registered first and both answers are denies, yet "A" wins: a safety
  // rule's answer is placed ahead of an ordinary one before ranks are compared.
  cases.push_back({"safety rule before ordinary hook",
                   {ordinary_hook("plain", Event::PreToolUse, answers(HookOutcome::deny("B"))),
                    safety_rule("rule", Event::PreToolUse, Permission::deny("f"), answers(HookOutcome::deny("A")))},
                   Permission::deny("A"),
                   "rule"});
  // Rank beats order here: the ask comes first, but the later deny replaces it and decided_by
  // moves to "two".
  cases.push_back({"ask then deny",
                   {safety_rule("one", Event::PreToolUse, Permission::deny("f"), answers(HookOutcome::ask("Q"))),
                    safety_rule("two", Event::PreToolUse, Permission::deny("f"), answers(HookOutcome::deny("D")))},
                   Permission::deny("D"),
                   "two"});
  cases.push_back({"two denies",
                   {safety_rule("one", Event::PreToolUse, Permission::deny("f"), answers(HookOutcome::deny("first"))),
                    safety_rule("two", Event::PreToolUse, Permission::deny("f"), answers(HookOutcome::deny("second")))},
                   Permission::deny("first"),
                   "one"});
  // A hook without a decision takes no part in the fold, so the allow counts and is credited to
  // "yes".
  cases.push_back({"allow and no decision",
                   {ordinary_hook("quiet", Event::PreToolUse, answers({})),
                    ordinary_hook("yes", Event::PreToolUse, answers(HookOutcome::allow()))},
                   Permission::allow(),
                   "yes"});
  // The loop variable isn't const because the hooks are moved out of the case into the registry.
  for (Case& c : cases) {
    Registry registry;
    for (Hook& hook : c.hooks) ASSERT_TRUE(registry.add(std::move(hook)));
    Runner runner = runner_with(std::move(registry));
    const Applied applied = runner.fire(bash_call("ls"));
    EXPECT_EQ(applied.permission, c.permission) << c.name;
    EXPECT_EQ(applied.decided_by, c.decided_by) << c.name;
  }
}

// Each case pairs an ordinary hook that rewrites the command with a safety rule that records what
// it sees. The rule must judge the input that will really be used, so ordinary changes are settled
// before safety rules run, even though safety rules come first in the permission fold.
TEST(Composer, InputChangesByRuleAndEvent) {
  auto changes = [](std::optional<Permission> permission) {
    return [permission](const Call&) -> Decision {
      HookOutcome outcome;
      outcome.permission = permission;
      outcome.updated_input = ordered_json{{"command", "ls -la"}};
      return outcome;
    };
  };
  // Shared ownership lets the test read the string that the hook's copy of the lambda writes. It
  // is read only after fire has returned.
  auto sees = std::make_shared<std::string>();
  auto recorder = [sees](const Call& call) -> Decision {
    *sees = call.input->at("command").get<std::string>();
    HookOutcome outcome;
    outcome.updated_input = ordered_json{{"command", "ignored"}};  // a safety rule's change is never used
    return outcome;
  };
  struct Case {
    const char* name;
    Event event;
    ChangeRule rule;
    bool may_change;
    std::optional<Permission> answer;
    std::string command;  // what the safety rule and the verdict see
    bool changed;
    std::optional<Permission> permission;
  };
  // Apply works on PreToolUse but not on PostToolUse, where the tool has already run. Discard
  // drops the change. Vetted needs may_change_input, and its allow is dropped in both cases, so
  // the permission stays unset even when "ls -la" is used. ApplyAlso takes the change together
  // with the allow.
  const Case cases[] = {
      {"rule 0 on PreToolUse", Event::PreToolUse, ChangeRule::Apply, false, std::nullopt, "ls -la", true, std::nullopt},
      {"rule 0 on PostToolUse", Event::PostToolUse, ChangeRule::Apply, false, std::nullopt, "ls", false, std::nullopt},
      {"rule 1", Event::PreToolUse, ChangeRule::Discard, false, std::nullopt, "ls", false, std::nullopt},
      {"rule 3", Event::PreToolUse, ChangeRule::ApplyAlso, false, Permission::allow(), "ls -la", true,
       Permission::allow()},
      {"rule 2 without leave", Event::PreToolUse, ChangeRule::Vetted, false, Permission::allow(), "ls", false,
       std::nullopt},
      {"rule 2 with leave", Event::PreToolUse, ChangeRule::Vetted, true, Permission::allow(), "ls -la", true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Registry registry;
    Hook changer = ordinary_hook("changer", c.event, changes(c.answer));
    changer.change_rule = c.rule;
    changer.may_change_input = c.may_change;
    ASSERT_TRUE(registry.add(std::move(changer)));
    ASSERT_TRUE(registry.add(safety_rule("rule", c.event, Permission::deny("f"), recorder)));
    Runner runner = runner_with(std::move(registry));
    const Applied applied = runner.fire(bash_call("ls", c.event));
    EXPECT_EQ(*sees, c.command) << c.name;
    EXPECT_EQ(applied.input->at("command"), c.command) << c.name;
    // The recorder also returns an update, so this shows that a safety rule is never listed as a
    // changer.
    EXPECT_EQ(applied.changed_by, c.changed ? std::vector<std::string>{"changer"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(applied.permission, c.permission) << c.name;
  }
}

TEST(Composer, StopRequestsKeepTheStrongest) {
  auto stopping = [](StopRequest stop) {
    return [stop](const Call&) -> Decision {
      HookOutcome outcome;
      outcome.stop = stop;
      return outcome;
    };
  };
  Registry registry;
  // Two blocks are equally strong, so the first one's reason is kept.
  ASSERT_TRUE(registry.add(ordinary_hook("a", Event::Stop, stopping(StopRequest::block("first")))));
  ASSERT_TRUE(registry.add(ordinary_hook("b", Event::Stop, stopping(StopRequest::block("second")))));
  Runner runner = runner_with(std::move(registry));
  Call stop{std::nullopt, ordered_json::object(), Event::Stop, std::nullopt};
  EXPECT_EQ(runner.fire(stop).stop, StopRequest::block("first"));
  // The registry can grow between calls. The halt is registered last and still wins, so strength
  // is compared before order.
  ASSERT_TRUE(runner.registry.add(ordinary_hook("c", Event::Stop, stopping(StopRequest::halt()))));
  EXPECT_EQ(runner.fire(stop).stop, StopRequest::halt());
}

TEST(Composer, ContextBudgets) {
  const std::string event_reason = "Left out: more than the 4000 characters one event may add.";
  const std::string session_reason = "Left out: more than the 32000 characters a session may add.";
  Registry registry;
  // Pieces are taken by falling priority, not registration order. S (priority 2) uses 1500; L
  // would bring the total to 4500, over 4000, and is dropped whole; T then fits exactly, 1500 +
  // 2500 = 4000.
  ASSERT_TRUE(registry.add(ordinary_hook("long", Event::PreToolUse, answers(with_context("L", 3000, 1)))));
  ASSERT_TRUE(registry.add(ordinary_hook("short", Event::PreToolUse, answers(with_context("S", 1500, 2)))));
  ASSERT_TRUE(registry.add(ordinary_hook("tail", Event::PreToolUse, answers(with_context("T", 2500, 0)))));
  Runner runner = runner_with(std::move(registry));
  Applied applied = runner.fire(bash_call("ls"));
  ASSERT_EQ(applied.context.size(), 2u);
  EXPECT_EQ(applied.context[0].label, "S");
  EXPECT_EQ(applied.context[1].label, "T");  // a dropped piece uses no budget
  ASSERT_EQ(applied.dropped.size(), 1u);
  EXPECT_EQ(applied.dropped[0], (quorb_sdk::compose::Dropped{"long", "L", event_reason, 3000}));
  // Only the text of admitted pieces is charged: the dropped 3000 characters and the "[S] " style
  // prefixes are not counted.
  EXPECT_EQ(runner.session_used, 4000u);
  EXPECT_EQ(applied.context_lines()[0], "[S] " + std::string(1500, 'x'));

  // Characters, not bytes; a piece that exactly reaches a limit is admitted.
  Registry exact;
  HookOutcome wide;
  std::string text;
  // Each of these characters takes two bytes in UTF-8, so the text is 8000 bytes long but 4000
  // characters. Counting bytes would drop it.
  for (int i = 0; i < 4000; ++i) text += "\u00e9";
  wide.context = Context{"W", text, 0};
  ASSERT_TRUE(exact.add(ordinary_hook("wide", Event::PreToolUse, answers(wide))));
  Runner full = runner_with(std::move(exact));
  // Leaves exactly 4000 for the session: 28000 + 4000 = 32000 is still admitted.
  full.session_used = 28'000;
  EXPECT_EQ(full.fire(bash_call("ls")).context.size(), 1u);
  EXPECT_EQ(full.session_used, 32'000u);
  // The same piece fits the event limit again but would bring the session to 36000, so the reason
  // must name the session limit.
  applied = full.fire(bash_call("ls"));
  ASSERT_EQ(applied.dropped.size(), 1u);
  EXPECT_EQ(applied.dropped[0].reason, session_reason);

  Registry empty_piece;
  ASSERT_TRUE(empty_piece.add(ordinary_hook("empty", Event::PreToolUse, answers(with_context("E", 0, 0)))));
  Runner spent = runner_with(std::move(empty_piece));
  // A piece of zero length still fits a used-up session, since 32000 + 0 doesn't go over the
  // limit.
  spent.session_used = 32'000;
  EXPECT_EQ(spent.fire(bash_call("ls")).context.size(), 1u);
}

// Answer order puts safety rules before ordinary hooks, so "rule" leads although "plain" was
// registered first.
TEST(Composer, EqualPrioritiesKeepAnswerOrder) {
  Registry registry;
  ASSERT_TRUE(registry.add(ordinary_hook("plain", Event::PreToolUse, answers(with_context("plain", 1, 0)))));
  ASSERT_TRUE(
      registry.add(safety_rule("rule", Event::PreToolUse, Permission::deny("f"), answers(with_context("rule", 1, 0)))));
  Runner runner = runner_with(std::move(registry));
  const Applied applied = runner.fire(bash_call("ls"));
  ASSERT_EQ(applied.context.size(), 2u);
  EXPECT_EQ(applied.context[0].label, "rule");
  EXPECT_EQ(applied.context[1].label, "plain");
}

// A failing hook must not break the call: fire returns normally, uses the failure answer as that
// hook's permission and records the failure.
TEST(Composer, FailedHooksGiveTheirFailureAnswer) {
  struct Case {
    const char* name;
    quorb_sdk::decide::Function decide;
    std::optional<Permission> failure;
    FailureReason reason;
  };
  // A returned error keeps its text in the reason. A thrown value of whatever type, even the int
  // 7, is reported as Panicked without text, so "boom" is not passed on. A hook with no failure
  // answer leaves the permission unset but is still listed in failures.
  const Case cases[] = {
      {"error text",
       [](const Call&) -> Decision { return std::unexpected(std::string("no answer")); },
       Permission::ask("check by hand"),
       {FailureReason::Kind::Error, "no answer"}},
      {"exception",
       [](const Call&) -> Decision { throw std::runtime_error("boom"); },
       Permission::deny("refused"),
       {FailureReason::Kind::Panicked, {}}},
      {"ordinary hook", [](const Call&) -> Decision { throw 7; }, std::nullopt, {FailureReason::Kind::Panicked, {}}},
  };
  for (const Case& c : cases) {
    Registry registry;
    Hook hook = ordinary_hook(c.name, Event::PreToolUse, c.decide);
    hook.failure_answer = c.failure;
    ASSERT_TRUE(registry.add(std::move(hook)));
    Runner runner = runner_with(std::move(registry));
    const Applied applied = runner.fire(bash_call("ls"));
    EXPECT_EQ(applied.permission, c.failure) << c.name;
    ASSERT_EQ(applied.failures.size(), 1u) << c.name;
    EXPECT_EQ(applied.failures[0], (quorb_sdk::compose::Failure{c.failure, c.name, c.reason})) << c.name;
  }
}

// A hook that does not answer in time: the composer waits until the deadline on
// the runner's clock, answers with the failure answer and drops the late answer.
TEST(Composer, TimedOutHookOnTheTestClock) {
  auto clock = std::make_shared<test_support::BlockingClock>();
  // Holds the hook until the test lets go, so the hook can't answer before the deadline however
  // fast the machine is.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Registry registry;
  ASSERT_TRUE(registry.add(
      safety_rule("slow", Event::PreToolUse, Permission::ask("ask the person"), [gate](const Call&) -> Decision {
        gate.wait();
        return HookOutcome::allow();
      })));
  Runner runner = runner_with(std::move(registry));
  runner.clock = clock;
  // Nothing here sets a time limit on the hook, so five seconds is the limit it gets by default.
  // The value is taken before fire starts and must match the deadline the composer waits on.
  const auto deadline = clock->now() + 5s;
  // fire blocks until the deadline, so it needs its own thread while this one moves the clock.
  auto verdict = std::async(std::launch::async, [&] { return runner.fire(bash_call("ls")); });
  // The clock may move only once the composer is waiting. If it moved earlier, the deadline would
  // be worked out from the later time and never be reached.
  ASSERT_TRUE(clock->await_deadline(deadline));
  clock->advance(5s);
  const Applied applied = verdict.get();
  // Released only after the verdict is in, which proves that fire didn't wait for the hook. The
  // release also lets the hook's thread finish; its late allow must not count.
  release.set_value();
  EXPECT_EQ(applied.permission, Permission::ask("ask the person"));
  ASSERT_EQ(applied.failures.size(), 1u);
  EXPECT_EQ(applied.failures[0].reason.kind, FailureReason::Kind::TimedOut);
}

// Linux allows 15 bytes for a thread name plus the terminator, and setting a longer one fails.
// "hook " uses 5, which leaves 10 for the hook's own name.
TEST(Composer, HookThreadsAreNamedWithinTheSystemLimit) {
  // The hook reads the name of the thread it runs on and sends it back as context text, the one
  // free-form field of an outcome.
  auto thread_name = [](const Call&) -> Decision {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    HookOutcome outcome;
    outcome.context = Context{"name", name, 0};
    return outcome;
  };
  struct Case {
    std::string hook;
    std::string thread;
  };
  // "worktree-fence" is cut to its first 10 bytes, "worktree-f". In the last case nine letters
  // plus a two-byte character make 11, so the whole character is left out.
  const Case cases[] = {
      {"floors", "hook floors"},
      {"worktree-fence", "hook worktree-f"},
      {"abcdefghi\u00e9", "hook abcdefghi"},  // never cut inside a character
  };
  for (const Case& c : cases) {
    Registry registry;
    ASSERT_TRUE(registry.add(ordinary_hook(c.hook, Event::PreToolUse, thread_name)));
    Runner runner = runner_with(std::move(registry));
    const Applied applied = runner.fire(bash_call("ls"));
    ASSERT_EQ(applied.context.size(), 1u) << c.hook;
    EXPECT_EQ(applied.context[0].text, c.thread);
  }
}

TEST(Composer, CheckBackend) {
  // EXPECT_TRUE is used because this lambda returns a value, which a fatal ASSERT doesn't allow.
  auto floors_on = [](Event event) {
    Registry registry;
    EXPECT_TRUE(registry.add(safety_rule("floors", event, Permission::deny("f"), answers({}))));
    return registry;
  };
  // No value means the backend can keep each safety rule in the registry; otherwise the result
  // lists the refused ones.
  EXPECT_FALSE(quorb_sdk::compose::check_backend(floors_on(Event::PreToolUse), HookBackend::QuorbLoop));
  // An emulated tier isn't enough for a safety rule, and the refusal records that tier along with
  // the hook and event.
  auto refused = quorb_sdk::compose::check_backend(floors_on(Event::Stop), HookBackend::CodexCommand);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0], (quorb_sdk::compose::Refused{
                               "floors", Event::Stop, HookTier::Emulated,
                               "Codex can't stop a step before it runs, so the floors check can't be kept there."}));
  EXPECT_EQ(quorb_sdk::compose::to_string(*refused),
            "[Refused { hook: \"floors\", event: Stop, tier: Emulated, message: \"Codex can't stop a step before it "
            "runs, so the floors check can't be kept there.\" }]");
  // The same backend that passed for PreToolUse is refused for PreCompact, so support is judged
  // per event and not per backend.
  refused = quorb_sdk::compose::check_backend(floors_on(Event::PreCompact), HookBackend::QuorbLoop);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[0].tier, HookTier::None);
  EXPECT_EQ((*refused)[0].message.substr(0, 14), "the Quorb loop");

  Registry plain;
  // Ordinary hooks aren't checked, since losing one breaks no promise; this registry passes on a
  // backend that the next test shows refusing a floor.
  ASSERT_TRUE(plain.add(ordinary_hook("note", Event::FileChanged, answers({}))));
  EXPECT_FALSE(quorb_sdk::compose::check_backend(plain, HookBackend::Acp));
}

TEST(BackendHooks, MakeChecksTheBackend) {
  // make takes the registry by move, so each attempt needs a fresh one.
  auto floor_registry = [] {
    Registry registry;
    EXPECT_TRUE(registry.add(safety_rule("floors", Event::PreToolUse, Permission::deny("f"), answers({}))));
    return registry;
  };
  EXPECT_TRUE(quorb_sdk::hooks::Hooks::make(floor_registry(), 4000, 32000, HookBackend::QuorbLoop));
  auto refused = quorb_sdk::hooks::Hooks::make(floor_registry(), 4000, 32000, HookBackend::Acp);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().size(), 1u);
  EXPECT_TRUE(refused.error()[0].message.starts_with("an ACP agent can't stop a step before it runs"));
  // An empty registry has no safety rule to keep, so each backend value from 0 to 8 is accepted.
  for (std::size_t b = 0; b < 9; ++b) {
    EXPECT_TRUE(quorb_sdk::hooks::Hooks::make(Registry(), 4000, 32000, static_cast<HookBackend>(b)));
  }
}

TEST(BackendHooks, AskGoesToTheAskerOrBecomesADeny) {
  Registry registry;
  HookOutcome asking = HookOutcome::ask("May I?");
  // The context shows that settling the question changes only the permission: the note must still
  // be there after the ask becomes a deny.
  asking.context = Context{"note", "kept", 0};
  ASSERT_TRUE(registry.add(ordinary_hook("asker", Event::PreToolUse, answers(asking))));
  auto hooks = quorb_sdk::hooks::Hooks::make(std::move(registry), 4000, 32000, HookBackend::QuorbLoop);
  ASSERT_TRUE(hooks);

  // With no asker there is nobody to answer, so the ask ends as a deny that carries the question
  // as its message.
  Applied applied = hooks->fire(bash_call("ls"));
  EXPECT_EQ(applied.permission, Permission::deny("May I?"));
  EXPECT_EQ(applied.context_lines(), std::vector<std::string>{"[note] kept"});

  auto asked = std::make_shared<std::string>();
  // with_asker gives back a separate object, and hooks is used again further down to build
  // another. The asker receives the verdict while its permission is still the ask, so it can read
  // the question.
  auto allowing = hooks->with_asker([asked](const Applied& verdict) {
    *asked = verdict.permission->message;
    return Permission::allow();
  });
  applied = allowing.fire(bash_call("ls"));
  EXPECT_EQ(*asked, "May I?");
  EXPECT_EQ(applied.permission, Permission::allow());
  // The credit stays with the hook that raised the question, even though the asker gave the final
  // answer.
  EXPECT_EQ(applied.decided_by, "asker");

  // An asker that throws counts as no answer: the exception stays inside fire and the question
  // becomes a deny, never an allow.
  auto failing = hooks->with_asker([](const Applied&) -> Permission { throw std::runtime_error("gone"); });
  EXPECT_EQ(failing.fire(bash_call("ls")).permission, Permission::deny("May I?"));
}

}  // namespace
