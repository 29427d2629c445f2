// The gate's confined runs: the seal, the screened environment, the outcome readers,
// runs inside the run's real sandbox driven by a fake cargo (and none where that
// sandbox cannot be made or start), the base comparison with real git worktrees, and
// real cargo on a fixture crate.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <thread>

#include "delegate_fixture.h"
#include "quorb_boundary/source.h"
#include "quorb_boundary/step.h"
#include "quorb_boundary/wall.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/issue/confined.h"
#include "quorb_delegate/record.h"
#include "quorb_delegate/say.h"
#include "quorb_delegate/seal.h"
#include "supervise/job.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/killed_child.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cf = quorb_delegate::issue::confined;
namespace seal = quorb_delegate::seal;

// The run's sandbox starts its programs through the front's entry: the one the build made.
[[maybe_unused]] const bool confined_wall_entry = (quorb_boundary::source::use_entry(PELLUMBRIX_FRONT), true);

// A wall that starts cargo as it is, for the tests of what the runs make of their
// outcomes (the sandbox itself is tested with the real one).
cf::Wall unwalled() {
  return [](const quorb_boundary::step::Step&, const fs::path& program, std::span<const std::string> arguments)
             -> std::expected<quorb_boundary::step::Walled, quorb_boundary::boundary::Error> {
    // Nothing of the step is used. The command carries only the program and its arguments, so the
    // working directory and the environment have to be set on it by whoever asked for the wall.
    platform::process::Command command(program.string());
    command.args(arguments);
    return quorb_boundary::step::Walled{std::move(command), {}, nullptr, {}};
  };
}

// Builds the result of a finished process without starting one, so that the outcome readers can be
// tested on exact output.
supervise::Ended ended_with(supervise::Ending ending, std::string out, std::string err = {}) {
  supervise::Ended ended;
  ended.ending = std::move(ending);
  ended.out.text = std::move(out);
  ended.err.text = std::move(err);
  return ended;
}

// Missing parent folders are made and an existing file is replaced whole, which lets the tests
// rewrite the same file case by case.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the next step starts a process that reads it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(QuorbDelegateConfined, OutcomeReaders) {
  using E = supervise::Ending;
  // The expected texts name the default of 1200 seconds, so a deadline set in the caller's
  // environment must not show through.
  test_support::EnvGuard env("VELQUARINE_GATE_DEADLINE_SECS", nullptr);
  // The sample mixes lines the excerpt keeps (failed tests, the panic with both sides of the
  // assertion, the result) with ones it drops, such as the passing test and the list under
  // "failures:". It has no final newline, so in the excerpt the first line of stderr follows
  // straight on.
  const std::string out =
      "running 3 tests\ntest a::one ... FAILED\ntest ok ... ok\n\n---- a::one stdout ----\nthread 'a::one' panicked at "
      "src/lib.rs:3:5:\nassertion `left == right` failed\n  left: 1\n right: 2\n\nfailures:\n    a::one\na::one --- "
      "FAILED\ntest result: FAILED. 1 passed; 1 failed";
  // The carriage return is stripped, and the warning is dropped because a test failure's excerpt
  // shows errors only.
  const std::string err = "error: test failed, to rerun pass `--lib`\r\nwarning: unused\n";
  struct Case {
    E ending;
    std::optional<std::string> failure;
    std::vector<std::string> names;
  } cases[] = {
      {E::exited(101),
       "the p tests fail (`cargo test -p p --all-features`): test a::one ... FAILED\nthread 'a::one' panicked at "
       "src/lib.rs:3:5:\nassertion `left == right` failed\n  left: 1\n right: 2\na::one --- FAILED\ntest result: "
       "FAILED. 1 passed; 1 failed"
       "error: test failed, to rerun pass `--lib`",
       {"a::one"}},
      {E::exited(std::nullopt), std::nullopt, {"a::one"}},  // a signal: a failure (text checked below)
      {E::exited(0), std::nullopt, {}},
      {E::timed_out(), "the p tests did not finish within 1200 seconds", {}},
      {E::failed("No such file"), "the p tests could not run: No such file", {}},
  };
  for (const auto& c : cases) {
    const supervise::Ended ended = ended_with(c.ending, out, err);
    // An exit without a code means the process ended by a signal. It counts as a failure and still
    // yields the failed names, but only the start of its text is compared.
    if (c.ending.kind() == E::Kind::Exited && c.ending.code() == std::nullopt) {
      EXPECT_TRUE(cf::failure("p", ended).value_or("").starts_with("the p tests fail ("));
    } else {
      EXPECT_EQ(cf::failure("p", ended), c.failure) << c.ending.display();
    }
    // a::one is marked FAILED on two lines of the sample and is named once. After a success, a
    // timeout or a failed start no names are read, although the same output is there.
    EXPECT_EQ(cf::failing_names(ended), c.names) << c.ending.display();
  }
  // For Clippy the warnings count as problems too, each with the line that locates it, while notes
  // are left out.
  EXPECT_EQ(cf::lint_failure("p", ended_with(E::exited(1), "", "warning: x\n  --> src/a.rs:1\nnote: y\nerror: z\n")),
            "Clippy finds problems in p (`cargo clippy -p p --all-targets -- -D warnings`): warning: x\n  --> "
            "src/a.rs:1\nerror: z");
  EXPECT_EQ(cf::lint_failure("p", ended_with(E::timed_out(), "")), "Clippy on p did not finish within 1200 seconds");
  EXPECT_EQ(cf::lint_failure("p", ended_with(E::failed("gone"), "")), "Clippy on p could not run: gone");
  // The exit code decides: after exit 0, error lines in the output are ignored. The same holds for
  // test runs below.
  EXPECT_EQ(cf::lint_failure("p", ended_with(E::exited(0), "error: ignored")), std::nullopt);
  EXPECT_EQ(cf::failure("p", ended_with(E::exited(0), "test x ... FAILED")), std::nullopt);
  // A cargo that could not get what it builds with says why, cause by cause; one that
  // wrote nothing to go by shows its last lines, or how it ended.
  const std::string unresolved =
      "    Updating crates.io index\nerror: failed to get `ndvend` as a dependency of package `b v0.1.0 (/c/b)`\n\n"
      "Caused by:\n  failed to load source for dependency `ndvend`\n\nCaused by:\n  Unable to update /home/u/vendor\n"
      "\nCaused by:\n  No such file or directory (os error 2)\n";
  EXPECT_EQ(cf::failure("b", ended_with(E::exited(101), "", unresolved)),
            "the b tests fail (`cargo test -p b --all-features`): error: failed to get `ndvend` as a dependency of "
            "package `b v0.1.0 (/c/b)`\nCaused by:\n  failed to load source for dependency `ndvend`\nCaused by:\n  "
            "Unable to update /home/u/vendor\nCaused by:\n  No such file or directory (os error 2)");
  EXPECT_EQ(cf::failure("b", ended_with(E::exited(101), "")),
            "the b tests fail (`cargo test -p b --all-features`): it ended (exit 101) and wrote nothing");
  // None of the six lines looks like an error, so the last five are shown and "a" is dropped.
  EXPECT_EQ(cf::failure("b", ended_with(E::exited(1), "", "a\nb\nc\nd\ne\nf\n")),
            "the b tests fail (`cargo test -p b --all-features`): b\nc\nd\ne\nf");
  // A failure's excerpt is clipped to 3000 characters.
  const std::string many(5000, 'F');
  // size() counts bytes: after the fixed opening come 3,000 one-byte characters and the three
  // bytes of the ellipsis, although the line is 5,006 long.
  EXPECT_EQ(cf::failure("p", ended_with(E::exited(1), "FAILED" + many))->size(),
            std::string("the p tests fail (`cargo test -p p --all-features`): ").size() + 3000 + 3);

  // A run counts as having run a test if at least one line begins with "test result: ok." and
  // gives a passed count above zero. One such line is enough, as when a first test binary ran 0
  // and a second ran 2. An indented line or a FAILED result does not count.
  struct Ran {
    std::string out;
    bool ran;
  } ran[] = {{"test result: ok. 1 passed; 0 failed", true},
             {"test result: ok. 0 passed; 0 failed\ntest result: ok. +2 passed", true},
             {"test result: ok. 0 passed; 0 failed; 5 filtered out", false},
             {"  test result: ok. 1 passed", false},
             {"test result: FAILED. 1 passed", false}};
  for (const auto& r : ran) EXPECT_EQ(cf::ran_test(ended_with(E::exited(0), r.out)), r.ran) << r.out;
  // The package run takes five words, so a test's name appended to them becomes the sixth
  // argument. The fake cargo script further down reads it from that place.
  EXPECT_EQ(cf::args(cf::Suite::Tests, "p"), (std::vector<std::string>{"test", "-q", "-p", "p", "--all-features"}));
  EXPECT_EQ(cf::args(cf::Suite::Clippy, "p"),
            (std::vector<std::string>{"clippy", "-q", "-p", "p", "--all-targets", "--", "-D", "warnings"}));
}

TEST(QuorbDelegateConfined, DeadlineAndPath) {
  struct Case {
    const char* set;
    std::uint64_t secs;
  } cases[] = {{nullptr, 1200}, {"0", 1200}, {"soon", 1200}, {"-5", 1200}, {" 30 ", 30}, {"+45", 45}};
  // Zero, a word and a negative number fall back to 1200. Blanks around the number and a plus sign
  // are accepted, so " 30 " gives 30 and "+45" gives 45.
  for (const auto& c : cases) {
    test_support::EnvGuard env("VELQUARINE_GATE_DEADLINE_SECS", c.set);
    EXPECT_EQ(cf::deadline(), c.secs) << (c.set ? c.set : "unset");
  }
  test_support::TempDir dir;
  test_support::fake_program(dir / "b", "cargo", "exit 0\n");
  fs::create_directories(dir / "a" / "cargo");  // a folder is no program
  // The search passes over the relative entry, then over a/cargo, which is a folder, and finds the
  // program in the third entry.
  const std::string path = "relative:" + (dir / "a").string() + ":" + (dir / "b").string();
  EXPECT_EQ(cf::on_path({{"PATH", path}}, "cargo"), dir / "b" / "cargo");
  // Without a PATH among the given pairs nothing is found: the search does not turn to this
  // process's own PATH.
  EXPECT_EQ(cf::on_path({{"HOME", "/"}}, "cargo"), std::nullopt);
  EXPECT_EQ(cf::on_path({{"PATH", "relative"}}, "cargo"), std::nullopt);
}

TEST(QuorbDelegateConfined, DescribeEachKind) {
  cf::Confinement c;
  // A default Confinement has the kind none, the state of a gate that had no package to test.
  EXPECT_EQ(c.describe(), "No Rust package changed, so the host ran no tests.");
  c.packages = {"a", "b"};
  c.deadline_secs = 1200;
  c.kind = cf::Kind::confined;
  c.boundary = "/usr/bin/bwrap";
  c.network = "off";
  EXPECT_EQ(c.describe(),
            "The host ran the tests of `a`, `b` inside the run's sandbox (/usr/bin/bwrap): the checkout read-only, "
            "writes only to the gate's target directory, the toolchains' caches and a temporary folder of its own, "
            "the home folder's private places, this account's services, credentials and GitHub out of reach, the "
            "network off, and a 1200-second deadline.");
  // The boundary, network and deadline set above are still there, but a refused run describes only
  // its packages and its reason.
  c.kind = cf::Kind::refused;
  c.reason = "x";
  EXPECT_EQ(c.describe(),
            "The host did not run the tests of `a`, `b`, because x: the change's code never runs outside the run's "
            "sandbox.");
  // The kinds' written names.
  for (const auto& [kind, name] : {std::pair{cf::Kind::none, "none"}, std::pair{cf::Kind::confined, "confined"},
                                   std::pair{cf::Kind::refused, "refused"}}) {
    // The two functions must stay inverse to each other, so that a written kind reads back as the
    // same one.
    EXPECT_EQ(cf::to_string(kind), name);
    EXPECT_EQ(cf::parse_kind(name), kind);
  }
  // Kinds are matched with their case, so a capitalised name is not recognised.
  EXPECT_EQ(cf::parse_kind("Refused"), std::nullopt);
}

TEST(QuorbDelegateConfined, SealLaysOutItsStubAndRewritesTheEnvironment) {
  struct Name {
    const char* name;
    bool github;
  } names[] = {{"gh_token", true}, {"Gh_X", true},    {"GITHUB_TOKEN", true}, {"github_", true},
               {"GH", false},      {"GITHUB", false}, {"MY_GH_TOKEN", false}, {"", false}};
  // A name belongs to GitHub when it begins with GH_ or GITHUB_ in any case. The underscore is
  // required, so "GH" does not match, and neither does a prefix in the middle, as in MY_GH_TOKEN.
  for (const auto& n : names) EXPECT_EQ(seal::is_github(n.name), n.github) << n.name;

  test_support::TempDir dir;
  auto made = seal::Seal::create(dir / "seal", true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The seal holds the resolved path, so the comparison has to resolve any symbolic link in the
  // temporary folder's path as well.
  EXPECT_EQ(made->bin, fs::canonical(dir / "seal" / "bin"));
  EXPECT_EQ(test_support::read_text(made->bin / "gh"),
            "#!/bin/sh\necho 'gh: GitHub access is off during an evaluation run.' >&2\nexit 1\n");
  struct stat first {};
  ASSERT_EQ(::stat((made->bin / "gh").c_str(), &first), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the stub be
  // executed.
  EXPECT_EQ(first.st_mode & 0777, 0755u);
  // Creating the seal a second time over an intact stub must not replace the file; the equal inode
  // numbers below show that.
  ASSERT_TRUE(seal::Seal::create(dir / "seal", false).has_value());
  struct stat second {};
  ASSERT_EQ(::stat((made->bin / "gh").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // left alone
  // A stub with other content is written anew, so create can be called again to restore the seal
  // before a run.
  write_text(made->bin / "gh", "tampered");
  ASSERT_TRUE(seal::Seal::create(dir / "seal", false).has_value());
  EXPECT_EQ(test_support::read_text(made->bin / "gh"), seal::stub_script());
  // A file where the folder belongs.
  write_text(dir / "blocked", "x");
  EXPECT_FALSE(seal::Seal::create(dir / "blocked", false).has_value());

  test_support::EnvGuard env;
  // These are set in this process, where the command would inherit them. After apply the token and
  // the agent socket must be gone from it.
  env.set("GH_ENTERPRISE_TOKEN", "t").set("SSH_AUTH_SOCK", "/s").set("PATH", "/live/bin");
  platform::process::Command command("x");
  command.inherit_env().env("PATH", "");
  made->apply(command);
  EXPECT_EQ(command.env_value("PATH"), made->bin.string());
  EXPECT_EQ(command.env_value("GH_ENTERPRISE_TOKEN"), std::nullopt);
  EXPECT_EQ(command.env_value("SSH_AUTH_SOCK"), std::nullopt);
  EXPECT_EQ(command.env_value("GIT_CONFIG_KEY_0"), "credential.helper");
  EXPECT_EQ(command.env_value("GIT_CONFIG_VALUE_0"), "");
  EXPECT_EQ(command.env_value("GH_CONFIG_DIR"), made->gh_config.string());
  EXPECT_EQ(command.env_value("CARGO_NET_OFFLINE"), "true");
  platform::process::Command plain("x");
  // The seal's fields are read when apply is called, so changing them here affects the next
  // command and not the one above.
  made->network_off = false;
  made->reads = seal::ReadScope{{"/r"}, {"/w"}, {{"EXTRA", "1"}}};
  made->apply(plain);
  // This command sets no PATH of its own, so the process's PATH follows the seal's folder. The
  // stub `gh` is then found before a real one.
  EXPECT_EQ(plain.env_value("PATH"), made->bin.string() + ":/live/bin");
  EXPECT_EQ(plain.env_value("CARGO_NET_OFFLINE"), std::nullopt);
  EXPECT_EQ(plain.env_value("EXTRA"), "1");
  // The seal's two folders come before the scope's in the readable paths, since the stub and its
  // configuration must stay readable once reads are confined.
  const auto spec = made->constrain_reads(quorb_boundary::boundary::Spec::make(fs::path("/w0")));
  EXPECT_TRUE(spec.confine_reads);
  EXPECT_EQ(spec.readable_paths, (std::vector<fs::path>{made->bin, made->gh_config, "/r"}));
  EXPECT_EQ(spec.writable_paths, (std::vector<fs::path>{"/w"}));
}

// HOME and TMPDIR in a test folder; the environment of the Setup is taken from
// this process when it is made.
struct GateHome {
  // Members are initialised in the order they are declared, and checkout is built from dir, so dir
  // has to stay first.
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path checkout;
  GateHome() : checkout(dir / "checkout") {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "tmp");
    fs::create_directories(checkout);
    env.set("HOME", (dir / "home").string()).set("TMPDIR", (dir / "tmp").string());
    // CARGO_TARGET_DIR would move the build folder and QUORB_ONE_GATE_NETWORK could turn the
    // network off, so values from the caller's shell are taken away.
    env.unset("CARGO_TARGET_DIR").unset("QUORB_ONE_GATE_NETWORK");
    env.unset("VELQUARINE_GATE_DEADLINE_SECS");
  }
  // Each call takes the environment as it is at that moment. A test therefore sets its variables
  // first and calls this again after changing them.
  cf::Setup setup() {
    auto made = cf::Setup::for_run_in(checkout, std::nullopt, std::nullopt);
    // An ASSERT can only be used in a function that returns void, so the check here is an EXPECT
    // that reports the error text.
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }
};

TEST(QuorbDelegateConfined, SetupChoosesItsFoldersAndScreensTheEnvironment) {
  GateHome home;
  // The blanks around "off" are trimmed. The lower-case names check that the screening ignores
  // case.
  home.env.set("QUORB_ONE_GATE_NETWORK", " off ").set("quorb_one_policy", "p").set("github_token", "g");
  home.env.set("AWS_SECRET_ACCESS_KEY", "k").set("KEEP_ME", "1");
  cf::Setup setup = home.setup();
  const fs::path state = home.dir / "home" / ".velquarine" / "quorb-one";
  // The build folder is the checkout's repository's own.
  const fs::path own_target = state / "target" / quorb_boundary::wall::repository_key(fs::canonical(home.checkout));
  EXPECT_EQ(setup.target, own_target);
  EXPECT_TRUE(fs::is_directory(setup.target));
  // Another repository's checks build in a folder of their own.
  fs::create_directories(home.dir / "other");
  EXPECT_NE(cf::Setup::for_run_in(home.dir / "other", std::nullopt, std::nullopt)->target, own_target);
  EXPECT_EQ(setup.seal.bin, fs::canonical(state / "gate-seal" / "bin"));
  EXPECT_TRUE(setup.seal.network_off);
  EXPECT_FALSE(setup.evaluation);
  // The command does not inherit the live environment; it gets the screened copy held by the
  // Setup. Ordinary variables such as KEEP_ME are in that copy, and keys and the gate's own
  // settings are not.
  platform::process::Command command("cargo");
  cf::environment(command, setup, fs::path("/t"));
  EXPECT_FALSE(command.inherits_env());
  EXPECT_EQ(command.env_value("KEEP_ME"), "1");
  for (const char* gone : {"quorb_one_policy", "github_token", "AWS_SECRET_ACCESS_KEY"}) {
    EXPECT_EQ(command.env_value(gone), std::nullopt) << gone;
  }
  EXPECT_EQ(command.env_value("CARGO_TARGET_DIR"), setup.target.string());
  EXPECT_EQ(command.env_value("VELQUARINE_CALIBRATION"), "off");
  // A temporary folder handed to environment() becomes TMPDIR; the second command below is given
  // none and has no such variable.
  EXPECT_EQ(command.env_value("TMPDIR"), "/t");
  EXPECT_EQ(command.env_value("CARGO_NET_OFFLINE"), "true");
  EXPECT_EQ(command.directory(), home.checkout);
  // The snapshot's temporary folder stays outside: the sandbox's own is /tmp.
  platform::process::Command plain("cargo");
  cf::environment(plain, setup, std::nullopt);
  EXPECT_EQ(plain.env_value("TMPDIR"), std::nullopt);

  // The value is matched with its case, so "OFF" leaves the network on. The build folder is
  // outside the checkout and absolute, so this one is accepted.
  home.env.set("QUORB_ONE_GATE_NETWORK", "OFF").set("CARGO_TARGET_DIR", (home.dir / "ct").string());
  setup = home.setup();
  EXPECT_FALSE(setup.seal.network_off);
  EXPECT_EQ(setup.target, home.dir / "ct");
  // A target given by the caller wins over CARGO_TARGET_DIR, which is still set here.
  auto given = cf::Setup::for_run_in(home.checkout, std::nullopt, home.dir / "slot");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->target, home.dir / "slot");
  // Passing a seal marks the Setup as an evaluation. CARGO_TARGET_DIR is then passed over and the
  // repository's own folder is used.
  auto sealed = cf::Setup::for_run_in(home.checkout, setup.seal, std::nullopt);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->evaluation);
  EXPECT_EQ(sealed->target, own_target);
  // A read scope keeps the build output out of the checkout too.
  seal::Seal scoped = setup.seal;
  scoped.reads = seal::ReadScope{};
  EXPECT_EQ(cf::Setup::for_run_in(home.checkout, scoped, std::nullopt)->target, own_target);
  write_text(home.dir / "file", "x");
  // A regular file in the middle of the path makes creation fail. for_run_in returns that as an
  // error text, which the gate later reports as a problem.
  EXPECT_EQ(cf::Setup::for_run_in(home.checkout, std::nullopt, home.dir / "file" / "t"),
            std::unexpected((home.dir / "file" / "t").string().insert(0, "cannot create ") + ": Not a directory"));

  // Build output never lies in the checkout, whose files the change commits: a
  // CARGO_TARGET_DIR there or relative (cargo would resolve it in the checkout) is
  // passed over, a given one is refused.
  for (const std::string& named : {(home.checkout / "target").string(), std::string("target")}) {
    home.env.set("CARGO_TARGET_DIR", named);
    EXPECT_EQ(home.setup().target, own_target) << named;
  }
  EXPECT_EQ(cf::Setup::for_run_in(home.checkout, std::nullopt, home.checkout / "t"),
            std::unexpected(fmt::format("the target folder {} lies inside the checkout {}, whose files the change "
                                        "commits",
                                        (home.checkout / "t").string(), home.checkout.string())));
  // A relative folder is refused when the caller gives it, while the same thing in
  // CARGO_TARGET_DIR is only passed over.
  EXPECT_EQ(cf::Setup::for_run_in(home.checkout, std::nullopt, fs::path("store/targets/a")),
            std::unexpected(std::string("the target folder store/targets/a is not an absolute path")));
  // The refusal comes before anything is created, so the checkout gains no folder from the
  // attempt.
  EXPECT_FALSE(fs::exists(home.checkout / "t"));
}

// Makes `checkout` a repository on "main" whose one commit holds what is there:
// the base the change is compared with. Its commit id.
std::string confined_base(const fs::path& checkout) {
  delegate_fixture::git(checkout, {"init", "-q", "-b", "main"});
  delegate_fixture::git(checkout, {"add", "-A"});
  delegate_fixture::git(checkout, {"commit", "-q", "-m", "base"});
  // HEAD is the commit just made, so the id stays valid as the base while the tests go on changing
  // the checkout.
  return delegate_fixture::git(checkout, {"rev-parse", "HEAD"});
}

// The base worktree's folder that a run killed with SIGKILL left goes with the next
// one made beside it; a live one's stays.
TEST(QuorbDelegateConfined, AKilledRunsBaseWorktreeFolderGoesWithTheNext) {
  test_support::TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // Base worktrees are made under TMPDIR. Pointing it at a folder of the test's own lets the
  // counts below see only this test's worktrees.
  const test_support::EnvGuard env("TMPDIR", tmp.c_str());
  const fs::path checkout = dir / "checkout";
  fs::create_directories(checkout);
  std::ofstream(checkout / "a.txt") << "a\n";
  const std::string base = confined_base(checkout);
  const auto made = [&] { return cf::BaseWorktree::create(checkout, base); };
  ASSERT_TRUE(test_support::killed_after([&] {
    // The worktree is held in a static so that it is not destroyed when the lambda returns.
    // Otherwise its folder would be cleaned up in the normal way and the kill would leave nothing
    // behind.
    static std::optional<std::expected<cf::BaseWorktree, std::string>> kept;
    kept.emplace(made());
    return kept->has_value();
  }));
  // The folder of the killed process must really be left over here, or the next check would pass
  // without a cleanup.
  ASSERT_EQ(test_support::entries_named(tmp, "quorb-base-").size(), 1u);
  auto live = made();
  ASSERT_TRUE(live) << live.error();
  // Making the second worktree removed the dead one's folder, so the only entry is the live one's.
  EXPECT_EQ(test_support::entries_named(tmp, "quorb-base-"), std::vector<fs::path>{live->folder()});
  auto next = made();
  ASSERT_TRUE(next) << next.error();
  // The third creation runs the same cleanup, but the second worktree's owner still lives, so both
  // folders remain.
  EXPECT_EQ(test_support::entries_named(tmp, "quorb-base-").size(), 2u);
  EXPECT_TRUE(fs::is_directory(live->path()));
}

// A fake cargo first on the Setup's PATH.
void fake_cargo(GateHome& home, cf::Setup& setup, std::string_view body) {
  test_support::fake_program(home.dir / "bin", "cargo", body);
  for (auto& [name, value] : setup.environment) {
    if (name == "PATH") value = (home.dir / "bin").string() + ":/usr/bin:/bin";
  }
}

// Collects what the gate says while `run` is going on. The guard has to stay in scope for the
// whole call.
std::vector<std::string> captured_lines(const std::function<void()>& run) {
  std::vector<std::string> lines;
  // The line arrives as a view, so it is copied into a string that can be read after the call.
  auto guard = quorb_delegate::say::capture([&lines](std::string_view line) { lines.emplace_back(line); });
  run();
  return lines;
}

TEST(QuorbDelegateConfined, RunsInsideTheRunsSandbox) {
  REQUIRE_SANDBOX();
  GateHome home;
  // Both variables must be set before setup(), which is when the environment is read.
  home.env.set("QUORB_ONE_GATE_NETWORK", "off").set("GH_TOKEN", "secret");
  write_text(home.dir / "home/.ssh/id_rsa", "KEY\n");
  cf::Setup setup = home.setup();
  const fs::path outside = home.dir / "outside";
  fs::create_directories(outside);
  // The script writes its findings to the build folder, the place it may write to. Its other
  // attempts may fail quietly, because their errors are discarded and the last echo makes the
  // script succeed with a passing result.
  fake_cargo(home, setup,
             "env > \"$CARGO_TARGET_DIR/env.txt\"\n"
             "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' > \"$CARGO_TARGET_DIR/net.txt\"\n"
             "cat \"$HOME/.ssh/id_rsa\" > \"$CARGO_TARGET_DIR/key.txt\" 2>/dev/null\n"
             "echo in > written.txt 2>/dev/null\n"
             "echo x > '" +
                 outside.string() +
                 "/escaped' 2>/dev/null\n"
                 "echo 'test result: ok. 1 passed'\n");
  cf::Outcome outcome;
  const auto lines =
      captured_lines([&] { outcome = cf::run_commands(std::nullopt, {"alpha"}, setup, cf::Suite::Tests); });
  EXPECT_EQ(outcome.problems, std::vector<std::string>{});
  const cf::Confinement& c = outcome.confinement;
  EXPECT_EQ(c.kind, cf::Kind::confined);
  EXPECT_EQ(c.boundary, quorb_boundary::boundary::default_program().string());
  EXPECT_EQ(c.network, "off");
  EXPECT_EQ(c.fetch, "skipped");  // no Cargo.toml
  // The recorded paths are resolved ones, so the target is resolved before it is looked up. The
  // checkout must not be among them.
  EXPECT_NE(std::find(c.writes.begin(), c.writes.end(), fs::canonical(setup.target).string()), c.writes.end());
  EXPECT_EQ(std::find(c.writes.begin(), c.writes.end(), home.checkout.string()), c.writes.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"issue ▸ the tests run in the run's sandbox, the checkout read-only, network off",
                                      "issue ▸ running the alpha tests"}));
  // The checkout stayed as it was, nothing outside changed, no secret was read.
  EXPECT_FALSE(fs::exists(home.checkout / "written.txt"));
  EXPECT_FALSE(fs::exists(outside / "escaped"));
  EXPECT_EQ(test_support::read_text(setup.target / "key.txt"), "");
  // The script strips the two header lines of /proc/net/dev and keeps the interface names. With
  // the network off only the loopback interface is there.
  EXPECT_EQ(test_support::read_text(setup.target / "net.txt"), "lo\n");
  const std::string env = test_support::read_text(setup.target / "env.txt");
  EXPECT_EQ(env.find("GH_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("TMPDIR"), std::string::npos);
  // The seal's folder comes first on the PATH inside the sandbox, ahead of the folder with the
  // fake cargo.
  EXPECT_NE(env.find("PATH=" + setup.seal.bin.string() + ":"), std::string::npos);
  EXPECT_NE(env.find("CARGO_NET_OFFLINE=true"), std::string::npos);
  // The run leaves nothing of its own in the temporary folder once it is over.
  EXPECT_TRUE(fs::is_empty(home.dir / "tmp"));
}

// Where the run's sandbox cannot be made, or bubblewrap fails once it is made (as
// after the agent's turn), no cargo runs: the gate says why and runs none of it.
TEST(QuorbDelegateConfined, WithoutTheSandboxNoneOfTheChangesCodeRuns) {
  GateHome home;
  write_text(home.checkout / "Cargo.toml", "[package]\nname = \"a\"\n");
  cf::Setup setup = home.setup();
  // If cargo were started at all, this script would leave ran.txt in the build folder. Its absence
  // at the end is the proof that nothing ran.
  fake_cargo(home, setup, "echo ran >> \"$CARGO_TARGET_DIR/ran.txt\"\nexit 0\n");
  const std::string unmade =
      "the run's sandbox cannot be made here (the sandbox program /nonexistent/bwrap is not installed (the package "
      "bubblewrap provides it; it keeps the agent's processes away from this account's keys and other processes))";
  // The wall itself returns the error, so this case behaves the same on a computer that has
  // bubblewrap and needs no sandbox.
  setup.wall =
      [](const quorb_boundary::step::Step&, const fs::path&,
         std::span<const std::string>) -> std::expected<quorb_boundary::step::Walled, quorb_boundary::boundary::Error> {
    return std::unexpected(quorb_boundary::boundary::Error::not_installed("/nonexistent/bwrap"));
  };
  // Both suites must stop in the same way and with the same words, and the fetch of dependencies
  // is refused for the same reason.
  for (const cf::Suite suite : {cf::Suite::Tests, cf::Suite::Clippy}) {
    cf::Outcome outcome;
    const auto lines = captured_lines([&] { outcome = cf::run_commands(std::nullopt, {"a"}, setup, suite); });
    EXPECT_EQ(outcome.problems, std::vector<std::string>{"the tests did not run: " + unmade +
                                                         ", and the change's code never runs outside the run's "
                                                         "sandbox"});
    EXPECT_EQ(outcome.confinement.kind, cf::Kind::refused);
    EXPECT_EQ(outcome.confinement.reason, unmade);
    EXPECT_EQ(outcome.confinement.fetch, "refused: " + unmade);
    EXPECT_NE(outcome.confinement.describe().find(unmade), std::string::npos);
    EXPECT_EQ(lines, std::vector<std::string>{"issue ▸ the tests did not run: " + unmade +
                                              ", and the change's code never runs outside it"});
  }
  // run_cargo returns the bare reason as its error, without the sentences run_commands puts around
  // it.
  EXPECT_EQ(cf::run_cargo(setup, {"fmt"}, 100), std::unexpected(unmade));
  EXPECT_FALSE(fs::exists(setup.target / "ran.txt"));

  // No cargo on the Setup's PATH, whatever this process's PATH holds.
  setup.environment = {{"HOME", "/"}};
  cf::Outcome outcome = cf::run_commands(std::nullopt, {"a"}, setup, cf::Suite::Tests);
  EXPECT_EQ(outcome.problems, std::vector<std::string>{"the tests could not run: cargo is not on PATH"});
  EXPECT_EQ(outcome.confinement.kind, cf::Kind::refused);
  // An empty package list gives the kind none, even though this Setup still has no cargo to find.
  EXPECT_EQ(cf::run_commands(std::nullopt, {}, setup, cf::Suite::Tests).confinement.kind, cf::Kind::none);
}

TEST(QuorbDelegateConfined, ABubblewrapThatFailsOnceTheWallIsMadeRunsNothing) {
  REQUIRE_SANDBOX();
  GateHome home;
  cf::Setup setup = home.setup();
  fake_cargo(home, setup, "echo ran >> \"$CARGO_TARGET_DIR/ran.txt\"\nexit 0\n");
  // It answers the probe as bubblewrap does, then fails every start.
  const fs::path broken = test_support::fake_program(
      home.dir / "sandbox", "bwrap",
      "for word; do last=$word; done\nif [ \"$last\" = /bin/true ]; then exec /usr/bin/bwrap \"$@\"; fi\n"
      "echo 'bwrap: Can'\\''t mount proc on /newroot/proc: Operation not permitted' >&2\nexit 1\n");
  // This is a copy of the computer's description with only the sandbox program replaced, so the
  // other parts of the wall are built as usual.
  quorb_boundary::privacy::System system = quorb_boundary::source::this_computer();
  system.sandbox_program = broken;
  // `system` is captured by value because the wall is kept in the Setup and called later.
  setup.wall = [system](const quorb_boundary::step::Step& step, const fs::path& program,
                        std::span<const std::string> arguments) {
    return quorb_boundary::step::command(step, program, arguments, system);
  };
  // Two packages are asked for and one problem comes back: a sandbox that cannot start cargo is a
  // reason to refuse the whole run, not a failure of each package.
  const cf::Outcome outcome = cf::run_commands(std::nullopt, {"a", "b"}, setup, cf::Suite::Tests);
  const std::string why =
      "the run's sandbox could not start cargo: bwrap: Can't mount proc on /newroot/proc: Operation not permitted";
  EXPECT_EQ(outcome.confinement.kind, cf::Kind::refused);
  EXPECT_EQ(outcome.confinement.reason, why);
  EXPECT_EQ(outcome.problems, std::vector<std::string>{"the tests did not run: " + why +
                                                       ", and the change's code never runs outside the run's "
                                                       "sandbox"});
  EXPECT_FALSE(fs::exists(setup.target / "ran.txt"));
  EXPECT_TRUE(fs::is_empty(home.dir / "tmp"));
}

TEST(QuorbDelegateConfined, AFilteredRunThatRanNothingAndATimeOut) {
  GateHome home;
  cf::Setup setup = home.setup();
  setup.wall = unwalled();
  // Cargo succeeds when a filter matches no test. For a selected test the result line therefore
  // has to show at least one pass, or the run is reported as a problem.
  fake_cargo(home, setup, "echo 'test result: ok. 0 passed; 0 failed'\n");
  EXPECT_EQ(cf::run_commands(std::string("t"), {"a"}, setup, cf::Suite::Tests).problems,
            std::vector<std::string>{"the a selected test did not run"});

  auto clock = std::make_shared<test_support::BlockingClock>();
  setup.clock = clock;
  // exec puts sleep in the place of the shell, so the process that is timed out is the sleeping
  // one itself.
  fake_cargo(home, setup, "exec /bin/sleep 1000\n");
  // Read before the run starts, so that the deadline expected below is exactly 1200 seconds after
  // the time the run sees.
  const auto started = clock->now();
  // The run blocks until its deadline passes, so it needs a thread of its own while this one moves
  // the clock. It uses `setup` by reference, and get() below waits for it.
  auto running = std::async(std::launch::async,
                            [&setup] { return cf::run_commands(std::nullopt, {"a"}, setup, cf::Suite::Tests); });
  // The clock may move only once the run is waiting on its deadline. Moved earlier, the run would
  // count its 1200 seconds from the later time and never reach them.
  ASSERT_TRUE(clock->await_deadline(started + std::chrono::seconds(1200)));
  clock->advance(std::chrono::seconds(1201));
  EXPECT_EQ(running.get().problems, std::vector<std::string>{"the a tests did not finish within 1200 seconds"});
}

// A checkout whose fake cargo fails the tests named in the file "fails", and those
// in "flaky" until that file is gone.
constexpr std::string_view base_cargo = R"(
t=""
if [ "$#" -ge 6 ]; then t="$6"; fi
failed=""
for name in $(cat fails 2>/dev/null) $(cat flaky 2>/dev/null); do
  if [ -z "$t" ] || [ "$t" = "$name" ]; then failed="$failed $name"; fi
done
rm -f flaky
if [ -z "$failed" ]; then echo 'test result: ok. 1 passed; 0 failed'; exit 0; fi
for name in $failed; do echo "test $name ... FAILED"; done
echo 'test result: FAILED. 0 passed; 1 failed'
exit 101
)";

// The fake cargo fails the names listed in its working directory, or just its sixth argument when
// one is given. It deletes "flaky" at its first start, so t_flaky fails in the full run and passes
// alone. t_old is in the committed list and fails on the base too, which leaves t_new as the
// change's own failure.
TEST(QuorbDelegateConfined, RetriesAloneAndComparesWithTheBase) {
  GateHome home;
  // The list is committed with t_old in it, so a worktree of the base has that failure and no
  // other.
  write_text(home.checkout / "fails", "t_old\n");
  const std::string base = confined_base(home.checkout);
  cf::Setup setup = home.setup();
  fake_cargo(home, setup, base_cargo);
  setup.wall = unwalled();  // the sandbox is tested above
  const std::string new_fails =
      "the a tests fail (`cargo test -p a --all-features`): test t_new ... FAILED\ntest result: FAILED. 0 passed; 1 failed";
  const std::string old_fails =
      "the a tests fail (`cargo test -p a --all-features`): test t_old ... FAILED\ntest result: FAILED. 0 passed; 1 failed";
  // In the second case three tests fail at first: t_flaky passes alone and t_old fails on the
  // base, so both become notes, and t_new stays a problem. The third case has no base, so t_old
  // stays a problem too, and each test has its own entry.
  struct Case {
    std::string fails, flaky;
    std::optional<std::string> base;
    std::vector<std::string> problems, notes;
  } cases[] = {
      {"", "t_flaky\n", base, {}, {"flaky: t_flaky (passed on retry)"}},
      {"t_old\nt_new\n",
       "t_flaky\n",
       base,
       {new_fails},
       {"flaky: t_flaky (passed on retry)", "already failing on main: t_old"}},
      {"t_old\nt_new\n", "", std::nullopt, {old_fails, new_fails}, {}},
      {"t_new\n", "", std::string("no-such-revision"), {new_fails}, {}},
  };
  for (const auto& c : cases) {
    write_text(home.checkout / "fails", c.fails);
    // Written again for each case that needs it, because the fake cargo removes the file when it
    // runs.
    if (!c.flaky.empty()) write_text(home.checkout / "flaky", c.flaky);
    const cf::Outcome outcome = cf::run_with_base({"a"}, setup, c.base);
    EXPECT_EQ(outcome.problems, c.problems) << c.fails << c.flaky;
    std::vector<std::string> notes = outcome.confinement.notes;
    // A base that cannot be checked out excuses no failure: the problem stays and a note says why.
    // Git's own words vary, so only the start is compared, and the list is cleared to fit the
    // shared check below.
    if (c.base == "no-such-revision") {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_TRUE(notes[0].starts_with("could not check out main to compare: git worktree failed: ")) << notes[0];
      notes.clear();
    }
    EXPECT_EQ(notes, c.notes);
    // The base worktree is gone again, from git and from the temporary folder.
    EXPECT_EQ(delegate_fixture::git(home.checkout, {"worktree", "list", "--porcelain"}).find("quorb-base-"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(home.dir / "tmp"));
  }
}

// Each command's wall knows the agent's checkout where the command runs elsewhere (on
// the base's worktree, on a copy of the change's tree), so that it follows no link
// the agent made there; on the checkout itself the checkout is that.
TEST(QuorbDelegateConfined, EachCommandsWallKnowsTheAgentsCheckout) {
  GateHome home;
  write_text(home.checkout / "fails", "");
  const std::string base = confined_base(home.checkout);
  // The base is committed without this failure, so t_new has to be looked up there. That is what
  // makes the gate run cargo in a second checkout.
  write_text(home.checkout / "fails", "t_new\n");
  cf::Setup setup = home.setup();
  fake_cargo(home, setup, base_cargo);
  std::vector<std::pair<fs::path, std::optional<fs::path>>> walls;
  // The wall only records the step and passes it on to the plain one. It refers to `walls`, which
  // must therefore outlive the Setup's use of it.
  setup.wall = [&walls, walled = unwalled()](const quorb_boundary::step::Step& step, const fs::path& program,
                                             std::span<const std::string> arguments) {
    walls.emplace_back(step.checkout, step.workspace);
    return walled(step, program, arguments);
  };
  (void)cf::run_with_base({"a"}, setup, base);
  bool on_base = false;
  for (const auto& [checkout, workspace] : walls) {
    SCOPED_TRACE(checkout.string());
    // Remembers whether a command ran on the base at all. Without that the loop could pass after
    // seeing only the checkout.
    on_base = on_base || checkout != home.checkout;
    EXPECT_EQ(workspace, checkout == home.checkout ? std::nullopt : std::optional(home.checkout));
  }
  EXPECT_TRUE(on_base);

  walls.clear();
  // The checkout now counts as a copy of the change's tree, so even the commands on it have to be
  // told where the agent's folder is.
  setup.own_copy = true;
  setup.workspace = home.dir / "agent";
  (void)cf::run_with_base({"a"}, setup, base);
  // The loop below would pass on an empty list, so at least one recorded wall is required first.
  ASSERT_FALSE(walls.empty());
  for (const auto& [checkout, workspace] : walls) EXPECT_EQ(workspace, home.dir / "agent") << checkout;
}

// This computer's toolchains (RUSTUP_HOME, else the account's ~/.rustup), read
// before a GateHome moves HOME.
std::optional<fs::path> real_rustup() {
  const char* real_home = std::getenv("HOME");
  std::optional<fs::path> rustup;
  if (real_home != nullptr && fs::is_directory(fs::path(real_home) / ".rustup"))
    rustup = fs::path(real_home) / ".rustup";
  // RUSTUP_HOME wins over the folder in the home. With neither of them the result is empty and
  // RUSTUP_HOME is left unset.
  if (std::getenv("RUSTUP_HOME") != nullptr) rustup = std::getenv("RUSTUP_HOME");
  return rustup;
}

// The home's cargo is this computer's, with a cargo home of the test's own.
void with_real_cargo(GateHome& home, const std::optional<fs::path>& rustup) {
  if (rustup) home.env.set("RUSTUP_HOME", rustup->string());
  home.env.set("CARGO_HOME", (home.dir / "cargo-home").string());
}

// Real cargo on a fixture crate, inside the run's sandbox: a passing test and one
// the change breaks; then a change without its Cargo.lock, which cargo would write
// into the read-only checkout.
TEST(QuorbDelegateConfined, RealCargoFindsTheFailureTheChangeCaused) {
  REQUIRE_SANDBOX();
  // Must come before the GateHome below, whose constructor points HOME at an empty test folder.
  const std::optional<fs::path> rustup = real_rustup();
  GateHome home;
  with_real_cargo(home, rustup);
  cf::Setup setup = home.setup();
  const auto cargo = cf::on_path(setup.environment, "cargo");
  if (!cargo) {
    // In CI a missing cargo is a failure, so the test cannot drop out unnoticed; elsewhere it is
    // skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "cargo is not on PATH";
    GTEST_SKIP() << "cargo is not on PATH";
  }
  const fs::path& crate = home.checkout;
  write_text(crate / "Cargo.toml", "[package]\nname = \"fx\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_text(
      crate / "src/lib.rs",
      "pub fn two() -> u32 { 2 }\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn passes() { assert_eq!(1, 1); }\n"
      "    #[test]\n    fn doubles() { assert_eq!(super::two(), 2); }\n}\n");
  write_text(crate / ".gitignore", "/target\n");
  // The lock file is made here, outside the sandbox, and committed with the base, since the
  // checkout is read-only during the checks. The crate has no dependencies, so this works offline.
  platform::process::Command lock(cargo->string());
  lock.args(std::vector<std::string>{"generate-lockfile", "--offline", "-q"}).inherit_env().current_dir(crate);
  ASSERT_TRUE(supervise::job::Job::from_command(std::move(lock)).run().ending.success());
  delegate_fixture::git(crate, {"init", "-q", "-b", "main"});
  delegate_fixture::git(crate, {"add", "-A"});
  delegate_fixture::git(crate, {"commit", "-q", "-m", "base"});
  // Offset 22 is the digit in "pub fn two() -> u32 { 2 }". Making it 3 breaks the test doubles and
  // leaves the test passes alone.
  write_text(crate / "src/lib.rs", test_support::read_text(crate / "src/lib.rs").replace(22, 1, "3"));
  // The edit above is not committed, so HEAD is still the commit in which both tests pass.
  const std::string base = delegate_fixture::git(crate, {"rev-parse", "HEAD"});
  const cf::Outcome outcome = cf::run_with_base({"fx"}, setup, base);
  ASSERT_EQ(outcome.problems.size(), 1u) << outcome.confinement.fetch;
  EXPECT_TRUE(outcome.problems[0].starts_with("the fx tests fail (`cargo test -p fx --all-features`): "))
      << outcome.problems[0];
  EXPECT_NE(outcome.problems[0].find("tests::doubles"), std::string::npos);
  EXPECT_EQ(outcome.confinement.failing, (std::vector<std::pair<std::string, std::string>>{{"fx", "tests::doubles"}}));
  EXPECT_EQ(outcome.confinement.fetch, "fetched");
  // The failing test passes alone neither here nor fails on the base, so there is no note to
  // excuse it.
  EXPECT_EQ(outcome.confinement.notes, std::vector<std::string>{});
  EXPECT_EQ(outcome.confinement.kind, cf::Kind::confined);
  EXPECT_TRUE(fs::is_empty(home.dir / "tmp"));

  // Cargo now has to write a new lock file before it can test. The outcome names the file and the
  // remedy, and does not present this as failing tests.
  fs::remove(crate / "Cargo.lock");
  const cf::Outcome unlocked = cf::run_commands(std::nullopt, {"fx"}, setup, cf::Suite::Tests);
  EXPECT_EQ(unlocked.problems,
            std::vector<std::string>{"the fx tests could not run in the run's sandbox: cargo had to write "
                                     "`Cargo.lock` in the checkout, which the checks keep read-only so that nothing "
                                     "they write is committed; run cargo in the turn so that the change brings "
                                     "`Cargo.lock` up to date"});
  EXPECT_EQ(unlocked.confinement.notes,
            std::vector<std::string>{"The run's sandbox kept the fx tests from writing `Cargo.lock` in the "
                                     "checkout, which the checks keep read-only."});
  // The fetch before the tests fails as well. That is recorded in its own field, and the list of
  // problems still has only the one entry.
  EXPECT_TRUE(unlocked.confinement.fetch.starts_with("failed (exit 101): ")) << unlocked.confinement.fetch;
  EXPECT_FALSE(fs::exists(crate / "Cargo.lock"));
}

// What the checks run is the tree the change commits, checked out for them: a file
// the change leaves out (ignored in the worktree) is not there, so a test that
// passes only with it fails; and a package whose Cargo.lock the change leaves out
// (ignored, as libraries do) is checked as cargo checks it, the lock file written
// in that checkout alone.
TEST(QuorbDelegateGate, TheTestsRunOnTheExactTreeTheChangeCommits) {
  REQUIRE_SANDBOX();
  const std::optional<fs::path> rustup = real_rustup();
  GateHome home;
  with_real_cargo(home, rustup);
  if (!cf::on_path(home.setup().environment, "cargo")) {
    if (std::getenv("CI") != nullptr) FAIL() << "cargo is not on PATH";
    GTEST_SKIP() << "cargo is not on PATH";
  }
  const fs::path& crate = home.checkout;
  write_text(crate / "Cargo.toml", "[package]\nname = \"fx\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  // Both Cargo.lock and src/extra.rs are ignored, so "git add -A" leaves them out of the tree
  // although extra.rs lies in the worktree.
  write_text(crate / ".gitignore", "/target\nCargo.lock\nsrc/extra.rs\n");
  write_text(crate / "src/lib.rs", "#[cfg(test)]\nmod tests {\n    #[test]\n    fn passes() {}\n}\n");
  const std::string base = confined_base(crate);
  // Stages everything, writes the index as a tree and wraps it in a commit that no branch points
  // to, so HEAD does not move. A worktree of that commit then holds exactly what the change would
  // commit.
  const auto checked_out = [&crate] {
    delegate_fixture::git(crate, {"add", "-A"});
    const std::string tree = delegate_fixture::git(crate, {"write-tree"});
    // The id is cut at its first line break. If there is none, substr takes the whole string.
    const std::string commit = delegate_fixture::git(crate,
                                                     {"commit-tree", tree.substr(0, tree.find('\n')), "-m", "t"});
    auto made = cf::BaseWorktree::create(crate, commit);
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  };
  const quorb_delegate::record::Recorder recorder;
  struct Case {
    const char* what;
    std::string lib;
    bool passes;
  };
  const Case cases[] = {
      {"a package without its lock file", "#[cfg(test)]\nmod tests {\n    #[test]\n    fn passes() {}\n}\n", true},
      {"a test that needs a file the change leaves out",
       "mod extra;\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn passes() { assert_eq!(super::extra::two(), 2); }\n}\n",
       false},
  };
  // The file exists in the agent's checkout, so the second case would pass there. In the
  // checked-out tree `mod extra;` finds no file and the crate does not compile.
  write_text(crate / "src/extra.rs", "pub fn two() -> u32 { 2 }\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case's source is the same as the base's, so the added comment line is what makes
    // it a change.
    write_text(crate / "src/lib.rs", c.lib + "// changed\n");
    // The gate works in this worktree through its path, so it has to stay alive until the checks
    // on it below are done.
    cf::BaseWorktree checked = checked_out();
    // The base is given by its id, as there is no origin here, and the last argument names the
    // tree to test in place of the checkout.
    const quorb_delegate::issue::Gate gate = quorb_delegate::issue::gate_with_base(
        crate, recorder, {"fx"}, nullptr, std::nullopt, std::nullopt, base, {}, checked.path());
    ASSERT_TRUE(gate.confinement.has_value());
    EXPECT_TRUE(gate.confinement->exact_tree);
    if (c.passes) {
      EXPECT_EQ(gate.problems, std::vector<std::string>{});
      // Cargo could write the lock file in the separate checkout. The check after the branches
      // shows that none reached the agent's own.
      EXPECT_TRUE(fs::exists(checked.path() / "Cargo.lock"));
      EXPECT_EQ(gate.confinement->notes, std::vector<std::string>{});
    } else {
      ASSERT_FALSE(gate.problems.empty());
      EXPECT_TRUE(gate.problems[0].starts_with("the fx tests fail (")) << gate.problems[0];
    }
    // Nothing of the checks is in the worktree or its change.
    EXPECT_FALSE(fs::exists(crate / "Cargo.lock"));
  }
}

// A check is given what the person's settings give the agent: with a vendored
// source named in `~/.cargo/config.toml` and both given through the settings, the
// tests of a package that depends on it run as the agent's own did; without them,
// cargo's reason is said cause by cause.
TEST(QuorbDelegateConfined, RealCargoIsGivenWhatTheSettingsGiveTheAgent) {
  REQUIRE_SANDBOX();
  const char* real_home = std::getenv("HOME");
  GateHome home;
  if (std::getenv("RUSTUP_HOME") == nullptr && real_home != nullptr &&
      fs::is_directory(fs::path(real_home) / ".rustup")) {
    home.env.set("RUSTUP_HOME", (fs::path(real_home) / ".rustup").string());
  }
  // Without CARGO_HOME cargo reads ~/.cargo, where this test puts its config.toml.
  home.env.unset("CARGO_HOME");
  cf::Setup setup = home.setup();
  const auto cargo = cf::on_path(setup.environment, "cargo");
  if (!cargo) {
    if (std::getenv("CI") != nullptr) FAIL() << "cargo is not on PATH";
    GTEST_SKIP() << "cargo is not on PATH";
  }
  const fs::path vendor = home.dir / "vendor";
  const fs::path config = home.dir / "home/.cargo/config.toml";
  write_text(vendor / "ndvend/Cargo.toml", "[package]\nname = \"ndvend\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_text(vendor / "ndvend/src/lib.rs", "pub fn v() -> u32 { 7 }\n");
  // Cargo expects this checksum file in each package of a directory source. An empty list of files
  // leaves it none to compare.
  write_text(vendor / "ndvend/.cargo-checksum.json", R"({"files": {}, "package": null})");
  write_text(config, "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" +
                         vendor.string() + "\"\n");
  write_text(home.checkout / "Cargo.toml",
             "[package]\nname = \"b\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[dependencies]\nndvend = \"0.1\"\n");
  write_text(home.checkout / "src/lib.rs",
             "#[cfg(test)]\nmod tests {\n    #[test]\n    fn seven() { assert_eq!(ndvend::v(), 7); }\n}\n");
  // Run outside the sandbox, where the config and the vendor folder can be reached. The lock file
  // is therefore in place, and the first run below fails for the missing source alone.
  platform::process::Command lock(cargo->string());
  lock.args(std::vector<std::string>{"generate-lockfile", "--offline", "-q"}).inherit_env().current_dir(home.checkout);
  ASSERT_TRUE(supervise::job::Job::from_command(std::move(lock)).run().ending.success());

  const cf::Outcome without = cf::run_commands(std::nullopt, {"b"}, setup, cf::Suite::Tests);
  ASSERT_EQ(without.problems.size(), 1u);
  EXPECT_TRUE(without.problems[0].starts_with("the b tests fail (`cargo test -p b --all-features`): error: "))
      << without.problems[0];
  EXPECT_NE(without.problems[0].find("Caused by:"), std::string::npos) << without.problems[0];

  // Both are needed: the config sends cargo to the vendor folder, and the folder holds the
  // package. Nothing else in the Setup changes between the two runs.
  setup.given.settings = {{config, false}, {vendor, false}};
  const cf::Outcome with = cf::run_commands(std::nullopt, {"b"}, setup, cf::Suite::Tests);
  EXPECT_EQ(with.problems, std::vector<std::string>{});
  EXPECT_EQ(with.confinement.kind, cf::Kind::confined);
}

}  // namespace

namespace {

namespace issue = quorb_delegate::issue;

// A checkout cloned from a bare origin whose main holds the base.
struct GateRepo : GateHome {
  fs::path origin;
  // The base class is built first, so dir and checkout exist when origin is set and git runs.
  GateRepo() : origin(dir / "origin.git") {
    delegate_fixture::git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    delegate_fixture::git(checkout, {"init", "-q", "-b", "main"});
    delegate_fixture::git(checkout, {"remote", "add", "origin", origin.string()});
  }
  // Commits the checkout as it is and brings origin's main up to it. Whatever a test writes
  // afterwards is the change the gate compares with that base.
  void push_base() {
    delegate_fixture::git(checkout, {"add", "-A"});
    delegate_fixture::git(checkout, {"commit", "-q", "-m", "base"});
    delegate_fixture::git(checkout, {"push", "-q", "origin", "main"});
    delegate_fixture::git(checkout, {"fetch", "-q", "origin"});
  }
  // The fake cargo first on this process's PATH, for the Setup the gate makes.
  void cargo(std::string_view body) {
    // The gate makes its own Setup from this process's environment, so the fake program has to be
    // on the PATH here before the gate is called.
    test_support::fake_program(dir / "bin", "cargo", body);
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
};

TEST(QuorbDelegateGate, ARealFixtureGivesTheConfinedRunAndTheBaseComparison) {
  REQUIRE_SANDBOX();
  GateRepo r;
  write_text(r.checkout / "Cargo.toml", "[package]\nname = \"tool\"\n\n[workspace]\n");
  write_text(r.checkout / "fails", "t_old\n");
  r.push_base();
  // The package has a Cargo.toml, so dependencies are fetched first. The added line answers that
  // call with success; base_cargo alone would treat it as a failing test run.
  r.cargo(std::string("if [ \"$1\" = fetch ]; then exit 0; fi\n") + std::string(base_cargo));
  write_text(r.checkout / "fails", "t_old\nt_new\n");
  // The line carries two findings for the checks on the diff: a figure found nowhere else in the
  // repository and a link to a file that is not there.
  write_text(r.checkout / "README.md", "Now $99.5 a month, see [the guide](docs/none.md).\n");
  const quorb_delegate::record::Recorder recorder;
  // No packages and no base are named. The gate finds "tool" through the changed files and
  // compares with origin's main.
  const issue::Gate gate = issue::gate_in_against(r.checkout, recorder, {}, nullptr, std::nullopt, std::nullopt,
                                                  std::nullopt);
  // The test failures come first, then the findings in the changed files. t_old fails on the base
  // too, so it is only a note.
  EXPECT_EQ(gate.problems,
            (std::vector<std::string>{
                "the tool tests fail (`cargo test -p tool --all-features`): test t_new ... FAILED\ntest result: "
                "FAILED. 0 passed; 1 failed",
                "README.md: the figure \"$99.5\" appears nowhere else in the repository; cite the file it comes from "
                "and quote it exactly, or remove it",
                "README.md: the link `docs/none.md` points at a file that doesn't exist"}));
  ASSERT_TRUE(gate.confinement.has_value());
  const cf::Confinement& c = *gate.confinement;
  EXPECT_EQ(c.notes, std::vector<std::string>{"already failing on main: t_old"});
  EXPECT_EQ(c.fetch, "fetched");
  EXPECT_EQ(c.describe(), "The host ran the tests of `tool` inside the run's sandbox (" +
                              quorb_boundary::boundary::default_program().string() +
                              "): the checkout read-only, writes only to the gate's target directory, the toolchains' "
                              "caches and a temporary folder of its own, the home folder's private places, this "
                              "account's services, credentials and GitHub out of reach, the network on, and a "
                              "1200-second deadline.");
  // The change is left staged, and the base worktree is gone.
  EXPECT_NE(delegate_fixture::git(r.checkout, {"diff", "--cached", "--name-only"}).find("README.md"),
            std::string::npos);
  EXPECT_EQ(delegate_fixture::git(r.checkout, {"worktree", "list"}).find("quorb-base-"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(r.dir / "tmp"));
  // Each problem becomes one item of the request, with its text unchanged.
  EXPECT_NE(issue::fix_request(r.checkout, 12, gate.problems).find("- README.md: the link `docs/none.md`"),
            std::string::npos);
}

TEST(QuorbDelegateGate, PackagesExtrasAndAFailedSetup) {
  REQUIRE_SANDBOX();
  GateRepo r;
  write_text(r.checkout / "pkgs/b/Cargo.toml", "[package]\nname = \"b\"\n");
  write_text(r.checkout / "data.txt", "1\n");
  r.push_base();
  r.cargo("echo 'test result: ok. 1 passed'\n");
  const quorb_delegate::record::Recorder recorder;
  // No change: nothing to test, nothing found.
  issue::Gate gate = issue::gate_in_against(r.checkout, recorder, {}, nullptr, std::nullopt, std::nullopt,
                                            std::nullopt);
  EXPECT_EQ(gate.problems, std::vector<std::string>{});
  ASSERT_TRUE(gate.confinement.has_value());
  EXPECT_EQ(gate.confinement->describe(), "No Rust package changed, so the host ran no tests.");

  write_text(r.checkout / "pkgs/b/src/lib.rs", "pub fn f() {}\n");
  // The package with changed files comes first, then the extra ones not yet listed, each once: b
  // from the change and {"a", "b", "a"} give b, a.
  gate = issue::gate_with_base(r.checkout, recorder, {"a", "b", "a"}, nullptr, std::nullopt, std::nullopt,
                               std::nullopt);
  EXPECT_EQ(gate.problems, std::vector<std::string>{});
  ASSERT_TRUE(gate.confinement.has_value());
  EXPECT_EQ(gate.confinement->packages, (std::vector<std::string>{"b", "a"}));

  // A target folder that cannot be made: the test problem first, the diff checks still run.
  write_text(r.checkout / "notes.md", "About 2.75 of them.\n");
  write_text(r.dir / "file", "x");
  // The target would lie below a regular file, so the Setup fails and there is no confinement to
  // report. The checks on the changed files do not depend on it and still give their finding.
  gate = issue::gate_in_against(r.checkout, recorder, {}, nullptr, std::nullopt, r.dir / "file" / "t", std::nullopt);
  EXPECT_FALSE(gate.confinement.has_value());
  EXPECT_EQ(gate.problems,
            (std::vector<std::string>{
                "the tests could not run: cannot create " + (r.dir / "file" / "t").string() + ": Not a directory",
                "notes.md: the figure \"2.75\" appears nowhere else in the repository; cite the "
                "file it comes from and quote it exactly, or remove it"}));
}

TEST(QuorbDelegateGate, WithoutOriginMainFailuresAreRetriedButNotCompared) {
  REQUIRE_SANDBOX();
  GateHome home;
  // The repository has no remote, so there is no origin/main to take as the base.
  delegate_fixture::git(home.checkout, {"init", "-q", "-b", "main"});
  write_text(home.checkout / "Cargo.toml", "[package]\nname = \"tool\"\n");
  delegate_fixture::git(home.checkout, {"add", "-A"});
  delegate_fixture::git(home.checkout, {"commit", "-q", "-m", "base"});
  test_support::fake_program(home.dir / "bin", "cargo",
                             std::string("if [ \"$1\" = fetch ]; then exit 0; fi\n") + std::string(base_cargo));
  home.env.set("PATH", (home.dir / "bin").string() + ":/usr/bin:/bin");
  // The committed tree has no "fails" file, so a comparison would call this failure new. Without a
  // base it is reported all the same.
  write_text(home.checkout / "fails", "t_new\n");
  const quorb_delegate::record::Recorder recorder;
  const issue::Gate gate = issue::gate_in_against(home.checkout, recorder, {}, nullptr, std::nullopt, std::nullopt,
                                                  std::nullopt);
  ASSERT_EQ(gate.problems.size(), 1u);
  EXPECT_TRUE(gate.problems[0].starts_with("the tool tests fail (")) << gate.problems[0];
  ASSERT_TRUE(gate.confinement.has_value());
  // The missing comparison leaves no note, unlike a base that was named and could not be checked
  // out.
  EXPECT_EQ(gate.confinement->notes, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(home.dir / "tmp"));
}

}  // namespace
