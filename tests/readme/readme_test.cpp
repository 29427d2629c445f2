// README's worked examples, run as README shows them: every fenced block marked
// "<!-- example: NAME -->" is taken from README.md at test time and run with real
// bash (`bash -e`) from the checkout's top folder, in a fresh HOME and TMPDIR, with
// the built `pellumbrix` first on PATH and the stand-ins the blocks name in CHAT_SIDE
// and FAKE_GH. The decision service and the hosted relay are fenced off on a closed
// loopback port, so a block that would reach them fails instead of going out. Each
// block's exit status and one line of its output are checked. The benchmark run
// takes one of the computer's engine slots and skips, saying why, where the engine
// is unusable (under CI it fails). README's table of components is checked against
// the components the CMakeLists declare, with their layers, the map of the code's
// lists of sources against the tree, and what `scripts/failures` says of a run's
// failed tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "quorb_delegate/calibration.h"
#include "supervise/job.h"
#include "support/engine.h"
#include "support/fake_claude.h"
#include "support/git_apart.h"
#include "support/paths.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace readme_tests {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = test_support::source_dir;

std::string readme_text() { return test_support::read_text(kSource / "README.md"); }

std::vector<std::string> readme_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The blocks marked "<!-- example: NAME -->" on the line before a "```sh" fence, by
// name; a name given twice keeps both texts, so the caller sees the repeat.
std::multimap<std::string, std::string> readme_examples(const std::string& text) {
  static const std::regex marker(R"(^<!-- example: ([a-z0-9-]+) -->$)");
  std::multimap<std::string, std::string> out;
  const auto lines = readme_lines(text);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch found;
    if (!std::regex_match(lines[i], found, marker)) continue;
    EXPECT_EQ(lines[i + 1], "```sh") << "the block after " << lines[i] << " is not a sh block";
    std::string body;
    std::size_t j = i + 2;
    for (; j < lines.size() && lines[j] != "```"; ++j) body += lines[j] + "\n";
    EXPECT_LT(j, lines.size()) << "the block " << found[1] << " is not closed";
    out.emplace(found[1], body);
  }
  return out;
}

struct Ran {
  std::optional<int> code;
  std::string out;  // standard output, then standard error
};

// The environment every block runs in: HOME and TMPDIR inside `dir`, the built
// program and node on PATH, the stand-ins, and the fences.
std::vector<std::pair<std::string, std::string>> readme_env(const fs::path& dir) {
  const std::string program_dir = fs::path(PELLUMBRIX_BIN).parent_path().string();
  const std::string node_dir = fs::path(test_support::node_program()).parent_path().string();
  return {{"HOME", (dir / "home").string()},
          {"TMPDIR", (dir / "tmp").string()},
          {"PATH", program_dir + ":" + node_dir + ":/usr/sbin:/usr/bin:/sbin:/bin"},
          {"LANG", "C.UTF-8"},
          {"USER", "readme"},
          {"CHAT_SIDE", PBX_CHAT_SIDE_BIN},
          {"FAKE_GH", test_support::fake_gh_program},
          {"VELQUARINE_DECISIONS_URL", "http://127.0.0.1:9"},
          {"VELQUARINE_ORWICK_RELAY", "ws://127.0.0.1:9"}};
}

// Runs one block from the checkout's top folder with HOME and TMPDIR in `dir`.
Ran run_block(const test_support::TempDir& dir, const std::string& name, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "tmp");
  const fs::path script = dir.write(name + ".sh", body);
  platform::process::Command command("/bin/bash");
  command.args(std::vector<std::string>{"--noprofile", "--norc", "-e", script.string()}).env_clear();
  test_support::git_apart(command);
  for (const auto& [key, value] : readme_env(dir.path())) command.env(key, value);
  for (const auto& [key, value] : extra) command.env(key, value);
  supervise::job::Job job(std::move(command));
  job = std::move(job).in_directory(kSource);
  job.limits = supervise::Limits::within(std::chrono::minutes(10));
  job.limits.memory = std::nullopt;
  job.limits.output = 1 << 20;
  const supervise::Ended ended = job.run();
  Ran ran;
  if (ended.ending.kind() == supervise::Ending::Kind::Exited) ran.code = ended.ending.code();
  ran.out = ended.out.text + ended.err.text;
  return ran;
}

bool has_line_with(const std::string& out, std::string_view wanted) {
  for (const auto& line : readme_lines(out)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// What each example must do: its exit status and a line of its output (a stable
// part of it; usage texts and messages may be reworded around it).
struct Expected {
  std::string name;
  int code = 0;
  std::vector<std::string> lines;
  bool engine = false;
};

const std::vector<Expected>& expectations() {
  static const std::vector<Expected> all = {
      {"benchmark-run", 0, {"grading check: reference solution ran · reward 1"}, true},
      {"decisions-off", 2, {"VELQUARINE_ORWICK_HOSTED=off turns the keyless decision service off"}},
      {"repository", 0, {"finished model_finished", "NOTES.md"}},
      {"issue-flow", 0, {R"("outcome":"pull_request")", "Opened pull request https://github.com/o/r/pull/9."}},
      {"kb-study", 0, {"Frozen 2 assignments under sha256:", "inconclusive"}},
      {"kb-workbench", 0, {R"("revision":1)", "[]"}},
      {"xp-quest", 0, {"repro-shared-task@1: quest ", "play-beta@1: quest ", "adopt-repo-map@1: quest "}},
      {"private-bundle", 2, {"this run shows the entry to claude:", "vantelby:"}},
      {"calibration", 0, {}},
  };
  return all;
}

const Expected* expectation(const std::string& name) {
  for (const auto& e : expectations()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string one_example(const std::string& name) {
  const auto examples = readme_examples(readme_text());
  EXPECT_EQ(examples.count(name), 1u) << "README has " << examples.count(name) << " blocks named " << name;
  const auto found = examples.find(name);
  return found == examples.end() ? std::string() : found->second;
}

void check_ran(const Expected& expected, const Ran& ran) {
  ASSERT_TRUE(ran.code.has_value()) << expected.name << " did not end by itself:\n" << ran.out;
  EXPECT_EQ(*ran.code, expected.code) << expected.name << ":\n" << ran.out;
  for (const auto& line : expected.lines) {
    if (line == "[]") {
      const auto lines = readme_lines(ran.out);
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << expected.name << ":\n" << ran.out;
    } else {
      EXPECT_TRUE(has_line_with(ran.out, line)) << expected.name << " printed no line with \"" << line << "\":\n"
                                                << ran.out;
    }
  }
}

TEST(ReadmeExamples, EveryMarkedBlockHasItsCheckAndEveryCheckItsBlock) {
  const auto examples = readme_examples(readme_text());
  std::set<std::string> names;
  for (const auto& [name, body] : examples) {
    EXPECT_TRUE(names.insert(name).second) << "two blocks named " << name;
    EXPECT_NE(expectation(name), nullptr) << "README's example " << name << " has no check here";
  }
  for (const auto& e : expectations()) EXPECT_TRUE(names.count(e.name)) << "README lost its example " << e.name;
}

class ReadmeExample : public testing::TestWithParam<std::string> {};

TEST_P(ReadmeExample, RunsAsShown) {
  const Expected& expected = *expectation(GetParam());
  test_support::TempDir dir;
  const Ran ran = run_block(dir, expected.name, one_example(expected.name));
  check_ran(expected, ran);
  // A task an example copies can be run as it stands: its base image is filled in.
  for (const auto& file : fs::recursive_directory_iterator(dir / "tmp")) {
    if (file.path().filename() != "Dockerfile") continue;
    EXPECT_EQ(test_support::read_text(file.path()).find("@BASE_IMAGE@"), std::string::npos)
        << expected.name << " leaves the placeholder in " << file.path();
  }
  if (expected.name == "calibration") {
    // The file README puts in place adopts its thresholds.
    const auto file = quorb_delegate::calibration::load(
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, dir / "home");
    EXPECT_EQ(file.adopted("evidence.yes"), 0.62) << ran.out;
    EXPECT_EQ(file.adopted("recipe.check_keep"), 0.75);
  }
}

std::vector<std::string> readme_plain_examples() {
  std::vector<std::string> names;
  for (const auto& e : expectations()) {
    if (!e.engine) names.push_back(e.name);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, testing::ValuesIn(readme_plain_examples()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Why the container engine cannot run the benchmark example, if it cannot.
std::optional<std::string> readme_engine_missing() {
  const std::vector<std::vector<std::string>> checks = {
      {"podman", "--version"},
      {"podman-compose", "version"},
      {"python3", "-c", "import yaml"},
      {"podman", "image", "exists", test_support::engine::base_image()}};
  for (const auto& check : checks) {
    platform::process::Command command(check.front());
    command.args(std::vector<std::string>(check.begin() + 1, check.end())).inherit_env();
    supervise::job::Job job(std::move(command));
    job.limits = supervise::Limits::within(std::chrono::minutes(3));
    job.limits.memory = std::nullopt;
    const auto ended = job.run();
    if (!ended.ending.success()) {
      return fmt::format("`{}` failed: {}{} (scripts/setup prepares the engine)", fmt::join(check, " "), ended.out.text,
                         ended.err.text);
    }
  }
  return std::nullopt;
}

TEST(ReadmeEngine, TheBenchmarkRunRunsAsShown) {
  if (const auto why = readme_engine_missing()) {
    if (std::getenv("CI") != nullptr) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  const test_support::engine::Slot slot;
  const Expected& expected = *expectation("benchmark-run");
  test_support::TempDir dir;
  const Ran ran = run_block(dir, expected.name, one_example(expected.name),
                            {{"PODMAN_DOCKER_LABEL", test_support::engine::run_label()}});
  check_ran(expected, ran);
}

// ---- links ----

// A heading's anchor as GitHub makes it: letters and digits in lower case, blanks as
// hyphens, hyphens and underscores kept, everything else left out.
std::string readme_anchor(std::string_view heading) {
  std::string out;
  for (const char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == ' ') {
      out += '-';
    } else if (c == '-' || c == '_') {
      out += c;
    }
  }
  return out;
}

TEST(ReadmeLinks, EveryLinkFindsItsHeadingOrFile) {
  static const std::regex heading(R"(^#+ (.+)$)");
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  const std::string text = readme_text();
  std::set<std::string> anchors;
  bool fenced = false;
  for (const auto& line : readme_lines(text)) {
    if (line.starts_with("```")) fenced = !fenced;
    std::smatch found;
    if (!fenced && std::regex_match(line, found, heading)) anchors.insert(readme_anchor(found[1].str()));
  }
  std::size_t links = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it, ++links) {
    const std::string target = (*it)[1];
    if (target.starts_with("http://") || target.starts_with("https://")) continue;
    if (target.starts_with("#")) {
      EXPECT_TRUE(anchors.count(target.substr(1))) << "no heading for the link " << target;
    } else {
      EXPECT_TRUE(fs::exists(kSource / target)) << "no file for the link " << target;
    }
  }
  EXPECT_GT(links, 0u);
}

// ---- the table of components ----

struct Component {
  std::string folder;  // relative to the checkout
  std::vector<std::string> deps;
};

// Every `pellumbrix_component(NAME ... DEPS ...)` of the CMakeLists under src/.
std::map<std::string, Component> declared_components() {
  static const std::regex call(R"(pellumbrix_component\(([^)]*)\))");
  static const std::set<std::string> keywords = {"DEPS", "LIBS", "EXCLUDE", "PCH"};
  std::map<std::string, Component> out;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
    if (entry.path().filename() != "CMakeLists.txt") continue;
    std::string text = test_support::read_text(entry.path());
    text = std::regex_replace(text, std::regex("#[^\n]*"), "");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::istringstream words((*it)[1].str());
      std::string name;
      words >> name;
      Component component{fs::relative(entry.path().parent_path(), kSource).string(), {}};
      std::string mode;
      for (std::string word; words >> word;) {
        if (keywords.count(word)) {
          mode = word;
        } else if (mode == "DEPS") {
          component.deps.push_back(word);
        }
      }
      EXPECT_TRUE(out.emplace(name, component).second) << "two components named " << name;
    }
  }
  return out;
}

int component_layer(const std::map<std::string, Component>& all, const std::string& name,
                    std::map<std::string, int>& memo) {
  if (auto known = memo.find(name); known != memo.end()) return known->second;
  memo[name] = -1000;  // a cycle shows as a wrong layer
  int layer = 0;
  if (auto found = all.find(name); found != all.end()) {
    for (const auto& dep : found->second.deps) layer = std::max(layer, component_layer(all, dep, memo) + 1);
  }
  memo[name] = layer;
  return layer;
}

TEST(ReadmeComponents, TheTableNamesEveryComponentWithItsFolderAndLayer) {
  static const std::regex row(R"(^\| `([a-z_]+)` \| `([a-z_/]+)` \| ([0-9]+) \| .+ \|$)");
  std::map<std::string, std::pair<std::string, int>> table;
  bool in_section = false;
  for (const auto& line : readme_lines(readme_text())) {
    if (line.starts_with("### ") || line.starts_with("## ")) in_section = line == "### Components";
    std::smatch found;
    if (in_section && std::regex_match(line, found, row)) {
      EXPECT_TRUE(table.emplace(found[1], std::pair(found[2].str(), std::stoi(found[3]))).second)
          << "the table names " << found[1] << " twice";
    }
  }
  const auto declared = declared_components();
  ASSERT_FALSE(declared.empty());
  std::map<std::string, int> memo;
  for (const auto& [name, component] : declared) {
    const auto listed = table.find(name);
    if (listed == table.end()) {
      ADD_FAILURE() << "README's components table lacks " << name << " (" << component.folder << ")";
      continue;
    }
    EXPECT_EQ(listed->second.first, component.folder) << name;
    EXPECT_EQ(listed->second.second, component_layer(declared, name, memo)) << name;
  }
  for (const auto& [name, listed] : table) EXPECT_TRUE(declared.count(name)) << "no component " << name;
}

// ---- the map of the code's lists of sources ----

// The sources a fenced text block of the map names, the first after `heading`: each
// word that ends in ".h" or ".cpp", "x.h/.cpp" as both.
std::set<std::string> architecture_block_sources(const std::string& text, std::string_view heading) {
  static const std::regex source(R"(([A-Za-z0-9_/]+)\.(h/\.cpp|h|cpp)\b)");
  std::set<std::string> out;
  const std::size_t at = text.find(heading);
  EXPECT_NE(at, std::string::npos) << "the map has no " << heading;
  if (at == std::string::npos) return out;
  const std::size_t begin = text.find("```text\n", at);
  const std::size_t end = begin == std::string::npos ? begin : text.find("```\n", begin + 8);
  EXPECT_NE(end, std::string::npos) << "no list of sources after " << heading;
  if (end == std::string::npos) return out;
  const std::string block = text.substr(begin, end - begin);
  for (std::sregex_iterator it(block.begin(), block.end(), source), last; it != last; ++it) {
    const std::string stem = (*it)[1];
    const std::string kind = (*it)[2];
    if (kind != "cpp") out.insert(stem + ".h");
    if (kind != "h") out.insert(stem + ".cpp");
  }
  return out;
}

// The sources below `folder` (".h" and ".cpp", by their paths from it) that `is_one`
// takes.
template <typename Take>
std::set<std::string> architecture_sources_in(const fs::path& folder, Take is_one) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp") && is_one(name)) out.insert(name);
  }
  return out;
}

// docs/architecture.md names no place of the tree that is not there, and its lists of
// sources name each source of theirs: the wall's sources by job each `wall*.cpp` of
// the run's sandbox, the floors' map each source of the stages (the table and reader
// in `detail/`, but the bridge's socket pieces that lie there too, and the floors',
// the fence's, the Git guard's and the secret paths' own).
TEST(ArchitecturePage, ItsListsOfSourcesNameEachSourceAndNoneThatIsNot) {
  const std::string text = test_support::read_text(kSource / "docs/architecture.md");
  static const std::regex place(R"(`((?:src|tests|cmake|scripts|bench|fuzz|docs)/[A-Za-z0-9_./-]*[A-Za-z0-9_])/?`)");
  std::size_t places = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), place), end; it != end; ++it, ++places) {
    EXPECT_TRUE(fs::exists(kSource / (*it)[1].str())) << "the map names " << (*it)[1] << ", which is not there";
  }
  EXPECT_GT(places, 0u);
  const struct {
    std::string_view heading;
    fs::path folder;
    bool (*is_one)(const std::string&);
  } lists[] = {
      {"**The wall's sources, by job.**", kSource / "src/quorb_boundary",
       [](const std::string& name) { return name.starts_with("wall") && name.ends_with(".cpp"); }},
      {"## The floors", kSource / "src/quorb_sdk",
       [](const std::string& name) {
         for (std::string_view own : {"floors", "checkout_", "git_guard", "secret_paths", "reader."}) {
           if (name.starts_with(own)) return true;
         }
         return name.starts_with("detail/") && !name.starts_with("detail/bridge");
       }},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.heading);
    const std::set<std::string> named = architecture_block_sources(text, list.heading);
    const std::set<std::string> there = architecture_sources_in(list.folder, list.is_one);
    for (const std::string& name : named) EXPECT_TRUE(fs::exists(list.folder / name)) << name << " is not there";
    for (const std::string& name : there) EXPECT_TRUE(named.contains(name)) << "the list lacks " << name;
  }
}

// ---- what the test run says of the tests that failed ----

// One test's record as ctest keeps it in LastTest.log.
std::string ctest_record(std::string_view name, std::string_view output, std::string_view verdict) {
  return fmt::format(
      "1/2 Testing: {0}\n1/2 Test: {0}\nCommand: \"/bin/true\"\nDirectory: /b\n\"{0}\" start time: Jan 02 18:13 UTC\n"
      "Output:\n----------------------------------------------------------\n{1}<end of output>\n"
      "Test time =   0.01 sec\n----------------------------------------------------------\n{2}\n"
      "\"{0}\" end time: Jan 02 18:13 UTC\n\"{0}\" time elapsed: 00:00:00\n"
      "----------------------------------------------------------\n\n",
      name, output, verdict);
}

// `scripts/failures` says of each failed test, by its exact name, the lines about
// its failure, or where none says so (a timeout, a signal) the last it printed.
TEST(ReadmeScripts, TheFailuresAreToldByWhatTheFailedTestsPrinted) {
  const test_support::TempDir dir;
  const struct {
    std::string name;
    std::string failed;  // LastTestsFailed.log
    std::string log;
    std::string said;
  } cases[] = {
      {"a gtest failure of a parameterised test", "2:Suite/Param.Case/0\n",
       ctest_record("Suite/Param.Case/0", "noise\nx.cpp:3: Failure\nExpected: 1\n", "Test Failed."),
       "--- Suite/Param.Case/0: Test Failed.\n  x.cpp:3: Failure\n  Expected: 1\n"},
      {"a timeout, named with a pattern's marks, beside a test its pattern would match", "7:T.N[ab](*)+\n",
       ctest_record("T.Na", "started\nsome way\n", "Test Failed.") +
           ctest_record("T.N[ab](*)+", "started\nmore\n", "Test Failed."),
       "--- T.N[ab](*)+: Test Failed.\n  started\n  more\n"},
      {"a crash the sanitizer tells", "3:Crash.Here\n",
       ctest_record("Crash.Here", "==1==ERROR: AddressSanitizer: SEGV on unknown address\n", "Test Failed."),
       "--- Crash.Here: Test Failed.\n  ==1==ERROR: AddressSanitizer: SEGV on unknown address\n"},
      {"none failed", "", ctest_record("Fine", "ok\n", "Test Passed."), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path build = dir / "build";
    fs::remove_all(build);
    (void)dir.write("build/Testing/Temporary/LastTestsFailed.log", c.failed);
    (void)dir.write("build/Testing/Temporary/LastTest.log", c.log);
    const Ran ran = run_block(dir, "failures", "scripts/failures \"$BUILD\"\n", {{"BUILD", build.string()}});
    EXPECT_EQ(ran.code, 0) << ran.out;
    EXPECT_EQ(ran.out, c.said);
  }
}

}  // namespace
}  // namespace readme_tests
