/*
 * Checks knowledge search from the bottom up: splitting text into words, BM25 scores, cosine
 * ranking, and then the retriever that joins them. The retriever tests replace the embeddings
 * service with a scripted embedder, which hands out queued replies and records its calls, so they
 * can check both the hits and how many requests were made. Entry vectors are kept by model and
 * entry digest in a JSON cache file, and several tests read that file back or damage it first.
 * When embeddings can't be used, a search still ranks by words and gives the reason in
 * lexical_reason. Replies have to be queued before the search that uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/search.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace {

namespace search = knowledge::search;
using search::EmbedError;
using search::Hit;
using test_support::TempDir;
using xp_ledger::entry::Entry;

// The digest covers only id and title, so entries that differ in either get separate cache keys,
// and a test can imitate an edit by replacing the digest. The default summary and applies_when are
// single letters, which words() drops, so they don't disturb the word scores.
Entry ranked_entry(std::string id, std::string title, std::string summary = "s") {
  Entry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.summary = std::move(summary);
  e.applies_when = "w";
  e.digest = xp_ledger::entry::digest(e.id + e.title);
  return e;
}

knowledge::Base base_of(std::vector<Entry> entries) {
  knowledge::Base base;
  base.entries = std::move(entries);
  return base;
}

TEST(Words, SplitsOnUnicodeLettersAndDigits) {
  // One-character words are dropped, so "a-b-c" gives nothing and "Don't" loses its t. Lowercasing
  // goes letter by letter: the last capital sigma becomes σ and not the final form ς, and İ
  // becomes i plus a combining dot that stays in the word. A byte that isn't UTF-8 separates
  // words. The naïve literal is split in two because the c, a and f of "café" would otherwise be
  // read as part of the \xff escape.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Cache_dir 3d", {"cache", "dir", "3d"}},
      {"a-b-c", {}},
      {"Don't PANIC!", {"don", "panic"}},
      {"Größe ÄRGER 42 x", {"größe", "ärger", "42"}},
      {"ΣΊΣΥΦΟΣ", {"σίσυφοσ"}},
      {"İstanbul", {"i\xcc\x87stanbul"}},
      {"naïve\xff"
       "caf\xc3\xa9",
       {"naïve", "café"}},
      {"x² ½", {"x²"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(search::words(text), expected) << text;
  EXPECT_TRUE(search::is_stopword("the"));
  EXPECT_TRUE(search::is_stopword("should"));
  EXPECT_TRUE(search::is_stopword("a"));
  // The lookup expects lowercase text, as words() returns it; it doesn't fold case itself.
  EXPECT_FALSE(search::is_stopword("The"));
  EXPECT_FALSE(search::is_stopword("because"));
}

TEST(Bm25, MatchesHandComputedScores) {
  const std::vector<std::string> texts = {"cache", "cache cache", ""};
  const auto scores = search::bm25_texts(texts, "cache");
  // Two of the three texts contain the term, so idf = ln(1 + (3 - 2 + 0.5) / (2 + 0.5)) = ln 1.6.
  const double idf = std::log(1.6);
  ASSERT_EQ(scores.size(), 3u);
  // Lengths 1, 2 and 0 average to 1. With k1 = 1.2 and b = 0.75, one occurrence in a text of
  // average length gives 2.2 / (1 + 1.2) = 1.
  EXPECT_NEAR(scores[0], idf * 1.0, 1e-12);
  // Two occurrences give 2 * 2.2 = 4.4 on top. The length is twice the average, so the length part
  // is 0.25 + 0.75 * 2 = 1.75 and the factor is 4.4 / 4.1, about 1.07.
  EXPECT_NEAR(scores[1], idf * 4.4 / (2 + 1.2 * (0.25 + 1.5)), 1e-12);
  EXPECT_EQ(scores[2], 0.0);
  // Repeats and case in the query count once; stop words and one-letter words never count.
  EXPECT_EQ(search::bm25_texts(texts, "CACHE cache Cache"), scores);
  EXPECT_EQ(search::bm25_texts(texts, "the and of a i"), std::vector<double>(3, 0.0));
  EXPECT_TRUE(search::bm25_texts({}, "cache").empty());
  // The average length is 0 here; dividing by it must not leave a NaN in the scores.
  EXPECT_EQ(search::bm25_texts(std::vector<std::string>{"", ""}, "cache"), std::vector<double>(2, 0.0));
  // A term's count in a text does not depend on where its repeats fall.
  const std::vector<std::string> interleaved = {"cache", "cache disk cache disk", "disk"};
  const std::vector<std::string> grouped = {"cache", "cache cache disk disk", "disk"};
  for (const char* query : {"cache", "disk", "cache disk"}) {
    EXPECT_EQ(search::bm25_texts(interleaved, query), search::bm25_texts(grouped, query)) << query;
  }
  // Stop words count towards a text's length.
  const auto with_stop = search::bm25_texts(std::vector<std::string>{"the the the cache", "cache"}, "cache");
  // Both texts contain the term once, but the first is 4 words long against an average of 2.5, so
  // it scores lower. If stop words were left out of the length, the two would tie.
  EXPECT_LT(with_stop[0], with_stop[1]);
}

// Thousands of distinct terms, so that the index's word table grows several times:
// every term still finds its own text, and one index answers many queries.
TEST(Bm25, EveryTermKeepsItsTextAsTheIndexGrows) {
  std::vector<std::string> texts;
  // Each text has one term of its own and one that all share. Many of the terms are prefixes of
  // others, such as term1 and term1023, so a lookup must match whole words.
  for (int i = 0; i < 5000; ++i) texts.push_back(fmt::format("term{} shared", i));
  const search::Bm25 index(texts);
  for (const int i : {0, 1, 511, 512, 1023, 2048, 4999}) {
    // The word "missing" is in no text; it must add nothing and must not upset the score of the
    // other term.
    const auto scores = index.scores(fmt::format("term{} missing", i));
    for (std::size_t j = 0; j < scores.size(); ++j) {
      EXPECT_EQ(scores[j] > 0, j == static_cast<std::size_t>(i)) << "term" << i << " in text " << j;
    }
  }
  const auto shared = index.scores("shared");
  // A term found in every text still counts a little: idf is ln(1 + 0.5 / 5000.5), about 0.0001.
  // All texts are two words long, so the 5000 scores are exactly equal.
  EXPECT_GT(shared.front(), 0.0);
  EXPECT_EQ(std::count(shared.begin(), shared.end(), shared.front()), 5000);
  EXPECT_EQ(index.scores("term5000"), std::vector<double>(5000, 0.0));
}

TEST(Rank, CosinesAndRefusals) {
  const std::vector<Entry> entries = {ranked_entry("a", "A"), ranked_entry("b", "B"), ranked_entry("c", "C"),
                                      ranked_entry("d", "D")};
  // Entry c has a zero vector and d has none at all. Both must score 0 rather than NaN or an
  // error.
  search::VectorMap map = {{entries[0].digest, {1, 0}}, {entries[1].digest, {1, 1}}, {entries[2].digest, {0, 0}}};
  auto cosines = search::rank("m", map, entries, {"m", {2, 0}});
  ASSERT_TRUE(cosines.has_value());
  EXPECT_DOUBLE_EQ((*cosines)[0], 1.0);
  // (2, 0) against (1, 1) is 2 / (2 * √2) = √0.5; the length of the query vector cancels out.
  EXPECT_NEAR((*cosines)[1], std::sqrt(0.5), 1e-12);
  EXPECT_EQ((*cosines)[2], 0.0);
  EXPECT_EQ((*cosines)[3], 0.0);
  EXPECT_EQ(*search::rank("m", map, entries, {"m", {0, 0}}), std::vector<double>(4, 0.0));
  // Vectors of two models can have the same number of dimensions and still mean nothing together,
  // so the model names are compared and the error names both.
  EXPECT_EQ(search::rank("vertex/text-embedding-005", map, entries, {"openai/text-embedding-3-small", {1, 0}})
                .error()
                .message,
            "the query was embedded by openai/text-embedding-3-small but the index holds "
            "vertex/text-embedding-005's vectors, and vectors from different models can't be compared");
  // The model name matches but the dimensions don't. This is refused too, and the message names
  // the first entry whose vector doesn't fit.
  const auto wrong = search::rank("m", map, entries, {"m", {1, 0, 0}});
  EXPECT_EQ(wrong.error().message,
            "the cached m vector for a has 2 dimensions and the query's has 3, so they aren't the same model's");
  EXPECT_FALSE(wrong.error().unbilled);
  EXPECT_TRUE(search::rank("m", {}, {}, {"m", {}})->empty());
}

TEST(Rank, ManyEntriesMatchThePlainLoopToTheBit) {
  // Eleven entries of seven dimensions: a block of eight and three left over, and
  // elements left over after each run of four.
  std::vector<Entry> entries;
  search::VectorMap map;
  const std::vector<float> query = {0.3f, -1.25f, 2.5f, 1e-3f, 7.0f, -0.5f, 0.125f};
  for (int i = 0; i < 11; ++i) {
    entries.push_back(ranked_entry("e" + std::to_string(i), "t"));
    std::vector<float> v;
    // Signs and sizes vary with j so that the sums involve rounding: for i = 0 the vector starts
    // -1/3, 1/4, 1/5, -1/6.
    for (int j = 0; j < 7; ++j)
      v.push_back(static_cast<float>((i + 1) * (j % 3 == 0 ? -1 : 1)) / static_cast<float>(j + 3));
    // Entry 5 gets no vector, which puts a gap inside the block of eight; its neighbours must keep
    // their own scores.
    if (i != 5) map[entries.back().digest] = v;
  }
  const auto scores = search::rank("m", map, entries, {"m", query});
  ASSERT_TRUE(scores.has_value());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto found = map.find(entries[i].digest);
    double p = 0, e = 0, q = 0;
    // Floats are widened to double before multiplying and summed in index order. The scores are
    // compared exactly below, so rank must round as this loop does; summing in another order could
    // change the last bits.
    for (std::size_t j = 0; j < query.size(); ++j) q += static_cast<double>(query[j]) * query[j];
    if (found == map.end()) {
      EXPECT_EQ((*scores)[i], 0.0);
      continue;
    }
    for (std::size_t j = 0; j < query.size(); ++j) {
      p += static_cast<double>(found->second[j]) * query[j];
      e += static_cast<double>(found->second[j]) * found->second[j];
    }
    // The two roots are taken separately and then multiplied; the root of e * q could round
    // differently and fail the exact comparison.
    EXPECT_EQ((*scores)[i], p / (std::sqrt(e) * std::sqrt(q))) << i;
  }
}

TEST(Hit, JsonForm) {
  EXPECT_EQ(search::to_json(Hit{"a", 0.5, 0.25, std::nullopt}).dump(),
            R"({"id":"a","score":0.5,"lexical":0.25,"semantic":null})");
  // JSON has no NaN, so a NaN cosine is written as null, just like a missing one.
  EXPECT_EQ(search::to_json(Hit{"a", 0.5, 0.25, NAN}).dump(),
            R"({"id":"a","score":0.5,"lexical":0.25,"semantic":null})");
  EXPECT_EQ(search::to_string(search::EmbeddingProvider::gateway), "gateway");
  EXPECT_EQ(EmbedError::from_text("x").display(), "x");
  EXPECT_FALSE(EmbedError::from_text("x").unbilled);
}

TEST(Retriever, WordsOnlyRanksStablyAndKeepsItsReason) {
  // Entry "two" shares no word with the query and must not appear at all. Entry "four" matches the
  // same words as "one" and "three" but is longer, so it ranks below them.
  auto retriever = search::Retriever::lexical(
      base_of({ranked_entry("one", "git rebase"), ranked_entry("two", "unrelated"), ranked_entry("three", "git rebase"),
               ranked_entry("four", "git rebase onto upstream")}),
      "--lexical was given");
  const search::Search found = retriever.search("How do I rebase with git?", 10);
  EXPECT_EQ(found.lexical_reason, "--lexical was given");
  EXPECT_EQ(found.embedding_usd, 0);
  EXPECT_TRUE(found.cost_known);
  ASSERT_EQ(found.hits.size(), 3u);
  EXPECT_EQ(found.hits[0].id, "one");  // equal scores keep the base's order
  EXPECT_EQ(found.hits[1].id, "three");
  EXPECT_EQ(found.hits[2].id, "four");
  for (const Hit& hit : found.hits) {
    EXPECT_FALSE(hit.semantic.has_value());
    // Without embeddings the final score is the lexical score itself, not half of it. That score
    // is scaled to lie strictly between 0 and 1.
    EXPECT_EQ(hit.score, hit.lexical);
    EXPECT_GT(hit.lexical, 0);
    EXPECT_LT(hit.lexical, 1);
  }
  EXPECT_EQ(retriever.search("rebase", 1).hits.size(), 1u);
  EXPECT_TRUE(retriever.search("rebase", 0).hits.empty());
  // A query made only of stop words matches nothing, which gives an empty list and not the whole
  // base.
  EXPECT_TRUE(retriever.search("the of", 10).hits.empty());
  EXPECT_EQ(retriever.embedder(), nullptr);
}

// An embedder that answers from a script, recording every call.
class ScriptedEmbed final : public search::Embed {
 public:
  // The texts and the query are copied, because the embedder is given only a span and a
  // string_view, whose storage belongs to the caller.
  struct Call {
    std::vector<std::string> texts;
    std::optional<std::string> query;
  };
  using Reply = std::expected<search::QueryBatch, EmbedError>;

  explicit ScriptedEmbed(std::string model) : model_(std::move(model)) {}
  // Replies are used up in the order queued. This takes no lock, so queue them before a search can
  // be running.
  void answer(Reply reply) { replies_.push_back(std::move(reply)); }
  // Returns a copy made under the lock, so a test can look at it without holding the mutex.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::expected<search::EmbeddingBatch, EmbedError> embed(std::span<const std::string>) const override {
    // The retriever is expected to send entries and query together through embed_with_query, so
    // this path has no script and just fails.
    return std::unexpected(EmbedError::from_text("not scripted"));
  }
  std::expected<search::QueryBatch, EmbedError> embed_with_query(std::span<const std::string> texts,
                                                                 std::optional<std::string_view> query) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back({{texts.begin(), texts.end()}, query ? std::optional<std::string>(*query) : std::nullopt});
    // A request beyond the script becomes an error, so an unexpected extra call shows up as a
    // failed embedding step as well as in calls().
    if (replies_.empty()) return std::unexpected(EmbedError::from_text("no reply scripted"));
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  const std::string& model() const override { return model_; }
  search::EmbeddingProvider provider() const override { return search::EmbeddingProvider::openrouter; }

 private:
  std::string model_;
  // The Embed interface is const, yet each call records itself and uses up a reply, so the lock
  // and both containers are mutable.
  mutable std::mutex mutex_;
  mutable std::deque<Reply> replies_;
  mutable std::vector<Call> calls_;
};

search::QueryBatch batch(std::vector<std::vector<float>> vectors, std::optional<std::vector<float>> query,
                         double usd = 0.001, bool known = true) {
  // The struct takes the known flag before the price, the reverse of this function's parameters.
  return search::QueryBatch{std::move(vectors), std::move(query), known, usd};
}

TEST(Retriever, EmbedsMissingEntriesOnceAndCachesThemByDigest) {
  TempDir dir;
  const auto cache = dir / "cache/embeddings.json";
  auto embed = std::make_shared<ScriptedEmbed>("openai/text-embedding-3-small");
  std::vector<Entry> entries = {ranked_entry("close", "alpha"), ranked_entry("far", "beta"),
                                ranked_entry("opposite", "gamma")};
  // The query's cosines are about 0.995 for close, 0.4 / (√1.09 * √1.01) = 0.38 for far, just
  // under the floor, and -0.995 for opposite.
  embed->answer(batch({{1, 0}, {0.3f, 1}, {-1, 0}}, std::vector<float>{1, 0.1f}));
  auto retriever = search::Retriever::create(base_of(entries), embed, cache);
  const search::Search first = retriever.search("alpha query", 10);
  EXPECT_FALSE(first.lexical_reason.has_value());
  EXPECT_DOUBLE_EQ(first.embedding_usd, 0.001);
  ASSERT_EQ(first.hits.size(), 1u);  // the cosine floor of 0.4 drops the others
  EXPECT_EQ(first.hits[0].id, "close");
  EXPECT_NEAR(*first.hits[0].semantic, 1 / std::sqrt(1.01), 1e-6);
  // With embeddings on, the score is the plain mean of the cosine and the lexical score.
  EXPECT_NEAR(first.hits[0].score, (*first.hits[0].semantic + first.hits[0].lexical) * 0.5, 1e-12);
  ASSERT_EQ(embed->calls().size(), 1u);
  EXPECT_EQ(embed->calls()[0].texts.size(), 3u);
  EXPECT_EQ(embed->calls()[0].texts[0], entries[0].search_text());
  // The query travels in the same request as the three entry texts, so a first search costs one
  // call.
  EXPECT_EQ(embed->calls()[0].query, "alpha query");

  // The same query again makes no request; the cache file holds the vectors.
  const search::Search again = retriever.search("alpha query", 10);
  EXPECT_EQ(embed->calls().size(), 1u);
  EXPECT_EQ(again.embedding_usd, 0);
  EXPECT_TRUE(again.cost_known);
  const auto file = nlohmann::ordered_json::parse(test_support::read_text(cache));
  // The file maps model to digest to vector. A float 0.3 widened to double would print as
  // 0.30000001192..., so this passes only if numbers are written in their short float form.
  EXPECT_EQ(file["openai/text-embedding-3-small"][entries[1].digest], nlohmann::ordered_json::parse("[0.3,1.0]"));

  // A new retriever over an edited base embeds only the edited entry.
  entries[1].digest = xp_ledger::entry::digest("edited");
  auto embed2 = std::make_shared<ScriptedEmbed>("openai/text-embedding-3-small");
  // The reply doesn't know its price, and the search must pass that on as cost_known false rather
  // than report a cost of 0 as certain.
  embed2->answer(batch({{0, 1}}, std::vector<float>{1, 0}, 0, false));
  auto second = search::Retriever::create(base_of(entries), embed2, cache);
  const search::Search edited = second.search("other", 10);
  ASSERT_EQ(embed2->calls().size(), 1u);
  EXPECT_EQ(embed2->calls()[0].texts, std::vector<std::string>{entries[1].search_text()});
  EXPECT_FALSE(edited.cost_known);
  const auto grown = nlohmann::ordered_json::parse(test_support::read_text(cache));
  // Three vectors from the first retriever and one for the new digest make four.
  EXPECT_EQ(grown["openai/text-embedding-3-small"].size(), 4u);  // the old vector stays
}

TEST(Retriever, AFailedStepTurnsEmbeddingsOffForGood) {
  auto embed = std::make_shared<ScriptedEmbed>("m");
  embed->answer(batch({{1, 0}}, std::vector<float>{1, 0}));  // one vector for two entries
  auto retriever = search::Retriever::create(base_of({ranked_entry("a", "alpha"), ranked_entry("b", "beta")}), embed,
                                             std::nullopt);
  const search::Search failed = retriever.search("alpha", 10);
  EXPECT_EQ(failed.lexical_reason, "the embeddings call failed: 1 vectors came back for 2 entries");
  // The reply claimed a known cost, but since it couldn't be used, the search reports the cost as
  // unknown. An error marked unbilled, as further down, keeps it known.
  EXPECT_FALSE(failed.cost_known);
  // The failed step doesn't fail the search: "alpha" is still found by its word, with no cosine.
  ASSERT_EQ(failed.hits.size(), 1u);
  EXPECT_FALSE(failed.hits[0].semantic.has_value());
  const search::Search later = retriever.search("alpha", 10);
  EXPECT_EQ(later.lexical_reason,
            "embeddings are off for this process after a failed call: 1 vectors came back for 2 entries");
  // Still one call, so the second search didn't try again; its reason also differs from that of
  // the search that failed.
  EXPECT_EQ(embed->calls().size(), 1u);

  auto refusing = std::make_shared<ScriptedEmbed>("m");
  refusing->answer(std::unexpected(EmbedError{"the provider said no", true}));
  auto other = search::Retriever::create(base_of({ranked_entry("a", "alpha")}), refusing, std::nullopt);
  const search::Search refused = other.search("alpha", 10);
  EXPECT_EQ(refused.lexical_reason, "the embeddings call failed: the provider said no");
  EXPECT_TRUE(refused.cost_known);
}

TEST(Retriever, EmptyBaseFailsWithNoCachedVectors) {
  auto embed = std::make_shared<ScriptedEmbed>("m");
  // With no entries the request is made for the query alone. A good query vector isn't enough, as
  // there is nothing to compare it with.
  embed->answer(batch({}, std::vector<float>{1, 0}));
  auto retriever = search::Retriever::create(base_of({}), embed, std::nullopt);
  const search::Search found = retriever.search("anything", 10);
  EXPECT_EQ(found.lexical_reason, "the embeddings call failed: no cached vectors");
  EXPECT_TRUE(found.hits.empty());

  TempDir dir;
  const auto cache = dir / "embeddings.json";
  auto no_query = std::make_shared<ScriptedEmbed>("m");
  no_query->answer(batch({{1, 0}}, std::nullopt));
  auto second = search::Retriever::create(base_of({ranked_entry("a", "alpha")}), no_query, cache);
  EXPECT_EQ(second.search("alpha", 10).lexical_reason, "the embeddings call failed: no vector came back for the query");
  // The entry vector that came back was saved all the same.
  EXPECT_EQ(nlohmann::ordered_json::parse(test_support::read_text(cache))["m"].size(), 1u);
}

TEST(Retriever, ADamagedCacheIsReportedOnceEmptiedAndRebuilt) {
  const std::vector<Entry> entries = {ranked_entry("a", "alpha")};
  // The five kinds of damage are a cut file, text that isn't JSON, a null inside a vector, an
  // array in place of the object, and a string with bad UTF-8.
  for (const std::string& damaged :
       {std::string("{\"m\":{\"sha256:00\":[0.5,"), std::string("{not json"), std::string("{\"m\":{\"d\":[1,null]}}"),
        std::string("[]"), std::string("{\"m\":\"\xff\"}")}) {
    TempDir dir;
    const auto cache = dir.write("embeddings.json", damaged);
    auto embed = std::make_shared<ScriptedEmbed>("m");
    embed->answer(batch({{1, 0}}, std::vector<float>{1, 0}));
    auto retriever = search::Retriever::create(base_of(entries), embed, cache);
    const search::Search first = retriever.search("alpha", 10);
    ASSERT_TRUE(first.lexical_reason.has_value());
    EXPECT_TRUE(first.lexical_reason->starts_with("the embeddings cache " + cache.string() + " was damaged ("))
        << *first.lexical_reason;
    EXPECT_TRUE(first.lexical_reason->ends_with("); it has been emptied and fills again from the next search"));
    // The parser's own message is quoted inside the parentheses, so the reason is checked to stay
    // on one line.
    EXPECT_EQ(first.lexical_reason->find('\n'), std::string::npos);
    EXPECT_EQ(first.hits.size(), 1u);
    // The search that finds the damage makes no request and ranks by words; the file is already
    // reset to an empty object by the time it returns.
    EXPECT_TRUE(embed->calls().empty());
    EXPECT_EQ(test_support::read_text(cache), "{}");
    // The next search embeds everything again and writes a whole cache.
    const search::Search second = retriever.search("alpha", 10);
    // Unlike a failed embeddings call, a damaged cache doesn't turn embeddings off: the queued
    // reply is used by this second search.
    EXPECT_FALSE(second.lexical_reason.has_value());
    EXPECT_EQ(embed->calls().size(), 1u);
    EXPECT_EQ(nlohmann::ordered_json::parse(test_support::read_text(cache))["m"].size(), 1u);
  }
}

TEST(Retriever, AnUnreadableCacheIsLeftAloneAndTurnsEmbeddingsOff) {
  TempDir dir;
  const auto cache = dir / "embeddings.json";
  // A directory in the file's place makes the read itself fail. The content is unknown then, so it
  // must not be emptied as a damaged cache would be.
  std::filesystem::create_directory(cache);
  auto embed = std::make_shared<ScriptedEmbed>("m");
  auto retriever = search::Retriever::create(base_of({ranked_entry("a", "alpha")}), embed, cache);
  // Both searches must give the same reason, so the state lasts and isn't reported only once.
  for (int i = 0; i < 2; ++i) {
    const search::Search found = retriever.search("alpha", 10);
    ASSERT_TRUE(found.lexical_reason.has_value());
    EXPECT_TRUE(found.lexical_reason->starts_with("the embeddings cache " + cache.string() + " can't be read ("))
        << *found.lexical_reason;
    EXPECT_TRUE(found.lexical_reason->ends_with("), so embeddings are off"));
    EXPECT_EQ(found.hits.size(), 1u);
  }
  EXPECT_TRUE(embed->calls().empty());
  EXPECT_TRUE(std::filesystem::is_directory(cache));
}

TEST(Retriever, ScoresFloorsAndClamps) {
  // Lexical 0.9-ish and cosine 0.39 is dropped once cosines take part; a cosine
  // above 1 counts as 1 and is shown unclamped; exactly 0.4 passes.
  const std::vector<Entry> entries = {ranked_entry("low", "alpha alpha alpha"), ranked_entry("over", "zzz"),
                                      ranked_entry("edge", "yyy"), ranked_entry("negative", "xxx")};
  // The second component is √(1 - 0.39²), about 0.92, which gives the vector length 1 and so a
  // cosine of 0.39, just under the floor.
  const float c39 = 0.39f;
  auto embed = std::make_shared<ScriptedEmbed>("m");
  // Query (1, 0, 0, 0): entry vectors chosen for their cosines; (2, 4, 2, 1) has norm 5.
  embed->answer(batch({{c39, std::sqrt(1 - c39 * c39), 0, 0}, {1, 0, 0, 0}, {2, 4, 2, 1}, {-1, 0, 0, 0}},
                      std::vector<float>{1, 0, 0, 0}));
  auto retriever = search::Retriever::create(base_of(entries), embed, std::nullopt);
  const search::Search found = retriever.search("alpha", 10);
  ASSERT_FALSE(found.lexical_reason.has_value());
  std::vector<std::string> ids;
  for (const Hit& hit : found.hits) ids.push_back(hit.id);
  // "low" is the only entry that matches by word, and it is dropped all the same because its
  // cosine is under the floor.
  EXPECT_EQ(ids, (std::vector<std::string>{"over", "edge"}));
  // "over" has cosine 1 and no matching word, so its score is (1 + 0) / 2.
  EXPECT_DOUBLE_EQ(found.hits[0].score, 0.5);
  // 2 / 5 must come out as exactly 0.4; the floor includes its own value, and a rounding error
  // downwards would lose this hit.
  EXPECT_EQ(*found.hits[1].semantic, 0.4);
  // The same base and query by words alone brings "low" back to the top, since the cosine floor
  // doesn't apply without embeddings.
  auto words = search::Retriever::lexical(base_of(entries), "");
  EXPECT_EQ(words.search("alpha", 10).hits.at(0).id, "low");
}

TEST(Retriever, LongQueriesShareOneVectorPastTwelveThousandCharacters) {
  auto embed = std::make_shared<ScriptedEmbed>("m");
  embed->answer(batch({{1, 0}}, std::vector<float>{1, 0}));
  auto retriever = search::Retriever::create(base_of({ranked_entry("a", "alpha")}), embed, std::nullopt);
  const std::string head(12'000, 'x');
  // Both queries agree in their first 12,000 characters and differ only after that, so the second
  // search finds the vector of the first and needs no request.
  retriever.search(head + " alpha", 10);
  retriever.search(head + " other words", 10);
  ASSERT_EQ(embed->calls().size(), 1u);
  // The embedder receives the cut query, without the words that follow the head.
  EXPECT_EQ(embed->calls()[0].query, head);
}

}  // namespace
