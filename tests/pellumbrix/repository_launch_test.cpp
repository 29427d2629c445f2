// The detached launch: its checks against the task store, the files it leaves,
// the owner's environment, and the whole launch through the built program.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "nostr/contracts/json.h"
#include "pellumbrix/repository/launch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorb/task/command.h"
#include "quorb/task/store.h"
#include "repository_support.h"
#include "support/fake_program.h"
#include "support/git_apart.h"
#include "support/small_tmpfs.h"
#include "support/task_submit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace launch = pellumbrix::repository::launch;
using nlohmann::ordered_json;
using repository_support::route;
using Variables = std::vector<std::pair<std::string, std::string>>;

// The owner gets what a run needs by name: the launcher's PATH, the agents'
// programs (with the identities of the files the launcher found) and credentials, the decision route's choice, its
// temporary folder, and what names the launcher's outside services, so that its sandbox hides them as a run started
// in place does; nothing else.
TEST(RepositoryLaunch, TheOwnerSeesOnlyTheListedVariables) {
  const Variables launching{{"PATH", "/opt/bin"},
                            {"HOME", "/home/p"},
                            {"VELQUARINE_FOUND_PROGRAMS", "1:2:3:4.5:6.7 /opt/claude\n"},
                            {"CLAUDE_BIN", "/opt/claude"},
                            {"SECRET", "x"},
                            {"VELQUARINE_TOOLCHAIN_GO", "/go"},
                            {"VELQUARINE_TOOLCHAIN", "no"},
                            {"VANTELBY_API_KEY", "k"},
                            {"QUORB_ONE_CODEX_BIN", "/opt/agents/codex"},
                            {"QUORB_ONE_OTHER_BIN", "/no"},
                            {"OPENAI_API_KEY", "o"},
                            {"TMPDIR", "/srv/tmp"},
                            {"VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9"},
                            {"CODEX_HOME", "/c"},
                            {"SSH_AUTH_SOCK", "/home/p/.ssh/agent.sock"},
                            {"TMUX_TMPDIR", "/srv/tmux"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                            {"USER", "pat"}};
  // The comparison is between ordered vectors, so the order of the result counts too: USER stands
  // last in the input but second here, with LOGNAME derived from it. Of the 18 input pairs,
  // SECRET, the bare VELQUARINE_TOOLCHAIN and QUORB_ONE_OTHER_BIN drop out, which leaves 15;
  // LOGNAME and the detached mark make 17. The account name "db" goes unused because USER is set.
  EXPECT_EQ(launch::owner_environment(launching, std::string("db")),
            (Variables{{"PATH", "/opt/bin"},
                       {"USER", "pat"},
                       {"LOGNAME", "pat"},
                       {"HOME", "/home/p"},
                       {"CLAUDE_BIN", "/opt/claude"},
                       {"VELQUARINE_FOUND_PROGRAMS", "1:2:3:4.5:6.7 /opt/claude\n"},
                       {"VANTELBY_API_KEY", "k"},
                       {"CODEX_HOME", "/c"},
                       {"VELQUARINE_TOOLCHAIN_GO", "/go"},
                       {"QUORB_ONE_CODEX_BIN", "/opt/agents/codex"},
                       {"OPENAI_API_KEY", "o"},
                       {"TMPDIR", "/srv/tmp"},
                       {"VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9"},
                       {"SSH_AUTH_SOCK", "/home/p/.ssh/agent.sock"},
                       {"TMUX_TMPDIR", "/srv/tmux"},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                       {"VELQUARINE_REPOSITORY_DETACHED", "1"}}));
  // Without USER the account name from the user database names both; without
  // either, neither is set. Without a PATH (or an empty one) the owner searches the
  // system's folders.
  EXPECT_EQ(
      launch::owner_environment({}, std::string("db")),
      (Variables{
          {"PATH", "/usr/bin:/bin"}, {"USER", "db"}, {"LOGNAME", "db"}, {"VELQUARINE_REPOSITORY_DETACHED", "1"}}));
  EXPECT_EQ(launch::owner_environment({{"PATH", ""}}, std::nullopt),
            (Variables{{"PATH", "/usr/bin:/bin"}, {"VELQUARINE_REPOSITORY_DETACHED", "1"}}));
}

// A task store with one queued repository task and a grant that fits it.
struct LaunchFixture : ::testing::Test {
  // Declared ahead of store, whose initializer reads it. Members are destroyed in reverse order,
  // so the folder also outlives the other members.
  test_support::TempDir dir;
  fs::path store = dir / "store";
  // Mutable on purpose of use: grant_for reads it at the moment of the call, so a test that swaps
  // it changes the next grant and has to put it back afterwards.
  quorb::task::adapter::Configuration configuration =
      repository_support::configuration({route("devin", "swe", "local:devin-acp")});
  // Has to equal the model of the route in configuration, or the launch is refused because task
  // and configuration differ.
  std::string task_model = "swe";

  // Applies a submit command for task t1 and returns the stored task. The store handle is local
  // and closes on return, which frees the store's lock before a launch opens the same store.
  quorb::task::Task submit() {
    auto opened = quorb::task::Store::open(store);
    EXPECT_TRUE(opened.has_value());
    quorb::task::Command command = test_support::submit_command("t1", {.workspace = dir.path().string(),
                                                                       .model = task_model,
                                                                       .title = "Fix the form",
                                                                       .prompt = "Make the button send the form."});
    auto bytes = command.compact();
    EXPECT_TRUE(bytes.has_value());
    EXPECT_TRUE(opened->apply(*bytes).has_value());
    return *opened->show("t1");
  }

  // Binds a grant to one state of one task through its intent digest and revision. A task changed
  // after this call no longer fits the grant, so take the task fresh from the store first.
  std::string grant_for(const quorb::task::Task& task) {
    auto grant = repository_support::grant(configuration);
    grant.intent_digest = task.intent_digest;
    grant.expected_revision = task.revision;
    return grant.compact();
  }

  // Keeps the system's seams except for three: which program becomes the owner, the launcher's
  // environment, and the clock. The fixed clock puts 1700000000000 into the file names, so tests
  // can predict them. The path is captured by value because the lambda is called after this method
  // has returned.
  launch::Seams seams(fs::path program) {
    launch::Seams out = launch::system_seams();
    out.running_program = [program] { return std::expected<fs::path, std::string>(program); };
    out.environment = [] { return Variables{{"USER", "pat"}, {"SECRET", "x"}}; };
    out.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    return out;
  }

  // The store keeps its own files in the same folder, hence the prefix filter. Directory iteration
  // has no defined order, so the names are sorted before tests compare them as a list.
  std::vector<std::string> launch_files() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(store)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("repository-launch-")) out.push_back(name);
    }
    std::ranges::sort(out);
    return out;
  }
};

using RepositoryLaunchChecks = LaunchFixture;

TEST_F(RepositoryLaunchChecks, AGrantThatDoesNotFitTheTaskWritesNothing) {
  const auto task = submit();
  const std::string good = grant_for(task);
  const fs::path program = test_support::fake_program(dir.path(), "owner", "exit 0\n");
  // The grant is a function, so it is built when its case runs. The lambdas share the fixture's
  // configuration by reference, and a case that changes it restores it before returning; otherwise
  // the later cases would start from the wrong route.
  struct Case {
    std::string name;
    std::function<std::string()> grant;
    std::string error;
  };
  // The first two cases do not copy the task's digest and revision into the grant, and the
  // configuration or provider error is still the one that comes back. A reordering of the checks
  // in the launch can therefore change which message these cases see.
  const std::vector<Case> cases{
      {"no configuration",
       [&] {
         auto g = repository_support::grant(configuration);
         g.adapter_configuration.reset();  // and no wall time either
         return g.compact();
       },
       "repository launch requires an adapter configuration"},
      {"synthetic provider",
       [&] {
         auto synthetic = repository_support::configuration({route("synthetic", "swe", "in-process")});
         synthetic.decision_endpoint = "in-process";
         return repository_support::grant(synthetic).compact();
       },
       "the detached repository CLI requires the codex, claude, grok, opencode, or devin provider"},
      // A vertex route passes the provider check only on the Quorb V1 stage (the
      // configuration refuses it anywhere else); it fails later, on its model.
      {"vertex on the Quorb V1 stage",
       [&] {
         // The task was submitted for model "swe" and this route offers "gemini", so the mismatch
         // is found once the provider has been accepted. The grant is serialized before the devin
         // route is put back.
         configuration = repository_support::configuration({route("vertex", "gemini", "local:quorb-v1")});
         auto bytes = grant_for(task);
         configuration = repository_support::configuration({route("devin", "swe", "local:devin-acp")});
         return bytes;
       },
       "task and repository launch configuration differ"},
      {"revision",
       [&] {
         // The digest is the right one, so the revision is the one thing that does not fit: a task
         // at revision 1, for example, gets a grant that expects 2.
         auto g = repository_support::grant(configuration);
         g.intent_digest = task.intent_digest;
         g.expected_revision = task.revision + 1;
         return g.compact();
       },
       "the expected task revision does not match"},
      {"model",
       [&] {
         // The provider stays devin and just the model changes, from "swe" to "other". That
         // separates this case from the provider check.
         configuration = repository_support::configuration({route("devin", "other", "local:devin-acp")});
         auto bytes = grant_for(task);
         configuration = repository_support::configuration({route("devin", "swe", "local:devin-acp")});
         return bytes;
       },
       "task and repository launch configuration differ"},
      {"pinned program",
       [&] {
         // A digest of the right shape, the prefix and 64 hexadecimal digits, that does not belong
         // to the fake owner. The refusal is thus about the program and not about a malformed
         // value.
         configuration.expected_controller_digest = "sha256:" + std::string(64, 'a');
         auto bytes = grant_for(task);
         configuration.expected_controller_digest.reset();
         return bytes;
       },
       "repository controller differs from the pinned executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string grant = c.grant();
    auto launched = launch::start(store, grant, seams(program));
    // ASSERT leaves the test here if a launch succeeds, because error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), c.error);
  }
  // One check after the loop covers all the cases, since a file left by an earlier case would
  // still be in the store.
  EXPECT_TRUE(launch_files().empty());
}

// A store on a full disk: the launch names the file it could not write, starts no
// owner and leaves none of its files behind.
TEST_F(RepositoryLaunchChecks, AFullDiskLaunchesNothingAndLeavesNothing) {
  // One mebibyte (1 << 20 bytes) for the store's folder. It has to be in place before submit, so
  // that the task store is created on the small disk.
  const test_support::SmallTmpfs disk(store, 1 << 20);
  REQUIRE_SMALL_TMPFS(disk);
  const auto task = submit();
  const std::string grant = grant_for(task);
  // The marker lies beside the store and not in it. On the full disk the owner could not create
  // it, and its absence would then say nothing about whether the owner ran.
  const fs::path started = dir / "owner-started";
  const fs::path program = test_support::fake_program(dir.path(), "owner", ": > '" + started.string() + "'\n");
  // Filled after the task is stored, because submit itself needs room to write. The launch's grant
  // copy is then the write that fails.
  ASSERT_TRUE(disk.fill());
  auto launched = launch::start(store, grant, seams(program));
  ASSERT_FALSE(launched.has_value());
  // The name is built from the task id, the launcher's process id and the seam's clock. The path
  // is canonical because the launch reports the resolved store folder, which differs from the
  // given one if the temporary folder is reached through a symbolic link.
  const std::string copy =
      (fs::canonical(store) / fmt::format("repository-launch-t1-{}-1700000000000.grant.json", ::getpid())).string();
  EXPECT_EQ(launched.error(), "cannot write " + copy + ": No space left on device (os error 28)");
  EXPECT_TRUE(launch_files().empty());
  EXPECT_FALSE(fs::exists(started));
}

TEST_F(RepositoryLaunchChecks, ATaskThatIsNoLongerQueuedCannotLaunch) {
  const auto task = submit();
  auto opened = quorb::task::Store::open(store);
  quorb::task::Command cancel;
  cancel.command_id = "cancel-t1";
  cancel.task_id = "t1";
  cancel.expected_revision = task.revision;
  cancel.action.value = quorb::task::Action::Cancel{"no longer needed"};
  ASSERT_TRUE(opened->apply(*cancel.compact()).has_value());
  // Read again after the cancellation, so that the grant carries the new revision. With the old
  // task the launch could be refused for its revision and the state check would not be reached.
  const auto cancelled = *opened->show("t1");
  opened = std::unexpected(quorb::task::Error::not_found());  // drop the store lock
  auto launched = launch::start(store, grant_for(cancelled), seams("/bin/true"));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "the task cannot make this transition");
  EXPECT_TRUE(launch_files().empty());
}

TEST_F(RepositoryLaunchChecks, TheOwnerStartsInItsOwnSessionWritingToTheDiagnosticFile) {
  const auto task = submit();
  const std::string grant = grant_for(task);
  // The owner says its arguments, its environment and whether it leads a session.
  const fs::path program = test_support::fake_program(dir.path(), "owner",
                                                      "echo \"args: $*\"\n"
                                                      "env | /usr/bin/sort\n"
                                                      "set -- $(/bin/cat /proc/$$/stat)\n"
                                                      "[ \"$6\" = \"$$\" ] && echo leads-session\n"
                                                      "echo to-stderr >&2\n");
  const auto launched = launch::start(store, grant, seams(program));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  ::waitpid(static_cast<pid_t>(launched->owner_process), nullptr, 0);

  // The owner has been waited for by now, so its output file is complete. Reading before that wait
  // would race with the script's echo lines.
  const fs::path root = fs::canonical(store);
  const std::string base = fmt::format("repository-launch-t1-{}-1700000000000", ::getpid());
  // In sorted order the grant copy comes first, since after the shared base name ".g" sorts before
  // ".j".
  EXPECT_EQ(launch_files(), (std::vector<std::string>{base + ".grant.json", base + ".jsonl"}));
  EXPECT_EQ(*platform::files::read_file(root / (base + ".grant.json")), grant);
  // The digest covers the exact bytes of the grant as given, the same bytes that the copy in the
  // store holds. Parsing and writing the grant anew could change both.
  EXPECT_EQ(launched->grant_digest, nostr::contracts::json::digest_bytes(grant));
  EXPECT_EQ(launched->diagnostic_path, (root / (base + ".jsonl")).string());
  const auto receipt = launched->to_json();
  EXPECT_EQ(receipt["admission"], "pending");
  // Readers see the receipt's keys in the order they were added. With sorted keys "admission"
  // would come first.
  EXPECT_EQ(receipt.begin().key(), "task_id");

  const std::string output = *platform::files::read_file(root / (base + ".jsonl"));
  EXPECT_NE(
      output.find("args: repository --store " + root.string() + " --grant " + (root / (base + ".grant.json")).string()),
      std::string::npos);
  EXPECT_NE(output.find("LOGNAME=pat\n"), std::string::npos);
  // The seam's environment has no PATH, so this is the default the launch puts in.
  EXPECT_NE(output.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_EQ(output.find("SECRET"), std::string::npos);
  // The script splits its own /proc stat line into words; the sixth is the session id. Equal to
  // the script's process id, it shows that the owner leads its session and is detached from the
  // launcher's.
  EXPECT_NE(output.find("leads-session\n"), std::string::npos);
  EXPECT_NE(output.find("to-stderr\n"), std::string::npos);
}

// ---- through the built program ----

struct ProgramRan {
  std::string out;
  std::string err;
  // Stays empty when the child cannot be reaped. An empty value equals no number, so a comparison
  // with 0 or 2 then fails.
  std::optional<int> code;
};

// Runs the built program to its end and collects both streams. The environment is cleared first,
// so what git_apart and the loop add afterwards is kept and nothing of the test's own environment
// leaks in.
ProgramRan run_launch_program(std::vector<std::string> args, const Variables& env) {
  platform::process::Command command(PELLUMBRIX_BIN);
  command.args(args).env_clear();
  test_support::git_apart(command);
  for (const auto& [name, value] : env) command.env(name, value);
  command.standard_output(platform::process::Stdio::Pipe).standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  EXPECT_TRUE(child.has_value());
  ProgramRan ran;
  platform::process::Wait how;
  // Both pipes are drained in one wait. Reading them one after the other could hang: a child
  // blocked on a full second pipe does not close the first.
  how.stdout_end = how.stderr_end = true;
  how.on_stdout = [&](std::string_view bytes) { ran.out += bytes; };
  how.on_stderr = [&](std::string_view bytes) { ran.err += bytes; };
  (void)child->wait(how);
  if (auto status = child->reap()) ran.code = status->code;
  return ran;
}

using RepositoryProgram = LaunchFixture;

TEST_F(RepositoryProgram, ADetachedLaunchAnswersAtOnceAndTheOwnerReportsInItsFile) {
  // The owner outlives the launcher; this process takes it in to reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto task = submit();
  const fs::path grant = dir.write("grant.json", grant_for(task));
  // HOME is an empty folder, and neither PATH nor DEVIN_BIN is passed. The search for devin can
  // then find nothing through the variable or under the home folder, which the expected diagnostic
  // relies on.
  const Variables env{{"HOME", (dir / "home").string()}, {"USER", "pat"}};
  fs::create_directories(dir / "home");
  const ProgramRan ran = run_launch_program(
      {"repository", "--grant", grant.string(), "--store", store.string(), "--detach"}, env);
  ASSERT_EQ(ran.code, 0) << ran.err;
  ASSERT_TRUE(ran.out.ends_with("}\n"));
  const auto receipt = ordered_json::parse(ran.out);
  EXPECT_EQ(receipt["task_id"], "t1");
  EXPECT_EQ(receipt["admission"], "pending");

  // The owner runs the mode without --detach and prints its diagnostic there: no
  // devin program is on this computer for the devin route.
  ::waitpid(receipt["owner_process"].get<pid_t>(), nullptr, 0);
  // The built program uses its real clock and process id, so the file name cannot be worked out
  // here as in the tests with seams; the receipt is the way to find it.
  const auto diagnostic = platform::files::read_file(receipt["diagnostic_path"].get<std::string>());
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ(*diagnostic, "{\"error\":\"no devin binary in DEVIN_BIN, PATH, or ~/.local/bin\",\"cause\":\"devin\"}\n");

  // The same grant without --detach fails the same way, on standard error.
  const ProgramRan direct = run_launch_program({"repository", "--grant", grant.string(), "--store", store.string()},
                                               env);
  EXPECT_EQ(direct.code, 2);
  // The same grant gives the same text a second time, so the owner's failed run has not turned the
  // answer into a revision or state error.
  EXPECT_EQ(direct.err, *diagnostic);
  EXPECT_EQ(direct.out, "");

  // Refusals of the launch are diagnostics without cause.
  const fs::path bad = dir.write("bad.json", "{");
  const ProgramRan refused = run_launch_program(
      {"repository", "--grant", bad.string(), "--store", store.string(), "--detach"}, env);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err.find("\"cause\""), std::string::npos);
}

}  // namespace

namespace {

TEST_F(RepositoryProgram, AGrantWithoutConfigurationRunsWithoutADecisionDoorAndIsRefused) {
  // A grant without a configuration has no decision door; the run itself refuses it.
  auto bare = repository_support::grant(configuration);
  bare.adapter_configuration.reset();  // and no wall time either
  const fs::path bare_grant = dir.write("bare.json", bare.compact());
  // No task was submitted, and the refusal still names the configuration. Without --detach the run
  // itself answers, so the text differs from the launch's "requires an adapter configuration" and
  // carries a cause.
  const ProgramRan refused = run_launch_program(
      {"repository", "--grant", bare_grant.string(), "--store", store.string()}, {{"HOME", dir.path().string()}});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "{\"error\":\"missing repository configuration\",\"cause\":\"configuration\"}\n");
}

}  // namespace
