// Typed operations as records, their scope, their checks and run plans, and the
// setup lines read into them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "quorb_delegate/ops.h"
#include "support/temp_dir.h"

namespace ops_test {

namespace ops = quorb_delegate::ops;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ops::GitQuery;
using ops::Operation;
using ops::ToolQuery;
using test_support::TempDir;

// The values fill Clone by position, so the order url, dest, branch, depth has to match its
// fields. An absent branch or depth is left out of the JSON, while a branch given as an empty
// string counts as given and is refused later by the check.
ops::Operation clone(std::string url, std::string dest, std::optional<std::string> branch = {},
                     std::optional<std::uint32_t> depth = {}) {
  return Operation{ops::op::Clone{std::move(url), std::move(dest), std::move(branch), depth}};
}

// Filled by position as well: packages, flags, editable, requirements. The JSON writes them in
// another order, with flags last, so neither order can be read off the other.
ops::Operation install(std::vector<std::string> packages, std::vector<ops::PipFlag> flags = {},
                       std::optional<std::string> editable = {}, std::optional<std::string> requirements = {}) {
  return Operation{
      ops::op::Install{std::move(packages), std::move(flags), std::move(editable), std::move(requirements)}};
}

// These records are built without a Scope, so out-of-range values such as a list depth of 0 still
// give a label and JSON. The JSON is compared as dumped text, which makes the member order part of
// what is checked.
TEST(OpsRecords, LabelsJsonAndEffects) {
  struct Case {
    Operation op;
    std::string label;
    std::string json;
  };
  // The label is a short form and not the exact command. A plain list names its depth at 3 but not
  // at 0 or 1, while the tests filter names it even at 1. Git drops -C for a repo of "." but keeps
  // it for "./", so the two spellings are told apart as text. The pip label leaves out flags such
  // as upgrade and quiet, and with nothing to install it ends in a space.
  const std::vector<Case> cases = {
      {Operation::list("src", 1, 200), "list src",
       R"({"op":"list","path":"src","depth":1,"max_entries":200,"filter":"all"})"},
      {Operation::list("src", 0, 5), "list src",
       R"({"op":"list","path":"src","depth":0,"max_entries":5,"filter":"all"})"},
      {Operation::list("src", 3, 150), "list src (depth 3)",
       R"({"op":"list","path":"src","depth":3,"max_entries":150,"filter":"all"})"},
      {Operation::list(".", 1, 40, ops::ListFilter::tests), "list test files under . (depth 1)",
       R"({"op":"list","path":".","depth":1,"max_entries":40,"filter":"tests"})"},
      {Operation::read("README.md", 120, 32768), "read README.md (first 120 lines)",
       R"({"op":"read","path":"README.md","max_lines":120,"max_bytes":32768})"},
      {Operation::git(".", GitQuery::status()), "git status", R"({"op":"git","repo":".","query":{"query":"status"}})"},
      {Operation::git("./", GitQuery::branches()), "git -C ./ branch -a -vv",
       R"({"op":"git","repo":"./","query":{"query":"branches"}})"},
      {Operation::git("lib", GitQuery::log(40)), "git -C lib log --oneline --graph --all -n 40",
       R"({"op":"git","repo":"lib","query":{"query":"log","count":40}})"},
      {Operation::git(".", GitQuery::reflog(7)), "git reflog -n 7",
       R"({"op":"git","repo":".","query":{"query":"reflog","count":7}})"},
      {Operation::git(".", GitQuery::stashes()), "git stash list",
       R"({"op":"git","repo":".","query":{"query":"stashes"}})"},
      {Operation::tool(ToolQuery::python()), "python3 --version", R"({"op":"tool","query":{"query":"python"}})"},
      {Operation::tool(ToolQuery::pip_list(60)), "pip list",
       R"({"op":"tool","query":{"query":"pip_list","max_lines":60}})"},
      {Operation::presence("cargo"), "presence of cargo", R"({"op":"presence","program":"cargo"})"},
      {clone("https://h/r.git", "/w/r"), "clone https://h/r.git into /w/r",
       R"({"op":"clone","url":"https://h/r.git","dest":"/w/r"})"},
      {clone("https://h/r.git", "/w/r", "v1.2", 1), "clone https://h/r.git at v1.2 into /w/r",
       R"({"op":"clone","url":"https://h/r.git","branch":"v1.2","depth":1,"dest":"/w/r"})"},
      {install({"numpy", "pandas>=2"}, {ops::PipFlag::upgrade, ops::PipFlag::quiet}, ".", "req.txt"),
       "pip install numpy pandas>=2 -e . -r req.txt",
       R"({"op":"install","packages":["numpy","pandas>=2"],"editable":".","requirements":"req.txt","flags":["upgrade","quiet"]})"},
      {install({}, {}, "."), "pip install -e .", R"({"op":"install","editable":"."})"},
      {install({}), "pip install ", R"({"op":"install"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op.label(), c.label);
    EXPECT_EQ(c.op.to_json().dump(), c.json) << c.label;
  }
  // Reading reports no "writes" member at all. A clone lists its destination as it was given, here
  // "r" and not a resolved path, and an install names the Python environment rather than its
  // packages.
  EXPECT_EQ(Operation::list(".", 1, 1).effects().to_json().dump(), R"({"class":"observe","network":false})");
  EXPECT_EQ(clone("https://h/r", "r").effects().to_json().dump(), R"({"class":"write","network":true,"writes":["r"]})");
  EXPECT_EQ(install({"x"}).effects().to_json().dump(),
            R"({"class":"install","network":true,"writes":["python-environment"]})");
  // The text form uses hyphens where the enumerator has underscores. The same words appear in the
  // "flags" array of the JSON, and the pip command line puts two dashes before them.
  EXPECT_EQ(ops::to_string(ops::PipFlag::no_build_isolation), "no-build-isolation");
  EXPECT_EQ(ops::to_string(ops::PipFlag::no_deps), "no-deps");
}

TEST(OpsRecords, RefusalsCapturesAndHex) {
  std::string long_text;
  // Each pass adds one character of two bytes, so the text ends at 300 characters and 600 bytes.
  // The 400 bytes that remain after the cut are 200 whole characters.
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";  // é
  const ops::Refusal cut = ops::Refusal::make(long_text, "longer than 1,024 bytes");
  EXPECT_EQ(cut.argument.size(), 400u);
  EXPECT_EQ(ops::Refusal::make("x", "empty").text(), "x: empty");

  // A refused operation still gets a full record. Its label and effects come from the operation,
  // while argv and exit stay null because nothing ran.
  ops::Capture refused = ops::Capture::of("op_0", Operation::read("/etc/shadow", 5, 10));
  refused.refused = ops::Refusal::make("/etc/shadow", "outside the read scope (/w)");
  // The output is one character in two bytes while the byte count is set to 9 by hand. The record
  // then shows "bytes":9 and "chars":1, so the byte count is taken from the field and the
  // characters are counted from the output.
  refused.output = "\xC3\xA9";
  refused.bytes = 9;
  // The J delimiter is needed because the expected text itself holds a closing parenthesis
  // followed by a quote, as in "(first 5 lines)", which would end a plain raw string early.
  EXPECT_EQ(
      refused.record().dump(),
      R"J({"id":"op_0","label":"read /etc/shadow (first 5 lines)","operation":{"op":"read","path":"/etc/shadow",)J"
      R"J("max_lines":5,"max_bytes":10},"effects":{"class":"observe","network":false},"argv":null,"exit":null,)J"
      R"J("bytes":9,"chars":1,"truncated":false,"sha256":"","milliseconds":0,"refused":{"argument":"/etc/shadow",)J"
      R"J("reason":"outside the read scope (/w)"}})J");
  // The explicit length of 2 matters: built from the bare literal, the string would stop at the
  // leading zero byte and be empty. Each byte becomes two lowercase digits, so 00 and FF give
  // "00ff".
  EXPECT_EQ(ops::hex(std::string("\x00\xFF", 2)), "00ff");
  EXPECT_EQ(ops::hex(""), "");
}

TEST(OpsArguments, PlainReferencesAndNamedPaths) {
  // The control character test goes by code point and not by byte: U+0085 is stored as C2 85 and
  // is refused, while the two bytes of é further down pass. The literal is split before "b"
  // because b is a hex digit and would otherwise be read as part of the \x85 escape.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty"},
      {std::string(1025, 'a'), "longer than 1,024 bytes"},
      {"-rf", "reads as an option"},
      {"a\tb", "holds a control character"},
      {"a\nb", "holds a control character"},
      {"a\xC2\x85"
       "b",
       "holds a control character"},  // U+0085
      {"a\x7F", "holds a control character"},
  };
  for (const auto& [text, reason] : refused) EXPECT_EQ(ops::plain(text).error().reason, reason) << text;
  // The length limit is inclusive: 1,024 bytes pass and the 1,025 in the table above do not.
  // Spaces and accented letters are accepted too.
  EXPECT_TRUE(ops::plain(std::string(1024, 'a')).has_value());
  EXPECT_TRUE(ops::plain("caf\xC3\xA9 au lait").has_value());

  // A reference is held to a narrower set than plain text. Slashes, dots, underscores and inner
  // hyphens pass, but two dots in a row or an @ do not. A leading hyphen gives the same reason as
  // plain() does.
  EXPECT_TRUE(ops::reference("release/v1.2_rc-3").has_value());
  EXPECT_EQ(ops::reference("a..b").error().reason, "not a plain branch or tag name");
  EXPECT_EQ(ops::reference("a@b").error().reason, "not a plain branch or tag name");
  EXPECT_EQ(ops::reference("-b").error().reason, "reads as an option");

  // The number is the most paths returned. Commas, full stops, backticks and brackets around a
  // path are trimmed first, so the two mentions of /srv/app/main.py become equal and count once,
  // at the place of the first.
  EXPECT_EQ(ops::named_paths("Fix /srv/app/main.py, then check /srv/app/main.py. Also `/etc/hosts`; see (/opt/x):", 6),
            (std::vector<std::string>{"/srv/app/main.py", "/etc/hosts", "/opt/x"}));
  // A single slash names nothing and is dropped, but "//" is kept and takes one of the six places.
  // Five of the seven letters then fit, and /f and /g are left out.
  EXPECT_EQ(ops::named_paths("a lone / and //, then /a /b /c /d /e /f /g", 6),
            (std::vector<std::string>{"//", "/a", "/b", "/c", "/d", "/e"}));
  // Words are also split at Unicode spaces, here U+2003 and U+3000. "path" has no leading slash
  // and is passed over.
  EXPECT_EQ(ops::named_paths("path\xE2\x80\x83/tab\u3000/wide", 6), (std::vector<std::string>{"/tab", "/wide"}));
}

// Builds a new folder tree for each test: a workspace, a home folder beside it, and a folder
// outside both. The workspace holds two links, "out" leading to the outside folder and "in"
// leading back to its own src, so resolving links can be told apart from comparing text.
class OpsScope : public testing::Test {
 protected:
  OpsScope() {
    // The temporary folder may itself be reached through a link. Using its canonical form lets the
    // tests compare work and home directly with the resolved paths that Scope returns.
    work = fs::canonical(dir.path()) / "work";
    home = fs::canonical(dir.path()) / "home";
    fs::create_directories(work / "src");
    fs::create_directories(home / ".ssh");
    dir.write("work/src/main.py", "print(1)\n");
    dir.write("outside/secret.txt", "s");
    dir.write("home/.ssh/id_ed25519", "key");
    dir.write("home/.git-credentials", "https://u:p@h");
    fs::create_symlink(fs::canonical(dir.path()) / "outside", work / "out");
    fs::create_symlink(work / "src", work / "in");
  }
  TempDir dir;
  fs::path work;
  fs::path home;
};

TEST_F(OpsScope, ResolutionAndContainment) {
  const ops::Scope scope = ops::Scope::make(work, home);
  EXPECT_EQ(scope.root(), work);
  EXPECT_EQ(*scope.readable("src/main.py"), work / "src" / "main.py");
  EXPECT_EQ(*scope.readable("in/main.py"), work / "src" / "main.py");  // a link inside stays inside
  // None of these three components exists yet. A path to be written is still resolved, with the
  // missing tail joined to the part that does exist, which is what a clone destination needs.
  EXPECT_EQ(*scope.writable("new/deeper/clone"), work / "new" / "deeper" / "clone");
  EXPECT_EQ(*scope.readable("./src/../src//main.py"), work / "src" / "main.py");

  // The refusal text lists the roots of the scope. Here that is the workspace alone, since the
  // home folder passed to make() does not become a root.
  const std::string roots = work.string();
  struct Case {
    std::string argument;
    std::string reason;
  };
  // "out/secret.txt" lies in the workspace as text and is refused because its link leads out.
  // Climbing past the root is an error of its own and is not clamped to "/". The /dev and /proc
  // paths are outside the workspace too, yet they report a denied location, so that test comes
  // before the containment test.
  const std::vector<Case> cases = {
      {"out/secret.txt", "outside the read scope (" + roots + ")"},
      {"../outside/secret.txt", "outside the read scope (" + roots + ")"},
      {"/etc/passwd", "outside the read scope (" + roots + ")"},
      {"../../../../../../../../../../../..", "climbs above the root"},
      {"/..", "climbs above the root"},
      {"-x", "reads as an option"},
      {"/dev/null", "a denied location"},
      {"/proc/self/environ", "a denied location"},
  };
  for (const Case& c : cases) {
    auto result = scope.readable(c.argument);
    // The check has to be fatal, because the next lines read error(), which may not be called on a
    // result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.argument;
    EXPECT_EQ(result.error().reason, c.reason) << c.argument;
    // The refusal repeats the argument as the caller wrote it and not the resolved path.
    EXPECT_EQ(result.error().argument, c.argument);
  }
  EXPECT_EQ(scope.writable("/tmp/x").error().reason, "outside the write scope (" + roots + ")");
}

TEST_F(OpsScope, TheHomeFolderKeepsItsCredentialStoresDenied) {
  // The workspace is the home folder itself: its credential stores are still refused,
  // also those that do not exist.
  ops::Scope scope = ops::Scope::make(home, home);
  // The fixture creates just .ssh/id_ed25519 and .git-credentials; the other files are absent and
  // are refused all the same, so the denial goes by location and not by what is on disk. The bare
  // ".ssh" shows that a store's own folder is denied along with its contents.
  for (const char* place : {".ssh/id_ed25519", ".ssh", ".netrc", ".git-credentials", ".docker/config.json",
                            ".kube/config", ".npmrc", ".pypirc", ".pgpass", ".config/gcloud/credentials.db",
                            ".config/gh/hosts.yml", ".aws/credentials", ".velquarine/orwick.json"}) {
    auto result = scope.readable(place);
    ASSERT_FALSE(result.has_value()) << place;
    EXPECT_EQ(result.error().reason, "a denied location") << place;
  }
  // Not every dot file is a credential store. This one does not exist either, so readable() judges
  // the place and leaves existence to later checks.
  EXPECT_TRUE(scope.readable(".bashrc").has_value());
  // A task naming an absolute path inside a store gets nothing either.
  scope.allow_read(home / ".ssh" / "id_ed25519");
  EXPECT_EQ(scope.readable((home / ".ssh" / "id_ed25519").string()).error().reason, "a denied location");
  // Widening above /dev does not open it.
  scope.allow_read("/");
  EXPECT_EQ(scope.readable("/dev/zero").error().reason, "a denied location");
  // The same kind of path is refused while the workspace is the single root, so this shows that
  // adding "/" did widen the scope and that the /dev refusal above comes from the denied
  // locations.
  EXPECT_TRUE(scope.readable("/etc/hostname").has_value());
}

TEST_F(OpsScope, AllowReadWidensByExactlyWhatItNames) {
  ops::Scope scope = ops::Scope::make(work, home);
  const fs::path secret = fs::canonical(dir.path()) / "outside" / "secret.txt";
  // Adding the same path twice leaves one entry: the workspace and the file make two roots, not
  // three.
  scope.allow_read(secret);
  scope.allow_read(secret);
  EXPECT_EQ(scope.read_roots().size(), 2u);
  EXPECT_TRUE(scope.readable(secret.string()).has_value());
  // The name differs from the allowed file by one trailing character. A comparison by text prefix
  // would let it through.
  EXPECT_FALSE(scope.readable((secret.parent_path() / "secret.txt2").string()).has_value());
  // Read roots and write roots are kept apart, so widening the one gives no right to write.
  EXPECT_FALSE(scope.writable(secret.string()).has_value());
  EXPECT_EQ(ops::Scope::roots(scope.read_roots()), (std::vector<std::string>{work.string(), secret.string()}));
  // Whole components: a root of /a/b does not hold /a/bc.
  EXPECT_FALSE(ops::Scope::inside({}, "x", "/a/bc", {"/a/b"}, "read").has_value());
  // A root holds itself as well as what lies below it, which is why a single file can serve as a
  // root.
  EXPECT_TRUE(ops::Scope::inside({}, "x", "/a/b", {"/a/b"}, "read").has_value());
}

TEST_F(OpsScope, ChecksBuildPlansOrRefuse) {
  const ops::Scope scope = ops::Scope::make(work, home);
  auto plan_of = [&](const Operation& op) { return scope.check(op); };

  // Sizes are clamped where depths and counts are refused. Limits of 0 become 1, a million bytes
  // become 262,144, and 5,000 entries become 2,000, while a list depth of 0 or 9 in the table
  // below is an error.
  auto read = plan_of(Operation::read("src/main.py", 0, 0));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<ops::plan::Read>(*read).max_lines, 1u);
  EXPECT_EQ(std::get<ops::plan::Read>(*read).max_bytes, 1u);
  EXPECT_EQ(std::get<ops::plan::Read>(*plan_of(Operation::read("src/main.py", 5, 1'000'000))).max_bytes, 262'144u);
  EXPECT_EQ(std::get<ops::plan::List>(*plan_of(Operation::list("src", 1, 0))).max_entries, 1u);
  EXPECT_EQ(std::get<ops::plan::List>(*plan_of(Operation::list("src", 8, 5000))).max_entries, 2000u);

  auto git = plan_of(Operation::git("src", GitQuery::log(200)));
  ASSERT_TRUE(git.has_value());
  const auto& program = std::get<ops::plan::Program>(*git);
  // The options that stop git from taking optional locks, refreshing the index or starting a
  // collection must come before the subcommand, as they belong to git itself. The repo is passed
  // as an absolute path through -C, so the working directory can stay at the workspace root.
  EXPECT_EQ(program.argv, (std::vector<std::string>{"git", "--no-optional-locks", "-c", "diff.autoRefreshIndex=false",
                                                    "-c", "gc.auto=0", "-C", (work / "src").string(), "log",
                                                    "--oneline", "--graph", "--all", "-n", "200"}));
  EXPECT_EQ(program.cwd, work);
  EXPECT_EQ(program.bound, std::chrono::seconds(10));
  EXPECT_EQ(std::get<ops::plan::Program>(*plan_of(Operation::tool(ToolQuery::pip_list(60)))).max_lines,
            std::optional<std::uint64_t>(60));
  auto presence = plan_of(Operation::presence("java"));
  ASSERT_TRUE(presence.has_value());
  // Java gets its version argument with a single dash, so the arguments depend on the program
  // asked about.
  EXPECT_EQ(std::get<ops::plan::Presence>(*presence).version_args, (std::vector<std::string>{"-version"}));
  EXPECT_EQ(std::get<ops::plan::Presence>(*presence).bound, std::chrono::seconds(5));

  auto cloned = plan_of(clone("https://example.org/a/r.git", "deps/r", "main", 1));
  ASSERT_TRUE(cloned.has_value());
  // The "--" ends the options, so neither the URL nor the destination can be read as one. The
  // relative "deps/r" has become an absolute path below the workspace.
  EXPECT_EQ(std::get<ops::plan::Program>(*cloned).argv,
            (std::vector<std::string>{"git", "clone", "--depth", "1", "--branch", "main", "--",
                                      "https://example.org/a/r.git", (work / "deps" / "r").string()}));
  EXPECT_EQ(std::get<ops::plan::Program>(*cloned).bound, std::chrono::seconds(240));
  auto installed = plan_of(
      install({"numpy==1.26", "requests[socks]"}, {ops::PipFlag::no_deps, ops::PipFlag::quiet}, "src", "src/main.py"));
  ASSERT_TRUE(installed.has_value());
  // Flags come first in the order given, then the two paths in absolute form, then the packages.
  // The requirements file is src/main.py simply because the fixture has it: the check looks at the
  // path and not at the contents.
  EXPECT_EQ(std::get<ops::plan::Program>(*installed).argv,
            (std::vector<std::string>{"python3", "-m", "pip", "install", "--disable-pip-version-check", "--no-deps",
                                      "--quiet", "--editable", (work / "src").string(), "--requirement",
                                      (work / "src" / "main.py").string(), "numpy==1.26", "requests[socks]"}));

  struct Case {
    Operation op;
    std::string argument;
    std::string reason;
  };
  // The refusal names the part at fault and not the whole operation: "9" for a depth, the URL for
  // a clone, the branch for a bad name. An install with nothing in it has no such part and is
  // reported as "pip install".
  const std::vector<Case> cases = {
      {Operation::list("src/main.py", 1, 1), "src/main.py", "not a directory"},
      {Operation::list("src", 0, 1), "0", "depth must be 1 to 8"},
      {Operation::list("src", 9, 1), "9", "depth must be 1 to 8"},
      {Operation::read("src", 1, 1), "src", "not a regular file"},
      {Operation::git("src/main.py", GitQuery::status()), "src/main.py", "not a directory"},
      {Operation::git(".", GitQuery::log(0)), "0", "count must be 1 to 200"},
      {Operation::git(".", GitQuery::reflog(201)), "201", "count must be 1 to 200"},
      {Operation::presence("nmap"), "nmap", "not a program the presence probe asks about"},
      {clone("http://h/r", "r"), "http://h/r", "only https:// URLs are cloned"},
      {clone("https://user@h/r", "r"), "https://user@h/r", "needs a host and no credentials"},
      {clone("https:///r", "r"), "https:///r", "needs a host and no credentials"},
      {clone("https://h/r?x=1", "r"), "https://h/r?x=1", "holds a character a URL here may not"},
      {clone("https://h/r#x", "r"), "https://h/r#x", "holds a character a URL here may not"},
      {clone("https://h/r", "src"), "src", "already exists"},
      {clone("https://h/r", "../escape"), "../escape", "outside the write scope (" + work.string() + ")"},
      {clone("https://h/r", "r", std::nullopt, 1001), "1001", "depth must be 1 to 1000"},
      {clone("https://h/r", "r", std::nullopt, 0), "0", "depth must be 1 to 1000"},
      {clone("https://h/r", "r", "a..b"), "a..b", "not a plain branch or tag name"},
      {clone("https://h/r", "r", ""), "", "empty"},
      {install({}), "pip install", "names nothing to install"},
      {install({".x"}), ".x", "not a plain package requirement"},
      {install({"[x]"}), "[x]", "not a plain package requirement"},
      {install({"a;b"}), "a;b", "not a plain package requirement"},
      {install({"--pre"}), "--pre", "reads as an option"},
      {install({"x"}, {}, "/etc"), "/etc", "outside the read scope (" + work.string() + ")"},
  };
  for (const Case& c : cases) {
    auto result = plan_of(c.op);
    ASSERT_FALSE(result.has_value()) << c.op.label();
    EXPECT_EQ(result.error().argument, c.argument) << c.op.label();
    EXPECT_EQ(result.error().reason, c.reason) << c.op.label();
  }
  // The upper end is inclusive: 1,000 passes where 1,001 is refused above.
  EXPECT_TRUE(plan_of(clone("https://h/r", "r", std::nullopt, 1000)).has_value());
}

// Parsing judges the form of a line and not its values or the disk. A depth of 0 and an empty
// branch come through as operations here, although Scope::check refuses both.
TEST(OpsSetupLines, ParsedIntoTypedOperationsOrRefused) {
  const fs::path workspace = "/w";
  struct Case {
    std::string line;
    std::string expected;  // the operation's JSON, or the reason
  };
  // A destination made from the URL loses its trailing slash and each .git ending, so x.git.git
  // becomes /w/x, and .git alone leaves no name. A destination given on the line stays as written.
  // A repeated option takes its last value, as with dev then main. 4294967296 is one more than 32
  // bits can hold. A tab counts as shell syntax, while the Unicode spaces in the last row separate
  // words.
  const std::vector<Case> cases = {
      {"pip install numpy && rm -rf /", "uses shell syntax"},
      {"pip install\tnumpy", "uses shell syntax"},
      {"pip install $PKG", "uses shell syntax"},
      {"pip install 'numpy'", "uses shell syntax"},
      {"pip install numpy*", "uses shell syntax"},
      {"git clone", "needs a URL and at most one destination"},
      {"git clone a b c", "needs a URL and at most one destination"},
      {"git clone https://h/o/repo.git/", R"({"op":"clone","url":"https://h/o/repo.git/","dest":"/w/repo"})"},
      {"git clone https://h/o/x.git.git", R"({"op":"clone","url":"https://h/o/x.git.git","dest":"/w/x"})"},
      {"git clone https://h/o/.git", "names no destination"},
      {"git clone --depth 1 https://h/r d", R"({"op":"clone","url":"https://h/r","depth":1,"dest":"d"})"},
      {"git clone --depth=+5 https://h/r d", R"({"op":"clone","url":"https://h/r","depth":5,"dest":"d"})"},
      {"git clone --depth= https://h/r d", "--depth is not a number"},
      {"git clone --depth -1 https://h/r d", "--depth is not a number"},
      {"git clone --depth 4294967296 https://h/r d", "--depth is not a number"},
      {"git clone --depth 0 https://h/r d", R"({"op":"clone","url":"https://h/r","depth":0,"dest":"d"})"},
      {"git clone https://h/r d --depth", "--depth needs a value"},
      {"git clone https://h/r -b", "--branch needs a value"},
      {"git clone --branch= https://h/r d", R"({"op":"clone","url":"https://h/r","branch":"","dest":"d"})"},
      {"git clone -b dev --branch main --single-branch https://h/r d",
       R"({"op":"clone","url":"https://h/r","branch":"main","dest":"d"})"},
      {"git clone --recurse-submodules https://h/r",
       "passes --recurse-submodules, which the host does not pass through"},
      {"pip3 install -U -q numpy", R"({"op":"install","packages":["numpy"],"flags":["upgrade","quiet"]})"},
      {"python -m pip install .", R"({"op":"install","packages":["."]})"},
      {"python3 -m pip install --no-build-isolation --no-deps -e . -r a.txt -r b.txt",
       R"({"op":"install","editable":".","requirements":"b.txt","flags":["no-build-isolation","no-deps"]})"},
      {"pip install", "names nothing to install"},
      {"pip install -q", "names nothing to install"},
      {"pip install -e", "-e needs a path"},
      {"pip install -r", "-r needs a path"},
      {"pip install --user numpy", "passes --user, which the host does not pass through"},
      {"PIP install numpy", "is not a git clone or a pip install"},
      {"pip Install numpy", "is not a git clone or a pip install"},
      {"make", "is not a git clone or a pip install"},
      {"", "is not a git clone or a pip install"},
      {"pip\xC2\xA0install\xE2\x80\x83numpy", R"({"op":"install","packages":["numpy"]})"},
  };
  for (const Case& c : cases) {
    const ops::SetupLine parsed = ops::parse_setup(c.line, workspace);
    EXPECT_EQ(parsed.line, c.line);
    // operation() gives null for a refused line, and the reason is read in that case alone. A line
    // that parses when it should be refused still fails, since its JSON cannot equal the expected
    // reason.
    if (const Operation* op = parsed.operation()) {
      EXPECT_EQ(op->to_json().dump(), c.expected) << c.line;
    } else {
      EXPECT_EQ(*parsed.reason(), c.expected) << c.line;
    }
  }
}

}  // namespace ops_test
