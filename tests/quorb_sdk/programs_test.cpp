// The program table of the shell reader and the floors, and the layering of the
// hook layer's guards around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorb_sdk/detail/programs.h"
#include "quorb_sdk/floors.h"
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

// The parts of the hook layer stand on each other in one order: the secret
// paths' rules, the program table's face, the shell reader, the floors, the
// fence (and the Git guard), the registry that holds the guards, and the
// table's rows, which name the reader's handlers, the floors' judges and the
// fence's rules. No file of a part includes a file of a part above it: the
// reader includes nothing of the floors. A part's private headers lie beside its
// sources: "detail/" holds the table and the reader (and the bridge's socket),
// never a header of the floors or the fence, so that no include there points up
// out of the folder to a face above it.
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
    if (name == "detail/programs.h") return "table";
    if (name == "detail/programs.cpp") return "rows";
    if (name == "reader.h") return "reader";
    if (name.starts_with("detail/")) {
      if (starts(base, {"shell_reader", "shell_parser", "shell_shapes", "command_reading", "git_words"}))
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
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), root).string();
    const std::string from = part(name);
    EXPECT_NE(from, "?") << name << " lies in detail/ but belongs to no part that lives there";
    if (from.empty() || from == "?") continue;
    ++files;
    std::ifstream in(entry.path());
    const std::string opening = "#include \"quorb_sdk/";
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(opening)) continue;
      const std::string included = line.substr(opening.size(), line.find('"', opening.size()) - opening.size());
      const std::string to = part(included);
      if (to.empty() || to == "?") continue;
      EXPECT_LE(rank(to), rank(from)) << name << " (" << from << ") includes quorb_sdk/" << included << " (" << to
                                      << ")";
    }
  }
  EXPECT_GT(files, 30u);
}

}  // namespace
