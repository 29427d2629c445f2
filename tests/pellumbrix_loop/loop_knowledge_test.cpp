// Knowledge in the loop: retrieval with its cache and bookkeeping, the knowledge
// section, expansion requests, the retrieval summary, and the conformance check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "knowledge/knowledge.h"
#include "knowledge/search.h"
#include "loop_fakes.h"
#include "platform/json_text.h"
#include "xp_ledger/entry.h"

namespace pellumbrix_loop_test {
namespace loop_knowledge_tests {

using loop_fakes::action;
using loop_fakes::Json;
using loop_fakes::judgment;
using loop_fakes::reply;
using loop_fakes::Rig;
namespace models = pellumbrix_loop::models;
namespace state = pellumbrix_loop::state;
namespace run = pellumbrix_loop::run;
using platform::json::compact;
using xp_ledger::entry::Entry;

// The scripted judge finds its answer under the name of the question set, so this string has to
// match the one the loop sends with a relevance request. The count of requests further down uses
// the same name.
constexpr std::string_view kKnowledgeSet = "velquarine.pellumbrix.knowledge.v1";
constexpr std::string_view kConformSet = "velquarine.pellumbrix.conform.v1";

// Summary, body and digest all follow from the ID, so a test can write the expected text by hand:
// the ID pkg.other gives the digest sha256:pkg.other, which is readable text and not a hash of the
// content.
Entry entry(std::string id, std::string title, xp_ledger::entry::Kind kind = xp_ledger::entry::Kind::Method,
            xp_ledger::entry::Status status = xp_ledger::entry::Status::Admitted) {
  Entry out;
  // The ID is moved out of the parameter here, so the lines below have to read out.id; reading id
  // after this would give an unspecified string.
  out.id = std::move(id);
  out.kind = kind;
  out.title = std::move(title);
  out.summary = "summary of " + out.id;
  out.status = status;
  out.author = "ann";
  out.body = "body of " + out.id;
  out.provenance.cites = {"doc one", "doc two"};
  out.digest = "sha256:" + out.id;
  return out;
}

knowledge::Base base_of(std::vector<Entry> entries) {
  knowledge::Base base;
  base.entries = std::move(entries);
  return base;
}

// Answers a relevance or conformance request with a probability per entry id.
std::function<models::Judgment(const Json&)> by_id(std::map<std::string, double> answers) {
  // The map is moved into the closure because the judge calls it later, when the argument of by_id
  // is gone.
  return [answers = std::move(answers)](const Json& asked) {
    models::Answers out;
    for (const auto& item : asked.items()) {
      // A request also carries keys that aren't entries, such as task and code, and those have no
      // id to read.
      if (!item.key().starts_with("entry_")) continue;
      auto found = answers.find(item.value().at("id").get<std::string>());
      // The lookup goes by the entry's ID but the answer goes back under the request's own key
      // (entry_1, entry_2), so a test needn't know how the entries were numbered. An entry missing
      // from the map gets no probability at all, which isn't the same as a probability of 0.
      if (found != answers.end()) out.emplace_back(item.key(), found->second);
    }
    models::Judgment j = judgment(out);
    // Clearing the exact price and giving an upper bound with a reason makes an unpriced judgment.
    // The retrieval test relies on it: it expects a null price, 0.002 as the bound and one record
    // of an unknown cost.
    j.usd.reset();
    j.usd_upper = 0.002;
    j.cost_unknown = "estimated";
    return j;
  };
}

TEST(LoopKnowledgeTest, RetrievalEachStepWithItsCache) {
  // The second argument is the reason for searching by words alone. It comes back unchanged in the
  // event as lexical_only and in the outcome's list of reasons.
  const knowledge::search::Retriever retriever = knowledge::search::Retriever::lexical(
      base_of({entry("pkg.hello-file", "Writing hello files"), entry("pkg.other", "Writing other files"),
               entry("pkg.third", "Unrelated words here", xp_ledger::entry::Kind::Slip,
                     xp_ledger::entry::Status::Candidate)}),
      "no embedder here");
  Rig rig;
  // The rig holds only a pointer, so the retriever has to live until go() returns.
  rig.retriever = &retriever;
  // Two steps are the least that show the cache: the first searches, the second reuses the result.
  rig.limits.max_steps = 2;
  rig.start.task = "Write the hello file and other files.";
  // Both values are high enough to be kept, but only 0.85 is high enough for the body to be shown
  // in full. That is why two entries are kept below and one is expanded. pkg.third has no answer
  // here and isn't kept.
  rig.judge.by_set[std::string(kKnowledgeSet)] = by_id({{"pkg.hello-file", 0.85}, {"pkg.other", 0.5}});
  rig.generator.replies = {reply(action("a", {"ls"})), reply(action("b", {"pwd"}))};
  const auto finished = rig.go();

  const auto retrieved = rig.observer.of("retrieved");
  ASSERT_EQ(retrieved.size(), 2u);
  const Json& first = retrieved[0].at("retrieval");
  EXPECT_EQ(first.at("cached"), false);
  EXPECT_EQ(first.at("lexical_only"), "no embedder here");
  EXPECT_TRUE(first.at("query_digest").get<std::string>().starts_with("sha256:"));
  ASSERT_EQ(first.at("kept").size(), 2u);
  EXPECT_EQ(first.at("kept")[0].at("id"), "pkg.hello-file");
  EXPECT_EQ(first.at("expanded"), Json::parse(R"([["pkg.hello-file","sha256:pkg.hello-file"]])"));
  // The price is null because the judgment gave only a bound. On the cached step below it is 0.0
  // instead: no request was made, so the cost is known.
  EXPECT_EQ(first.at("orwick_usd"), nullptr);
  EXPECT_EQ(first.at("orwick_usd_upper"), 0.002);
  const Json& second = retrieved[1].at("retrieval");
  EXPECT_EQ(second.at("cached"), true);
  EXPECT_EQ(second.at("orwick_usd"), 0.0);
  EXPECT_EQ(second.at("embedding_usd"), 0.0);
  EXPECT_EQ(second.at("kept"), first.at("kept"));
  // Two steps sent one relevance request, which shows that the cached flag stands for a request
  // saved and isn't just a label.
  EXPECT_EQ(rig.judge.of(kKnowledgeSet).size(), 1u);
  EXPECT_EQ(rig.observer.tags()[0], "retrieved");

  // The tally counts the fresh search only; the unpriced judgment is booked once.
  EXPECT_EQ(finished.outcome.lexical_searches, 1u);
  EXPECT_EQ(finished.outcome.lexical_reasons, std::vector<std::string>{"no embedder here"});
  ASSERT_EQ(finished.outcome.cost_unknown.size(), 1u);
  // The label joins the step and the purpose of the request, so an unknown cost can be traced to
  // the call that caused it.
  EXPECT_EQ(finished.outcome.cost_unknown[0].at, "step 1 knowledge relevance");
  // The step counts include the cached step, unlike the search tally: one search, but two steps
  // with the entry kept and expanded.
  EXPECT_EQ(compact(run::to_json(finished.outcome.knowledge[0])),
            R"({"id":"pkg.hello-file","digest":"sha256:pkg.hello-file","kept_steps":2,"expanded_steps":2})");
  EXPECT_TRUE(finished.outcome.knowledge_assisted);

  // The section in the prompt, and the pointer back at the next step.
  const std::string& prompt = rig.generator.calls[0].second;
  EXPECT_NE(prompt.find("## Knowledge base\n\nReference entries from a shared knowledge base, chosen by Orwick for "
                        "the current state."),
            std::string::npos);
  // The line for an admitted entry ends its brackets with the bare status. A candidate gets the
  // word unreviewed as well, as the next test shows.
  EXPECT_NE(prompt.find("\n- pkg.hello-file (method, relevance 0.85; by ann, admitted): Writing hello files. summary "
                        "of pkg.hello-file\n"),
            std::string::npos);
  // The full bodies close the prompt, with nothing after the last one, not even a newline.
  EXPECT_TRUE(prompt.ends_with("\n## pkg.hello-file (in full): Writing hello files\n\nCites: doc one; doc two\n\nbody "
                               "of pkg.hello-file"));
  EXPECT_NE(rig.generator.calls[1].second.find("## Knowledge base\n\nUnchanged since the state before step 1."),
            std::string::npos);
  // The system prompt explains the Knowledge base section in a run that has a retriever.
  EXPECT_NE(rig.generator.calls[0].first.find(" The Knowledge base section lists reference entries"),
            std::string::npos);
}

TEST(LoopKnowledgeTest, KnowledgeText) {
  const knowledge::Base base = base_of({entry("a", "A"), entry("b", "B"), entry("c", "C")});
  state::State s;
  EXPECT_TRUE(run::render_knowledge(s, base, {}).ends_with("full body.\n\nNo entry bears on the current state.\n"));
  // The line is written from this record and not from the base: the base's entry a is an admitted
  // method by ann, yet the text below says slip, bo and candidate. The relevance is rounded to two
  // decimals, 0.456 to 0.46.
  s.knowledge = {state::Kept{"a", "slip", "A", "sa", "bo", "candidate", "d", 0.456}};
  EXPECT_TRUE(run::render_knowledge(s, base, {})
                  .ends_with("full body.\n\n- a (slip, relevance 0.46; by bo, candidate, unreviewed): A. sa\n"));
  knowledge::Base big = base;
  // The bodies share a budget of 20,000 characters. Entry a spends 15,000, b gets the remaining
  // 5,000 and a marker for the 10,000 cut, and nothing is left for c.
  big.entries[0].body = std::string(15'000, 'x');
  big.entries[1].body = std::string(15'000, 'y');
  // The ID missing has no entry in the base; it doesn't stop the entries after it from being
  // shown.
  const std::string text = run::render_knowledge(state::State{}, big, {"missing", "a", "b", "c"});
  EXPECT_NE(text.find("\n## a (in full): A\n\nCites: doc one; doc two\n\n" + std::string(15'000, 'x') + "\n"),
            std::string::npos);
  EXPECT_NE(text.find(std::string(5'000, 'y') + "\n[\u2026 10000 characters left out \u2026]\n\n"), std::string::npos);
  EXPECT_EQ(text.find("## c (in full)"), std::string::npos);  // the budget is spent
}

TEST(LoopKnowledgeTest, ExpandingEntries) {
  const knowledge::search::Retriever retriever = knowledge::search::Retriever::lexical(
      base_of({entry("known", "Known")}), "words");
  Rig rig;
  rig.retriever = &retriever;
  // The step limit leaves room beyond the first reply, so the ending can be told apart: idle and
  // not step_limit.
  rig.limits.max_steps = 3;
  rig.limits.max_idle_replies = 1;
  models::NextAction unknown = action("expand");
  // Requested IDs are trimmed, so the first note says nope without its spaces. Each unknown ID
  // gets its own note, in the order asked.
  unknown.expand = {" nope ", "nada"};
  rig.generator.replies = {reply(unknown)};
  const auto idle = rig.go();
  EXPECT_EQ(compact(run::to_json(idle.outcome.ending)), R"({"reason":"idle"})");
  EXPECT_EQ(idle.state.notes[0], "Step 1 asked to expand nope, but the knowledge base has no entry with that ID.");
  EXPECT_EQ(idle.state.notes[1], "Step 1 asked to expand nada, but the knowledge base has no entry with that ID.");

  Rig again;
  again.retriever = &retriever;
  again.limits.max_steps = 2;
  again.limits.max_idle_replies = 1;
  models::NextAction known = action("expand");
  // Asking twice for the same entry in one reply records it once in the state.
  known.expand = {"known", "known"};
  again.generator.replies = {reply(known), reply(action("go", {"ls"}))};
  const auto expanded = again.go();
  EXPECT_EQ(expanded.outcome.steps, 2u);  // a new expansion is not idle
  EXPECT_EQ(expanded.state.expanded, std::vector<std::string>{"known"});
  // An expansion asked for in step 1 takes effect when step 2 retrieves, hence the second event.
  EXPECT_EQ(again.observer.of("retrieved")[1].at("retrieval").at("expanded"),
            Json::parse(R"([["known","sha256:known"]])"));
}

TEST(LoopKnowledgeTest, RetrievalSummary) {
  run::Outcome outcome;
  // With retrieval off the mode stands alone; the other fields are left out instead of being null.
  EXPECT_EQ(compact(run::retrieval_summary(false, std::nullopt, std::nullopt, outcome)), R"({"mode":"off"})");
  const run::EmbeddingDescription embedder{"openrouter", "m", "billed"};
  // Without a lexical search the mode is embeddings, even when no search has run yet and both
  // counts are 0.
  EXPECT_EQ(compact(run::retrieval_summary(true, embedder, std::nullopt, outcome)),
            R"({"mode":"embeddings","reason":null,"embedding_provider":"openrouter","embedding_model":"m",)"
            R"("embedding_cost_basis":"billed","embedding_searches":0,"lexical_searches":0})");
  // The mode follows from the counts: lexical searches alone give lexical although an embedder is
  // configured, and one embedding search beside them makes it mixed. The reasons gathered on the
  // way are joined with a semicolon.
  outcome.lexical_searches = 2;
  outcome.lexical_reasons = {"r1", "r2"};
  EXPECT_EQ(run::retrieval_summary(true, embedder, std::nullopt, outcome).at("mode"), "lexical");
  EXPECT_EQ(run::retrieval_summary(true, embedder, std::nullopt, outcome).at("reason"), "r1; r2");
  outcome.embedding_searches = 1;
  EXPECT_EQ(run::retrieval_summary(true, embedder, std::nullopt, outcome).at("mode"), "mixed");
  // With no embedder the mode is lexical whatever the counts say, and the reason passed in
  // replaces r1 and r2. The counts are still reported as they are.
  EXPECT_EQ(compact(run::retrieval_summary(true, std::nullopt, std::string("no key"), outcome)),
            R"({"mode":"lexical","reason":"no key","embedding_provider":null,"embedding_model":null,)"
            R"("embedding_cost_basis":null,"embedding_searches":1,"lexical_searches":2})");
  // A retriever that searches by words alone has no embedder to describe, so the result is empty.
  const auto words_only = knowledge::search::Retriever::lexical(base_of({}), "x");
  EXPECT_EQ(run::embedding_description(words_only), std::nullopt);
}

TEST(LoopKnowledgeTest, EntryWordsAndExcerpts) {
  Entry numpy = entry("pkg.float-precision_rules", "T");
  numpy.tags = {"NumPy", "ab"};
  // The part of the ID before the dot is dropped, the rest is split at hyphens and underscores,
  // and tags are lowercased. The two-letter tag ab is too short to count. The words come back
  // sorted.
  EXPECT_EQ(run::entry_words(numpy), (std::vector<std::string>{"float", "numpy", "precision", "rules"}));

  std::string content;
  for (int i = 1; i <= 100; ++i) content += (i == 10 || i == 70 ? "uses NUMPY here" : "line") + std::string("\n");
  const std::string two_runs = run::excerpts({{"f.py", content}, {"none", std::nullopt}}, {"numpy"});
  EXPECT_TRUE(two_runs.starts_with("## f.py\n   1  line\n")) << two_runs;
  EXPECT_NE(two_runs.find("  35  line\n...\n  45  line\n"), std::string::npos);
  EXPECT_TRUE(two_runs.ends_with("  95  line\n"));
  std::string close;
  // Hits at 10 and 40 give windows 1 to 35 and 15 to 65. They overlap, so they merge into one run
  // without dots.
  for (int i = 1; i <= 100; ++i) close += (i == 10 || i == 40 ? "numpy" : "x") + std::string("\n");
  const std::string one_run = run::excerpts({{"g", close}}, {"numpy"});
  EXPECT_EQ(one_run.find("..."), std::string::npos);
  EXPECT_TRUE(one_run.ends_with("  65  x\n"));
  EXPECT_EQ(run::excerpts({{"g", "nothing"}}, {"numpy"}), "");
}

TEST(LoopKnowledgeTest, ConformanceCheck) {
  const knowledge::search::Retriever retriever = knowledge::search::Retriever::lexical(
      base_of({entry("pkg.float-rules", "F"), entry("pkg.edge-case", "E", xp_ledger::entry::Kind::EdgeCase),
               entry("pkg.slip-rule", "S", xp_ledger::entry::Kind::Slip), entry("pkg.low-rule", "L")}),
      "words");
  state::State s;
  s.task = "t";
  // The word rule is in the code so that slip-rule and low-rule do match by words. What keeps them
  // out of the request is the kind of the one and the relevance of the other. float-rules matches
  // through float, edge-case through edge.
  s.files = {{"code.py", "x = float(y)\nedge here\nrule\n"}};
  // Of the five, two qualify: a relevance of 0.8 is just enough and 0.79 isn't, a slip isn't
  // checked even at 0.9, and pkg.gone has no entry in the base to send.
  s.knowledge = {state::Kept{"pkg.float-rules", "method", "", "", "", "", "", 0.8},
                 state::Kept{"pkg.edge-case", "edge-case", "", "", "", "", "", 0.9},
                 state::Kept{"pkg.slip-rule", "slip", "", "", "", "", "", 0.9},
                 state::Kept{"pkg.low-rule", "method", "", "", "", "", "", 0.79},
                 state::Kept{"pkg.gone", "method", "", "", "", "", "", 0.99}};
  loop_fakes::ScriptedJudge judge;
  // These sit on either side of the limit for a contradiction: 0.7 is flagged, 0.69 isn't.
  judge.by_set[std::string(kConformSet)] = by_id({{"pkg.float-rules", 0.7}, {"pkg.edge-case", 0.69}});
  // conform() both reads and extends this list. It holds every entry asked about, flagged or not,
  // and that is what stops a second request for the same entry.
  std::vector<std::string> asked;
  const auto checked = run::conform(judge, retriever, s, asked);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->flagged, std::vector<std::string>{"pkg.float-rules"});
  EXPECT_EQ(asked, (std::vector<std::string>{"pkg.float-rules", "pkg.edge-case"}));
  const Json& sent = judge.asked[0].state;
  std::vector<std::string> keys;
  for (const auto& item : sent.items()) keys.push_back(item.key());
  // Entries are numbered from 1 in the order they were kept, counting only those sent, so the
  // three left out make no gaps.
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "code", "entry_1", "entry_2"}));
  // The judge gets the words of the entry only; author, status, citations and digest stay out of
  // the request.
  EXPECT_EQ(
      compact(sent.at("entry_1")),
      R"({"id":"pkg.float-rules","title":"F","summary":"summary of pkg.float-rules","body":"body of pkg.float-rules"})");
  // Every candidate was asked once: no second request.
  EXPECT_EQ(run::conform(judge, retriever, s, asked), std::nullopt);
  EXPECT_EQ(judge.asked.size(), 1u);
  // No file holds a word: no request, and the entries stay unasked.
  std::vector<std::string> fresh;
  s.files = {{"code.py", "nothing relevant"}};
  EXPECT_EQ(run::conform(judge, retriever, s, fresh), std::nullopt);
  // Because the list stays empty, a later call can still ask about these entries once a file in
  // view holds one of their words.
  EXPECT_TRUE(fresh.empty());
}

TEST(LoopKnowledgeTest, ConformanceRefusesAFinish) {
  const knowledge::search::Retriever retriever = knowledge::search::Retriever::lexical(
      base_of({entry("pkg.hello-rules", "Hello")}), "words");
  Rig rig;
  rig.retriever = &retriever;
  rig.limits.acceptance = true;
  // With a single step, a refused finish shows up as the step_limit ending.
  rig.limits.max_steps = 1;
  rig.start.task = "Write hello rules.";
  // The entry's word hello has to be in the file, or the conformance check would send no request
  // and have nothing to flag.
  rig.env->files = {{"/tmp/acceptance/a.sh", "script-a"}, {"main.c", "hello world\n"}};
  // The relevance has to reach 0.8 for the entry to be checked at all; the 0.8 on the next line is
  // the separate probability of a contradiction, above its limit of 0.7.
  rig.judge.by_set[std::string(kKnowledgeSet)] = by_id({{"pkg.hello-rules", 0.9}});
  rig.judge.by_set[std::string(kConformSet)] = by_id({{"pkg.hello-rules", 0.8}});
  models::NextAction done = action("done", {"make"}, true);
  done.freeze_tests = true;
  // Viewing main.c puts it among the files the check searches for the entry's words.
  done.view = {"main.c"};
  rig.generator.replies = {reply(done)};
  const auto finished = rig.go();
  EXPECT_EQ(compact(run::to_json(finished.outcome.ending)), R"({"reason":"step_limit"})");
  EXPECT_EQ(finished.state.notes.back(),
            "Step 1 said the task is finished, but Orwick judged that the code contradicts these knowledge entries: "
            "pkg.hello-rules. Read each entry in the Knowledge base section and check the code against it. If the "
            "entry applies, fix the code; a comment in the code that calls the current choice deliberate isn't "
            "evidence, since the task says the code is broken. Then finish again. Each entry is checked once.");
  EXPECT_EQ(rig.observer.of("conformed")[0].at("flagged"), Json::array({"pkg.hello-rules"}));
}

}  // namespace loop_knowledge_tests
}  // namespace pellumbrix_loop_test
