/*
 * Takes the guest pipeline through its stages with no real guest run: a program document becomes
 * steps, a workspace walk becomes a grant, a step's input is chosen from search terms and the
 * grant, and the answer is rendered as evidence text. The first tests call each stage alone; the
 * loop tests then chain them through `guests::run`, replacing the guest call and, where needed,
 * the program load or the clock. Limits seen in one stage return in others, such as the 64 KiB
 * file cut and the eight-term maximum. Expected texts are compared whole in most places, so a
 * change of wording or of JSON key order fails here.
 */
#include "quorb_delegate/guests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base64.h"
#include "support/blocking_clock.h"
#include "support/temp_dir.h"

namespace {

namespace guests = quorb_delegate::guests;
using Json = nlohmann::ordered_json;

// Parsed anew on each call, so a caller may edit its copy freely. The ordered JSON type keeps keys
// in source order, which keeps an edited document's dump close to the built-in text.
Json guests_test_program() { return Json::parse(guests::program_text()); }

// Folds success and refusal into one string, so accepted and refused documents can share one table
// of outcomes.
std::string guests_test_load(const Json& doc) {
  auto loaded = guests::program_from(doc.dump());
  return loaded ? "ok" : loaded.error();
}

TEST(Guests, TheBuiltInProgramLoads) {
  auto steps = guests::program();
  ASSERT_TRUE(steps.has_value()) << steps.error();
  // A fatal check, because the lines below index the first three steps directly.
  ASSERT_EQ(steps->size(), 3u);
  const guests::Step& map = (*steps)[0];
  EXPECT_EQ(map.name, "repo_map");
  EXPECT_EQ(map.operation, "map");
  EXPECT_EQ(map.read, std::vector<std::string>{"."});
  // Comparing the dump pins the key order as well as the value.
  EXPECT_EQ(map.input->dump(), R"({"max_files":20000})");
  EXPECT_EQ(map.fuel, 1'000'000'000u);
  EXPECT_EQ(map.read_bytes, 65536u);
  EXPECT_EQ(map.module_bytes, 2'097'152u);  // no binding names it
  EXPECT_EQ((*steps)[1].input->dump(),
            R"({"patterns":["TODO","FIXME"],"max_matches":60,"per_file":5,"max_result_files":20})");
  EXPECT_EQ((*steps)[1].fuel, 2'000'000'000u);
  EXPECT_EQ((*steps)[2].output_bytes, 8'388'608u);
  // The digest a step carries must equal one computed again from its decoded module bytes.
  for (const guests::Step& s : *steps) EXPECT_EQ(s.digest, plugin::engine::digest(s.module));
  EXPECT_EQ(guests::all_steps(), (std::vector<std::string>{"repo_map", "code_search", "test_report"}));
}

TEST(Guests, ProgramRefusals) {
  // `change` spoils a valid document in one place; `outcome` is the whole refusal text, or "ok"
  // where the edit is tolerated.
  struct Case {
    std::function<void(Json&)> change;
    std::string outcome;
  };
  // The explicit `Json&` return type matters: without it the lambda would return a copy, and the
  // edits below would be lost before the document is loaded.
  const auto bound = [](Json& doc) -> Json& { return doc["binding"]["steps"]["repo_map"]; };
  // The fuel ceiling is inclusive: 2000000000 loads and 2000000001 is refused, while 0 is refused
  // with the same wording. Fuel that is text or negative does not stop the load. Missing, empty
  // and undecodable module text share one outcome, as each leaves no bytes to run.
  const std::vector<Case> cases = {
      {[&](Json& d) { bound(d)["bounds"]["fuel"] = 0; },
       "step repo_map's fuel 0 is wider than this host's ceiling of 2000000000"},
      {[&](Json& d) { bound(d)["bounds"]["fuel"] = 2000000001; },
       "step repo_map's fuel 2000000001 is wider than this host's ceiling of 2000000000"},
      {[&](Json& d) { bound(d)["bounds"]["fuel"] = 2000000000; }, "ok"},
      {[&](Json& d) { bound(d)["bounds"]["fuel"] = "x"; }, "ok"},
      {[&](Json& d) { bound(d)["bounds"]["fuel"] = -1; }, "ok"},
      {[&](Json& d) { bound(d)["module"]["bytes_base64"] = ""; }, "step repo_map carries no guest bytes"},
      {[&](Json& d) { bound(d)["module"].erase("bytes_base64"); }, "step repo_map carries no guest bytes"},
      {[&](Json& d) { bound(d)["module"]["bytes_base64"] = "***"; }, "step repo_map carries no guest bytes"},
      {[&](Json& d) { bound(d)["module"]["read"] = {"/etc"}; }, R"(step repo_map's read scope names "/etc")"},
      {[&](Json& d) {
         // A list of several plain relative scopes loads; the next case shows that the same "."
         // given as a bare string, not a list, counts as no scope.
         bound(d)["module"]["read"] = {".", "src", "tests"};
       },
       "ok"},
      {[&](Json& d) { bound(d)["module"]["read"] = "."; }, "step repo_map names no read scope"},
      {[&](Json& d) { bound(d)["module"]["profile"] = "full"; }, "step repo_map isn't a snapshot-read guest"},
      {[&](Json& d) { d["binding"]["steps"].erase("repo_map"); }, "step repo_map has no host binding"},
      {[&](Json& d) { d["definition"]["steps"][0]["kind"] = "tool"; }, "step repo_map isn't a module step"},
      {[&](Json& d) { d["definition"]["steps"][0].erase("name"); }, "a step has no name"},
      {[&](Json& d) { d["definition"]["steps"] = Json::object(); }, "the program has no steps"},
      {[&](Json& d) { d["binding"]["steps"] = Json::array(); }, "the program has no host binding"},
  };
  for (const Case& c : cases) {
    // Each case starts from an unedited document, so one change cannot mask or cause the next
    // refusal.
    Json doc = guests_test_program();
    c.change(doc);
    EXPECT_EQ(guests_test_load(doc), c.outcome);
  }
  // One letter changed in the module text: the digest named is that of the bytes
  // it does decode to.
  Json doc = guests_test_program();
  std::string encoded = doc["binding"]["steps"]["repo_map"]["module"]["bytes_base64"];
  // Switching between two letters guarantees a change and stays inside the base64 alphabet. The
  // text therefore still decodes, and the load gets past the "no guest bytes" check to the digest
  // comparison.
  encoded[100] = encoded[100] == 'A' ? 'B' : 'A';
  doc["binding"]["steps"]["repo_map"]["module"]["bytes_base64"] = encoded;
  const auto bytes = platform::base64::decode(encoded).value();
  EXPECT_EQ(guests_test_load(doc),
            "step repo_map's bytes are " + plugin::engine::digest(bytes) + ", not the digest its target pins");
  // Malformed JSON comes back as an error value, not an exception. Only a fragment is matched
  // because the rest is the JSON library's own wording.
  EXPECT_NE(guests::program_from("{").error().find("parse error"), std::string::npos);
}

TEST(Guests, PlainPaths) {
  // Only a whole segment of one or two dots is special: "a/.../b" and ".github/x" pass. A lone "."
  // is accepted as the root itself.
  for (const char* ok : {".", "src", "src/lib", "a/.../b", ".github/x"}) EXPECT_TRUE(guests::plain(ok)) << ok;
  // Each entry breaks a different rule: empty, absolute, trailing slash, empty segment, leading
  // "./", parent segment inside a path, parent alone, backslash.
  for (const char* bad : {"", "/etc", "src/", "a//b", "./src", "a/../b", "..", "a\\b"})
    EXPECT_FALSE(guests::plain(bad)) << bad;
}

TEST(Guests, ChooseBuildsEachStepsInput) {
  auto steps = guests::program().value();
  const guests::Grant none;
  EXPECT_EQ(guests::choose(steps[0], {}, none)->dump(), R"({"max_files":20000})");
  auto search = guests::choose(steps[1], {"  ab ", "parser", std::string(201, 'x')}, none);
  EXPECT_EQ(search->dump(), R"({"patterns":["parser"],"max_matches":60,"per_file":5,"max_result_files":20})");
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("term" + std::to_string(i));
  // Twelve usable terms are cut to eight, the same number the implementation parameters publish as
  // `max_terms`.
  EXPECT_EQ((*guests::choose(steps[1], twelve, none))["patterns"].size(), 8u);
  // When no term survives, the search is refused; it does not fall back to the built-in patterns.
  EXPECT_EQ(guests::choose(steps[1], {"ab", " x "}, none).error(), "the issue names no search terms");
  // The report step depends on the grant, not on the terms: an empty grant has no report to read.
  EXPECT_EQ(guests::choose(steps[2], {}, none).error(), "the workspace holds no test report");
  // Pattern entries that are not strings are passed over, so "a", 1, "b" prints as "a, b".
  EXPECT_EQ(guests::command("code_search", Json{{"patterns", {"a", 1, "b"}}}), "guest code-search: a, b");
  EXPECT_EQ(guests::command("test_report", Json::object()), "guest test-report");
  // A step name that is not recognised gets the map's command text.
  EXPECT_EQ(guests::command("anything", Json::object()), "guest repo-map");
}

TEST(Guests, RenderWritesEvidenceText) {
  guests::Grant plain;
  guests::Grant limited;
  // Only the two counts are set, because the limits note in the rendered text is built from them
  // and needs no real files.
  limited.left_out = 2;
  limited.cut = 1;
  // No files means no evidence, shown as an absent value and not as empty text.
  EXPECT_EQ(guests::render("repo_map", Json{{"files", 0}}, plain), std::nullopt);
  // Missing fields don't fail the rendering: absent numbers print as null, absent lists print
  // empty, and an absent `complete` is treated as an incomplete listing.
  EXPECT_EQ(guests::render("repo_map", Json{{"files", 3}}, plain).value(),
            "3 files, null bytes, listing incomplete\nlanguages: \ntop level: \ntest files: null\nlargest files: \n");
  Json map = Json::parse(R"({"files":2,"bytes":10,"complete":true,
    "languages":[{"language":"Rust","files":2,"bytes":10}],
    "top":[{"path":"src","kind":"dir","files":2},{"path":"README","kind":"file","files":1}],
    "manifests":["Cargo.toml"],"tests":{"files":1,"dirs":[{"path":"tests","files":1}]}})");
  // Pushing to an absent key turns it into an array. Twenty directories and seven large files both
  // exceed what the text shows, so the checks below can find where each list stops.
  for (int i = 0; i < 20; ++i) map["dirs"].push_back(Json{{"path", "d" + std::to_string(i)}, {"files", 1}});
  for (int i = 0; i < 7; ++i) map["largest"].push_back(Json{{"path", "f" + std::to_string(i)}, {"bytes", 9}});
  const std::string text = guests::render("repo_map", map, limited).value();
  EXPECT_TRUE(text.starts_with("2 files, 10 bytes (the grant left out 2 files and cut 1 to 64 KiB)\n")) << text;
  // Directories get a slash and a file count, while a top-level file is shown by name alone even
  // though its entry has a count.
  EXPECT_NE(text.find("languages: Rust 2 files (10 bytes)\ntop level: src/ (2 files), README\n"), std::string::npos);
  // Fifteen directories are shown: d0 to d14 appear and d15 does not.
  EXPECT_NE(text.find("d14/ (1 files)\n"), std::string::npos);
  EXPECT_EQ(text.find("d15/"), std::string::npos);
  EXPECT_NE(text.find("build manifests: Cargo.toml\ntest files: 1 in tests (1)\n"), std::string::npos);
  // Five of the largest files are shown: f4 is the last and f5 is dropped.
  EXPECT_NE(text.find("f4 (9 bytes)\n"), std::string::npos);
  EXPECT_EQ(text.find("f5 ("), std::string::npos);

  Json search = Json::parse(
      R"({"files_matched":1,"matches_total":9,"truncated":true,"files":[{"path":"a.rs","patterns":1,"matches":9}]})");
  // Nine matching lines in one file, of which only the first five are printed; the header still
  // gives the total of nine.
  for (int i = 1; i <= 9; ++i)
    search["files"][0]["lines"].push_back(Json{{"line", i}, {"text", "t" + std::to_string(i)}});
  const std::string found = guests::render("code_search", search, limited).value();
  EXPECT_TRUE(
      found.starts_with("1 files matched, 9 lines; some left out (the grant left out 2 files and cut 1 to 64 KiB)\n"
                        "a.rs (1 terms, 9 lines)\n  1: t1\n"))
      << found;
  EXPECT_NE(found.find("  5: t5\n"), std::string::npos);
  EXPECT_EQ(found.find("  6: t6"), std::string::npos);
  EXPECT_EQ(guests::render("code_search", Json{{"files_matched", 0}}, plain), std::nullopt);

  const Json report = Json::parse(
      R"({"failures_total":2,"reports":[{"path":"r.xml","format":"junit","tests":12,"failed":2,"passed":10,"ignored":1,
    "failures":[{"test":"t1","kind":"ERROR","file":"file","line":0,"message":"m"},{"test":"t2","kind":"error","file":"f.py"},{"test":"t3"}]}]})");
  EXPECT_EQ(
      guests::render("test_report", report, limited).value(),
      "r.xml (junit): 12 tests, 10 passed, 2 failed\n  FAILED t1 at file:0: m\n  ERROR t2 in f.py\n  FAILED t3\n");
  // Unlike the other two steps, a report answer without a `reports` list yields empty text, not an
  // absent value.
  EXPECT_EQ(guests::render("test_report", Json{{"failures_total", 3}}, plain).value(), "");
  EXPECT_EQ(guests::render("lint", Json{{"files", 3}}, plain), std::nullopt);
}

TEST(Guests, TheGrantWalksRanksAndBoundsTheWorkspace) {
  test_support::TempDir dir;
  // The workspace sits one level down, so outside.rs can lie next to it without being part of it.
  const auto root = dir.path() / "ws";
  dir.write("ws/src/parser/mod.rs", "mod");
  dir.write("ws/docs/parser.md", "doc");
  dir.write("ws/src/lexer.rs", "lex");
  dir.write("ws/a/b/c/d/e/six.rs", "6");
  dir.write("ws/a/b/c/d/e/f/seven.rs", "7");
  dir.write("ws/.git/config", "x");
  // `.git` can also be a plain file, as in a linked worktree, and must be skipped in that form
  // too.
  dir.write("ws/sub/.git", "gitdir: elsewhere");
  dir.write("ws/node_modules/m.js", "x");
  dir.write("ws/big.bin", std::string(100 * 1024, 'b'));
  dir.write("ws/results.xml", "<testsuite>");
  // Differs from the file above only in case, so the expected count of ten needs a case-sensitive
  // file system.
  dir.write("ws/results.XML", "<testsuite>");
  dir.write("ws/junit.json", "<testsuite>");
  // The marker starts at byte 70000, past the first 65536 bytes, so the cut file is not recognised
  // as a report.
  dir.write("ws/late.log", std::string(70000, ' ') + "= FAILURES =");
  dir.write("outside.rs", "secret");
  // Following this link would bring content from outside the workspace into the grant.
  std::filesystem::create_symlink(dir.path() / "outside.rs", root / "link.rs");
  // A plain read-open of a FIFO waits for a writer, so a walk that opened it could hang. Creation
  // is asserted because the absence check below would otherwise pass for no reason.
  ASSERT_EQ(mkfifo((root / "pipe.rs").c_str(), 0600), 0);

  const guests::Grant g = guests::grant(root, {"."}, {"Parser", "io"});
  std::vector<std::string> order;
  for (const auto& [path, size] : g.files) order.push_back(path);
  // A path that is not granted gives `order.size()`, which is what the loop over hidden names
  // compares with.
  const auto at = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  EXPECT_EQ(order.size(), 10u);
  // "Parser" matches the lowercase paths, so both parser files lead, with the source file ahead of
  // the document.
  EXPECT_EQ(at("src/parser/mod.rs"), 0);
  EXPECT_EQ(at("docs/parser.md"), 1);
  EXPECT_LT(at("src/lexer.rs"), at("big.bin"));
  EXPECT_LT(at("a/b/c/d/e/six.rs"), at("big.bin"));  // six segments are not deep
  EXPECT_EQ(order.back(), "a/b/c/d/e/f/seven.rs");   // seven are
  for (const char* hidden : {"link.rs", "pipe.rs", ".git/config", "sub/.git", "node_modules/m.js"})
    EXPECT_EQ(at(hidden), static_cast<long>(order.size())) << hidden;
  EXPECT_EQ(g.cut, 2u);  // big.bin and late.log
  const auto& big = std::get<plugin::snapshot::File>(*g.snapshot.get("workspace/big.bin"));
  EXPECT_EQ(big.bytes.size(), 65536u);
  EXPECT_FALSE(big.complete);
  // The version is the digest of the kept 64 KiB, not of the 100 KiB file on disk.
  EXPECT_EQ(big.version, plugin::engine::digest(big.bytes));
  EXPECT_EQ(std::get<plugin::snapshot::Directory>(*g.snapshot.get("workspace")).children.size(), 10u);
  EXPECT_EQ(g.snapshot.handles.at("workspace"), "root");
  EXPECT_EQ(guests::reports(g), std::vector<std::string>{"results.xml"});

  // The root's own name is no reason to skip it; a scope below it named so is.
  dir.write("target/x.rs", "x");
  EXPECT_EQ(guests::grant(dir.path() / "target", {"."}, {}).files.size(), 1u);
  dir.write("ws2/target/x.rs", "x");
  EXPECT_EQ(guests::grant(dir.path() / "ws2", {"target"}, {}).files.size(), 0u);
  // A root that is itself a link gives an empty grant.
  std::filesystem::create_directory_symlink(root, dir.path() / "linked");
  EXPECT_TRUE(guests::grant(dir.path() / "linked", {"."}, {}).files.empty());
}

TEST(Guests, TheGrantStopsAtItsFileLimit) {
  test_support::TempDir dir;
  for (int i = 0; i < 20001; ++i) {
    // Starting at 100000 gives the names equal width, so sorting by name and by number agree.
    const auto path = dir.path() / ("f" + std::to_string(100000 + i));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const guests::Grant g = guests::grant(dir.path(), {"."}, {});
  // One file more than the limit is created: 20000 are granted and the remaining one is counted in
  // `left_out`, not dropped silently.
  EXPECT_EQ(g.files.size(), 20000u);
  EXPECT_EQ(g.left_out, 1u);
}

TEST(Guests, RunAndPolicyRecords) {
  EXPECT_EQ(guests::to_json(guests::Policy{}).dump(),
            R"({"steps":["repo_map","code_search","test_report"],"seconds":10})");
  // A skipped run has no `input` key, since no input was chosen for it.
  EXPECT_EQ(guests::to_json(guests::Run::skipped("repo_map", "why")).dump(),
            R"({"step":"repo_map","status":"skipped","reason":"why","elapsed_ms":0})");
  const Json params = guests::implementation_parameters(guests::Policy{});
  EXPECT_EQ(params["guests"].size(), 3u);
  EXPECT_EQ(params["grant"]["sources"].size(), 28u);
  EXPECT_EQ(params["max_terms"], 8);

  // The implementation record names the guests and digests exactly these parameters;
  // another policy is another implementation.
  const auto implementation = guests::implementation(guests::Policy{});
  EXPECT_EQ(implementation,
            quorb_delegate::record::Implementation::make("evidence.guests", "evidence-guests v1", params));
  EXPECT_EQ(implementation.name, "evidence-guests v1");
  EXPECT_EQ(implementation.digest.size(), 64u);
  // Fewer steps, or one second more in the next line, must each give a different digest.
  EXPECT_NE(guests::implementation(guests::Policy{{"repo_map"}, 10}).digest, implementation.digest);
  EXPECT_NE(guests::implementation(guests::Policy{guests::all_steps(), 11}).digest, implementation.digest);
}

// A loop whose guest calls are stand-ins that record what they were given.
struct StandIn {
  std::vector<std::string> invocations;
  // Only the addresses are kept, and they are only compared with each other, never read through.
  std::vector<const plugin::snapshot::Entries*> snapshots;
  guests::Loop loop() {
    guests::Loop l;
    l.call = [this](const plugin::engine::GuestRequest& r)
        -> std::expected<plugin::engine::GuestValue, plugin::engine::HostError> {
      invocations.push_back(r.invocation);
      snapshots.push_back(r.snapshot);
      plugin::engine::GuestValue v;
      v.value = Json{{"files", 0}};
      return v;
    };
    return l;
  }
};

TEST(Guests, TheLoopRunsStepsInItsOwnOrder) {
  test_support::TempDir dir;
  dir.write("r-results.xml", "<testsuite>");
  StandIn stand_in;
  // The policy names the report first and includes an unknown "lint". The runs follow the
  // program's order, and "lint" leaves no record when the program loads.
  const auto runs = guests::run(dir.path(), {"parser"}, guests::Policy{{"test_report", "lint", "repo_map"}, 10},
                                std::chrono::seconds(10), stand_in.loop());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].step, "repo_map");
  EXPECT_EQ(runs[1].step, "test_report");
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_FALSE(runs[0].probe.has_value());  // an answer that renders to nothing
  EXPECT_EQ(stand_in.invocations,
            (std::vector<std::string>{"evidence-guests/repo_map", "evidence-guests/test_report"}));
  EXPECT_EQ(stand_in.snapshots[0], stand_in.snapshots[1]);  // one grant for one read scope
  EXPECT_TRUE(guests::run(dir.path(), {}, guests::Policy{{}, 10}, std::chrono::seconds(10), stand_in.loop()).empty());

  guests::Loop broken = stand_in.loop();
  broken.load = [] {
    return std::expected<std::vector<guests::Step>, std::string>(std::unexpected("the program has no steps"));
  };
  // With no program to match names against, each name in the policy gets a refused record in the
  // policy's order, "lint" included.
  const auto refused = guests::run(dir.path(), {}, guests::Policy{{"test_report", "lint"}, 10},
                                   std::chrono::seconds(10), broken);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(guests::to_json(refused[1]).dump(),
            R"({"step":"lint","status":"refused","reason":"the program has no steps","elapsed_ms":0})");

  guests::Loop partial = stand_in.loop();
  partial.load = [] {
    auto steps = guests::program().value();
    // Removes `code_search`. Its place in the results is kept, so `missing[1]` explains the gap.
    steps.erase(steps.begin() + 1);
    return std::expected<std::vector<guests::Step>, std::string>(std::move(steps));
  };
  const auto missing = guests::run(dir.path(), {"parser"}, guests::Policy{}, std::chrono::seconds(10), partial);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[1].reason, "the program has no such step");
  // "ab" is too short to search for, and the refusal from choosing the input becomes the run's
  // reason.
  const auto no_terms = guests::run(dir.path(), {"ab"}, guests::Policy{{"code_search"}, 10}, std::chrono::seconds(10),
                                    stand_in.loop());
  EXPECT_EQ(no_terms[0].reason, "the issue names no search terms");
}

TEST(Guests, TheLoopSharesOneTimeBudget) {
  test_support::TempDir dir;
  dir.write("r-results.xml", "<testsuite>");
  test_support::BlockingClock clock;
  guests::Loop loop;
  loop.clock = &clock;
  int call = 0;
  // The first call takes 1.5 s of the 2 s; the second 0.6 s of the 0.5 s left, and
  // runs until the loop cancels it.
  loop.call = [&](const plugin::engine::GuestRequest& r)
      -> std::expected<plugin::engine::GuestValue, plugin::engine::HostError> {
    ++call;
    if (call == 1) {
      clock.advance(std::chrono::milliseconds(1500));
      plugin::engine::GuestValue v;
      v.value = Json{{"files", 2}, {"bytes", 3}, {"complete", true}};
      return v;
    }
    // The clock passes the limit before the wait begins: 1500 + 600 = 2100 ms against 2000.
    // Otherwise nothing would set the cancel flag and the loop below would spin forever.
    clock.advance(std::chrono::milliseconds(600));
    while (!r.cancel->load()) std::this_thread::yield();
    return std::unexpected(plugin::engine::HostError::cancelled());
  };
  const auto runs = guests::run(dir.path(), {"parser"}, guests::Policy{}, std::chrono::seconds(2), loop);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].elapsed_ms, 1500u);
  ASSERT_TRUE(runs[0].probe.has_value());
  EXPECT_EQ(runs[0].probe->command, "guest repo-map");
  // The cancelled call is reported as time running out, with its own 600 ms, not the 500 ms that
  // were left. Its input is kept because it was chosen before the call.
  EXPECT_EQ(guests::to_json(runs[1]).dump(),
            R"({"step":"code_search","status":"refused","reason":"the guests' time ran out","elapsed_ms":600,)"
            R"("input":{"patterns":["parser"],"max_matches":60,"per_file":5,"max_result_files":20}})");
  // The third step is skipped, not refused, because its call was never started; the final count of
  // two calls confirms it.
  EXPECT_EQ(runs[2].status, "skipped");
  EXPECT_EQ(runs[2].reason, "the guests' time ran out");
  EXPECT_EQ(call, 2);
}

}  // namespace
