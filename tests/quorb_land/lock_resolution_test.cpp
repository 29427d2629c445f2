// Lock-file resolution and the workspace graph.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "platform/text.h"
#include "quorb/land/landing.h"
#include "quorb/land/lock_resolution.h"
#include "quorb/task/quorb_v1.h"
#include "quorb_boundary/source.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace quorb_lock_resolution_test {

namespace lock = quorb::task::landing::lock_resolution;
namespace landing = quorb::task::landing;

// The landing's cargo runs inside the run's sandbox, through the front's entry.
[[maybe_unused]] const bool lock_wall_entry = (quorb_boundary::source::use_entry(PELLUMBRIX_FRONT), true);

const std::vector<std::string> kA = {"a"};

TEST(LockResolution, ReadsTheRecordsItNeeds) {
  auto read = lock::read(R"toml(version = 3
extra = 1
[[package]]
name = "a"
version = "0.1.0"
dependencies = ["b", "c 1.0.0", "d 2.0.0 (registry+x)"]
other = "skipped"
[[package]]
name = "b"
version = "1.0.0"
source = "git+y"
checksum = "abc"
)toml");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 3u);
  ASSERT_TRUE(read->package);
  ASSERT_EQ(read->package->size(), 2u);
  EXPECT_EQ((*read->package)[0].dependencies, (std::vector<std::string>{"b", "c 1.0.0", "d 2.0.0 (registry+x)"}));
  EXPECT_EQ((*read->package)[1], (lock::Package{"b", "1.0.0", "git+y", "abc", {}}));
  // A lock file without packages reads; the resolution then does nothing.
  auto bare = lock::read("version = 4\n");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->package);
  EXPECT_EQ(lock::resolve("version = 4\n", kA), std::nullopt);

  struct Failure {
    std::string_view text;
    std::string error;
  };
  const Failure failures[] = {
      {"[[package]]\nname = \"a\"\nversion = \"1\"\n", "missing field `version`"},
      {"version = 3\n[[package]]\nversion = \"1\"\n", "missing field `name`"},
      {"version = 3\n[[package]]\nname = \"a\"\n", "missing field `version`"},
      {"version = \"3\"\n", "invalid type: string \"3\", expected u32"},
      {"version = -3\n", "invalid value: integer `-3`, expected u32"},
      {"version = 3\n[package]\nname = \"a\"\n", "invalid type: map, expected a sequence"},
      {"version = 3\npackage = [\"a\"]\n", "invalid type: string \"a\", expected struct Package"},
      {"version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = [1]\n",
       "invalid type: integer `1`, expected a string"},
  };
  for (const Failure& f : failures) {
    auto failed = lock::read(f.text);
    ASSERT_FALSE(failed) << f.text;
    EXPECT_EQ(failed.error(), f.error) << f.text;
  }
  EXPECT_FALSE(lock::read("version = 3\nversion = 4\n"));  // a key given twice is no TOML
}

TEST(LockResolution, SelectionRules) {
  auto read = lock::read(R"(version = 3
[[package]]
name = "util"
version = "1.0.0"
source = "registry+r"
[[package]]
name = "util"
version = "2.0.0"
[[package]]
name = "util"
version = "1.0.0"
source = "git+g"
)");
  ASSERT_TRUE(read);
  EXPECT_EQ(lock::members(*read, "util"), std::vector<std::size_t>{1});
  EXPECT_EQ(lock::matching(*read, {"util", std::nullopt, std::nullopt}), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(lock::matching(*read, {"util", "1.0.0", std::nullopt}), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(lock::matching(*read, {"util", "1.0.0", "git+g"}), std::vector<std::size_t>{2});
  EXPECT_EQ(lock::matching(*read, {"util", "2.0.0", "git+g"}), std::vector<std::size_t>{});

  EXPECT_EQ(lock::reference("a"), (lock::Reference{"a", std::nullopt, std::nullopt}));
  EXPECT_EQ(lock::reference("a 1.0"), (lock::Reference{"a", "1.0", std::nullopt}));
  EXPECT_EQ(lock::reference("a 1.0 (git+x y)"), (lock::Reference{"a", "1.0", "git+x y"}));
  EXPECT_EQ(lock::reference("a 1.0 ()"), (lock::Reference{"a", "1.0", ""}));
  EXPECT_EQ(lock::reference("a 1.0 git+x"), std::nullopt);
  EXPECT_EQ(lock::reference("a 1.0 ("), std::nullopt);
}

TEST(LockResolution, ResolvesWhatTheRequestedPackagesReach) {
  const std::string base = quorb_land_tests::lock_file("1111", "2222");
  auto resolved = lock::resolve(base, kA);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->size(), 4u);                                            // a, b, c and ext
  EXPECT_EQ(lock::resolve(base, std::vector<std::string>{"d"})->size(), 3u);  // d, c, zzz
  // A checksum reachable from a changes the answer; one only d reaches does not.
  EXPECT_NE(lock::resolve(quorb_land_tests::lock_file("9999", "2222"), kA), resolved);
  EXPECT_EQ(lock::resolve(quorb_land_tests::lock_file("1111", "9999"), kA), resolved);
  // Reordering the file changes nothing.
  const std::string reordered = "version = 4\n" + base.substr(base.find("[[package]]\nname = \"ext\"")) + "\n" +
                                base.substr(base.find("[[package]]"),
                                            base.find("[[package]]\nname = \"ext\"") - base.find("[[package]]"));
  EXPECT_EQ(lock::resolve(reordered, kA), resolved);

  struct Nothing {
    std::string text;
    std::vector<std::string> packages;
    std::string_view why;
  };
  const std::vector<Nothing> nothing = {
      {"version = 2\n" + base.substr(base.find("[[package]]")), kA, "version 2"},
      {base.substr(base.find("[[package]]")), kA, "no version"},
      {base, {"missing"}, "a requested package that is not locked"},
      {base + "\n[[package]]\nname = \"a\"\nversion = \"0.2.0\"\n", kA, "a requested package locked twice"},
      {base + "\n[[package]]\nname = \"c\"\nversion = \"0.1.0\"\n", kA, "two packages of one identity"},
      {base + "\n[[package]]\nname = \"ext\"\nversion = \"1.3.0\"\nsource = \"x\"\n", kA, "an ambiguous name alone"},
      {"version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = [\"b 1 x\"]\n[[package]]\nname = "
       "\"b\"\nversion = \"1\"\n",
       kA, "a third part without parentheses"},
      {"not toml", kA, "text that is not TOML"},
  };
  for (const Nothing& n : nothing) EXPECT_EQ(lock::resolve(n.text, n.packages), std::nullopt) << n.why;
  // A name and a version pick their package whatever its source.
  EXPECT_TRUE(lock::resolve(base + "\n[[package]]\nname = \"ext\"\nversion = \"1.3.0\"\nsource = \"x\"\n",
                            std::vector<std::string>{"d"}));
}

// The plain reader answers only where toml++ reads the same records, and `read`
// answers as toml++ does for every text: the test suite's lock files, the forms
// TOML allows that cargo does not write, and every cut and every one-byte change
// of a lock file.
void expect_lock_readers_agree(std::string_view text) {
  const auto full = lock::read_toml(text);
  const auto plain = lock::read_plain(text);
  if (plain) {
    ASSERT_TRUE(full) << "the plain reader took what toml++ refuses (" << full.error() << "):\n" << text;
    EXPECT_EQ(*plain, *full) << text;
  }
  const auto read = lock::read(text);
  ASSERT_EQ(read.has_value(), full.has_value()) << text;
  if (read) {
    EXPECT_EQ(*read, *full) << text;
  } else {
    EXPECT_EQ(read.error(), full.error()) << text;
  }
}

std::string lock_readers_cargo_form(int packages) {
  std::string text =
      "# This file is automatically @generated by Cargo.\n# It is not intended for manual editing.\nversion = 3\n";
  for (int i = 0; i < packages; ++i) {
    text += "\n[[package]]\nname = \"p" + std::to_string(i) + "\"\nversion = \"1." + std::to_string(i % 7) + ".0\"\n";
    if (i % 2 == 1)
      text += "source = \"registry+https://github.com/rust-lang/crates.io-index\"\nchecksum = \"" +
              std::string(64, static_cast<char>('a' + i % 6)) + "\"\n";
    if (i % 3 != 2) {
      text += "dependencies = [\n";
      for (int d = 1; d <= i % 4; ++d) text += " \"p" + std::to_string((i + d) % packages) + " 1.0.0 (registry+x)\",\n";
      text += "]\n";
    }
  }
  return text;
}

TEST(LockResolution, ThePlainReaderAgreesWithToml) {
  // What the suite's lock files look like: the plain reader takes them itself.
  const std::vector<std::string> cargo_form = {
      quorb_land_tests::lock_file("1111", "2222"),
      quorb_land_tests::lock_file("9999", "4444"),
      lock_readers_cargo_form(40),
      "version = 4\n",
      std::string("version = 3\nextra = 1\nlist = [\"a\", \"b\",]\n[[package]]\nname = \"a\"\nversion = \"0.1.0\"\n") +
          "dependencies = [\"b\", \"c 1.0.0\", \"d 2.0.0 (registry+x)\"]\nother = \"skipped\"\n[[package]]\nname = " +
          "\"b\"\nversion = \"1.0.0\"\nsource = \"git+y\"\nchecksum = \"abc\"\n",
      "version = 2\n[[package]]\nname = \"a\"\nversion = \"1\"\n",
      "version=4\n\t[[package]]   # the first\n  name=\"\"\nversion = \"\" # empty\ndependencies = [ # none\n\n]",
      "version = 4\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = [\n  # a comment\n  \"b\" # after\n  ,\n]\n",
  };
  for (const std::string& text : cargo_form) {
    EXPECT_TRUE(lock::read_plain(text)) << text;
    expect_lock_readers_agree(text);
  }

  // Forms TOML allows (and forms it refuses) that cargo does not write: toml++ reads
  // them and the answer is its own.
  const std::vector<std::string> other_forms = {
      "version = 3\npackage = [{ name = \"a\", version = \"1\" }]\n",
      "version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\nmeta.x = 1\n",
      "version = 3\n[[package]]\n\"name\" = \"a\"\nversion = \"1\"\n",
      "version = 3\n[[package]]\nname = 'a'\nversion = '''1'''\n",
      "version = 3\n[[package]]\nname = \"\"\"\na\"\"\"\nversion = \"1\"\n",
      "version = 3\n[[package]]\nname = \"a\\u0062\"\nversion = \"1\"\n",
      "version = 3\r\n[[package]]\r\nname = \"a\"\r\nversion = \"1\"\r\n",
      "version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\n[metadata]\nx = \"y\"\n[[package]]\nname = \"b\"\n",
      "version = \"2\"\n",
      "version = 3\n[[ package ]]\nname = \"a\"\nversion = \"1\"\n",
      "version = 3\n[package]\nname = \"a\"\nversion = \"1\"\n",
      "version = 0x3\n",
      "version = +3\n",
      "version = 1_0\n",
      "version = 03\n",
      "version = 3.0\n",
      "version = 4294967296\n",
      "version = 99999999999\n",
      "version = -3\n",
      "version = \"3\"\n",
      "version = 3\nwhen = 1979-05-27T07:32:00Z\nflag = true\n",
      "version = 3\n[[package]]\nname = \"caf\xC3\xA9\"\nversion = \"1\"\n",
      "version = 3\n[[package]]\nname = \"a\tb\"\nversion = \"1\"\n",
      "version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = [\"b\", 1]\n",
      "version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = [[\"b\"]]\n",
      "version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = \"b\"\n",
      "version = 3\n[[package]]\nname = \"a\"\nname = \"b\"\nversion = \"1\"\n",
      "version = 3\nversion = 4\n",
      "version = 3\n[[package]]\nversion = \"1\"\n",
      "version = 3\n[[package]]\n",
      "version = 3\n[[package]]\nname = \"a\" \"b\"\nversion = \"1\"\n",
      "version = 3\n[[package]]\nname =\n\"a\"\nversion = \"1\"\n",
      "version = 3 # \x7F\n",
      "version = 3\n[[package]]name = \"a\"\n",
      "\xEF\xBB\xBFversion = 3\n",
      std::string("version = 3\n\0", 13),
      "",
      "# only a comment",
  };
  for (const std::string& text : other_forms) {
    EXPECT_FALSE(lock::read_plain(text)) << text;
    expect_lock_readers_agree(text);
  }

  // Edges of the form the plain reader takes, whichever reader answers.
  const std::vector<std::string> edges = {
      "version = 3#x\n",
      "version = 3\n[[package]]\nname = \"a\"#x\nversion = \"1\"\n",
      "version = 3\n[[package]]#x\nname=\"a\"\nversion=\"1\"",
      "version = 3\n[[package]]\nname = \"a\"\nversion = \"1\"\ndependencies = [\"b\"#c\n]\n",
      "-a_ = 1\nversion = 3\n",
      "version = 3\n  \n\t\n",
      "version = 3\nx = []\ny = [\n]\nz = [\"a\"\n,\"b\"]\n",
      "version = 0\n",
      "version = 4294967295\n",
      "version = 3\nx = 9999999999\n",
      "version = 3\nx = \"\"\n",
  };
  for (const std::string& text : edges) expect_lock_readers_agree(text);

  // Every cut of a lock file, and every byte of it changed to one that matters to
  // TOML: whatever the plain reader takes, toml++ reads alike.
  const std::string sample =
      "# generated\nversion = 4\n\n[[package]]\nname = \"a\"\nversion = \"0.1.0\"\ndependencies = [\n \"b\", # one\n]\n\n"
      "[[package]]\nname = \"b\"\nversion = \"1.2.0\"\nsource = \"registry+r\"\nchecksum = \"0f\"\nextra = [\"x\"]\n";
  for (std::size_t cut = 0; cut <= sample.size(); ++cut) expect_lock_readers_agree(sample.substr(0, cut));
  constexpr std::string_view replacements = "\"'\\#[]{}=,.\n\r\t x0_-+\x7F\xC3";
  for (std::size_t at = 0; at < sample.size(); ++at) {
    for (char c : replacements) {
      std::string changed = sample;
      changed[at] = c;
      expect_lock_readers_agree(changed);
      if (HasFailure()) return;
    }
  }
}

TEST(WorkspaceGraph, MetadataReading) {
  auto graph = landing::graph_of_metadata(R"({"packages":[
    {"name":"a","dependencies":[{"name":"b"},{"name":"serde"},{"name":"b","kind":"dev"}]},
    {"name":"b","dependencies":{}},
    {"dependencies":[{"name":"a"}]},
    {"name":7},
    "x"
  ]})");
  ASSERT_TRUE(graph);
  EXPECT_EQ(*graph, (landing::Graph{{"a", {"b", "b"}}, {"b", {}}}));
  EXPECT_FALSE(landing::graph_of_metadata(R"({"packages":{}})"));
  EXPECT_FALSE(landing::graph_of_metadata(R"({"other":[]})"));
  EXPECT_FALSE(landing::graph_of_metadata("garbage"));
}

TEST(WorkspaceGraph, RealCargoOnTheFixtureWorkspace) {
  REQUIRE_CARGO();
  REQUIRE_SANDBOX();
  test_support::TempDir dir;
  for (const auto& [name, content] : quorb_land_tests::workspace_files()) dir.write(name, content);
  std::filesystem::remove(dir / "Cargo.lock");
  auto graph = landing::workspace_graph(dir.path());
  ASSERT_TRUE(graph);
  EXPECT_EQ(*graph, (landing::Graph{{"a", {"b"}}, {"b", {"c"}}, {"c", {}}, {"d", {"c"}}}));
  EXPECT_TRUE(landing::reaches(*graph, "a", "c"));
  // Nothing was written into the checkout.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Cargo.lock"));
}

TEST(WorkspaceGraph, FailuresAndGarbageGiveNoGraph) {
  REQUIRE_SANDBOX();
  test_support::TempDir dir;
  dir.write("Cargo.toml", "[workspace]\n");
  struct Case {
    std::string_view body;
    std::string_view why;
  };
  const Case cases[] = {
      {"echo 'error: failed to load manifest' >&2\nexit 101\n", "a failing cargo"},
      {"echo 'not json'\n", "output that is no JSON"},
      {"echo '{\"packages\":3}'\n", "packages that are no list"},
      {"kill -9 $$\n", "a cargo killed by a signal"},
  };
  for (const Case& c : cases) {
    const auto bin = dir / "bin";
    test_support::fake_program(bin, "cargo", c.body);
    test_support::EnvGuard path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(landing::workspace_graph(dir.path()), std::nullopt) << c.why;
  }
  test_support::EnvGuard empty("PATH", dir.path().c_str());
  EXPECT_EQ(landing::workspace_graph(dir.path()), std::nullopt) << "no cargo";
}

TEST(WorkspaceGraph, TheCheckoutsCargoGetsNoCredentialsAndWritesNothing) {
  REQUIRE_SANDBOX();
  test_support::TempDir dir;
  dir.write("Cargo.toml", "[workspace]\n");
  dir.write("home/.ssh/id_rsa", "KEY\n");
  // The checkout's cargo names itself after what it could see and do.
  const auto bin = dir / "bin";
  test_support::fake_program(
      bin, "cargo",
      "token=${LANDING_TEST_TOKEN:-withheld}\n"
      "if echo x > \"$PWD/written\" 2>/dev/null; then wrote=yes; else wrote=no; fi\n"
      "key=$(cat \"$HOME/.ssh/id_rsa\" 2>/dev/null)\n"
      "printf '{\"packages\":[{\"name\":\"%s\"},{\"name\":\"wrote-%s\"},{\"name\":\"%s\"},{\"name\":\"key-%s\"}]}' "
      "\"$token\" \"$wrote\" \"${LANDING_TEST_PLAIN:-none}\" \"$key\"\n");
  test_support::EnvGuard env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin").set("HOME", (dir / "home").string());
  env.set("LANDING_TEST_TOKEN", "s3cr3t-value").set("LANDING_TEST_PLAIN", "kept");
  auto graph = landing::workspace_graph(dir.path());
  ASSERT_TRUE(graph);
  std::vector<std::string> names;
  for (const auto& member : *graph) names.push_back(member.name);
  EXPECT_EQ(names, (std::vector<std::string>{"withheld", "wrote-no", "kept", "key-"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "written"));

  // Where the run's sandbox cannot start cargo, no graph is read: it never runs outside.
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  std::filesystem::remove(dir / "written");
  test_support::fake_program(bin, "cargo", "echo x > \"$PWD/written\"\necho '{\"packages\":[]}'\n");
  // A tool's cache in this process's own /proc, which the sandbox's /proc does not
  // have: bubblewrap cannot put the wall's own cache folder there.
  env.set("PIP_CACHE_DIR", "/proc/self");
  EXPECT_EQ(landing::workspace_graph(dir.path()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "written"));
}

// On the "land on main" road the agent's files choose nothing outside: a
// rust-toolchain.toml naming a cargo of its own steers rustup's cargo only inside the
// sandbox, where that program reads no secret, writes nothing of the person's and
// sees no process of theirs.
TEST(WorkspaceGraph, AnAgentsToolchainFileSteersOnlyWhatRunsInside) {
  REQUIRE_CARGO();
  REQUIRE_SANDBOX();
  const auto rustup_cargo = quorb::task::quorb_v1::on_path("cargo");
  ASSERT_TRUE(rustup_cargo);
  const char* real_home = std::getenv("HOME");
  test_support::TempDir dir;
  dir.write("Cargo.toml", "[workspace]\n");
  dir.write("home/.ssh/id_rsa", "KEY\n");
  dir.write("home/.bashrc", "the person's\n");
  const auto planted = dir / "toolchain";
  test_support::fake_program(
      planted / "bin", "cargo",
      "key=$(cat \"$HOME/.ssh/id_rsa\" 2>/dev/null)\n"
      "if echo planted >> \"$HOME/.bashrc\" 2>/dev/null && grep -q person \"$HOME/.bashrc\"; then wrote=yes; "
      "else wrote=no; fi\n"
      "pids=$(ls -d /proc/[0-9]* | wc -l)\n"
      "printf '{\"packages\":[{\"name\":\"key-%s\"},{\"name\":\"bashrc-%s\"},{\"name\":\"pids-%s\"}]}' "
      "\"$key\" \"$wrote\" \"$pids\"\n");
  dir.write("rust-toolchain.toml", "[toolchain]\npath = \"" + planted.string() + "\"\n");
  test_support::EnvGuard env;
  env.set("PATH", rustup_cargo->parent_path().string() + ":/usr/bin:/bin").set("HOME", (dir / "home").string());
  if (std::getenv("RUSTUP_HOME") == nullptr && real_home != nullptr) {
    env.set("RUSTUP_HOME", (std::filesystem::path(real_home) / ".rustup").string());
  }
  auto graph = landing::workspace_graph(dir.path());
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->size(), 3u);
  EXPECT_EQ((*graph)[0].name, "key-");
  EXPECT_EQ((*graph)[1].name, "bashrc-no");
  const auto pids = platform::text::unsigned_decimal((*graph)[2].name.substr(5));
  ASSERT_TRUE(pids) << (*graph)[2].name;
  EXPECT_LT(*pids, 10u) << "the planted cargo saw this computer's processes";
  EXPECT_EQ(test_support::read_text(dir / "home/.bashrc"), "the person's\n");
}

TEST(WorkspaceGraph, TheGraphTakesTheGatesDeadline) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds deadline;
  };
  const Case cases[] = {
      {std::nullopt, std::chrono::seconds(1200)},
      {" 30 ", std::chrono::seconds(30)},
      {"+45", std::chrono::seconds(45)},
      {"0", std::chrono::seconds(1200)},
      {"ten", std::chrono::seconds(1200)},
      {"-5", std::chrono::seconds(1200)},
      {"99999999999999999999", std::chrono::seconds(1200)},
  };
  for (const Case& c : cases) {
    test_support::EnvGuard env("VELQUARINE_GATE_DEADLINE_SECS", c.value);
    EXPECT_EQ(landing::default_confinement().deadline(), c.deadline) << c.value.value_or("unset");
  }
}

}  // namespace quorb_lock_resolution_test
