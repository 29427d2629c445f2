// The one rule of every search for a program by name: nothing a wall of the run lets
// anyone write (a worktree with its activated virtual environment), nothing reached
// through a link there, nothing a link leads into there; relative entries never.
#include "platform/program_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace search = platform::program_search;
namespace fs = std::filesystem;

// A worktree whose virtual environment and links the agent made, and the person's
// own folder of tools. Marking is for the process's life: each test marks a
// worktree of its own.
struct Places {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path worktree = root / "wt";
  fs::path own = root / "own";

  Places() {
    test_support::fake_program(worktree / ".venv/bin", "tool", "echo agent");
    test_support::fake_program(own, "tool", "echo person");
    test_support::fake_program(own, "other", "echo person");
    // A link of the person's that leads into the worktree, and a folder of the PATH
    // reached through a link the agent may retarget.
    fs::create_directories(root / "linked");
    fs::create_symlink(worktree / ".venv/bin/tool", root / "linked/tool");
    fs::create_symlink(own, worktree / "to-own");
    fs::create_symlink(worktree / "to-own", root / "through");
  }
};

TEST(ProgramSearch, NothingAWallLetsAnyoneWriteIsTaken) {
  Places at;
  const fs::path venv = at.worktree / ".venv/bin";
  struct Case {
    std::string name;
    std::string path;
    std::optional<fs::path> before;
    std::optional<fs::path> after;
    std::optional<fs::path> passed;  // the one the search path names first, passed over
  };
  const std::vector<Case> cases = {
      {"an activated virtual environment first", venv.string() + ":" + at.own.string(), venv / "tool", at.own / "tool",
       venv / "tool"},
      {"a link into the worktree", (at.root / "linked").string() + ":" + at.own.string(), at.root / "linked/tool",
       at.own / "tool", at.root / "linked/tool"},
      {"a folder reached through a link the agent may change", (at.root / "through").string(), at.root / "through/tool",
       std::nullopt, at.root / "through/tool"},
      {"the worktree named through \"..\"", (at.own / ".." / "wt/.venv/bin").string(),
       at.own / ".." / "wt/.venv/bin/tool", std::nullopt, at.own / ".." / "wt/.venv/bin/tool"},
      {"relative and empty entries", std::string("wt/.venv/bin::own"), std::nullopt, std::nullopt, std::nullopt},
      {"the person's own first", at.own.string() + ":" + venv.string(), at.own / "tool", at.own / "tool", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search::find("tool", c.path), c.before) << c.name;
    EXPECT_EQ(search::passed_over("tool", c.path), std::nullopt) << c.name;
  }
  // A candidate given whole (a home place, a path given) is held to the rule as the
  // search path's are; here nothing is asked of its file.
  const auto given = [](const fs::path& candidate) {
    const fs::path fixed[] = {candidate};
    return search::find("tool", {.fixed = fixed, .fits = [](const fs::path&) { return true; }});
  };
  EXPECT_EQ(given(venv / "tool"), venv / "tool");
  const fs::path marked[] = {at.worktree};
  search::mark_written(marked);
  for (const Case& c : cases) {
    EXPECT_EQ(search::find("tool", c.path), c.after) << c.name;
    EXPECT_EQ(search::passed_over("tool", c.path), c.passed) << c.name;
  }
  // What a program run outside every wall may search of a search path.
  EXPECT_EQ(
      search::outside_path(venv.string() + ":" + at.own.string() + ":wt/.venv/bin::" + (at.root / "through").string() +
                           ":" + (at.own / ".." / "wt/.venv/bin").string() + ":/usr/bin"),
      at.own.string() + ":/usr/bin");
  platform::process::Command outside("tool");
  outside.env("PATH", venv.string());
  search::keep_outside(outside);
  EXPECT_EQ(outside.env_value("PATH"), std::nullopt) << "an empty search path would name the working folder";
  EXPECT_EQ(given(venv / "tool"), std::nullopt);
  EXPECT_EQ(given(at.own / "other"), at.own / "other");
  EXPECT_EQ(given("tool"), std::nullopt) << "a relative candidate";
  EXPECT_EQ(given(at.worktree / "missing/tool"), std::nullopt) << "nor what is not there yet";
  EXPECT_EQ(given(at.root / "wt2/tool"), at.root / "wt2/tool") << "a place is whole components";
}

// One search for every caller: the search path's folders (with the extensions a
// caller tries, before the bare name), then its fixed places, each asked what the
// caller asks of a file and each put to the rule.
TEST(ProgramSearch, EveryCandidateOfASearchIsPutToTheRule) {
  Places at;
  const fs::path venv = at.worktree / ".venv/bin";
  test_support::fake_program(venv, "tool.exe", "echo agent");
  test_support::fake_program(at.own, "tool.exe", "echo person");
  const fs::path data = at.dir.write("data/tool", "not a program");
  const fs::path marked[] = {at.worktree};
  search::mark_written(marked);
  const std::string exe[] = {"exe"};
  const auto regular = [](const fs::path& candidate) { return fs::is_regular_file(candidate); };
  struct Case {
    std::string name;
    std::string program;
    search::Search search;
    std::optional<fs::path> found;
  };
  // (A search names its search path: the texts outlive the cases.)
  const std::string own = at.own.string();
  const std::string agent = venv.string();
  const std::string both = agent + ":" + own;
  const std::string own_tool = (at.own / "tool").string();
  const fs::path home_places[] = {venv / "tool", at.root / "linked/tool", at.own / "other"};
  const fs::path data_place[] = {data};
  const fs::path path_given[] = {at.own / "other"};
  const std::vector<Case> cases = {
      {"the path's folders before the fixed places", "tool", {.path = own, .fixed = home_places}, at.own / "tool"},
      {"fixed places in the worktree or led into it passed over",
       "tool",
       {.path = agent, .fixed = home_places},
       at.own / "other"},
      {"each extension before the bare name, in every folder",
       "tool",
       {.path = both, .extensions = exe},
       at.own / "tool.exe"},
      {"an executable file unless the caller asks less", "tool", {.fixed = data_place}, std::nullopt},
      {"what the caller asks of a file", "tool", {.fixed = data_place, .fits = regular}, data},
      {"a path given searches no folder", own_tool, {.path = own, .fixed = path_given}, at.own / "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(search::find(c.program, c.search), c.found) << c.name;
}

// The process layer's search of a command's program keeps to the same rule.
TEST(ProgramSearch, ACommandsProgramIsSearchedByTheRule) {
  Places at;
  const fs::path marked[] = {at.worktree / "."};
  search::mark_written(marked);
  platform::process::Command command("tool");
  command.env("PATH", (at.worktree / ".venv/bin").string() + ":" + at.own.string());
  const auto found = platform::process::locate_program(command);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (at.own / "tool").string());
}

}  // namespace
