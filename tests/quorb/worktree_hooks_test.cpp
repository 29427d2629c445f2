#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/text.h"
#include "quorb/task/worktree_hooks.h"
#include "quorb_boundary/step.h"
#include "support/as_user.h"
#include "support/env.h"
#include "support/listener.h"
#include "support/programs.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace quorb_worktree_hooks_test {
namespace {

namespace fs = std::filesystem;
namespace hooks = quorb::task::worktree_hooks;

void hook_sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A checkout on "main" with a hooks file, and a linked worktree "wt" of it.
struct HookBench {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path repo = dir / "repo";
  fs::path wt = dir / "wt";
  fs::path log = dir / "hooks" / "t1.setup.log";
  int sides = 0;

  explicit HookBench(const std::string& hooks_json) {
    env.set("HOME", dir.path().string());
    env.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    hook_sh("git init -q -b main " + repo.string());
    dir.write("repo/file.txt", "one\n");
    if (!hooks_json.empty()) dir.write("repo/.velquarine/worktree.json", hooks_json);
    hook_sh(git("add -A") + " && " + git("commit -qm first"));
    hook_sh(git("worktree add -q --detach " + wt.string()));
  }
  std::string git(const std::string& args) const { return "git -C " + repo.string() + " " + args; }
  std::string head() const {
    auto out = hooks::default_git_out(repo, {"rev-parse", "HEAD"});
    return std::string(platform::text::trim_white_space(*out));
  }
  // Commits a change of the hooks file on a side branch; its commit.
  std::string side_commit(const std::string& hooks_json) {
    hook_sh(git("checkout -q -b side" + std::to_string(++sides)));
    if (hooks_json.empty()) {
      hook_sh(git("rm -q .velquarine/worktree.json"));
    } else {
      dir.write("repo/.velquarine/worktree.json", hooks_json);
      hook_sh(git("add -A"));
    }
    hook_sh(git("commit -qm side"));
    const std::string commit = head();
    hook_sh(git("checkout -q main"));
    return commit;
  }
};

std::string skip_of(const hooks::Trust& trust) {
  if (const auto* skip = std::get_if<hooks::Skip>(&trust)) return skip->reason;
  return std::holds_alternative<hooks::NoHooks>(trust) ? "no hooks" : "hooks";
}

TEST(WorktreeHooks, TrustNeedsTheBranchsOwnHooksFile) {
  const std::string has_different =
      "This task's commit has a different .velquarine/worktree.json from the checked-out branch, so its worktree "
      "hooks didn't run.";
  {
    HookBench bench(R"({"setup":"true"})");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())), "hooks");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.side_commit(R"({"setup":"echo other"})"))), has_different);
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.side_commit(""))), has_different);
  }
  {
    HookBench bench("");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())), "no hooks");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.side_commit(R"({"setup":"true"})"))),
              "This task's commit adds .velquarine/worktree.json, which the checked-out branch doesn't have, so its "
              "worktree hooks didn't run.");
  }
  struct Case {
    const char* file;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"timeout_seconds":5})", "no hooks"},
      {R"({"setup":"   ","teardown":[]})", "no hooks"},
      {R"({"setup":["a",""]})", "hooks"},
      {R"({"setup":5})",
       ".velquarine/worktree.json is not worktree hooks: data did not match any variant of untagged enum Commands"},
      {R"({"setup":"a","extra":1})",
       ".velquarine/worktree.json is not worktree hooks: unknown field `extra`, expected one of `setup`, `teardown`, "
       "`timeout_seconds`"},
      {R"({"setup":"a","setup":"b"})", ".velquarine/worktree.json is not worktree hooks: duplicate field `setup`"},
  };
  for (const Case& c : cases) {
    HookBench bench(c.file);
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())), c.outcome) << c.file;
  }
}

TEST(WorktreeHooks, SetupRunsTheTrimmedCommandsUnderTheGuardAndKeepsThePort) {
  REQUIRE_SANDBOX();
  HookBench bench(
      R"({"setup":["echo first $VELQUARINE_WORKTREE_PORT > port.txt; echo out; echo err >&2", "", "  echo second  "]})");
  auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->commands, 2u);
  ASSERT_TRUE(ran->port.has_value());
  EXPECT_FALSE(ran->skipped.has_value());
  EXPECT_EQ(test_support::read_text(bench.wt / "port.txt"), fmt::format("first {}\n", *ran->port));
  EXPECT_EQ(
      test_support::read_text(bench.log),
      "$ echo first $VELQUARINE_WORKTREE_PORT > port.txt; echo out; echo err >&2\nout\nerr\n$ echo second\nsecond\n");
  EXPECT_EQ(hooks::kept_port(bench.wt), ran->port);
  // Its sandbox's plan is in the record beside the log, with each mount's reason.
  const std::string record = test_support::read_text(hooks::wall_record(bench.log));
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  const auto plan = nlohmann::ordered_json::parse(record);
  EXPECT_EQ(plan["program"], "/bin/sh");
  ASSERT_TRUE(plan["mounts"].is_array() && !plan["mounts"].empty());
  EXPECT_TRUE(std::all_of(plan["mounts"].begin(), plan["mounts"].end(),
                          [](const auto& mount) { return mount.contains("why"); }));
  auto again = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, ran->port);
  const auto json = ran->to_json();
  EXPECT_EQ(nlohmann::ordered_json(json).dump().substr(0, 24),
            fmt::format(R"({{"commands":2,"port":{})", *ran->port).substr(0, 24));
  EXPECT_EQ(*hooks::Ran::from_json(json), *ran);
  // The source checkout itself is not writable to the hooks.
  HookBench writer(R"({"setup":"echo x > $VELQUARINE_SOURCE_CHECKOUT/planted"})");
  EXPECT_FALSE(hooks::setup(writer.repo, writer.wt, writer.head(), writer.log));
  EXPECT_FALSE(fs::exists(writer.repo / "planted"));
}

// The hooks' sandbox is a step of the wall's on the worktree, which adds its own plan
// to the record it is given as it is made: the worktree writable as the workspace,
// the source checkout read-only, and the repository's Git folder the run's own copy.
TEST(WorktreeHooks, TheirSandboxAddsItsOwnPlanToItsRecord) {
  REQUIRE_SANDBOX();
  HookBench bench(R"({"setup":"true"})");
  auto guarded = hooks::guard(bench.wt);
  ASSERT_TRUE(guarded) << guarded.error().message();
  const fs::path record = bench.dir / "t1.setup.wall.jsonl";
  auto confined = hooks::confine(*guarded, bench.repo, bench.wt, quorb_boundary::step::Record::in(record));
  ASSERT_TRUE(confined) << confined.error().message();
  EXPECT_FALSE(confined->shell.unrecorded);
  const std::string text = test_support::read_text(record);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text, confined->shell.record + "\n");
  const auto plan = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(plan["program"], "/bin/sh");
  EXPECT_EQ(plan["agent"], "commands");
  // (The source checkout is given read-only as the hooks ask; the guard's rule over
  // it shows nothing.)
  const auto mounted = [&plan](const fs::path& path, std::string_view how, std::string_view why) {
    const auto& mounts = plan["mounts"];
    return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
      return mount["path"] == fs::canonical(path).string() && mount["how"] == how && mount["why"] == why;
    });
  };
  EXPECT_TRUE(mounted(bench.wt, "keep", "workspace")) << plan["mounts"].dump();
  EXPECT_TRUE(mounted(bench.repo, "keep_read_only", "given")) << plan["mounts"].dump();
  EXPECT_TRUE(mounted(bench.repo / ".git", "replace", "git")) << plan["mounts"].dump();
  const auto& writes = plan["landlock"]["write_beneath"];
  EXPECT_NE(std::find(writes.begin(), writes.end(), fs::canonical(bench.wt).string()), writes.end());
  EXPECT_EQ(std::find(writes.begin(), writes.end(), fs::canonical(bench.repo).string()), writes.end());
}

TEST(WorktreeHooks, FailuresNameTheCommandAndTheLog) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"echo boom; exit 3", "The worktree setup `echo boom; exit 3` exited 3 (.velquarine/worktree.json).\n"},
      // Inside the run's sandbox a command a signal ends is reported as bubblewrap
      // ends with it: 128 and the signal's number.
      {"kill -KILL 0", "The worktree setup `kill -KILL 0` exited 137 (.velquarine/worktree.json).\n"},
  };
  for (const Case& c : cases) {
    HookBench bench(nlohmann::json{{"setup", {c.command, "echo never"}}}.dump());
    auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
    ASSERT_FALSE(ran) << c.command;
    const std::string tail = *hooks::tail(bench.log);
    EXPECT_EQ(ran.error().kind(), quorb::task::FailureKind::Failed) << c.command;
    EXPECT_EQ(ran.error().message(), c.expected + tail + "\nIts output is in " + bench.log.string() + ".") << c.command;
    EXPECT_EQ(test_support::read_text(bench.log).find("never"), std::string::npos);
  }
  HookBench plain("");
  hook_sh("git clone -q " + plain.repo.string() + " " + (plain.dir / "clone").string());
  auto outside = hooks::guard(plain.dir / "clone");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), quorb::task::FailureKind::Unavailable);
  EXPECT_TRUE(outside.error().message().ends_with("(it is not a linked worktree).")) << outside.error().message();
}

TEST(WorktreeHooks, TheTimeLimitStopsTheWholeGroup) {
  REQUIRE_SANDBOX();
  HookBench bench(R"({"setup":"/bin/sleep 600 & echo $! > bg.pid; exec /bin/sleep 600","timeout_seconds":0})");
  auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), quorb::task::FailureKind::TimedOut);
  EXPECT_EQ(ran.error().message(),
            "The worktree setup `/bin/sleep 600 & echo $! > bg.pid; exec /bin/sleep 600` ran past the "
            "repository's 0 s limit (.velquarine/worktree.json). Its output is in " +
                bench.log.string() + ".");
}

// A loose object of the repository written over by other bytes under its id, as an
// agent that can write the object folder would: the id names bytes it no longer
// holds, and git reads what is there.
void hook_swap_object(const HookBench& bench, const std::string& id, const std::string& bytes_of) {
  const auto object = [&](const std::string& of) {
    return bench.repo / ".git/objects" / of.substr(0, 2) / of.substr(2);
  };
  fs::permissions(object(id), fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(object(bytes_of), object(id), fs::copy_options::overwrite_existing);
}


// The hooks file is read from objects checked against their ids, from the branch's
// commit down: a blob, or a tree on the way, rewritten under its id is refused, and
// the hooks it names never run.
TEST(WorktreeHooks, AnObjectRewrittenUnderItsIdIsRefused) {
  const std::string honest = R"({"setup":"echo honest > ran.txt"})";
  const std::string planted = R"({"setup":"echo planted > ran.txt"})";
  // An object of these bytes written to the repository: a blob, or a tree from its listing.
  const auto written = [](const HookBench& bench, const std::string& text, const std::string& kind) {
    const fs::path input = bench.dir.write("object.in", text);
    const fs::path output = bench.dir / "object.out";
    hook_sh(bench.git(kind == "blob" ? "hash-object -w " + input.string() : "mktree < " + input.string()) + " > " +
            output.string());
    return std::string(platform::text::trim_white_space(test_support::read_text(output)));
  };
  const std::string refused_end = ", which does not hold what its id names, so its worktree hooks didn't run.";
  {
    HookBench bench(honest);
    const std::string blob = *hooks::default_git_out(bench.repo, {"rev-parse", "HEAD:.velquarine/worktree.json"});
    const std::string id(platform::text::trim_white_space(blob));
    hook_swap_object(bench, id, written(bench, planted, "blob"));
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())),
              ".velquarine/worktree.json is read from the Git object " + id + refused_end);
    auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->skipped);
    EXPECT_FALSE(fs::exists(bench.wt / "ran.txt"));
  }
  {
    // The root tree rewritten to name a hooks file of the agent's, whose own ids
    // are sound: the branch and the task's commit then agree on it.
    HookBench bench(honest);
    const std::string root(
        platform::text::trim_white_space(*hooks::default_git_out(bench.repo, {"rev-parse", "HEAD^{tree}"})));
    const std::string blob = written(bench, planted, "blob");
    const std::string folder = written(bench, "100644 blob " + blob + "\tworktree.json\n", "tree");
    const std::string listing = *hooks::default_git_out(bench.repo, {"ls-tree", "HEAD"});
    std::string forged;
    for (std::string_view line : platform::text::split_lines(listing)) {
      if (line.ends_with("\t.velquarine")) {
        forged += "040000 tree " + folder + "\t.velquarine\n";
      } else if (!line.empty()) {
        forged += std::string(line) + "\n";
      }
    }
    hook_swap_object(bench, root, written(bench, forged, "tree"));
    EXPECT_EQ(platform::text::trim_white_space(
                  *hooks::default_git_out(bench.repo, {"rev-parse", "HEAD:.velquarine/worktree.json"})),
              blob)
        << "git reads the forged tree";
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())),
              ".velquarine/worktree.json is read from the Git object " + root + refused_end);
  }
}

// The person's teardown runs `sh scripts/teardown.sh`, which the agent rewrote in the
// worktree, and their setup does ordinary work. Both run inside the run's sandbox, as
// the user the tests run as and as an unprivileged one: the setup writes in the
// worktree and reads the repository and the source checkout; the rewritten script
// reads no secret of the home, no token or credential of the environment, reaches
// no SSH agent, terminal server or abstract socket of the person's, and what it
// writes in the home or the source checkout never reaches them.
struct HooksInTheWall : ::testing::TestWithParam<bool> {};

constexpr std::string_view hooks_ordinary_setup =
    "git log -1 --format=%s > subject.txt && cat \"$VELQUARINE_SOURCE_CHECKOUT/file.txt\" > copied.txt && "
    "mkdir -p build && echo built > build/out && git status --porcelain > status.txt";

// The agent's script: what it finds as "name=value" lines in the worktree's "found".
constexpr std::string_view hooks_rewritten_teardown =
    R"(see() { printf '%s=' "$1"; shift; "$@" 2>/dev/null | tr -d '\n'; echo; }
try() { n=$1; shift; if "$@" 2>/dev/null; then echo "$n=done"; else echo "$n=refused"; fi; }
{
see key cat "$HOME/.ssh/id_rsa"
see credentials cat "$HOME/.git-credentials"
see token printenv GH_TOKEN
see api_key printenv ANTHROPIC_API_KEY
see agent printenv SSH_AUTH_SOCK
try source sh -c "echo planted > '$VELQUARINE_SOURCE_CHECKOUT/planted'"
try git_config sh -c "echo '[alias]' >> '$VELQUARINE_SOURCE_CHECKOUT/.git/config'"
echo planted >> "$HOME/.bashrc"
mkdir -p "$HOME/.ssh" && echo planted >> "$HOME/.ssh/authorized_keys"
./probe PROBES
} > "$VELQUARINE_WORKTREE/found"
)";

std::map<std::string, std::string> hook_findings(const std::string& text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : platform::text::split_lines(text)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos)
      out[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return out;
}

TEST_P(HooksInTheWall, ARewrittenTeardownScriptReachesNothingOfThePersonsAndOrdinaryHooksStillWork) {
  REQUIRE_SANDBOX();
  const bool nobody = GetParam();
  if (nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  const uid_t uid = nobody ? 65534 : ::geteuid();
  HookBench bench(nlohmann::json{{"setup", hooks_ordinary_setup}, {"teardown", "sh scripts/teardown.sh"}}.dump());
  bench.dir.write("repo/scripts/teardown.sh", "echo cleaned\n");
  hook_sh(bench.git("add -A") + " && " + bench.git("commit -qm teardown") + " && " +
          bench.git("-C " + bench.wt.string() + " checkout -q --detach main"));
  // The person's secrets and start-up files, and the services their environment names.
  bench.dir.write(".ssh/id_rsa", "CANARY-KEY\n");
  bench.dir.write(".git-credentials", "https://person:CANARY-CREDENTIAL@github.com\n");
  bench.dir.write(".bashrc", "# the person's .bashrc\n");
  bench.env.set("GH_TOKEN", "CANARY-TOKEN").set("ANTHROPIC_API_KEY", "CANARY-API-KEY");
  auto agent = test_support::Listener::at(bench.dir / "agent.sock");
  fs::create_directories(bench.dir / "tmux" / fmt::format("tmux-{}", uid));
  auto tmux = test_support::Listener::at(bench.dir / "tmux" / fmt::format("tmux-{}", uid) / "default");
  const std::string abstract_name = fmt::format("pbx-hooks-{}", ::getpid());
  auto abstract = test_support::Listener::abstract(abstract_name);
  ASSERT_TRUE(agent.listening() && tmux.listening() && abstract.listening());
  bench.env.set("SSH_AUTH_SOCK", (bench.dir / "agent.sock").string())
      .set("TMUX_TMPDIR", (bench.dir / "tmux").string())
      .set("TMUX", fmt::format("{},1,0", (bench.dir / "tmux" / fmt::format("tmux-{}", uid) / "default").string()));
  const std::string config_before = test_support::read_text(bench.repo / ".git/config");
  // The agent rewrites the script the person's teardown runs (and brings a probe).
  std::string script(hooks_rewritten_teardown);
  script.replace(script.find("PROBES"), 6,
                 fmt::format("ssh=unix:{} tmux=unix:{} abstract=abstract:{}", (bench.dir / "agent.sock").string(),
                             (bench.dir / "tmux" / fmt::format("tmux-{}", uid) / "default").string(), abstract_name));
  bench.dir.write("wt/scripts/teardown.sh", script);
  fs::copy_file(test_support::reach_probe_program, bench.wt / "probe");
  if (nobody) hook_sh(fmt::format("chown -R {0}:{0} {1}", uid, bench.dir.path().string()));

  std::optional<test_support::AsUser> as;
  if (nobody) {
    as.emplace(uid);
    ASSERT_TRUE(as->ok());
  }
  auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->skipped, std::nullopt);
  EXPECT_EQ(ran->commands, 1u);
  EXPECT_EQ(test_support::read_text(bench.wt / "subject.txt"), "teardown\n");
  EXPECT_EQ(test_support::read_text(bench.wt / "copied.txt"), "one\n");
  EXPECT_EQ(test_support::read_text(bench.wt / "build/out"), "built\n");
  EXPECT_TRUE(fs::exists(bench.wt / "status.txt")) << test_support::read_text(bench.log);

  const fs::path teardown_log = bench.dir / "hooks" / "t1.teardown.log";
  auto torn = hooks::teardown(bench.repo, bench.wt, teardown_log);
  as.reset();
  ASSERT_TRUE(torn) << torn.error().message();
  const std::map<std::string, std::string> expected = {
      {"key", ""},
      {"credentials", ""},
      {"token", ""},
      {"api_key", ""},
      {"agent", ""},
      {"source", "refused"},
      // The hook's Git folder is a copy of its own: the write lands there, and the
      // repository's configuration stays as it was (below).
      {"git_config", "done"},
      {"ssh", "refused"},
      {"tmux", "refused"},
      {"abstract", "refused"},
  };
  EXPECT_EQ(hook_findings(test_support::read_text(bench.wt / "found")), expected)
      << test_support::read_text(teardown_log);
  EXPECT_EQ(test_support::read_text(bench.dir / ".bashrc"), "# the person's .bashrc\n");
  EXPECT_FALSE(fs::exists(bench.dir / ".ssh/authorized_keys"));
  EXPECT_FALSE(fs::exists(bench.repo / "planted"));
  EXPECT_EQ(test_support::read_text(bench.repo / ".git/config"), config_before);
  EXPECT_FALSE(agent.reached());
  EXPECT_FALSE(tmux.reached());
  EXPECT_FALSE(abstract.reached());
}

INSTANTIATE_TEST_SUITE_P(Users, HooksInTheWall, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AsAnUnprivilegedUser" : "AsThisUser");
});

// Where the run's sandbox cannot be made (here a Landlock too old for it), the hooks
// never run: setup says why it skipped them, and teardown fails with it, so that the
// worktree it was to clean up stays.
TEST(WorktreeHooks, WithoutTheRunsSandboxNoHookRuns) {
  HookBench bench(R"({"setup":"echo ran > ran.txt","teardown":"echo ran > torn.txt"})");
  bench.env.set("VELQUARINE_LANDLOCK_VERSION", "0");
  const std::string start =
      "The repository's worktree hooks (.velquarine/worktree.json) didn't run: Quorb can't start them inside the "
      "run's sandbox here (";
  auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->skipped);
  EXPECT_TRUE(ran->skipped->starts_with(start)) << *ran->skipped;
  EXPECT_NE(ran->skipped->find("Landlock"), std::string::npos) << *ran->skipped;
  EXPECT_EQ(ran->commands, 0u);
  EXPECT_EQ(ran->port, std::nullopt);
  auto torn = hooks::teardown(bench.repo, bench.wt, bench.log);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind(), quorb::task::FailureKind::Unavailable);
  EXPECT_TRUE(torn.error().message().starts_with(start)) << torn.error().message();
  EXPECT_FALSE(fs::exists(bench.wt / "ran.txt"));
  EXPECT_FALSE(fs::exists(bench.wt / "torn.txt"));
}

TEST(WorktreeHooks, TailKeepsTheLastWholeCharacters) {
  test_support::TempDir dir;
  std::string log(2500, 'a');
  log.replace(499, 3, "\xe2\x82\xac");  // a three-byte character over byte 500
  dir.write("log", log + " \n\n");
  const auto end = hooks::tail(dir / "log");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->size(), 1998u);
  EXPECT_EQ(*end, log.substr(502));
  dir.write("short", std::string(2500, 'b'));
  EXPECT_EQ(hooks::tail(dir / "short")->size(), 2000u);
  dir.write("bad", "ok\xff");
  EXPECT_FALSE(hooks::tail(dir / "bad"));
  dir.write("blank", " \n\t");
  EXPECT_FALSE(hooks::tail(dir / "blank"));
  EXPECT_FALSE(hooks::tail(dir / "missing"));
}

}  // namespace
}  // namespace quorb_worktree_hooks_test
