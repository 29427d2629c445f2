/*
 * Builds boundaries around a fake sandbox program, then compares the profile text, error messages,
 * command lines and folders left on disk with values worked out by hand. A spec is filled in,
 * consumed by `build()`, and yields either a boundary or an error; nothing here runs a confined
 * command. Expected profiles are put together from the small string helpers at the top, so the
 * order of their lines is part of what is checked. Folders on disk belong to the built boundary,
 * so the lifetime of each local variable decides what should still exist.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "quorb_boundary/boundary.h"
#include "quorb_boundary/privacy.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/killed_child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quorb_boundary::boundary::Boundary;
using quorb_boundary::boundary::Error;
using quorb_boundary::boundary::Spec;

// Without a home folder the result is empty, so expected profiles then carry no privacy rules. The
// text comes from the library's own `rules`, so the tests that use it check which paths are passed
// and where the section sits, not its wording.
std::string privacy_section(std::vector<quorb_boundary::privacy::Allowed> allowed) {
  const auto home = quorb_boundary::privacy::home();
  return home ? quorb_boundary::privacy::rules(*home, allowed) : std::string();
}

// Adds quotes without escaping, so it matches a built profile only for paths that hold no quote or
// backslash.
std::string lit(const fs::path& path) { return "\"" + path.string() + "\""; }
// For "allow file-read*" and /usr this gives (allow file-read* (subpath "/usr") (literal "/usr"))
// and a newline.
std::string line(std::string_view verb, const fs::path& path) {
  return "(" + std::string(verb) + " (subpath " + lit(path) + ") (literal " + lit(path) + "))\n";
}

// A spec whose sandbox program is a fake that confines nothing and says it can,
// so that the profile is built on any machine.
Spec spec_for(std::optional<fs::path> workspace, const test_support::TempDir& dir) {
  Spec spec = Spec::make(std::move(workspace));
  // The fake is written into `dir`, so `dir` has to outlive the use of the spec.
  spec.program = test_support::fake_program(dir.path(), "sandbox-program", "exit 0\n");
  return spec;
}

TEST(BoundaryProfile, WrittenLineByLine) {
  test_support::TempDir dir;
  // Boundaries hold resolved paths, so expectations must start from the canonical root; a
  // temporary folder reached through a link would otherwise never match.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "protected/work");
  fs::create_directories(root / "extra");
  fs::create_directories(root / "sealed");
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "tools");
  Spec spec = spec_for(root / "protected/work", dir)
                  .writable(root / "extra")
                  .protecting(root / "protected")
                  .sealed(root / "sealed")
                  .readable(root / "tools");
  // This names the parent in which the build makes its private folder, not the folder that becomes
  // writable.
  spec.temporary = root / "tmp";
  spec.local_network_only = true;
  auto built = std::move(spec).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The two are `extra` and the private temporary folder; the workspace is not counted, as it has
  // a field of its own.
  ASSERT_EQ(built->writable.size(), 2u);
  // The private temporary folder, and the profile, each in a held folder of its own.
  const fs::path temporary = built->writable[1];
  EXPECT_EQ(temporary.filename(), "tmp");
  // The layout is root/tmp, then a folder starting with "quorb-bounded-", then tmp beside a .held
  // entry, hence two steps up.
  EXPECT_EQ(temporary.parent_path().parent_path(), root / "tmp");
  EXPECT_TRUE(temporary.parent_path().filename().string().starts_with("quorb-bounded-"));
  EXPECT_TRUE(fs::exists(temporary.parent_path() / ".held"));
  EXPECT_TRUE(built->profile_file.path().parent_path().filename().string().starts_with("quorb-profile-"));
  std::string expected = "(version 1)\n(allow default)\n(deny file-write*)\n";
  // Later rules override earlier ones in a sandbox profile. The workspace lies inside the
  // protected folder, so its allow line must follow this deny or it could not be written.
  expected += line("deny file-write*", root / "protected") + line("deny file-write*", root / "sealed");
  expected += line("allow file-write*", root / "protected/work") + line("allow file-write*", root / "extra") +
              line("allow file-write*", temporary);
  expected += "(allow file-write* (literal \"/dev/null\"))\n";
  expected += "(deny network-outbound (remote ip))\n(allow network-outbound (remote ip \"localhost:*\"))\n";
  // Read rules appear because the spec names a readable path. The bare literal "/" opens the root
  // directory itself and nothing below it.
  expected += "(deny file-read*)\n(allow file-read-metadata)\n(allow file-read* (literal \"/\"))\n";
  for (const char* folder :
       {"/usr", "/bin", "/sbin", "/System", "/Library/Apple", "/Library/Developer", "/Library/Frameworks",
        "/private/etc", "/private/var/db/dyld", "/private/var/db/timezone", "/dev", "/opt/homebrew", "/nix/store"}) {
    expected += line("allow file-read*", folder);
  }
  // Writable paths are listed again here, since the blanket read denial would otherwise leave them
  // writable but unreadable.
  expected += line("allow file-read*", root / "tools") + line("allow file-read*", root / "protected/work") +
              line("allow file-read*", root / "extra") + line("allow file-read*", temporary);
  // The flag is false for the path that is only readable and true for the writable ones.
  expected += privacy_section(
      {{root / "tools", false}, {root / "protected/work", true}, {root / "extra", true}, {temporary, true}});
  EXPECT_EQ(built->profile, expected);
  EXPECT_EQ(test_support::read_text(built->profile_file.path()), expected);
  struct stat status {};
  ASSERT_EQ(::stat(built->profile_file.path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Copied now because `hold()` consumes the boundary.
  const fs::path profile_file = built->profile_file.path();
  {
    // `held` takes over both folders, so they outlast the moved-from boundary and go when this
    // scope ends.
    quorb_boundary::boundary::Held held = std::move(*built).hold();
    EXPECT_TRUE(fs::exists(profile_file));
    EXPECT_TRUE(fs::exists(temporary));
  }
  EXPECT_FALSE(fs::exists(profile_file.parent_path()));
  EXPECT_FALSE(fs::exists(temporary.parent_path()));
}

// What a run killed with SIGKILL left of its boundary (the profile, which names the
// paths it was given, and the private temporary folder) goes with the next boundary
// built beside it; a live one's stays.
TEST(BoundaryProfile, AKilledRunsProfileAndTemporaryFolderGoWithTheNextBuild) {
  test_support::TempDir dir;
  const fs::path tmp = fs::canonical(dir.path()) / "tmp";
  fs::create_directories(tmp);
  // The profile's folder is made under TMPDIR and the private one under `spec.temporary`; pointing
  // both at `tmp` lets a single listing see them all.
  const test_support::EnvGuard env("TMPDIR", tmp.c_str());
  const auto build = [&] {
    Spec spec = spec_for(std::nullopt, dir);
    spec.temporary = tmp;
    return std::move(spec).build();
  };
  // Must stay in scope to the end of the test, as its folders are the ones a later build has to
  // leave alone.
  auto live = build();
  ASSERT_TRUE(live) << live.error().message();
  // The prefix covers both "quorb-bounded-" and "quorb-profile-", so each boundary adds two
  // entries.
  const auto held = [&] { return test_support::entries_named(tmp, "quorb-"); };
  const std::vector<fs::path> live_folders = held();
  ASSERT_EQ(live_folders.size(), 2u);
  ASSERT_TRUE(test_support::killed_after([&] {
    // Static, so that no destructor removes the folders when the lambda returns; the kill then
    // leaves them behind.
    static std::optional<std::expected<quorb_boundary::boundary::Boundary, Error>> kept;
    kept.emplace(build());
    return kept->has_value();
  }));
  ASSERT_EQ(held().size(), 4u) << "the killed run's profile and temporary folder stay until the next build";

  auto next = build();
  ASSERT_TRUE(next) << next.error().message();
  // After the next build the count is four again (two live, two new), the same as before it, so
  // the names are compared rather than the number.
  std::vector<fs::path> expected = live_folders;
  expected.push_back(next->profile_file.path().parent_path());
  expected.push_back(next->private_temporary->path().parent_path());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(held(), expected);
}

TEST(BoundaryProfile, TheLeastProfileWritesOnlyTheNullDevice) {
  test_support::TempDir dir;
  auto built = spec_for(std::nullopt, dir).build();
  ASSERT_TRUE(built.has_value());
  // With no readable path there is no read denial, and with no workspace or temporary folder no
  // other write is allowed.
  EXPECT_EQ(built->profile, "(version 1)\n(allow default)\n(deny file-write*)\n"
                            "(allow file-write* (literal \"/dev/null\"))\n" +
                                privacy_section({}));
  Spec networked = spec_for(std::nullopt, dir);
  networked.local_network_only = true;
  auto network = std::move(networked).build();
  ASSERT_TRUE(network.has_value());
  // The search text spans two lines, so it also checks that the network rule comes directly after
  // the null device.
  EXPECT_NE(network->profile.find("(allow file-write* (literal \"/dev/null\"))\n(deny network-outbound (remote ip))\n"),
            std::string::npos);
}

TEST(BoundaryProfile, PathsAreQuotedOrRefused) {
  EXPECT_EQ(quorb_boundary::boundary::quoted("/a \"b\" \\c/é"), "\"/a \\\"b\\\" \\\\c/é\"");
  // In turn: a tab, a newline, DEL, the control character U+0085 in UTF-8, and a byte that is not
  // valid UTF-8. The é above passes, so non-ASCII text alone is no reason to refuse.
  for (std::string_view bad : {"/a\tb", "/a\nb", "/a\x7f", "/a\xC2\x85", "/a\xFF"}) {
    auto quoted = quorb_boundary::boundary::quoted(fs::path(std::string(bad)));
    ASSERT_FALSE(quoted.has_value()) << bad;
    EXPECT_EQ(quoted.error().kind(), Error::Kind::Unquotable);
  }
  test_support::TempDir dir;
  // The folder really exists, so the refusal comes from its name and not from a failed lookup.
  const fs::path odd = dir.path() / "tab\there";
  fs::create_directories(odd);
  auto refused = spec_for(odd, dir).build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "the path " + fs::canonical(odd).string() + " contains characters that a sandbox profile can't hold");
}

TEST(BoundaryProfile, LinksResolveToCanonicalPaths) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto built = spec_for(dir.path() / "link", dir).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->workspace, fs::canonical(dir.path() / "real"));
  EXPECT_NE(built->profile.find(lit(fs::canonical(dir.path() / "real"))), std::string::npos);
}

TEST(BoundaryProfile, BuildRefusesPathsInStepOrder) {
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* name : {"w", "w/inner", "p", "p/w", "s"}) fs::create_directories(root / name);
  const fs::path missing = root / "missing";
  struct Case {
    const char* name;
    Spec spec;
    std::string message;
  };
  // Each case gets a fresh spec with a working program, so only the fault it adds can stop the
  // build.
  auto with = [&](std::optional<fs::path> workspace) { return spec_for(std::move(workspace), dir); };
  std::vector<Case> cases;
  cases.push_back({"relative workspace", with(fs::path("rel")), "rel is not an absolute path"});
  cases.push_back({"relative readable", with(std::nullopt).readable("rel"), "rel is not an absolute path"});
  cases.push_back({"missing sealed", with(std::nullopt).sealed(missing),
                   "can't find " + missing.string() + ": No such file or directory (os error 2)"});
  cases.push_back(
      {"protected inside the workspace", with(root / "w").protecting(root / "w/inner"),
       "writable path " + (root / "w").string() + " overlaps protected path " + (root / "w/inner").string()});
  cases.push_back({"protected equal to a writable path", with(std::nullopt).writable(root / "p").protecting(root / "p"),
                   "writable path " + (root / "p").string() + " overlaps protected path " + (root / "p").string()});
  // A sealed folder may not contain a writable path, whereas a protected one may, as the missing
  // program case below relies on.
  cases.push_back({"sealed holding the workspace", with(root / "p/w").sealed(root / "p"),
                   "writable path " + (root / "p/w").string() + " overlaps protected path " + (root / "p").string()});
  cases.push_back(
      {"sealed inside the workspace", with(root / "w").sealed(root / "w/inner"),
       "writable path " + (root / "w").string() + " overlaps protected path " + (root / "w/inner").string()});
  // Two faults at once: the overlap is reported, which pins that check ahead of the one for the
  // program.
  Spec missing_program = with(root / "w").protecting(root / "w/inner");
  missing_program.program = root / "no-sandbox";
  cases.push_back(
      {"an overlap before a missing program", std::move(missing_program),
       "writable path " + (root / "w").string() + " overlaps protected path " + (root / "w/inner").string()});
  // The workspace inside a protected folder is a permitted layout, so the build gets as far as the
  // program.
  Spec not_installed = with(root / "p/w").protecting(root / "p").readable(root / "p/w");
  not_installed.program = root / "no-sandbox";
  cases.push_back({"a missing program", std::move(not_installed),
                   "the sandbox program " + (root / "no-sandbox").string() + " is not installed"});
  Spec relative_program = with(std::nullopt);
  relative_program.program = "sandbox";
  cases.push_back({"a relative program", std::move(relative_program), "sandbox is not an absolute path"});
  Spec missing_temporary = with(std::nullopt);
  missing_temporary.temporary = missing;
  cases.push_back({"a missing temporary folder", std::move(missing_temporary),
                   "can't find " + missing.string() + ": No such file or directory (os error 2)"});
  // Taken by mutable reference because `build()` consumes the spec.
  for (Case& c : cases) {
    auto built = std::move(c.spec).build();
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().message(), c.message) << c.name;
  }
  // Nothing was left behind by the refused builds.
  std::size_t left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    left += entry.path().filename().string().starts_with(".tmp");
  EXPECT_EQ(left, 0u);
}

TEST(BoundaryProfile, ErrorTexts) {
  const std::pair<Error, std::string> cases[] = {
      {Error::unsupported("Plan 9"), "Plan 9 has no supported way to limit which files a command can write"},
      {Error::unusable("/usr/bin/bwrap", "no namespaces"),
       "the sandbox program /usr/bin/bwrap can't restrict a command on this machine: no namespaces"},
      {Error::io(std::make_error_code(std::errc::no_space_on_device)),
       "can't set up the filesystem write boundary: No space left on device (os error 28)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(BoundaryCommands, CommandsAndSearchPaths) {
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "tools/bin");
  fs::create_directories(root / "work/bin");
  fs::create_directories(root / "private/bin");
  fs::create_directory_symlink(root / "tools/bin", root / "linked-bin");
  // No readable path is given, so reads are not confined and the search path comes back untouched,
  // with its relative, empty, missing and repeated entries.
  auto open = spec_for(root / "work", dir).build();
  ASSERT_TRUE(open.has_value());
  const std::string value = "rel:/usr/bin::/nonexistent:/usr/bin";
  EXPECT_EQ(open->search_path(value), value);
  auto git = open->command("git", std::vector<std::string>{});
  ASSERT_FALSE(git.has_value());
  EXPECT_EQ(git.error().message(), "git is not an absolute path");
  auto echo = open->command("/bin/echo", std::vector<std::string>{"two words"});
  ASSERT_TRUE(echo.has_value());
  // The process started is the sandbox program; the confined command and its arguments come last
  // in its argument list, with "two words" still a single argument.
  EXPECT_EQ(echo->program(), open->program.string());
  EXPECT_EQ(echo->arguments().back(), "two words");
  EXPECT_EQ(echo->arguments()[echo->arguments().size() - 2], "/bin/echo");

  auto confined = spec_for(root / "work", dir).readable(root / "tools").build();
  ASSERT_TRUE(confined.has_value());
  const std::string usr_bin = fs::canonical("/usr/bin").string();
  // Of the seven entries three remain. The empty, nonexistent and repeated ones go, private/bin
  // goes because it is not readable, and linked-bin becomes its target tools/bin. work/bin stays
  // because the workspace can be read, and the order is kept.
  EXPECT_EQ(confined->search_path("/usr/bin::/nonexistent:" + (root / "private/bin").string() + ":" +
                                  (root / "linked-bin").string() + ":/usr/bin:" + (root / "work/bin").string()),
            usr_bin + ":" + (root / "tools/bin").string() + ":" + (root / "work/bin").string());
}

}  // namespace
