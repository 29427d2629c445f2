// `kb harvest`, `harvest-trace` and `harvest-contrast` run in-process through the
// dispatcher, with their model endpoints and embedder replaced: the report's
// lines for every outcome, the near-duplicate search's lines and the cost lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bundle_fixtures.h"
#include "codex_backend.h"
#include "knowledge/cli.h"
#include "knowledge/harvest_proposers.h"
#include "knowledge/search.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace cli_harvest_tests {

namespace fs = std::filesystem;
namespace cli = knowledge::cli;
namespace search = knowledge::search;
using codex_backend::CodexBackend;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// One proposal as the model would send it. The texts are the same each time, so the tests steer
// the outcome with the id, the kind and `updates`, which names the entry to replace and is empty
// when the model names none.
std::string proposal_json(std::string_view id, std::string_view kind = "method", std::string_view updates = "") {
  // The outer list becomes a JSON object because each element is a pair that begins with a string;
  // the inner lists of one string become arrays.
  Json p = {{"id", id},
            {"kind", kind},
            {"title", "Check the units first"},
            {"summary", "Convert every quantity to one unit before comparing."},
            {"tags", {"units"}},
            {"applies_when", "Numeric comparisons across inputs."},
            {"body", "## Details\n\nConvert first.\n\n## How to check\n\nAssert the unit."},
            {"cites", {"Bureau International des Poids et Mesures, The International System of Units, section 2"}},
            {"updates", updates}};
  return p.dump();
}

// Joins texts that are already JSON, so they are not escaped again. An empty list gives
// {"entries":[]}.
std::string entries_json(const std::vector<std::string>& proposals) {
  std::string out = R"({"entries":[)";
  for (std::size_t i = 0; i < proposals.size(); ++i) out += (i > 0 ? "," : "") + proposals[i];
  return out + "]}";
}

// An embedder whose every call fails, or gives every text the same vector at a
// known price.
class FakeEmbed final : public search::Embed {
 public:
  FakeEmbed(search::EmbeddingProvider provider, bool fails) : provider_(provider), fails_(fails) {}
  std::expected<search::EmbeddingBatch, search::EmbedError> embed(std::span<const std::string> texts) const override {
    if (fails_) return std::unexpected(search::EmbedError{"the embedder is down", false});
    // One vector per text, as a caller that matches them by position needs. Since the vectors are
    // all equal, any two texts have a cosine similarity of 1, which makes unrelated entries look
    // like near-duplicates.
    return search::EmbeddingBatch{std::vector<std::vector<float>>(texts.size(), {1.0f, 0.0f}), true, 0.0001};
  }
  std::expected<search::QueryBatch, search::EmbedError> embed_with_query(
      std::span<const std::string> texts, std::optional<std::string_view> query) const override {
    // Goes through embed so that failure is decided in one place; the error is passed on
    // unchanged.
    auto batch = embed(texts);
    if (!batch) return std::unexpected(std::move(batch.error()));
    search::QueryBatch out{std::move(batch->vectors), std::nullopt, true, 0.0001};
    // The query gets a vector only when there is one, and it equals the vectors of the texts, so a
    // query matches every text too.
    if (query) out.query = std::vector<float>{1.0f, 0.0f};
    return out;
  }
  const std::string& model() const override { return model_; }
  search::EmbeddingProvider provider() const override { return provider_; }

 private:
  // A member and not a literal in model(), because model() returns a reference that has to stay
  // valid after the call.
  std::string model_ = "fake/embedding";
  search::EmbeddingProvider provider_;
  bool fails_;
};

// Has the form that Settings::embedder takes. It ignores the name asked for and hands out an
// embedder that succeeds.
std::expected<std::shared_ptr<const search::Embed>, std::string> working_embedder(std::optional<std::string_view>) {
  return std::make_shared<FakeEmbed>(search::EmbeddingProvider::openai, false);
}

// A home with a knowledge folder, a runs folder holding run "fix-1", an empty lint
// corpus, and the dispatcher's output captured.
struct Harvesting {
  // Declared first because the members below are built from it in order. It is also destroyed
  // last, after the guard on HOME.
  TempDir home;
  test_support::EnvGuard env{"HOME", home.path().string()};
  fs::path dir = home / "kb";
  fs::path runs = home / "runs";
  fs::path corpus = home / "corpus";

  // The runs folder comes into being with the two files written below, and the corpus stays empty.
  // The run ended with reward 0, so it is a failed attempt to learn from.
  Harvesting() {
    fs::create_directories(dir);
    fs::create_directories(corpus);
    home.write("runs/fix-1/summary.json", R"({"task":"fix","reward":0,"outcome":{"steps":2,"ending":"gave up"}})");
    home.write("runs/fix-1/events.jsonl", "");
  }

  struct Printed {
    cli::Outcome outcome;
    std::string out;
  };
  // Adds the three folders to every command, so no test falls back on default locations. The words
  // are taken by value because they are extended here.
  Printed run(std::vector<std::string> words, const cli::Settings& settings) const {
    words.insert(words.end(), {"--dir", dir.string(), "--runs", runs.string(), "--corpus", corpus.string()});
    std::FILE* out = std::tmpfile();
    // Only the normal output is captured; errors go to the real stderr. The command has finished
    // once this line is done, so the file can be read back.
    Printed printed{cli::run(words, {out, stderr}, settings), {}};
    // C requires a repositioning call between writing to a stream and reading from it, so this
    // does more than go back to the start.
    std::rewind(out);
    // Reads at most 65536 bytes, then cuts the string to what fread returned. Longer output would
    // be cut off without an error, so a test that prints more needs a larger buffer.
    printed.out.resize(1 << 16);
    printed.out.resize(std::fread(printed.out.data(), 1, printed.out.size(), out));
    std::fclose(out);
    return printed;
  }
};

TEST(KbHarvest, ReportsEveryOutcomeAndTheCostOfAWordsOnlyHarvest) {
  Harvesting h;
  bundle_fixtures::EntrySpec spec;
  spec.id = "units.admitted";
  spec.kind = "method";
  h.home.write("kb/units.admitted.md", bundle_fixtures::entry_text(spec));
  // The same spec is reused with a new id and status, so this entry also has kind method and
  // version 1.
  spec.id = "units.cand";
  spec.status = "candidate";
  h.home.write("kb/units.cand.md", bundle_fixtures::entry_text(spec));
  // One reply with three proposals for three outcomes: an unused id, an `updates` that names an
  // admitted entry, and the id of an existing candidate.
  CodexBackend backend({codex_backend::stream_of({codex_backend::function_item(
      "knowledge_entries",
      entries_json({proposal_json("units.fresh"), proposal_json("units.other", "method", "units.admitted"),
                    proposal_json("units.cand")}))})});
  const knowledge::harvest::Endpoints endpoints = backend.endpoints();
  cli::Settings settings;
  // Settings keeps a pointer, so endpoints has to live until the run is over.
  settings.harvest = &endpoints;

  const auto ran = h.run({"harvest", "fix-1", "--lexical"}, settings);
  ASSERT_TRUE(ran.outcome) << ran.outcome.error();
  EXPECT_EQ(*ran.outcome, 0);
  const std::string d = h.dir.string();
  // The lines follow the order of the proposals. The second is reported as units.admitted, the
  // entry it updates, and not under its own id units.other. An admitted entry stays in force while
  // version 2 waits, whereas a candidate is replaced at once. No embeddings are used, so the total
  // equals the model's cost.
  EXPECT_EQ(ran.out,
            fmt::format("retrieval: lexical (--lexical was given); near-duplicates are found only by ID and the "
                        "model's `updates`\n"
                        "reading {} with gpt-6-luna through codex\n"
                        "- units.fresh: new candidate at {}/units.fresh.md\n"
                        "- units.admitted: a new version, waiting in {}/versions/units.admitted.v2.md because the "
                        "current version is admitted; kb admit units.admitted promotes it\n"
                        "- units.cand: a new version at {}/units.cand.md; the earlier one moved to versions/\n"
                        "model $0.00020 (list_price) · embeddings $0.000000\n"
                        "$0.00020 in all\n",
                        (h.runs / "fix-1").string(), d, d, d));
  EXPECT_TRUE(fs::exists(h.dir / "versions/units.cand.v1.md"));
  // Reads the request that was really sent, which shows that the model named in the report is also
  // the one asked for when --model is absent.
  const Json body = Json::parse(backend.server.requests().at(0).body);
  EXPECT_EQ(body["model"], "gpt-6-luna");
}

TEST(KbHarvest, OpenRouterWithAnEmbedderThatFallsBack) {
  Harvesting h;
  // Gives the near-duplicate search an existing entry to compare the proposals with.
  h.home.write("kb/tool.example.md", bundle_fixtures::entry_text("tool.example"));
  h.home.write("trace.json", R"({"steps":[{"source":"agent","message":"ran the tests first"}]})");
  // The JSON comes inside a Markdown code fence, as chat models often send it, and has to be found
  // there. The first proposal has a kind that doesn't exist.
  const std::string reply =
      "```json\n" + entries_json({proposal_json("units.odd", "recipe"), proposal_json("units.fresh")}) + "\n```";
  // The handler holds reply by reference, so reply is declared before the server and outlives it.
  test_support::HttpServer chat([&reply](const test_support::HttpRequest&) {
    Json body = {{"id", "g"},
                 {"model", "openai/gpt-6-luna"},
                 {"choices", {{{"message", {{"content", reply}}}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}, {"cost", 0.0025}}}};
    return codex_backend::status_of(200, body.dump());
  });
  test_support::EnvGuard key("OPENROUTER_API_KEY", "sk-test");
  const platform::clock::ManualClock clock;
  knowledge::harvest::Endpoints endpoints;
  endpoints.openrouter_base_url = chat.base();
  endpoints.clock = &clock;
  cli::Settings settings;
  settings.harvest = &endpoints;
  // Stays empty if the embedder is never asked for, and holds "(none)" if it is asked for without
  // a name, so the check below tells these cases from the name given.
  std::optional<std::string> asked;
  settings.embedder =
      [&asked](
          std::optional<std::string_view> name) -> std::expected<std::shared_ptr<const search::Embed>, std::string> {
    asked = name ? std::string(*name) : "(none)";
    return std::make_shared<FakeEmbed>(search::EmbeddingProvider::openrouter, true);
  };

  const auto ran = h.run({"harvest-trace", (h.home / "trace.json").string(), "--task", "fix", "--provider",
                          "openrouter", "--embeddings", "gateway"},
                         settings);
  ASSERT_TRUE(ran.outcome) << ran.outcome.error();
  EXPECT_EQ(asked, "gateway");
  // The failing embedder doesn't stop the harvest, and the refused units.odd doesn't stop
  // units.fresh. The 0.0025 in the reply's usage is shown as billed. The cost of the failed
  // embeddings call isn't known, so the total is given as a lower bound and not as $0.00250.
  EXPECT_EQ(
      ran.out,
      fmt::format(
          "near-duplicates by embeddings from openrouter (billed cost)\n"
          "reading {} with openai/gpt-6-luna through openrouter\n"
          "retrieval: a near-duplicate search fell back to words alone: the embeddings call failed: the embedder is down\n"
          "- units.odd: not written: unknown kind recipe\n"
          "- units.fresh: new candidate at {}/units.fresh.md\n"
          "model $0.00250 (billed) · embeddings unknown\n"
          "cost unknown in all; at least $0.00250\n",
          (h.home / "trace.json").string(), h.dir.string()));
}

TEST(KbHarvest, EmptyRepliesEmbeddingCostsAndFailedCalls) {
  Harvesting h;
  h.home.write("kb/tool.example.md", bundle_fixtures::entry_text("tool.example"));
  h.home.write("trace.json", R"({"steps":[{"source":"agent","message":"ran the tests first"}]})");
  // No entries: the report says so and still gives both cost lines.
  {
    CodexBackend backend(
        {codex_backend::stream_of({codex_backend::function_item("knowledge_entries", R"({"entries":[]})")})});
    const knowledge::harvest::Endpoints endpoints = backend.endpoints();
    cli::Settings settings;
    settings.harvest = &endpoints;
    settings.embedder = working_embedder;
    // The contrast takes the run and a trace together, but the report names the run alone as what
    // is read.
    const auto ran = h.run(
        {"harvest-contrast", "fix-1", (h.home / "trace.json").string(), "--task", "fix", "--model", "gpt-6-sol"},
        settings);
    ASSERT_TRUE(ran.outcome) << ran.outcome.error();
    // The embedder is announced although there was nothing to compare, so its cost is zero and the
    // total is the model's $0.00400.
    EXPECT_EQ(ran.out, fmt::format("near-duplicates by embeddings from openai (list_price cost)\n"
                                   "reading {} with gpt-6-sol through codex\n"
                                   "the model proposed no entries\n"
                                   "model $0.00400 (list_price) · embeddings $0.000000\n"
                                   "$0.00400 in all\n",
                                   (h.runs / "fix-1").string()));
  }
  // A near-duplicate by embeddings becomes the next version (of an admitted entry:
  // it waits); the embedding cost
  // joins the total.
  {
    // Neither the id units.same nor its empty `updates` points to tool.example; the equal vectors
    // alone make the match.
    CodexBackend backend({codex_backend::stream_of(
        {codex_backend::function_item("knowledge_entries", entries_json({proposal_json("units.same")}))})});
    const knowledge::harvest::Endpoints endpoints = backend.endpoints();
    cli::Settings settings;
    settings.harvest = &endpoints;
    settings.embedder = working_embedder;
    // Names the run by its full path, where the other tests use the bare name fix-1; both forms
    // are accepted.
    const auto ran = h.run({"harvest", (h.runs / "fix-1").string()}, settings);
    ASSERT_TRUE(ran.outcome) << ran.outcome.error();
    EXPECT_NE(ran.out.find(fmt::format("- tool.example: a new version, waiting in {}/versions/tool.example.v2.md",
                                       h.dir.string())),
              std::string::npos)
        << ran.out;
    // $0.00020 for the model and $0.000100 for one embeddings call make $0.00030. Just the end of
    // the output is compared, so the lines before it may change.
    EXPECT_TRUE(ran.out.ends_with("model $0.00020 (list_price) · embeddings $0.000100\n$0.00030 in all\n")) << ran.out;
  }
  // A model call that fails after its retries is the command's error; what was
  // printed before it stays, and nothing is written.
  {
    CodexBackend backend({codex_backend::status_of(503, "busy")});
    const knowledge::harvest::Endpoints endpoints = backend.endpoints();
    cli::Settings settings;
    settings.harvest = &endpoints;
    const auto ran = h.run({"harvest", "fix-1", "--lexical"}, settings);
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error(), "the provider returned HTTP 503: busy (the call cost $0.00000 (list_price))");
    // Four requests are the first try and three retries. The waits between them double, 2, 4 and 8
    // seconds, and are read from the backend's clock, so a changed retry policy shows up here.
    EXPECT_EQ(backend.server.requests().size(), 4u);
    EXPECT_EQ(backend.clock.sleeps(), (std::vector<platform::clock::Duration>{
                                          std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)}));
    EXPECT_TRUE(ran.out.starts_with("retrieval: lexical")) << ran.out;
  }
}

}  // namespace cli_harvest_tests
