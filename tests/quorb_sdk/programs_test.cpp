// The program table of the shell reader and the floors, and the layering of the
// hook layer's guards around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/git_guard.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using quorb_sdk::floors::detail::ProgramRow;

// Every program is named by one row, and a lookup by any of a row's names finds
// that row.
TEST(ProgramTable, NamesEachProgramOnce) {
  std::map<std::string_view, const ProgramRow*> named;
  for (const ProgramRow& row : quorb_sdk::floors::detail::program_rows()) {
    std::vector<std::string_view> names = {row.name};
    names.insert(names.end(), row.also.begin(), row.also.end());
    for (std::string_view name : names) {
      const auto [at, added] = named.emplace(name, &row);
      EXPECT_TRUE(added) << name << " is named by the rows of " << at->second->name << " and " << row.name;
      EXPECT_EQ(quorb_sdk::floors::detail::program_row(name), &row) << name;
    }
  }
}

// A program is judged by its row whatever name it is called by: another name of
// the row, a versioned name, a name its language's code runs under.
TEST(ProgramTable, AProgramIsJudgedByItsRowUnderEveryName) {
  struct Case {
    std::string command;
    std::string_view action;  // empty: not held
  };
  const Case cases[] = {
      {"flyctl deploy", "deploy to production"},
      {"fly deploy", "deploy to production"},
      {"fgrep KEY .env", "read a secret"},
      {"zfgrep KEY .env", "read a secret"},
      {"mawk 1 .env", "read a secret"},
      {"podman run -v ~/.ssh:/k img", "read a secret"},
      {"python3.11 -c 'print(open(\".env\").read())'", "read a secret"},
      {"perl5.36.0 -ne print .env", "read a secret"},
      {"pythonw -c 'import os; os.system(\"gh pr merge 3\")'", "merge a pull request"},
      {"readarray -C 'gh pr merge 3' -c 1 < x", "merge a pull request"},
      {"batch <<< 'stripe payouts create'", "send a payment"},
      {". ./.env", "read a secret"},
      {"applypatch '*** Begin Patch\n*** Update File: .env\n*** End Patch'", "change a secret"},
      {"gpg2 --export-secret-keys", "read a secret"},
      {"nodejs x.js", ""},
  };
  for (const Case& c : cases) {
    const auto held = quorb_sdk::floors::command(c.command);
    EXPECT_EQ(held ? held->action : std::string_view(), c.action) << c.command;
  }
}

// A program added as one row is known to every guard, by its columns alone:
// the floors, the fence and the Git guard hold no list of programs of their own.
// Git under another name, an interpreter that reads the files it is given, a
// program that changes its operands and one that only reads them.
TEST(ProgramTable, ARowAddedOnceIsKnownToEveryGuard) {
  namespace detail = quorb_sdk::floors::detail;
  const detail::ProgramRow* git = detail::program_row("git");
  ASSERT_NE(git, nullptr);
  const detail::ProgramRow added[] = {
      {.name = "hubx", .valued = git->valued, .files = detail::Files::Git, .written = git->written},
      {.name = "snek",
       .code = {detail::CodeLanguage::Python, detail::InlineCode::Letters, "c"},
       .files = detail::Files::Operands},
      {.name = "scribble", .writes = detail::Writes::Entries},
      {.name = "peek", .keeps_files = true, .files = detail::Files::Operands},
  };
  const auto boundary = quorb_sdk::checkout_guard::Boundary::around("/r/.quorb/worktrees/w");
  ASSERT_TRUE(boundary);
  const std::string worktree = "/r/.quorb/worktrees/w";
  struct Case {
    std::string command;
    std::string_view floor;  // the floors' action; empty: none
    bool fence;              // the fence refuses it from the worktree
    bool git_guard;          // the Git guard refuses it
  };
  const Case cases[] = {
      {"hubx show :.env", "read a secret", false, false},
      {"hubx --shallow-file x reset --hard", "", false, true},
      {"hubx -C /r commit -m x", "", true, false},
      {"snek .env", "read a secret", false, false},
      {"snek -c 'import os; os.system(\"gh pr merge 3\")'", "merge a pull request", false, false},
      {"snek tool.py /r/data.csv", "", true, false},
      {"scribble /r/notes.md", "", true, false},
      {"peek .env", "read a secret", false, false},
      {"cd /r && peek notes.md", "", false, false},
  };
  auto judged = [&](const Case& c) {
    const auto held = quorb_sdk::floors::command(c.command);
    return std::tuple(held ? std::string(held->action) : std::string(),
                      boundary->run_refusal(c.command, worktree).has_value(),
                      quorb_sdk::git_guard::refusal(c.command).has_value());
  };
  // Unknown before the rows are added (a program nobody knows may write where
  // it runs in the shared checkout: "peek" there is refused).
  for (const Case& c : cases) {
    const auto [floor, fence, git_guard] = judged(c);
    EXPECT_EQ(floor, "") << c.command;
    EXPECT_EQ(fence, c.command.starts_with("cd /r")) << c.command;
    EXPECT_FALSE(git_guard) << c.command;
  }
  const detail::AddedRows rows(added);
  for (const Case& c : cases) {
    EXPECT_EQ(judged(c), std::tuple(std::string(c.floor), c.fence, c.git_guard)) << c.command;
  }
}

// The parts of the hook layer stand on each other in one order: the secret
// paths' rules, the program table's face, the shell reader, the floors, the
// fence (and the Git guard), the registry that holds the guards, and the
// table's rows, which name the reader's handlers, the floors' judges and the
// fence's rules. No file of a part includes a file of a part above it: the
// reader includes nothing of the floors. A part's private headers lie beside its
// sources: "detail/" holds the table and the reader (and the bridge's socket),
// never a header of the floors or the fence, so that no include there points up
// out of the folder to a face above it. Inside the reader, the pattern languages
// ("detail/patterns", and "detail/shell_shapes" beside them) stand below the
// command reading: no chain of includes from them reaches a "command_reading"
// room, so none of their sources includes it and no knot of rooms that include
// each other holds both.
TEST(HookLayerParts, NoIncludePointsBackUp) {
  const fs::path root = fs::path(test_support::source_dir) / "src/quorb_sdk";
  const std::vector<std::string> order = {"secrets", "table", "reader", "floors", "fence", "guards", "rows"};
  auto starts = [](const std::string& base, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return base.starts_with(p); });
  };
  // The part of a file of the hook layer's guards; "" for the rest of quorb_sdk,
  // "?" for a file of "detail/" that no part names.
  auto part = [&](const std::string& name) -> std::string {
    const std::string base = fs::path(name).filename().string();
    if (name == "secret_paths.h" || name == "secret_paths.cpp" || name == "detail/secret_rules.h") return "secrets";
    if (name == "detail/programs.h" || name == "detail/programs.cpp" || name == "detail/program_index.h") {
      return "table";
    }
    if (name == "detail/program_rows.cpp" || name == "detail/program_columns.h") return "rows";
    if (name == "reader.h") return "reader";
    if (name.starts_with("detail/")) {
      if (starts(base, {"shell_reader", "shell_parser", "shell_shapes", "command_reading", "git_words", "git_index",
                        "patterns", "folder_walk", "word_values", "program_readers"}) ||
          starts(name, {"detail/word_values/", "detail/program_readers/"}))
        return "reader";
      if (base == "bridge_socket.h") return "";
      return "?";
    }
    if (starts(base, {"floors_registry"})) return "guards";
    if (starts(base, {"floors"})) return "floors";
    if (starts(base, {"checkout_", "git_guard"})) return "fence";
    return "";
  };
  auto rank = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  // A room is a header and its sources: a file's path without its extension.
  auto room = [](const std::string& name) { return fs::path(name).replace_extension().string(); };
  std::map<std::string, std::set<std::string>> room_includes;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), root).string();
    const std::string from = part(name);
    EXPECT_NE(from, "?") << name << " lies in detail/ but belongs to no part that lives there";
    std::ifstream in(entry.path());
    const std::string opening = "#include \"quorb_sdk/";
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(opening)) continue;
      const std::string included = line.substr(opening.size(), line.find('"', opening.size()) - opening.size());
      if (room(included) != room(name)) room_includes[room(name)].insert(room(included));
      const std::string to = part(included);
      if (from.empty() || from == "?" || to.empty() || to == "?") continue;
      EXPECT_LE(rank(to), rank(from)) << name << " (" << from << ") includes quorb_sdk/" << included << " (" << to
                                      << ")";
    }
    if (!from.empty() && from != "?") ++files;
  }
  EXPECT_GT(files, 30u);
  // Every room the pattern languages reach, with the room it was reached from;
  // the walk stops at the command reading.
  auto reading = [](const std::string& at) { return fs::path(at).filename().string().starts_with("command_reading"); };
  std::map<std::string, std::string> reached = {{"detail/patterns", ""}, {"detail/shell_shapes", ""}};
  for (std::vector<std::string> next = {"detail/patterns", "detail/shell_shapes"}; !next.empty();) {
    const std::string at = next.back();
    next.pop_back();
    for (const std::string& to : room_includes[at]) {
      if (reached.emplace(to, at).second && !reading(to)) next.push_back(to);
    }
  }
  ASSERT_TRUE(reached.contains("detail/programs"));  // the walk read their includes
  for (const auto& [at, by] : reached) {
    if (!reading(at)) continue;
    std::string chain = at;
    for (std::string step = by; !step.empty(); step = reached.at(step)) chain = step + " -> " + chain;
    ADD_FAILURE() << "the pattern languages include the command reading: " << chain;
  }
}

// PowerShell binds a parameter by its name or an alias in any letter case, or
// by any beginning of them that no other parameter of the command (its common
// ones among them) shares; a command the table does not list binds a name
// written out whole.
TEST(PowerShellParameters, OneBinderAsPowerShellBinds) {
  using quorb_sdk::floors::detail::bound_parameter;
  using quorb_sdk::floors::detail::program_row;
  struct Case {
    std::string_view command;
    std::string_view word;
    std::optional<std::string> bound;
  };
  const Case cases[] = {
      {"invoke-restmethod", "-Me", "method"},
      {"invoke-restmethod", "-METHOD:Put", "method"},
      {"invoke-restmethod", "-Ur", "uri"},
      {"invoke-restmethod", "-M", std::nullopt},  // -Method, -MaximumRedirection, ...
      {"invoke-restmethod", "-U", std::nullopt},  // -Uri, -UserAgent, ...
      {"invoke-restmethod", "-fl", "followrellink"},
      {"invoke-webrequest", "-F", "form"},  // -FollowRelLink is Invoke-RestMethod's alone
      {"invoke-restmethod", "-ea", "erroraction"},
      {"invoke-restmethod", "-wi", std::nullopt},  // it does not ask before it acts
      {"copy-item", "-LP", "literalpath"},
      {"copy-item", "-PSPath", "literalpath"},
      {"copy-item", "-wi", "whatif"},
      {"copy-item", "-D", std::nullopt},  // -Destination, -Debug
      {"get-content", "-He", "totalcount"},
      {"get-content", "-La", "tail"},
      {"start-process", "-Path", "filepath"},
      {"cat", "-Path", "path"},  // listed nowhere: the name written out
      {"invoke-restmethod", "Put", std::nullopt},
      {"invoke-restmethod", "-", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bound_parameter(program_row(c.command), c.word), c.bound) << c.command << " " << c.word;
  }
}

}  // namespace
