// Confined Cargo runs of the issue gate.
#include "quorb_delegate/issue/confined.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <stop_token>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/program_search.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/say.h"
#include "secret_screen/secret_screen.h"
#include "supervise/job.h"
#include "user_home/user_home.h"

namespace quorb_delegate::issue::confined {

namespace fs = std::filesystem;
namespace qb = quorb_boundary::boundary;

namespace {

// In seconds, and used where the environment sets no usable deadline.
constexpr std::uint64_t confined_default_deadline = 1200;
constexpr std::chrono::seconds confined_prefetch_timeout{600};
constexpr std::size_t confined_output_cap = 1'048'576;
// This limit and the next one clip the text quoted in problems and in notes; the cap above bounds
// the output taken from a run.
constexpr std::size_t confined_problem_chars = 3000;
constexpr std::size_t confined_note_chars = 300;

// Returns the value of the first entry with exactly this name. An entry with an empty value is
// found, unlike a missing one.
std::optional<std::string> confined_lookup(const Environment& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// None when the home folder is unknown; Setup::for_run_in then falls back to the temporary folder.
std::optional<fs::path> confined_state_folder() {
  auto home = user_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".velquarine" / "quorb-one";
}

fs::path confined_system_temporary() { return platform::files::temporary_folder(); }

std::string confined_join(const std::vector<std::string>& items, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += between;
    out += items[i];
  }
  return out;
}

// The lines of output then error (as one text) that say why a run failed, joined and
// clipped: those `keep` accepts, each with the chain of causes cargo gives under an
// error ("Caused by:" and the indented lines below it); where none is, the last
// lines the run wrote; where it wrote nothing, how it ended.
template <class Keep>
std::string confined_kept_lines(const supervise::Ended& ended, Keep keep) {
  const std::string both = ended.out.text + ended.err.text;
  std::vector<std::string> kept;
  std::vector<std::string_view> written;
  bool in_error = false;
  for (std::string_view line : platform::text::split_lines(both)) {
    const std::string_view bare = platform::text::trim_white_space(line);
    if (!bare.empty()) written.push_back(line);
    // A cause counts only after a kept line that starts with "error". After "error: cannot load",
    // the line "Caused by:" and the indented line below it are kept too, although the keep test
    // does not know them. Blank lines neither belong to the chain nor break it.
    const bool cause = in_error && !bare.empty() &&
                       (bare == "Caused by:" || line.front() == ' ' || line.front() == '\t');
    if (keep(line) || cause) {
      kept.emplace_back(line);
      in_error = in_error || line.starts_with("error");
    } else if (!bare.empty()) {
      // An unindented line that nobody asked for ends the chain, so later indented output is not
      // mistaken for a cause.
      in_error = false;
    }
  }
  if (kept.empty()) {
    constexpr std::size_t last = 5;
    // With nine written lines, from is 4 and the last five are kept; with three, from is 0 and all
    // three are.
    const std::size_t from = written.size() > last ? written.size() - last : 0;
    for (std::size_t at = from; at < written.size(); ++at) kept.emplace_back(written[at]);
  }
  if (kept.empty()) return fmt::format("it ended ({}) and wrote nothing", ended.ending.display());
  return judge::clip(confined_join(kept, "\n"), confined_problem_chars);
}

// True just for a run that exited by itself with a nonzero code. After a timeout or a failed
// start, failing_names reads no names from the output.
bool confined_failed_run(const supervise::Ending& ending) {
  return ending.kind() == supervise::Ending::Kind::Exited && ending.code() != 0;
}

// The step of a cargo run in the Setup's root: the checkout read-only; the target
// folder and the read scope's writable paths writable; the seal's folder and the
// scope's readable paths readable; what the person's settings give the agent; the
// network as asked. Cargo's caches (its registry and Git checkouts, under its home or
// CARGO_HOME) are the wall's to decide, from the environment: the checks' own.
quorb_boundary::step::Step confined_step(const Setup& setup, bool network) {
  // Each start's plan goes to the run's record of its sandboxes, where there is one.
  quorb_boundary::step::Step step(quorb_boundary::step::Record::of(setup.given.record), setup.given.settings,
                                  quorb_boundary::wall::environment_of([&setup](std::string_view name) {
                                    return confined_lookup(setup.environment, name);
                                  }));
  step.checkout = setup.root;
  // The kind follows own_copy, which tells a checkout made for the checks from the one the change
  // lives in.
  step.kind = setup.own_copy ? quorb_boundary::step::Checkout::copy : quorb_boundary::step::Checkout::checked;
  step.workspace = setup.workspace;
  step.output.push_back(setup.target);
  step.readable.push_back(setup.seal.bin);
  if (setup.seal.reads) {
    step.output.insert(step.output.end(), setup.seal.reads->writable.begin(), setup.seal.reads->writable.end());
    step.readable.insert(step.readable.end(), setup.seal.reads->readable.begin(), setup.seal.reads->readable.end());
  }
  // Decided by the caller and not read from the seal: the fetch asks for the network, run_cargo
  // goes without it, and the suites follow the seal.
  step.network = network;
  return step;
}

// Why the gate cannot run the change's code: the sandbox cannot be made here.
std::string confined_unmade(const qb::Error& error) {
  return fmt::format("the run's sandbox cannot be made here ({})", quorb_boundary::wall::reason(error));
}

// A cargo command inside the run's sandbox, prepared by `environment`; or why the
// sandbox cannot be made.
std::expected<quorb_boundary::step::Walled, std::string> confined_walled(const Setup& setup, const fs::path& cargo,
                                                                         const std::vector<std::string>& arguments,
                                                                         bool network) {
  auto walled = setup.wall(confined_step(setup, network), cargo, arguments);
  if (!walled) return std::unexpected(confined_unmade(walled.error()));
  // Must come after the wall has made the command, since it clears and refills that command's
  // variables and sets its working folder.
  environment(walled->command, setup, std::nullopt);
  return std::move(*walled);
}

// The file inside the checkout that a run's cargo failed to write (its path from the
// checkout), which the sandbox keeps read-only; none when it failed no such write.
std::optional<std::string> confined_checkout_write(const Setup& setup, const supervise::Ended& ended) {
  // A copy of its own may be written, so a failed write there has another cause and is left to the
  // ordinary report.
  if (ended.ending.success() || setup.own_copy) return std::nullopt;
  for (const std::string* text : {&ended.err.text, &ended.out.text}) {
    for (std::string_view line : platform::text::split_lines(*text)) {
      // For the line "failed to write '/work/app/Cargo.lock'" under the root /work/app, the quotes
      // are stripped and the answer is "Cargo.lock".
      for (std::string_view lead : {"failed to write ", "failed to open: ", "failed to create "}) {
        const auto at = line.find(lead);
        if (at == std::string_view::npos) continue;
        std::string_view named = platform::text::trim_white_space(line.substr(at + lead.size()));
        while (!named.empty() && (named.front() == '`' || named.front() == '"' || named.front() == '\'')) {
          named.remove_prefix(1);
        }
        while (!named.empty() && (named.back() == '`' || named.back() == '"' || named.back() == '\'' ||
                                  named.back() == ':' || named.back() == '.')) {
          named.remove_suffix(1);
        }
        const fs::path path = fs::path(std::string(named)).lexically_normal();
        // A relative path cannot be placed with certainty, and a path elsewhere is not the
        // checkout's concern, so the search goes on with the next wording.
        if (!path.is_absolute() || !qb::within(path, setup.root.lexically_normal())) continue;
        const fs::path relative = path.lexically_relative(setup.root.lexically_normal());
        if (relative.empty() || *relative.begin() == "..") continue;
        return platform::text::utf8_lossy(relative.string());
      }
    }
  }
  return std::nullopt;
}

supervise::Ended confined_run(platform::process::Command command, const Setup& setup, std::chrono::nanoseconds timeout,
                              std::size_t cap) {
  supervise::job::Job job = supervise::job::Job::from_command(std::move(command));
  job.limits = supervise::Limits::within(timeout);
  job.limits.output = cap;
  job.clock = setup.clock;
  // An interrupt to this program stops the command at once, and after it none
  // starts: the gate reports it as a command that could not run.
  constexpr std::string_view stopped = "it was stopped by an interrupt (Ctrl-C, SIGTERM or SIGHUP)";
  const std::stop_token interrupt = platform::signals::interrupt_token();
  // Checked before the start as well, so that after an interrupt the remaining packages of a suite
  // end here one by one without a process being made.
  if (interrupt.stop_requested()) return supervise::job::unspawned(std::string(stopped), job.clock->now(), *job.clock);
  supervise::Ended ended = job.run(interrupt);
  // A run stopped through the token ends as timed out. Without this change failure() would say
  // that the tests missed their deadline. A command that ended in some other way before the stop
  // keeps its own ending.
  if (interrupt.stop_requested() && ended.ending.kind() == supervise::Ending::Kind::TimedOut) {
    ended.ending = supervise::Ending::failed(std::string(stopped));
  }
  return ended;
}

}  // namespace

// The test arguments stop before any "--", because confined_commands appends a test name and then
// "-- --exact" to them. For Clippy, "-D warnings" turns each warning into an error, so the exit
// code alone tells whether the lints pass.
std::vector<std::string> args(Suite suite, std::string_view package) {
  if (suite == Suite::Tests) return {"test", "-q", "-p", std::string(package), "--all-features"};
  return {"clippy", "-q", "-p", std::string(package), "--all-targets", "--", "-D", "warnings"};
}

// Seconds, read from this process's environment at each call. " 90 " gives 90; an unset,
// unreadable or zero value gives the default of 1200.
std::uint64_t deadline() {
  const char* set = std::getenv("VELQUARINE_GATE_DEADLINE_SECS");
  if (set == nullptr) return confined_default_deadline;
  const auto parsed = platform::text::unsigned_decimal(platform::text::trim_white_space(set));
  return parsed && *parsed > 0 ? *parsed : confined_default_deadline;
}

// Searches the PATH of the given environment rather than that of the process; none when it has no
// PATH at all.
std::optional<fs::path> on_path(const Environment& environment, std::string_view program) {
  const auto path = confined_lookup(environment, "PATH");
  if (!path) return std::nullopt;
  return platform::program_search::find(program, *path);
}

// Settles where a run works, where it builds and what seals it, and creates the target folder. The
// target is the caller's, else an outside CARGO_TARGET_DIR when no seal was given, else a folder
// per repository.
std::expected<Setup, std::string> Setup::for_run_in(const fs::path& checkout, const std::optional<seal::Seal>& seal,
                                                    const std::optional<fs::path>& target) {
  const std::optional<fs::path> state = confined_state_folder();
  Setup setup;
  std::error_code error;
  setup.root = fs::absolute(checkout, error).lexically_normal();
  if (error) setup.root = checkout;
  setup.repository = setup.root;
  // Taken once, so every later run of this Setup sees the same variables even if the process
  // changes its own.
  setup.environment = platform::environment::snapshot();
  // The checkout is the agent's: no program found by its name is taken from it.
  platform::program_search::mark_written(std::span<const fs::path>(&setup.root, 1));
  // Build output lies outside the checkout, whose files the change commits.
  const auto inside = [&setup](const fs::path& folder) { return qb::within(folder, setup.root); };
  const auto cargo_target = confined_lookup(setup.environment, "CARGO_TARGET_DIR");
  if (target) {
    if (!target->is_absolute()) {
      return std::unexpected(fmt::format("the target folder {} is not an absolute path", target->string()));
    }
    setup.target = target->lexically_normal();
    // A folder the caller names inside the checkout is an error, whereas a CARGO_TARGET_DIR inside
    // it is passed over below in favour of the default.
    if (inside(setup.target)) {
      return std::unexpected(fmt::format("the target folder {} lies inside the checkout {}, whose files the change "
                                         "commits",
                                         setup.target.string(), setup.root.string()));
    }
  } else if (!seal && cargo_target && fs::path(*cargo_target).is_absolute() &&
             !inside(fs::path(*cargo_target).lexically_normal())) {
    setup.target = fs::path(*cargo_target).lexically_normal();
  } else {
    // Each repository's own: a check's build writes there, and what one repository's
    // agent makes it write is never another repository's build.
    setup.target = (state ? *state : confined_system_temporary() / "quorb-one") / "target" /
                   quorb_boundary::wall::repository_key(quorb_boundary::step::caches_of(setup.root));
  }
  if (auto made = platform::files::ensure_dir(setup.target, 0777, platform::files::Links::follow); !made) {
    return std::unexpected(fmt::format("cannot create {}: {}", setup.target.string(), made.error().message()));
  }
  if (seal) {
    setup.seal = *seal;
  } else {
    const fs::path folder = (state ? *state : confined_system_temporary() / "quorb-one") / "gate-seal";
    const auto network = confined_lookup(setup.environment, "QUORB_ONE_GATE_NETWORK");
    // Just the word "off", with white space around it allowed, closes the network; another value
    // or none leaves it open.
    const bool off = network && platform::text::trim_white_space(*network) == "off";
    auto made = seal::Seal::create(folder, off);
    if (!made) return std::unexpected(fmt::format("cannot lay out {}: {}", folder.string(), made.error().message()));
    setup.seal = std::move(*made);
  }
  setup.wall = [](const quorb_boundary::step::Step& step, const fs::path& program,
                  std::span<const std::string> arguments) {
    return quorb_boundary::step::command(step, program, arguments);
  };
  // A caller that brings its own seal is an evaluation, and prefetch skips its download on that
  // account.
  setup.evaluation = seal.has_value();
  return setup;
}

// Builds the variables in layers: nothing inherited, then the screened snapshot, then the seal,
// then the fixed values. The order matters, because the target folder set near the end has to
// replace a CARGO_TARGET_DIR copied from the snapshot.
void environment(platform::process::Command& command, const Setup& setup, const std::optional<fs::path>& temporary) {
  command.env_clear();
  for (const auto& [name, value] : setup.environment) {
    // The sandbox's temporary folder is its own /tmp, whatever folder the outside names.
    const bool temporary_name = name == "TMPDIR" || name == "TMP" || name == "TEMP";
    const bool screened = temporary_name ||
                          (platform::text::is_utf8(name) &&
                           (secret_screen::is_credential_name(name) ||
                            platform::text::ascii_iequals(name, "QUORB_ONE_POLICY") || seal::is_github(name)));
    if (!screened) command.env(name, value);
  }
  setup.seal.apply(command);
  command.env("CARGO_TARGET_DIR", setup.target.string()).env("VELQUARINE_CALIBRATION", "off");
  // Set last, so a folder the caller asks for is the one that counts, after the outside names for
  // it were dropped above.
  if (temporary) command.env("TMPDIR", temporary->string());
  command.current_dir(setup.root);
}

// Returns a short account for the record: skipped, refused, fetched or failed with a reason. It
// does not stop the suite; if crates are missing, the test command itself will report it.
std::string prefetch(const Setup& setup, const fs::path& cargo) {
  std::error_code error;
  if (setup.evaluation || !fs::is_regular_file(setup.root / "Cargo.toml", error)) return "skipped";
  // The fetch needs the network; everything else is as for the tests.
  Setup fetching = setup;
  // Changed on a copy, so the tests that follow keep the network setting of the original seal.
  fetching.seal.network_off = false;
  auto walled = confined_walled(fetching, cargo, {"fetch", "-q"}, true);
  if (!walled) return fmt::format("refused: {}", walled.error());
  const supervise::Ended ended = confined_run(std::move(walled->command), setup, confined_prefetch_timeout, 65'536);
  // Asked before the ending is judged, because a sandbox that did not start says nothing about
  // whether the fetch would have worked.
  if (auto why = quorb_boundary::step::unstarted("cargo fetch", ended)) {
    return fmt::format("refused: {}", judge::clip(*why, confined_note_chars));
  }
  if (ended.ending.success()) return "fetched";
  return fmt::format("failed ({}): {}", ended.ending.display(),
                     judge::clip(platform::text::trim_white_space(ended.err.text), confined_note_chars));
}

// None means the tests passed. The kinds that carry no verdict on the code, a failed start and a
// timeout, are told apart first, so that only a finished run is described as failing tests.
std::optional<std::string> failure(std::string_view package, const supervise::Ended& ended) {
  const supervise::Ending& ending = ended.ending;
  if (ending.kind() == supervise::Ending::Kind::Failed) {
    return fmt::format("the {} tests could not run: {}", package, ending.text());
  }
  if (ending.kind() == supervise::Ending::Kind::TimedOut) {
    return fmt::format("the {} tests did not finish within {} seconds", package, deadline());
  }
  if (ending.success()) return std::nullopt;
  // Keeps the lines that name a failed test, a panic or a compiler error. The left and right
  // values of a failed assert_eq are indented, so those two are compared after trimming.
  const std::string kept = confined_kept_lines(ended, [](std::string_view line) {
    const std::string_view lead = platform::text::trim_white_space(line);
    return line.find("FAILED") != std::string_view::npos || line.find("panicked") != std::string_view::npos ||
           line.starts_with("error") || line.find("assertion") != std::string_view::npos || lead.starts_with("left") ||
           lead.starts_with("right");
  });
  return fmt::format("the {} tests fail (`cargo test -p {} --all-features`): {}", package, package, kept);
}

std::optional<std::string> lint_failure(std::string_view package, const supervise::Ended& ended) {
  const supervise::Ending& ending = ended.ending;
  if (ending.kind() == supervise::Ending::Kind::Failed) {
    return fmt::format("Clippy on {} could not run: {}", package, ending.text());
  }
  if (ending.kind() == supervise::Ending::Kind::TimedOut) {
    return fmt::format("Clippy on {} did not finish within {} seconds", package, deadline());
  }
  if (ending.success()) return std::nullopt;
  // The "-->" lines are kept because they carry the file and line of each finding, which the
  // message line above them lacks.
  const std::string kept = confined_kept_lines(ended, [](std::string_view line) {
    return line.starts_with("error") || line.starts_with("warning") || line.find("-->") != std::string_view::npos;
  });
  return fmt::format("Clippy finds problems in {} (`cargo clippy -p {} --all-targets -- -D warnings`): {}", package,
                     package, kept);
}

// Reads the test names out of both streams, each name once and in order of appearance.
// run_with_base reruns these names one at a time, so they must be exactly what the test program
// calls its tests.
std::vector<std::string> failing_names(const supervise::Ended& ended) {
  std::vector<std::string> names;
  if (!confined_failed_run(ended.ending)) return names;
  for (const std::string* text : {&ended.out.text, &ended.err.text}) {
    std::string_view rest = *text;
    while (true) {
      const auto end = rest.find('\n');
      const std::string_view line = platform::text::trim_white_space(rest.substr(0, end));
      std::optional<std::string_view> name;
      // For "test parser::empty ... FAILED" the prefix takes 5 characters and the suffix 11, which
      // leaves "parser::empty". The minimum of 16 matters: in "test ... FAILED", 15 long, prefix
      // and suffix share a space and the length would wrap below zero.
      if (line.size() >= 16 && line.starts_with("test ") && line.ends_with(" ... FAILED")) {
        name = line.substr(5, line.size() - 5 - 11);
      } else if (line.size() >= 11 && line.ends_with(" --- FAILED")) {
        name = line.substr(0, line.size() - 11);
      }
      if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.emplace_back(*name);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return names;
}

// Cargo succeeds even when a filter matches nothing, so success alone does not show that the
// chosen test ran. "test result: ok. 1 passed; 0 failed" counts, "test result: ok. 0 passed" does
// not, and one such line among several test programs is enough.
bool ran_test(const supervise::Ended& ended) {
  constexpr std::string_view marker = "test result: ok. ";
  for (std::string_view line : platform::text::split_lines(ended.out.text)) {
    if (!line.starts_with(marker)) continue;
    const auto words = platform::text::split_words(line.substr(marker.size()));
    if (words.empty()) continue;
    const auto passed = platform::text::unsigned_decimal(words.front());
    if (passed && *passed > 0) return true;
  }
  return false;
}

namespace {

// The one table behind both to_string and parse_kind, so a name written by the first is read back
// by the second. A new kind needs a row here.
constexpr std::pair<Kind, std::string_view> confinement_kind_names[] = {
    {Kind::none, "none"}, {Kind::confined, "confined"}, {Kind::refused, "refused"}};

}  // namespace

std::string_view to_string(Kind kind) {
  for (const auto& [value, name] : confinement_kind_names) {
    if (value == kind) return name;
  }
  return "none";
}

// The match is exact, capitals and spaces included; an unknown word gives none rather than a
// default.
std::optional<Kind> parse_kind(std::string_view text) {
  for (const auto& [value, name] : confinement_kind_names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// Puts the record into one sentence for a reader. The wording for a confined run depends on
// exact_tree, because a checkout of the exact tree may be written while the agent's own is
// read-only.
std::string Confinement::describe() const {
  std::vector<std::string> quoted;
  for (const std::string& package : packages) quoted.push_back(fmt::format("`{}`", package));
  const std::string listed = confined_join(quoted, ", ");
  if (kind == Kind::confined) {
    return fmt::format(
        "The host ran the tests of {} inside the run's sandbox ({}): {}, writes only to {}the gate's target directory, the toolchains' caches and a temporary folder of its own, the home folder's private places, this account's services, credentials and GitHub out of reach, the network {}, and a {}-second deadline.",
        listed, boundary.value_or("sandbox"),
        exact_tree ? "on a checkout of the exact tree the change commits" : "the checkout read-only",
        exact_tree ? "that checkout, " : "", network, deadline_secs);
  }
  if (kind == Kind::refused) {
    return fmt::format(
        "The host did not run the tests of {}, because {}: the change's code never runs outside the run's sandbox.",
        listed, reason.value_or("the run's sandbox cannot be made here"));
  }
  return "No Rust package changed, so the host ran no tests.";
}

namespace {

// Whether a suite's run went to its end and its tests failed (as against a run
// that could not start or did not finish).
bool confined_tests_failed(const supervise::Ending& ending) {
  // Wider than confined_failed_run: an unsuccessful ending that is neither a failed start nor a
  // timeout counts here, even if it was not a plain exit.
  return ending.kind() != supervise::Ending::Kind::Failed && ending.kind() != supervise::Ending::Kind::TimedOut &&
         !ending.success();
}

// A run's outcome, and which of its problems say that a package's tests failed:
// the problem's index and the package.
struct ConfinedRun {
  Outcome outcome;
  // Indexes into outcome.problems. They hold because problems are only appended, and when the
  // suite is refused both lists are emptied.
  std::vector<std::pair<std::size_t, std::string>> failed_tests;
};

ConfinedRun confined_commands(const std::optional<std::string>& filter, const std::vector<std::string>& packages,
                              const Setup& setup, Suite suite) {
  ConfinedRun run;
  Outcome& out = run.outcome;
  Confinement& c = out.confinement;
  c.packages = packages;
  c.network = setup.seal.network_off ? "off" : "on";
  // Read once here, so each package of the suite gets the same time and the record states the
  // limit that was used.
  c.deadline_secs = deadline();
  c.exact_tree = setup.own_copy;
  // With no packages nothing runs and no kind is set, but the network, the deadline and the tree
  // are already on record.
  if (packages.empty()) return run;

  const std::optional<fs::path> cargo = on_path(setup.environment, "cargo");
  if (!cargo) {
    c.kind = Kind::refused;
    c.reason = "cargo is not on PATH";
    out.problems.push_back(fmt::format("the tests could not run: {}", *c.reason));
    return run;
  }
  c.fetch = prefetch(setup, *cargo);

  // Every suite's command runs inside the run's sandbox, or none does.
  const auto refuse = [&](const std::string& why) {
    c.kind = Kind::refused;
    c.reason = why;
    say::line(fmt::format("issue ▸ the tests did not run: {}, and the change's code never runs outside it", why));
    out.problems.push_back(
        fmt::format("the tests did not run: {}, and the change's code never runs outside the run's sandbox", why));
    run.failed_tests.clear();
    c.failing.clear();
  };
  const std::string_view what = suite == Suite::Tests ? "tests" : "Clippy lints";
  for (const std::string& package : packages) {
    std::vector<std::string> arguments = args(suite, package);
    // For the test "parse" the command ends in "parse -- --exact"; without --exact, "parse_empty"
    // would run as well and blur the verdict on the one test.
    if (filter) arguments.insert(arguments.end(), {*filter, "--", "--exact"});
    auto walled = confined_walled(setup, *cargo, arguments, !setup.seal.network_off);
    if (!walled) {
      out.problems.clear();
      refuse(walled.error());
      return run;
    }
    // The first wall that can be made fills in the record for the whole suite. This has to happen
    // before the command is moved into the run below.
    if (c.kind != Kind::confined) {
      c.kind = Kind::confined;
      c.boundary = walled->command.program();
      for (const fs::path& path : walled->writes) c.writes.push_back(platform::text::utf8_lossy(path.string()));
      say::line(fmt::format("issue ▸ the tests run in the run's sandbox, {}, network {}",
                            setup.own_copy ? "on the exact tree the change commits" : "the checkout read-only",
                            c.network));
    }
    say::line(fmt::format("issue ▸ running the {} {}", package, what));
    const supervise::Ended ended = confined_run(std::move(walled->command), setup,
                                                std::chrono::seconds(c.deadline_secs), confined_output_cap);
    if (auto why = quorb_boundary::step::unstarted("cargo", ended)) {
      // bubblewrap stopped working after the wall was made: none of this suite runs.
      out.problems.clear();
      refuse(*why);
      return run;
    }
    // Comes before the run is judged, because cargo's own exit code would make this look like
    // failing tests. The continue leaves no failing names and no entry in failed_tests, so
    // run_with_base keeps the problem as it is.
    if (auto written = confined_checkout_write(setup, ended)) {
      const std::string subject = suite == Suite::Tests ? fmt::format("the {} tests", package)
                                                        : fmt::format("Clippy on {}", package);
      c.notes.push_back(fmt::format("The run's sandbox kept {} from writing `{}` in the checkout, which the checks "
                                    "keep read-only.",
                                    subject, *written));
      out.problems.push_back(fmt::format(
          "{} could not run in the run's sandbox: cargo had to write `{}` in the checkout, which the checks keep "
          "read-only so that nothing they write is committed; run cargo in the turn so that the change brings `{}` "
          "up to date",
          subject, *written, *written));
      continue;
    }
    std::optional<std::string> problem;
    if (suite == Suite::Tests) {
      // Gathered per package, so that two packages with a test of the same name remain separate.
      for (std::string& name : failing_names(ended)) c.failing.emplace_back(package, std::move(name));
      problem = failure(package, ended);
      // The size before the push is the index the problem is about to get: with one problem
      // already listed, this records 1.
      if (problem && confined_tests_failed(ended.ending)) run.failed_tests.emplace_back(out.problems.size(), package);
    } else {
      problem = lint_failure(package, ended);
    }
    // A selected test that was not found must not count as passed; otherwise a retry in
    // run_with_base would call it flaky.
    if (filter && !problem && !ran_test(ended)) problem = fmt::format("the {} selected test did not run", package);
    if (problem) out.problems.push_back(std::move(*problem));
  }
  return run;
}

}  // namespace

Outcome run_commands(const std::optional<std::string>& filter, const std::vector<std::string>& packages,
                     const Setup& setup, Suite suite) {
  return confined_commands(filter, packages, setup, suite).outcome;
}

// Runs one cargo command without the network, whatever the seal says. An error means that cargo
// was not found or the sandbox did not start; a command that ran and failed comes back as a value,
// so the caller has to look at its ending.
std::expected<supervise::Ended, std::string> run_cargo(const Setup& setup, const std::vector<std::string>& arguments,
                                                       std::size_t cap) {
  const std::optional<fs::path> cargo = on_path(setup.environment, "cargo");
  if (!cargo) return std::unexpected(std::string("cargo is not on PATH"));
  auto walled = confined_walled(setup, *cargo, arguments, false);
  if (!walled) return std::unexpected(std::move(walled.error()));
  supervise::Ended ended = confined_run(std::move(walled->command), setup, std::chrono::seconds(deadline()), cap);
  if (auto why = quorb_boundary::step::unstarted("cargo", ended)) return std::unexpected(std::move(*why));
  return ended;
}

// Narrows a failing suite down to what the change is answerable for. Each named failing test is
// rerun alone, and those that fail again are run on the base revision. Tests that pass on retry or
// already fail on the base become notes; the rest stay problems.
Outcome run_with_base(const std::vector<std::string>& packages, const Setup& setup,
                      const std::optional<std::string>& base) {
  ConfinedRun run = confined_commands(std::nullopt, packages, setup, Suite::Tests);
  Outcome& first = run.outcome;
  Confinement& c = first.confinement;
  // Without a named test there is nothing to rerun, so compile errors, timeouts and refusals are
  // returned as they came.
  if (first.problems.empty() || c.failing.empty()) return std::move(first);

  // A package whose failing tests were named is judged test by test.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < first.problems.size(); ++i) {
    // A problem is set aside only if it reports failing tests and at least one test of its package
    // was named. If problem 1 belongs to "core" and "core" has a named test, problem 1 gives way
    // to verdicts on the single tests; a package that crashed without naming one keeps its
    // problem.
    const bool named = std::any_of(run.failed_tests.begin(), run.failed_tests.end(), [&](const auto& failed) {
      return failed.first == i && std::any_of(c.failing.begin(), c.failing.end(),
                                              [&failed](const auto& pair) { return pair.first == failed.second; });
    });
    if (!named) kept.push_back(std::move(first.problems[i]));
  }
  struct Confirmed {
    std::string package, test;
    std::vector<std::string> problems;
  };
  std::vector<Confirmed> confirmed;
  for (const auto& [package, test] : c.failing) {
    // The retry has its own Outcome, so its failing names do not land in the list this loop is
    // walking.
    Outcome retry = run_commands(test, {package}, setup, Suite::Tests);
    if (retry.problems.empty()) {
      c.notes.push_back(fmt::format("flaky: {} (passed on retry)", test));
    } else {
      confirmed.push_back({package, test, std::move(retry.problems)});
    }
  }
  // Nothing failed twice, so the cost of checking out and building the base is spared.
  if (confirmed.empty()) return Outcome{std::move(kept), std::move(c)};

  std::optional<BaseWorktree> worktree;
  if (base) {
    auto made = BaseWorktree::create(setup.repository, *base);
    if (made) {
      worktree.emplace(std::move(*made));
    } else {
      c.notes.push_back(fmt::format("could not check out main to compare: {}", made.error()));
    }
  }
  for (Confirmed& failed : confirmed) {
    // With no base to compare, the change cannot be cleared of the failure, so the problems of the
    // retry stand.
    if (!worktree) {
      kept.insert(kept.end(), failed.problems.begin(), failed.problems.end());
      continue;
    }
    Setup on_base = setup;
    on_base.root = worktree->path();
    on_base.repository = worktree->path();
    // The base checkout was made for this comparison, so the run may write in it; a lock file that
    // needs an update there does not get in the way.
    on_base.own_copy = true;
    // Points at the agent's checkout when root was that checkout; a setup that already works on a
    // copy passes on the workspace it had.
    on_base.workspace = setup.own_copy ? setup.workspace : std::optional(setup.root);
    const Outcome there = run_commands(failed.test, {failed.package}, on_base, Suite::Tests);
    const std::vector<std::pair<std::string, std::string>> only = {{failed.package, failed.test}};
    // The same package and test must be the sole failure on the base. If the base does not
    // compile, there are problems but no failing names, and the test is not excused.
    if (!there.problems.empty() && there.confinement.failing == only) {
      c.notes.push_back(fmt::format("already failing on main: {}", failed.test));
      continue;
    }
    // The base gave no clear answer, so this is noted and the failure is still held against the
    // change below. If the test passed on the base, there is no note and the failure stands as
    // well.
    if (!there.problems.empty()) {
      c.notes.push_back(fmt::format(
          "could not tell whether {} fails on main: {}", failed.test,
          judge::clip(platform::text::trim_white_space(confined_join(there.problems, "; ")), confined_note_chars)));
    }
    kept.insert(kept.end(), failed.problems.begin(), failed.problems.end());
  }
  return Outcome{std::move(kept), std::move(c)};
}

std::expected<BaseWorktree, std::string> BaseWorktree::create(const fs::path& repository, std::string_view revision) {
  auto folder = platform::files::make_held_temporary_dir(confined_system_temporary(), "quorb-base-");
  if (!folder) return std::unexpected(folder.error().message());
  // Built before git runs, so that if the worktree cannot be added, the destructor clears the
  // temporary folder on the way out.
  BaseWorktree made(repository, std::move(folder->path), std::move(folder->held));
  const std::string rev(platform::text::trim_white_space(revision));
  // With --detach no branch is created or moved, and a revision whose branch is checked out
  // elsewhere can still be used.
  auto added = command(repository, "git",
                       {"worktree", "add", "--detach", platform::text::utf8_lossy(made.path_.string()), rev});
  if (!added) return std::unexpected(added.error());
  return made;
}

// An empty folder_ is the sign that an object owns nothing. The exchange makes sure of it, since a
// moved-from path need not be empty, and without it the destructor of the source would delete the
// folder the new object uses.
BaseWorktree::BaseWorktree(BaseWorktree&& other) noexcept
    : repository_(std::move(other.repository_)),
      path_(std::move(other.path_)),
      folder_(std::exchange(other.folder_, fs::path())),
      held_(std::move(other.held_)) {}

// Git goes first, while the folder is still there, so that the repository also drops its own entry
// for the worktree. What is left of the folder is deleted afterwards, and errors in either step
// are ignored because a destructor has nobody to report them to.
BaseWorktree::~BaseWorktree() {
  if (folder_.empty()) return;
  (void)command(repository_, "git", {"worktree", "remove", "--force", platform::text::utf8_lossy(path_.string())});
  std::error_code error;
  fs::remove_all(folder_, error);
}

}  // namespace quorb_delegate::issue::confined
