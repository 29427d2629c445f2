/*
 * Sets up a real task on disk and drives it for the task-host tests. The constructor makes a small
 * git repository with a linked worktree and submits task "t1" to a store; the other methods open
 * that store again for each use, so they see what a separately running program has written to it.
 * Changes and grants carry the task's revision as just read, so they must be built right before
 * they are used. The free functions start the built program in a bare environment, collect its
 * output, and pick notes out of the trace that a run leaves in the store.
 */
#include "task_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/process.h"
#include "quorb/task/owner/grant.h"
#include "quorb_boundary/source.h"
#include "repository_support.h"
#include "support/chat_side.h"
#include "support/git_apart.h"
#include "support/paths.h"

namespace task_run {

namespace {

// The run's sandbox of the hosts these tests run in this process starts its
// programs through the entry of the front the build made.
[[maybe_unused]] const bool task_run_wall_entry = (quorb_boundary::source::use_entry(PELLUMBRIX_BIN), true);

}  // namespace

namespace fs = std::filesystem;

namespace {

// One shell line of git commands, without the user's git configuration or output.
void task_run_git_quietly(const std::string& line) {
  // The line is put between single quotes for the shell, so it must not hold a single quote
  // itself. Its commands are joined with &&, so the first that fails makes the whole line fail and
  // the check below reports it, though git's own message is discarded.
  const std::string quiet = "GIT_CONFIG_GLOBAL=/dev/null " + test_support::git_apart_words() + "/bin/sh -c '" + line +
                            "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(quiet.c_str()), 0);
}

}  // namespace

// The path members are set by their initialisers before this body runs. `workspace` is not created
// here as a folder: `git worktree add` makes it, from the commit, so a file must be written and
// committed in "main" first to show up there.
TaskRun::TaskRun(std::optional<std::string> image, std::string prompt) {
  const fs::path main = fs::canonical(dir.path()) / "main";
  fs::create_directories(main);
  fs::create_directories(records);
  fs::create_directories(dir.path() / "home/.velquarine");
  // Written before a program is started with this HOME, since these settings are what lets agents
  // write to `records`, which lies outside the worktree.
  std::ofstream(dir.path() / "home/.velquarine/settings.json")
      << R"({"schema": "velquarine.settings.v1", "quorb": {"agent_writes": [")" << records.string() << "\"]}}\n";
  std::ofstream(main / "form.html") << "<form></form>\n";
  fs::create_directories(main / "tests");
  std::ofstream(main / "tests" / "test_x.py") << "def test_x():\n    assert False\n";
  // The name and address are given on the command because the global git configuration is switched
  // off and a commit needs both. The worktree comes last, as it needs a commit to check out.
  const std::string line = "cd " + main.string() +
                           " && git init -q && git add -A && git -c user.name=t -c user.email=t@e commit -qm first"
                           " && git worktree add -q " +
                           workspace.string();
  task_run_git_quietly(line);

  auto opened = quorb::task::Store::open(store);
  EXPECT_TRUE(opened.has_value());
  quorb::task::Command command;
  command.command_id = "submit-t1";
  command.task_id = "t1";
  quorb::task::TaskIntent intent;
  intent.title = "Fix the form";
  intent.prompt = std::move(prompt);
  intent.workspace.path = workspace.string();
  intent.configuration.adapter = "pellumbrix-repository";
  intent.configuration.model = "opus";
  if (image) {
    // The image goes in before the task is submitted, because the intent refers to it by the
    // digest this call returns and not by its bytes.
    const std::string digest = test_support::ChatSide(store, "t1").attach_image(*image);
    intent.images.push_back(quorb_access::media::ImageRef{digest, "image/jpeg", image->size(), "shot.jpg"});
  }
  command.action.value = quorb::task::Action::Submit{intent};
  auto bytes = command.compact();
  EXPECT_TRUE(bytes.has_value());
  EXPECT_TRUE(opened->apply(*bytes).has_value());
}

// Opens the store afresh on each call, so the result is the task as it stands now and not as it
// was when the fixture was made. It is a snapshot: read it again after a command or a run.
quorb::task::Task TaskRun::task() const {
  auto opened = quorb::task::Store::open(store);
  EXPECT_TRUE(opened.has_value());
  return *opened->show("t1");
}

std::string TaskRun::grant(std::uint64_t revision_offset) const {
  return grant_for(
      repository_support::configuration({repository_support::route("claude", "opus", "https://api.anthropic.com")}),
      revision_offset);
}

// Binds the given configuration to the task as it is now. An offset of 0 names the current
// revision; another value names one the task is not at, for example 1 at revision 3 gives 4, for
// tests of a grant that does not match.
std::string TaskRun::grant_for(quorb::task::adapter::Configuration configuration, std::uint64_t revision_offset) const {
  const auto current = task();
  auto grant = repository_support::grant(std::move(configuration));
  grant.intent_digest = current.intent_digest;
  grant.expected_revision = current.revision + revision_offset;
  // The path is resolved first, since /bin is a link to /usr/bin on many systems.
  grant.program = *quorb::task::PathText::from(fs::canonical("/bin/bash"));
  return grant.compact();
}

void TaskRun::cancel() const {
  auto opened = quorb::task::Store::open(store);
  ASSERT_TRUE(opened.has_value());
  quorb::task::Command command;
  command.command_id = "cancel-t1";
  command.task_id = "t1";
  // The revision is read just before the command is applied, so the cancel is meant for the task's
  // present state. The command id is fixed, unlike that of a follow-up.
  command.expected_revision = task().revision;
  command.action.value = quorb::task::Action::Cancel{"no longer needed"};
  ASSERT_TRUE(opened->apply(*command.compact()).has_value());
}

void TaskRun::follow_up(std::string prompt) const {
  auto opened = quorb::task::Store::open(store);
  ASSERT_TRUE(opened.has_value());
  const auto current = task();
  quorb::task::Command command;
  // The id is made from the revision, for example "follow-5", so follow-ups sent at different
  // revisions have different ids. Id and expected revision come from the same snapshot.
  command.command_id = "follow-" + std::to_string(current.revision);
  command.task_id = "t1";
  command.expected_revision = current.revision;
  command.action.value = quorb::task::Action::Continue{std::move(prompt)};
  auto applied = opened->apply(*command.compact());
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
}

// The file's name comes from the task itself. A missing file gives an empty list, while a line
// that is not whole JSON makes the parse throw, so read the trace when no run is still writing it.
std::vector<Json> TaskRun::trace_of(std::uint64_t k) const {
  std::vector<Json> out;
  std::ifstream in(store / task().trace_file(k));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Reads the first run's file by its fixed name, without opening the store.
std::vector<Json> TaskRun::trace() const {
  std::vector<Json> out;
  std::ifstream in(store / "t1.1.atif.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

fs::path stream_beside(const TaskRun& run, std::string_view name) {
  const fs::path copy = run.dir.path() / "bin" / name;
  fs::create_directories(copy.parent_path());
  // Overwriting lets a test ask for the same stream more than once for one run.
  fs::copy_file(fs::path(test_support::source_dir) / "tests/quorb_delegate/streams" / name, copy,
                fs::copy_options::overwrite_existing);
  return copy;
}

void add_crate(const TaskRun& run) {
  const fs::path crate = run.workspace / "crates" / "x";
  fs::create_directories(crate / "tests");
  std::ofstream(run.workspace / "Cargo.toml") << "[workspace]\nmembers = [\"crates/x\"]\n";
  std::ofstream(crate / "Cargo.toml") << "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  // The test in the crate fails on purpose, as the Python one in the first commit does.
  std::ofstream(crate / "tests" / "flow.rs") << "#[test]\nfn flow() {\n    assert!(false);\n}\n";
  task_run_git_quietly("cd " + run.workspace.string() +
                       " && git add -A && git -c user.name=t -c user.email=t@e commit -qm crate");
}

namespace {

// Indexing a constant JSON value with a missing key is not allowed, so the order of the checks
// matters: the record kind first, then the extensions, then the key. `value` supplies an empty
// text where a line has no "record" at all.
bool task_run_step_notes(const Json& line, std::string_view key) {
  return line.value("record", "") == "step" && line["step"].contains("extensions") &&
         line["step"]["extensions"].contains(std::string(key));
}

}  // namespace

std::size_t steps_noting(const std::vector<Json>& trace, std::string_view key) {
  return static_cast<std::size_t>(
      std::count_if(trace.begin(), trace.end(), [key](const Json& line) { return task_run_step_notes(line, key); }));
}

std::optional<Json> step_noting(const std::vector<Json>& trace, std::string_view key) {
  for (const auto& line : trace) {
    // Returns the whole step, so a caller can look at its other fields too; `notes_of` returns
    // just what stands under the key.
    if (task_run_step_notes(line, key)) return line["step"];
  }
  return std::nullopt;
}

std::vector<Json> notes_of(const std::vector<Json>& trace, std::string_view key) {
  std::vector<Json> out;
  for (const auto& line : trace) {
    if (task_run_step_notes(line, key)) out.push_back(line["step"]["extensions"][std::string(key)]);
  }
  return out;
}

ProgramRun run_program(const TaskRun& run, const fs::path& claude, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& more) {
  auto child = start_program(run, claude, args, more);
  // A program that did not start gives an empty result: no exit code and no output.
  if (!child) return {};
  return finish_program(*child);
}

std::optional<platform::process::Child> start_program(const TaskRun& run, const fs::path& claude,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::pair<std::string, std::string>>& more) {
  fs::create_directories(run.dir / "home");
  platform::process::Command command(PELLUMBRIX_BIN);
  // The environment is cleared before the variables are set, so nothing of the tester's own
  // settings or keys reaches the program. `more` is added last, after the fixed ones.
  command.args(args)
      .env_clear()
      .env("HOME", (run.dir / "home").string())
      .env("USER", "pat")
      .env("PATH", "/usr/bin:/bin")
      .env("VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9")
      .env("VELQUARINE_ORWICK_RELAY", "ws://127.0.0.1:9")
      .env("CLAUDE_BIN", claude.string());
  test_support::git_apart(command);
  for (const auto& [name, value] : more) command.env(name, value);
  // Both streams are piped because `finish_program` collects them. A caller that starts the
  // program itself must also finish it, or the output stays unread.
  command.standard_output(platform::process::Stdio::Pipe).standard_error(platform::process::Stdio::Pipe);
  auto child = platform::process::spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return std::nullopt;
  return std::move(*child);
}

ProgramRun finish_program(platform::process::Child& child) {
  ProgramRun ran;
  platform::process::Wait how;
  // The wait is to last until both streams have ended, so text written shortly before the exit is
  // collected too. The callbacks refer to `ran` in this frame, which is fine as they are used
  // during the wait below.
  how.stdout_end = how.stderr_end = true;
  how.on_stdout = [&](std::string_view bytes) { ran.out += bytes; };
  how.on_stderr = [&](std::string_view bytes) { ran.err += bytes; };
  (void)child.wait(how);
  // The code stays empty if reaping fails, so a test that compares it with a number fails then
  // too.
  if (auto status = child.reap()) ran.code = status->code;
  return ran;
}

}  // namespace task_run
