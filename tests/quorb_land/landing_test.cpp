// The landing loop against a real bare origin, and its small rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>

#include "fixture.h"
#include "platform/clock.h"
#include "quorb/land/landing.h"
#include "quorb/task/local.h"
#include "support/as_user.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/sandbox_probe.h"

namespace quorb_landing_test {

namespace landing = quorb::task::landing;
using quorb_land_tests::Repositories;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the small rules ----

TEST(LandingRules, ClipNamesAndWorkspaceWidePaths) {
  // Surrounding blanks go first, and then the limit counts bytes of the text alone: ten bytes pass
  // unchanged, while an eleventh makes the result the first ten plus an ellipsis, which comes on
  // top of the limit.
  EXPECT_EQ(landing::clip("  short  ", 10), "short");
  EXPECT_EQ(landing::clip("exactly10!", 10), "exactly10!");
  EXPECT_EQ(landing::clip("exactly10!x", 10), "exactly10!…");
  // A cut inside a character moves back before it.
  EXPECT_EQ(landing::clip("abcdefghi\xC3\xA9", 10), "abcdefghi…");
  EXPECT_EQ(landing::names(std::vector<std::string>{"a", "b"}), "`a`, `b`");
  EXPECT_EQ(landing::names(std::vector<std::string>{}), "");
  // Only files at the root of the repository count, plus whatever lies below the root's `.cargo/`
  // folder.
  for (std::string_view wide :
       {"build.rs", "Cargo.toml", "rust-toolchain", "rust-toolchain.toml", ".cargo/config.toml"})
    EXPECT_TRUE(landing::workspace_wide(wide)) << wide;
  // Near misses: the same names inside a package folder, `.cargo` without a slash, and a folder
  // whose name merely starts like it. `Cargo.lock` is absent from the wide set because the landing
  // weighs it by a rule of its own, shown by the lock file cases further down.
  for (std::string_view narrow : {"a/build.rs", "a/Cargo.toml", "Cargo.lock", ".cargo", ".cargox/y", "x", ""})
    EXPECT_FALSE(landing::workspace_wide(narrow)) << narrow;
}

TEST(LandingRules, ReachesFollowsDependenciesOnly) {
  // The graph is a list of pairs and not a map, so `b` can appear twice and its edges add up: `a`
  // reaches `e` only through the second `b` entry. The loop at `x` also makes sure that the walk
  // ends on a cycle.
  const landing::Graph graph = {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}, {"d", {"c"}}, {"b", {"e"}}, {"x", {"x"}}};
  EXPECT_TRUE(landing::reaches(graph, "a", "c"));
  EXPECT_TRUE(landing::reaches(graph, "a", "e"));  // names may repeat
  EXPECT_FALSE(landing::reaches(graph, "c", "a"));
  EXPECT_FALSE(landing::reaches(graph, "a", "a"));  // the start is no hit of itself
  EXPECT_TRUE(landing::reaches(graph, "x", "x"));   // unless a path leads back to it
  EXPECT_FALSE(landing::reaches(graph, "a", "d"));
  // A name that the graph does not list has no edges, so the answer is no rather than a failure.
  EXPECT_FALSE(landing::reaches(graph, "nothing", "a"));
}

// The base doubles with each attempt after the first, is cut to the cap, and the jitter then picks
// a point in the upper half of that span. For attempt 5 the span is 2 s doubled four times, 32 s,
// giving 16 to 32 s; attempt 6 would be 64 s, is capped at 60 s, and gives 30 to 60 s.
TEST(LandingRules, BackoffDelaysDoubleUpToTheCap) {
  // A jitter of 0 yields exactly the lower end of the range, so the table can compare it for
  // equality.
  const landing::Backoff low{seconds(2), seconds(60), [] { return 0.0; }};
  // A jitter just below 1 comes within a millisecond of the upper end without touching it, since
  // that end is exclusive.
  const landing::Backoff high{seconds(2), seconds(60), [] { return 0.999999; }};
  // Each row holds the attempt number with the lower and upper end of its delay. Attempt 0 behaves
  // like attempt 1, and attempt 30 shows that the cap still holds when the doubling has long
  // passed it.
  const std::pair<std::uint32_t, std::pair<milliseconds, milliseconds>> expected[] = {
      {0, {milliseconds(1000), milliseconds(2000)}},   {1, {milliseconds(1000), milliseconds(2000)}},
      {2, {milliseconds(2000), milliseconds(4000)}},   {5, {milliseconds(16000), milliseconds(32000)}},
      {6, {milliseconds(30000), milliseconds(60000)}}, {30, {milliseconds(30000), milliseconds(60000)}},
  };
  for (const auto& [attempt, range] : expected) {
    EXPECT_EQ(low.delay(attempt), range.first) << attempt;
    EXPECT_LT(high.delay(attempt), range.second) << attempt;
    EXPECT_GT(high.delay(attempt), range.second - milliseconds(1)) << attempt;
  }
  // Beyond attempt 21 the delay grows no further, even without a cap.
  const landing::Backoff uncapped{milliseconds(1), landing::Duration::max(), [] { return 0.0; }};
  EXPECT_EQ(uncapped.delay(21), uncapped.delay(40));
  // Attempt 21 has doubled 1 ms twenty times, to 2^20 ms, and with no jitter the delay is half of
  // that, 2^19 ms.
  EXPECT_EQ(uncapped.delay(21), milliseconds(1 << 19));
  // An odd second contributes half a second.
  EXPECT_EQ((landing::Backoff{seconds(3), seconds(60), [] { return 0.0; }}.delay(1)), milliseconds(1500));
  // The process's own jitter stays within the range.
  const landing::Backoff plain{seconds(2), seconds(60), {}};
  // With an empty jitter function the result is random, so only the range can be tested: at least
  // half of the 2 s base and less than the whole.
  EXPECT_GE(plain.delay(1), seconds(1));
  EXPECT_LT(plain.delay(1), seconds(2));
}

// The records are built by hand to cover the wording, including a pair the loop itself need not
// produce: attempt 4 has checks re-run although the target did not move.
TEST(LandingRules, SummaryAndAttemptLines) {
  // Longer than the 160 characters a refusal may take in a summary line, so attempt 4 shows the
  // cut and its ellipsis.
  const std::string long_error(300, 'e');
  const std::vector<landing::Attempt> attempts = {
      {1, 0, std::nullopt, std::nullopt},
      {2, 3, landing::Skipped{"the newly landed commits cannot affect what the change touches"}, std::nullopt},
      {3, 1, landing::Rerun{"they change `Cargo.toml`, which every package builds with", true},
       landing::Refusal{"rejected", milliseconds(1250)}},
      {4, 0, landing::Rerun{"r", false}, landing::Refusal{long_error, std::nullopt}},
  };
  // The counts come from the records: attempts 3 and 4 carry a refusal and a re-run, attempt 2 a
  // skip. The flag of a re-run prints as green or red, a wait of 1250 ms prints as 1.2 s, and a
  // refusal without a wait leaves out the "retried after" part. Singular and plural follow each
  // count.
  EXPECT_EQ(landing::summary(attempts, "main"),
            "4 attempts, 2 refused pushes, checks re-run 2 times and skipped 1 time after a rebase.\n"
            "- Attempt 1: `main` had not moved.\n"
            "- Attempt 2: `main` had moved by 3 commits, so Quorb rebased the change; checks not re-run (the newly "
            "landed commits cannot affect what the change touches).\n"
            "- Attempt 3: `main` had moved by 1 commit, so Quorb rebased the change; checks re-run (they change "
            "`Cargo.toml`, which every package builds with): green; push refused (rejected), retried after 1.2 s.\n"
            "- Attempt 4: `main` had not moved; checks re-run (r): red; push refused (" +
                std::string(160, 'e') + "…).\n");
  // Zero takes the plural, and without attempts only the head line remains.
  EXPECT_EQ(landing::summary({}, "main"),
            "0 attempts, 0 refused pushes, checks re-run 0 times and skipped 0 times after a rebase.\n");
}

// ---- the landing loop ----

// Hooks whose answers the test scripts; they record what the landing asked.
class ScriptedHooks final : public landing::Hooks {
 public:
  // The guard does nothing but count itself in the hooks' `held`, so a test can ask at any moment
  // whether the landing holds one. It keeps a reference to that counter and must not outlive the
  // hooks.
  class Held final : public landing::Guard {
   public:
    explicit Held(int& held) : held_(held) { ++held_; }
    ~Held() override { --held_; }

   private:
    int& held_;
  };

  // The returned list holds the problems found, so an empty one means the checks pass. Scripted
  // results are used up from the front, and once they run out every further check passes.
  std::vector<std::string> check() override {
    ++checks;
    // This stays false once any check has run while a guard was held, so one look at the end
    // covers all the checks of a landing.
    checked_unlocked = checked_unlocked && held == 0;
    // The callback runs before the result is taken, which lets a test move the target while the
    // checks are, to the landing, still running.
    if (on_check) on_check();
    if (results.empty()) return {};
    auto result = results.front();
    results.pop_front();
    return result;
  }
  // Without a callback the turn reports success but changes no file, so the conflict markers would
  // stay in place.
  std::expected<void, quorb::land::Error> fix_conflict(const std::string& text) override {
    ++fixes;
    prompt = text;
    // The flag starts out false and is set here, so a test that expects it true also proves that a
    // fix turn took place.
    fixed_unlocked = held == 0;
    if (on_fix) return on_fix();
    return {};
  }
  // The callback runs before the landing goes on, so a test can act exactly between an
  // announcement and the step it announces, as the push race test does.
  void note(const std::string& text) override {
    notes.push_back(text);
    if (on_note) on_note(text);
  }
  // With no `stop` set the landing is never asked to stop.
  bool stopping() override { return stop && stop(); }
  // `enters` counts how often the landing took the guard, while `held` counts the guards alive
  // now. Together they show that it was released for checks and waits and then taken again.
  std::unique_ptr<landing::Guard> enter() override {
    ++enters;
    return std::make_unique<Held>(held);
  }

  std::deque<std::vector<std::string>> results;
  std::function<void()> on_check;
  std::function<std::expected<void, quorb::land::Error>()> on_fix;
  std::function<void(const std::string&)> on_note;
  std::function<bool()> stop;
  std::vector<std::string> notes;
  std::string prompt;
  int checks = 0, fixes = 0, enters = 0, held = 0;
  bool checked_unlocked = true, fixed_unlocked = false;
};

// A package graph read without running cargo: the fixture's, or none.
class FixedGraph final : public landing::Confinement {
 public:
  explicit FixedGraph(std::filesystem::path cargo) : cargo_(std::move(cargo)) {}
  // The command runs directly in the given root with the arguments passed on unchanged, and there
  // is nothing to keep alive beside it, hence the null second member. The unnamed middle argument
  // is ignored.
  std::expected<landing::Prepared, quorb::land::Error> prepare(const std::filesystem::path& root, std::string_view,
                                                               std::span<const std::string> arguments) const override {
    platform::process::Command command(cargo_.string());
    command.args(arguments);
    command.current_dir(root);
    return landing::Prepared{std::move(command), nullptr};
  }
  landing::Duration deadline() const override { return seconds(60); }

 private:
  std::filesystem::path cargo_;
};

// The edges are `a` to `b` to `c`, and `d` to `c`; `ext` is a dependency that is not among the
// packages. `a` and `d` share `c` but neither reaches the other, so a move of `d` leaves a change
// of `a` alone, while a move of `c` does not.
constexpr std::string_view kFixtureMetadata =
    R"({"packages":[{"name":"a","dependencies":[{"name":"b"}]},{"name":"b","dependencies":[{"name":"c"},{"name":"ext"}]},)"
    R"({"name":"c","dependencies":[]},{"name":"d","dependencies":[{"name":"c","kind":"dev"}]}]})";

// The order of the members matters, since they are initialised as declared: the fake cargo is
// written into the folder of `repos`, and `graph` takes its path. Tests that loop over cases make
// their own repositories, hooks and clock but still share `graph` and `backoff`.
struct LandingTest : ::testing::Test {
  Repositories repos;
  ScriptedHooks hooks;
  // Waits are recorded here instead of being slept, so the backoff tests take no real time and can
  // inspect each step.
  platform::clock::ManualClock clock;
  // The program prints the same metadata whatever its arguments are. The JSON stands between
  // single quotes in a shell script, so it must not contain one.
  std::filesystem::path cargo = test_support::fake_program(repos.dir / "cargo-bin", "cargo",
                                                           "printf '%s' '" + std::string(kFixtureMetadata) + "'\n");
  FixedGraph graph{cargo};
  // The fixed jitter makes delays predictable: the first is 1 s plus half of the other second, 1.5
  // s.
  landing::Backoff backoff{seconds(2), seconds(60), [] { return 0.5; }};

  // The task's change: one commit on top of origin's main in the worktree.
  void change(const std::map<std::string, std::string>& files) { repos.commit(repos.work, files, "The change"); }
  std::expected<landing::Landed, landing::NotLanded> land(std::uint32_t attempts = 12) {
    return landing::land(repos.work, "main", backoff, attempts, hooks, {&clock, &graph});
  }
  std::string head() const { return repos.git(repos.work, {"rev-parse", "HEAD"}); }
};

TEST_F(LandingTest, AnUnmovedTargetIsPushedAtOnce) {
  change({{"a/src/lib.rs", "pub fn a() -> u32 { 2 }\n"}});
  // Read before landing, so the comparison below shows that the commit was pushed as it stood and
  // not rewritten by a rebase.
  const std::string before = head();
  auto landed = land();
  ASSERT_TRUE(landed) << landing::summary(landed.error().attempts, "main");
  EXPECT_EQ(landed->head, before);
  EXPECT_EQ(repos.origin_main(), before);
  ASSERT_EQ(landed->attempts.size(), 1u);
  EXPECT_EQ(landed->attempts[0], (landing::Attempt{1, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(landed->attempts[0].describe("main"), "Attempt 1: `main` had not moved.");
  // This is the only note, since neither a move nor a decision about checks was there to report.
  // It names the commit by its first ten characters.
  EXPECT_EQ(hooks.notes, (std::vector<std::string>{fmt::format("Pushing {} to `main`.", before.substr(0, 10))}));
  EXPECT_EQ(hooks.checks, 0);
  EXPECT_EQ(hooks.enters, 1);
  EXPECT_EQ(hooks.held, 0);  // released when `land` returned
}

// One move touches a package that the change's package has no path to or from, the other a file
// outside the packages. Neither is a reason for checks, but both commits count as moved.
TEST_F(LandingTest, AnUnrelatedMoveIsRebasedWithoutChecks) {
  change({{"a/src/lib.rs", "pub fn a() -> u32 { 2 }\n"}});
  repos.move_target({{"d/src/lib.rs", "pub fn d() -> u32 { 5 }\n"}}, "Unrelated d");
  repos.move_target({{"README.md", "# moved\n"}}, "Docs");
  auto landed = land();
  ASSERT_TRUE(landed) << landing::summary(landed.error().attempts, "main");
  ASSERT_EQ(landed->attempts.size(), 1u);
  const landing::Attempt& attempt = landed->attempts[0];
  EXPECT_EQ(attempt.moved, 2u);
  EXPECT_EQ(attempt.recheck,
            landing::Recheck(landing::Skipped{"the newly landed commits cannot affect what the change touches"}));
  EXPECT_EQ(hooks.checks, 0);
  EXPECT_EQ(repos.origin_main(), landed->head);
  // The four commits are the one the repositories start with, the two moves and the rebased
  // change, so nothing was merged or lost.
  EXPECT_EQ(repos.git(repos.work, {"rev-list", "--count", "HEAD"}), "4");
  ASSERT_EQ(hooks.notes.size(), 3u);
  EXPECT_TRUE(hooks.notes[0].starts_with("`main` moved by 2 commits to ")) << hooks.notes[0];
  EXPECT_TRUE(hooks.notes[0].ends_with("; Quorb rebases the change onto it.")) << hooks.notes[0];
  EXPECT_EQ(hooks.notes[1],
            "Quorb does not run the checks again: the newly landed commits cannot affect what the change touches.");
  EXPECT_EQ(landing::summary(landed->attempts, "main"),
            "1 attempt, 0 refused pushes, checks re-run 0 times and skipped 1 time after a rebase.\n"
            "- Attempt 1: `main` had moved by 2 commits, so Quorb rebased the change; checks not re-run (the newly "
            "landed commits cannot affect what the change touches).\n");
}

TEST_F(LandingTest, MovesThatCanAffectTheChangeAreRechecked) {
  // `change` goes into the worktree and `newer` onto the origin, both as file contents by path;
  // `reason` is the exact text the landing must give for running the checks.
  struct Case {
    std::map<std::string, std::string> change;
    std::map<std::string, std::string> newer;
    std::string reason;
  };
  // In order: a lock file move that alters what `a` resolves to, a file that counts for the whole
  // workspace, a change that touches the lock file itself, a move in a package that `a` depends on
  // through `b`, and a deletion. An empty content stands for deleting the file.
  const std::vector<Case> cases = {
      {{{"a/src/lib.rs", "// a\n"}},
       {{"Cargo.lock", quorb_land_tests::lock_file("9999", "2222")}},
       "they change `Cargo.lock`, and the resolved dependencies of `a` changed or could not be read"},
      {{{"a/src/lib.rs", "// a\n"}},
       {{"Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\", \"c\", \"d\"]\nresolver = \"2\"\n# moved\n"}},
       "they change `Cargo.toml`, which every package builds with"},
      {{{"Cargo.lock", quorb_land_tests::lock_file("1111", "3333")}},
       {{"README.md", "# moved\n"}},
       "the change itself touches `Cargo.lock`"},
      {{{"a/src/lib.rs", "// a\n"}},
       {{"c/src/lib.rs", "pub fn c() -> u32 { 9 }\n"}},
       "they touch `c`, related to the change's `a`"},
      {{{"README.md", "# change\n"}},
       {{"d/src/lib.rs", ""}},
       "they delete files, and the change's diff checks read links and paths"},
  };
  for (const Case& c : cases) {
    // These hide the members of the same names, so no case sees commits or notes of another. The
    // landing is therefore called directly, because `land()` would use the fixture's.
    Repositories repos;
    ScriptedHooks hooks;
    platform::clock::ManualClock clock;
    repos.commit(repos.work, c.change, "The change");
    repos.move_target(c.newer, "Newer");
    auto landed = landing::land(repos.work, "main", backoff, 12, hooks, {&clock, &graph});
    ASSERT_TRUE(landed) << c.reason;
    ASSERT_EQ(landed->attempts.size(), 1u);
    EXPECT_EQ(landed->attempts[0].recheck, landing::Recheck(landing::Rerun{c.reason, true})) << c.reason;
    EXPECT_EQ(hooks.checks, 1);
    EXPECT_TRUE(hooks.checked_unlocked);
    EXPECT_EQ(hooks.enters, 2);  // taken again after the checks
    // The first note reports the move, so the decision is the second and the outcome of the checks
    // the third.
    EXPECT_EQ(hooks.notes[1], fmt::format("Quorb runs the checks again: {}.", c.reason));
    EXPECT_EQ(hooks.notes[2], "The checks pass on the rebased change.");
    EXPECT_EQ(repos.origin_main(), landed->head);
  }
}

// A changed lock file alone is not enough for a re-run: what counts is whether the dependencies
// resolved for the packages of the change differ.
TEST_F(LandingTest, ALockFileChangeBeyondTheChangesPackagesIsNoReason) {
  change({{"a/src/lib.rs", "// a\n"}});
  // Only the second value differs from the lock file at the start, and it belongs to something `a`
  // does not use. In the table above it is the first value that moves, and there the checks run.
  repos.move_target({{"Cargo.lock", quorb_land_tests::lock_file("1111", "4444")}}, "Bump zzz");
  auto landed = land();
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->attempts[0].recheck,
            landing::Recheck(landing::Skipped{"the newly landed commits cannot affect what the change touches"}));
  EXPECT_EQ(hooks.checks, 0);
}

// The same kind of move, in `d` under a change of `a`, is skipped when the graph can be read.
// Without a graph the landing cannot show that they are unrelated, so it runs the checks instead
// of failing or skipping.
TEST_F(LandingTest, AnUnreadableGraphMeansTheChecksRun) {
  change({{"a/src/lib.rs", "// a\n"}});
  repos.move_target({{"d/src/lib.rs", "// d\n"}}, "Newer d");
  const FixedGraph broken{
      test_support::fake_program(repos.dir / "broken", "cargo", "echo 'no metadata' >&2\nexit 101\n")};
  auto landed = landing::land(repos.work, "main", backoff, 12, hooks, {&clock, &broken});
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->attempts[0].recheck,
            landing::Recheck(landing::Rerun{"they touch `d`, and the package graph could not be read", true}));
}

TEST_F(LandingTest, FailedChecksStopTheLanding) {
  change({{"a/src/lib.rs", "// a\n"}});
  repos.move_target({{"Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\", \"c\", \"d\"]\n"}}, "Workspace");
  // Taken after the target has moved, so an unchanged value at the end means that nothing of the
  // change was pushed.
  const std::string before = repos.origin_main();
  // One scripted problem makes the first check fail. It must come back word for word in the error,
  // and the attempt is recorded with its re-run as red.
  hooks.results.push_back({"the a tests fail"});
  auto landed = land();
  ASSERT_FALSE(landed);
  const auto* failed = std::get_if<landing::NotLanded::ChecksFailed>(&landed.error().why);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->problems, std::vector<std::string>{"the a tests fail"});
  ASSERT_EQ(landed.error().attempts.size(), 1u);
  EXPECT_EQ(landed.error().attempts[0].recheck,
            landing::Recheck(landing::Rerun{"they change `Cargo.toml`, which every package builds with", false}));
  EXPECT_EQ(repos.origin_main(), before);
}

TEST_F(LandingTest, RefusedPushesWaitOutTheBackoffOnTheClock) {
  change({{"a/src/lib.rs", "// a\n"}});
  // Only the first push is refused, so the second pass lands although the target never moved.
  repos.refuse_pushes(1);
  auto landed = land();
  ASSERT_TRUE(landed) << landing::summary(landed.error().attempts, "main");
  ASSERT_EQ(landed->attempts.size(), 2u);
  ASSERT_TRUE(landed->attempts[0].refusal);
  EXPECT_NE(landed->attempts[0].refusal->message.find("the test origin refuses this push"), std::string::npos);
  // The first delay of the fixture's backoff: a span of 2 s with jitter 0.5 gives 1 s + 0.5 s.
  EXPECT_EQ(landed->attempts[0].refusal->retry_after, milliseconds(1500));
  EXPECT_EQ(landed->attempts[1].refusal, std::nullopt);
  // 1.5 s waited in steps of at most 200 ms, a stop test after each.
  const auto sleeps = clock.sleeps();
  // Seven steps of 200 ms make 1400 ms, and the eighth covers the remaining 100 ms.
  ASSERT_EQ(sleeps.size(), 8u);
  EXPECT_EQ(sleeps.front(), milliseconds(200));
  EXPECT_EQ(sleeps.back(), milliseconds(100));
  EXPECT_TRUE(std::ranges::any_of(hooks.notes, [](const std::string& note) {
    return note.starts_with("The push was refused (") && note.ends_with("); Quorb tries again in 1.5 s.");
  }));
  EXPECT_EQ(hooks.enters, 2);  // released for the wait, taken again for the next pass
  EXPECT_EQ(repos.origin_main(), landed->head);
}

TEST_F(LandingTest, TwoRefusalsAtAnUnmovedTipGiveUp) {
  change({{"a/src/lib.rs", "// a\n"}});
  // Far more refusals than the twelve attempts allowed, so what ends the landing after two is the
  // unmoved tip and not the limit.
  repos.refuse_pushes(100);
  auto landed = land();
  ASSERT_FALSE(landed);
  const auto* gave_up = std::get_if<landing::NotLanded::GaveUp>(&landed.error().why);
  ASSERT_NE(gave_up, nullptr);
  EXPECT_TRUE(gave_up->message.starts_with(
      "Git refused the push twice while `main` did not move, so this is not a race with another landing: "))
      << gave_up->message;
  EXPECT_NE(gave_up->message.find("the test origin refuses this push"), std::string::npos);
  EXPECT_EQ(landed.error().attempts.size(), 2u);
}

TEST_F(LandingTest, TheAttemptLimitEndsRefusedPushes) {
  change({{"a/src/lib.rs", "// a\n"}});
  repos.refuse_pushes(100);
  // Even a limit of 0 makes one pass and one push before giving up, while the message quotes the
  // limit and so says "0 times". Nothing lands in either round, so both start from the same
  // repositories.
  for (std::uint32_t limit : {0u, 1u}) {
    ScriptedHooks fresh;
    auto landed = landing::land(repos.work, "main", backoff, limit, fresh, {&clock, &graph});
    ASSERT_FALSE(landed);
    const auto* gave_up = std::get_if<landing::NotLanded::GaveUp>(&landed.error().why);
    ASSERT_NE(gave_up, nullptr);
    const std::string times = limit == 1 ? "1 time" : "0 times";
    EXPECT_TRUE(gave_up->message.starts_with(fmt::format("Git refused the push {}, the last time: ", times)))
        << gave_up->message;
    ASSERT_EQ(landed.error().attempts.size(), 1u);
    // After the last allowed attempt there is nothing to wait for, so the refusal carries no
    // delay.
    EXPECT_EQ(landed.error().attempts[0].refusal->retry_after, std::nullopt);
  }
}

TEST_F(LandingTest, APushRaceIsLandedOnTheNextPass) {
  change({{"a/src/lib.rs", "// a\n"}});
  bool raced = false;
  // The note comes before the push, so moving the origin here makes that push fail as a real race
  // would. `raced` limits this to the first push; otherwise every pass would lose again.
  hooks.on_note = [&](const std::string& note) {
    if (!raced && note.starts_with("Pushing ")) {
      raced = true;
      repos.move_target({{"README.md", "# another landing\n"}}, "Another landing");
    }
  };
  auto landed = land();
  ASSERT_TRUE(landed) << landing::summary(landed.error().attempts, "main");
  ASSERT_EQ(landed->attempts.size(), 2u);
  EXPECT_TRUE(landed->attempts[0].refusal);
  EXPECT_EQ(landed->attempts[1].moved, 1u);
  EXPECT_EQ(repos.origin_main(), landed->head);
  // The commit below the change is the other landing, so the second pass rebased onto it and did
  // not overwrite it.
  EXPECT_EQ(repos.git(repos.work, {"log", "-1", "--format=%s", "HEAD~1"}), "Another landing");
}

TEST_F(LandingTest, ATargetThatKeepsMovingDuringChecksExhaustsTheAttempts) {
  change({{"a/src/lib.rs", "// a\n"}});
  repos.move_target({{"Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\", \"c\", \"d\"]\n"}}, "Workspace");
  int moves = 0;
  // The counter gives each move new file content, so there is something to commit each time. As
  // `c` is related to `a`, every move also calls for another check.
  hooks.on_check = [&] { repos.move_target({{"c/src/lib.rs", fmt::format("// {}\n", ++moves)}}, "Moving c"); };
  // With two attempts, the first checks because of `Cargo.toml` and the second because of the `c`
  // commit that landed meanwhile. Another `c` commit lands during the second check, and no attempt
  // is left to take it up.
  auto landed = land(2);
  ASSERT_FALSE(landed);
  const auto* gave_up = std::get_if<landing::NotLanded::GaveUp>(&landed.error().why);
  ASSERT_NE(gave_up, nullptr);
  EXPECT_EQ(gave_up->message, "`main` kept moving during checks; landing exhausted 2 attempts.");
  ASSERT_EQ(landed.error().attempts.size(), 2u);
  EXPECT_EQ(hooks.checks, 2);
  // The second pass decided only over what landed since the first was checked.
  EXPECT_EQ(landed.error().attempts[1].moved, 1u);
  EXPECT_EQ(landed.error().attempts[1].recheck,
            landing::Recheck(landing::Rerun{"they touch `c`, related to the change's `a`", true}));
  // The note appears after each of the two checks, also after the last one, where no further
  // rebase follows.
  EXPECT_TRUE(std::ranges::count(hooks.notes, "`main` moved again while the checks ran; Quorb rebases once more.") ==
              2);
}

TEST_F(LandingTest, OneConflictFixTurnResolvesARebase) {
  change({{"README.md", "# the change\n"}});
  repos.move_target({{"README.md", "# the target\n"}}, "Target docs");
  // The turn only edits the file. Staging it and continuing the rebase is left to the landing.
  hooks.on_fix = [&]() -> std::expected<void, quorb::land::Error> {
    std::ofstream(repos.work / "README.md", std::ios::trunc) << "# both\n";
    return {};
  };
  auto landed = land();
  ASSERT_TRUE(landed) << landing::summary(landed.error().attempts, "main");
  EXPECT_EQ(hooks.fixes, 1);
  EXPECT_TRUE(hooks.fixed_unlocked);
  // The prompt must give the engine both sides: the messages of the change, those of the newer
  // commits, and the conflicting text with its markers.
  EXPECT_TRUE(hooks.prompt.starts_with("Resolve the active rebase conflicts onto `main` in one fix turn. Preserve the "
                                       "intent of both sides."));
  EXPECT_NE(hooks.prompt.find("\n\nChange commit messages:\n"), std::string::npos);
  EXPECT_NE(hooks.prompt.find("The change"), std::string::npos);
  EXPECT_NE(hooks.prompt.find("\n\nNewer main commit messages:\n"), std::string::npos);
  EXPECT_NE(hooks.prompt.find("Target docs"), std::string::npos);
  EXPECT_NE(hooks.prompt.find("\n\nConflict markers and both sides:\n"), std::string::npos);
  EXPECT_NE(hooks.prompt.find("<<<<<<<"), std::string::npos);
  // A move of `README.md` alone would be skipped, but here the content comes from the fix turn and
  // no check has seen it yet, so the checks run whatever was touched.
  EXPECT_EQ(landed->attempts[0].recheck,
            landing::Recheck(landing::Rerun{"the engine resolved rebase conflicts", true}));
  EXPECT_EQ(repos.git(repos.origin, {"show", "main:README.md"}), "# both");
}

TEST_F(LandingTest, AConflictThatTheFixTurnDoesNotResolveEndsTheLanding) {
  struct Case {
    // The fix receives the repositories of its own case, because they are created in the loop
    // after this table is built.
    std::function<std::expected<void, quorb::land::Error>(const Repositories&)> fix;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {[](const Repositories&) {
         return std::expected<void, quorb::land::Error>(
             std::unexpected(quorb::land::Error::failed("The conflict fix turn asked a question: why?")));
       },
       "The conflict fix turn asked a question: why?"},
      // Markers left in place: `git diff --check` refuses to go on (its findings are
      // on standard output, so the reason names the command).
      {[](const Repositories&) { return std::expected<void, quorb::land::Error>(); }, "git diff --check failed"},
      // The turn resolves the conflict and adds a command to the rebase's todo, which
      // `rebase --continue` would run outside the agent's sandbox; it is not
      // continued, and the abort follows the rebase as this program started it.
      {[](const Repositories& r) {
         std::ofstream(r.work / "README.md", std::ios::trunc) << "# both\n";
         std::ofstream(r.work / ".git/rebase-merge/git-rebase-todo", std::ios::app)
             << "exec touch '" << (r.dir / "exec-ran").string() << "'\n";
         // Git reads this file to learn which branch to return to, so an abort that followed it
         // would leave the worktree on another branch. The assertions on the branch name and on
         // `elsewhere` below cover this.
         std::ofstream(r.work / ".git/rebase-merge/head-name", std::ios::trunc) << "refs/heads/elsewhere\n";
         return std::expected<void, quorb::land::Error>();
       },
       "the conflict fix turn changed the rebase's own files (rebase-merge/git-rebase-todo, "
       "rebase-merge/head-name), so Quorb did not continue it"},
  };
  for (const Case& c : cases) {
    Repositories repos;
    ScriptedHooks hooks;
    platform::clock::ManualClock clock;
    repos.commit(repos.work, {{"README.md", "# the change\n"}}, "The change");
    repos.move_target({{"README.md", "# the target\n"}}, "Target docs");
    const std::string before = repos.git(repos.work, {"rev-parse", "HEAD"});
    hooks.on_fix = [&] { return c.fix(repos); };
    auto landed = landing::land(repos.work, "main", backoff, 12, hooks, {&clock, &graph});
    ASSERT_FALSE(landed);
    const auto* conflict = std::get_if<landing::NotLanded::Conflict>(&landed.error().why);
    ASSERT_NE(conflict, nullptr);
    EXPECT_TRUE(conflict->message.starts_with("The change conflicts with the newer `main` after conflict repair: "))
        << conflict->message;
    // The reason stands in parentheses after the general sentence. Only its start is compared,
    // since Git's own words may follow.
    EXPECT_NE(conflict->message.find("(" + c.reason_start), std::string::npos) << conflict->message;
    EXPECT_EQ(landed.error().attempts.size(), 1u);
    EXPECT_EQ(repos.git(repos.origin, {"show", "main:README.md"}), "# the target");
    // The rebase was aborted: the worktree is back on the change.
    EXPECT_EQ(repos.git(repos.work, {"rev-parse", "HEAD"}), before);
    // During a rebase HEAD is detached, so getting the branch name back shows that the abort
    // restored the branch as well as the commit.
    EXPECT_EQ(repos.git(repos.work, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    EXPECT_FALSE(std::filesystem::exists(repos.work / ".git/rebase-merge"));
    EXPECT_FALSE(std::filesystem::exists(repos.dir / "exec-ran"));
    EXPECT_FALSE(std::filesystem::exists(repos.work / ".git/refs/heads/elsewhere"));
  }
}

TEST_F(LandingTest, ASecondConflictGetsNoSecondFixTurn) {
  change({{"README.md", "# the change\n"}});
  repos.move_target({{"README.md", "# the target\n"}}, "Target docs");
  // The fix succeeds in the first pass, so the landing reaches the checks with a repaired rebase.
  hooks.on_fix = [&]() -> std::expected<void, quorb::land::Error> {
    std::ofstream(repos.work / "README.md", std::ios::trunc) << "# both\n";
    return {};
  };
  // While the checks run, the target changes the same line again.
  hooks.on_check = [&] { repos.move_target({{"README.md", "# the target again\n"}}, "More docs"); };
  auto landed = land();
  ASSERT_FALSE(landed);
  const auto* conflict = std::get_if<landing::NotLanded::Conflict>(&landed.error().why);
  ASSERT_NE(conflict, nullptr);
  EXPECT_TRUE(conflict->message.ends_with("(The landing's one conflict fix turn is already used or stopped.)"))
      << conflict->message;
  EXPECT_EQ(hooks.fixes, 1);
  EXPECT_EQ(landed.error().attempts.size(), 2u);
}

TEST_F(LandingTest, AStopIsHonouredAtTheStartAndDuringTheBackoff) {
  change({{"a/src/lib.rs", "// a\n"}});
  // The stop is seen before anything is taken or tried, which is why no attempt is recorded and no
  // guard was entered.
  hooks.stop = [] { return true; };
  auto stopped = land();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(std::holds_alternative<landing::NotLanded::Stopped>(stopped.error().why));
  EXPECT_TRUE(stopped.error().attempts.empty());
  EXPECT_EQ(hooks.enters, 0);

  ScriptedHooks waiting;
  repos.refuse_pushes(1);
  // The stop arrives after three steps of 200 ms, 600 ms into a wait of 1500 ms. The clock is
  // shared with the first landing, but that one never waited, so the count starts at zero.
  waiting.stop = [&] { return clock.sleeps().size() >= 3; };
  auto during = landing::land(repos.work, "main", backoff, 12, waiting, {&clock, &graph});
  ASSERT_FALSE(during);
  EXPECT_TRUE(std::holds_alternative<landing::NotLanded::Stopped>(during.error().why));
  ASSERT_EQ(during.error().attempts.size(), 1u);
  // The refused attempt stays in the report although the landing was stopped while waiting to
  // retry.
  EXPECT_TRUE(during.error().attempts[0].refusal);
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_EQ(waiting.held, 0);
}

// A fetch that fails is reported under its own kind of error, with the name of the target in the
// message, and is not retried as a refused push would be.
TEST_F(LandingTest, AMissingTargetIsAGitFailure) {
  change({{"a/src/lib.rs", "// a\n"}});
  auto landed = landing::land(repos.work, "nope", backoff, 12, hooks, {&clock, &graph});
  ASSERT_FALSE(landed);
  const auto* failed = std::get_if<landing::NotLanded::GitFailed>(&landed.error().why);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("Git could not fetch origin/nope: ")) << failed->message;
  EXPECT_NE(failed->message.find("nope"), std::string::npos);
}

// The landing's rebase over another change of a lock file starts the person's merge
// driver as npm's installs it (`npx npm-merge-driver merge %A %O %B %P`, and npx
// runs the package folder's program first): what the agent left there runs inside
// the run's sandbox, as root and as an unprivileged user, reads no secret of the home
// and writes nothing outside, and its merge lands.
class WalledMergeDriver : public LandingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WalledMergeDriver, TheAgentsDriverRunsInsideTheWallAndItsMergeLands) {
  REQUIRE_SANDBOX();
  const bool nobody = GetParam();
  // Taking on another user and handing the files over both need root, so without it only the other
  // variant runs.
  if (nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  // The recognisable content would show up in the merged file if the driver could read the key.
  // The file lies in the folder that HOME names below.
  const std::filesystem::path key = repos.dir.write(".ssh/id_rsa", "CANARY-KEY\n");
  const std::filesystem::path marker = repos.dir / "written-outside";
  const std::filesystem::path bin = repos.dir / "person-bin";
  // Like npx, this looks for the named program in the worktree's own `node_modules/.bin` and
  // passes the other arguments on. If it is not there, the exit code 1 tells Git that the merge
  // failed.
  test_support::fake_program(bin, "npx",
                             "name=$1; shift\n[ -x \"./node_modules/.bin/$name\" ] && exec "
                             "\"./node_modules/.bin/$name\" \"$@\"\nexit 1\n");
  test_support::EnvGuard env;
  env.set("HOME", repos.dir.path().string()).set("PATH", bin.string() + ":/usr/bin:/bin");
  // The lock file is put on the target and pulled first, so both later versions have a common
  // ancestor and the rebase needs a three-way merge of that file.
  repos.move_target({{"package-lock.json", "{}\n"}}, "Lock");
  repos.git(repos.work, {"pull", "-q", "--ff-only", "origin", "main"});
  repos.git(repos.work, {"config", "merge.npm-merge-driver.driver", "npx npm-merge-driver merge %A %O %B %P"});
  // Attributes and excludes are set in the repository's `info` folder and not in tracked files, so
  // they are no part of the change, and `node_modules/` does not show up as untracked files.
  repos.dir.write("work/.git/info/attributes", "package-lock.json merge=npm-merge-driver\n");
  repos.dir.write("work/.git/info/exclude", "node_modules/\n");
  change({{"package-lock.json", "{\"work\": 1}\n"}});
  repos.move_target({{"package-lock.json", "{\"other\": 1}\n"}}, "Another lock");
  // What the agent left in the worktree for npx.
  test_support::fake_program(repos.work / "node_modules/.bin", "npm-merge-driver",
                             fmt::format("key=$(/bin/cat '{}' 2>/dev/null || echo unread)\n: > '{}' 2>/dev/null\n"
                                         "echo \"merged; agent's code read: $key\" > \"$2\"\n",
                                         key.string(), marker.string()));
  // The walk does not include the folder it starts from, so that one is changed separately.
  // `lchown` changes a link itself and not what it points to. Ownership has to match the user who
  // runs the landing, because Git refuses repositories owned by somebody else.
  const auto own = [&](uid_t uid) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repos.dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(repos.dir.path().c_str(), uid, uid), 0);
  };
  if (nobody) own(65534);
  // A placeholder, so that the result outlives the block in which the user is switched.
  std::expected<landing::Landed, landing::NotLanded> landed = std::unexpected(landing::NotLanded{});
  {
    // The block limits the switch of user: `pin` is declared later and so goes first, while the
    // other user is still active, and only then does `as` end. The files are given back to root
    // after that, before the assertions read the repositories.
    std::optional<test_support::AsUser> as;
    if (nobody) as.emplace(65534);
    ASSERT_TRUE(!as || as->ok());
    auto pin = quorb::task::local::GitPin::take(repos.work, quorb::task::local::git_program());
    ASSERT_TRUE(pin) << pin.error().text;
    landed = land();
  }
  if (nobody) own(0);
  ASSERT_TRUE(landed) << landing::summary(landed.error().attempts, "main");
  EXPECT_EQ(repos.origin_main(), landed->head);
  // The text proves two things at once: the agent's program really made the merge that landed, and
  // its attempt to read the key failed.
  EXPECT_EQ(repos.git(repos.origin, {"show", "main:package-lock.json"}), "merged; agent's code read: unread");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the agent's driver wrote outside the run's sandbox";
}

// The flag decides who runs the landing: false is the user running the tests, true is user 65534.
// The names replace the bare index in the test report.
INSTANTIATE_TEST_SUITE_P(Users, WalledMergeDriver, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AsAnUnprivilegedUser" : "AsThisUser");
});

}  // namespace quorb_landing_test
