// The decision client and the knowledge base of a benchmark run.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>

#include "knowledge/knowledge.h"
#include "knowledge/remote.h"
#include "orwick_hosted/resolve.h"
#include "pellumbrix/go.h"
#include "pellumbrix/kbinput.h"
#include "platform/text.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix {

namespace {

// Both public functions below resolve through here, so they agree on which client a given lookup
// yields. A user folder that can't be found and a failed resolve both become an `Unavailable`
// error whose text starts "no Orwick:", which callers pass on unchanged.
Result<orwick_hosted::Route> go_decision_route(const orwick_hosted::Lookup& lookup) {
  const auto folder = orwick_hosted::velquarine_dir();
  if (!folder) return std::unexpected(Error::unavailable("no Orwick: Quorb couldn't find your user folder"));
  auto route = orwick_hosted::resolve(lookup, *folder, orwick_hosted::engine_base(), orwick_hosted::unchanged());
  if (!route) return std::unexpected(Error::unavailable(fmt::format("no Orwick: {}", route.error().message())));
  return std::move(*route);
}

}  // namespace

Result<orwick::client::Client> orwick_client() {
  auto route = go_decision_route(orwick_hosted::environment());
  if (!route) return std::unexpected(std::move(route.error()));
  return std::move(route->client);
}

Result<DecisionTarget> decision_target(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  auto route = go_decision_route(lookup);
  if (!route) return std::unexpected(std::move(route.error()));
  // The client is resolved only to be read: its base URL and model are taken together with the
  // display text of the route that was chosen.
  const auto& inner = route->client.inner();
  return DecisionTarget{inner.base_url, inner.model, route->via.display()};
}

std::string reward_text(const tbench::Verdict& verdict) { return verdict.reward_text(); }

// The labels of the models that would see the knowledge, sorted and without duplicates. With
// `model` {"b", "a"}, `strong` {"a"}, base URL "u" and decision model "m", the result is {"a",
// "b", "vantelby:u#m"}. A private bundle's grant is checked against this list, so a label added
// here is one more the grant must name.
std::vector<std::string> recipients(const std::vector<std::string>& model, const std::vector<std::string>& strong,
                                    pellumbrix_loop::run::Route route, std::string_view decision_base_url,
                                    std::string_view decision_model) {
  std::vector<std::string> out = model;
  out.push_back(fmt::format("vantelby:{}#{}", decision_base_url, decision_model));
  // Under `Never` the strong model's labels are left out, so a grant need not cover them.
  if (route != pellumbrix_loop::run::Route::Never) out.insert(out.end(), strong.begin(), strong.end());
  std::sort(out.begin(), out.end());
  // `std::unique` drops only neighbouring equals, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A state that comes back without a retriever means knowledge is off; `knowledge_lines` and the
// run's records test for exactly that. When knowledge is on, the retriever is set on each path
// that returns a state.
Result<KnowledgeState> set_up_knowledge(const Options& options, std::vector<std::string> recipients,
                                        std::string_view decision_base_url, std::string_view decision_model) {
  KnowledgeState state;
  state.recipients = std::move(recipients);
  // Filled in before the early return for "off", so the records name the decision model even for a
  // run without knowledge.
  Json decision = Json::object();
  decision["base_url"] = std::string(decision_base_url);
  decision["model"] = std::string(decision_model);
  state.decision = std::move(decision);
  // A pinned input (a verified snapshot or a private bundle) replaces the local base;
  // its options are checked even when knowledge is off.
  auto pinned = kbinput::load(options.kb_snapshot, options.kb_private, options.kb_private_grant, options.kb_key_file,
                              std::set<std::string>(state.recipients.begin(), state.recipients.end()), options.kb);
  if (!pinned) return std::unexpected(pinned.error());
  // The outer result says whether the options were acceptable, the inner optional whether they
  // named a pin. The entries stay in `pinned` until the base is built below.
  if (*pinned) {
    state.source = std::move((*pinned)->source);
    state.input = std::move((*pinned)->document);
    state.private_input = (*pinned)->private_input;
  }
  // No pin can be held at this point, because `kbinput::load` refuses one unless the mode is
  // "candidates".
  if (options.kb == "off") return state;

  knowledge::Base base;
  if (*pinned) {
    base.entries = std::move((*pinned)->entries);
  } else {
    // The default folder holds the bundled entries before it is read, as for the kb
    // commands, so a first run in a new home finds them.
    if (knowledge::seeds_default_dir()) {
      if (auto seeded = knowledge::seed_bundled(knowledge::default_dir()); !seeded) {
        return std::unexpected(Error::io(seeded.error().message()));
      }
    }
    // Having no key file is not an error: `own_key` stays empty and the load goes on without it.
    std::optional<std::string> own_key;
    if (const auto key = xp_ledger::key_file()) own_key = xp_ledger::own_pubkey(*key);
    auto loaded = knowledge::remote::load(knowledge::default_dir(), knowledge::remote::default_dir(), options.kb_trust,
                                          own_key, options.kb == "candidates");
    if (!loaded) return std::unexpected(Error::io(loaded.error().message()));
    // A load that fails as a whole ends the setup, while single problems are only kept here, for
    // `knowledge_lines` to print.
    state.skipped = loaded->problems;
    for (const auto& [author, count] : loaded->by_author) {
      // Authors without entries are passed over, so `authors` counts contributors only: counts of
      // 3, 0 and 2 give `synced` 5 and `authors` 2.
      if (count == 0) continue;
      state.synced += count;
      ++state.authors;
    }
    base.entries = std::move(loaded->entries);
  }

  // Tested before the other options, so a private entry gets a retriever without an embedder even
  // when `kb_embeddings` names one.
  if (state.private_input) {
    state.retriever = knowledge::search::Retriever::lexical(std::move(base),
                                                            "private input: embedding disclosure is disabled");
  } else if (options.kb_lexical) {
    state.retriever = knowledge::search::Retriever::lexical(std::move(base),
                                                            "lexical retrieval was explicitly requested");
  } else {
    auto embedder = knowledge::search::Embedder::chosen(
        options.kb_embeddings ? std::optional<std::string_view>(*options.kb_embeddings) : std::nullopt);
    // Failing to get an embedder doesn't fail the run. Ranking falls back to words, and the
    // error's message becomes the reason shown to the user.
    if (!embedder) {
      state.retriever = knowledge::search::Retriever::lexical(std::move(base), embedder.error().message());
    } else {
      std::optional<std::filesystem::path> cache =
          options.kb_cache ? std::optional<std::filesystem::path>(*options.kb_cache) : knowledge::default_cache();
      state.retriever = knowledge::search::Retriever::create(
          std::move(base), std::make_shared<knowledge::search::Embedder>(std::move(*embedder)), std::move(cache));
    }
  }
  // Read back from the finished retriever, so the recorded mode follows what was built and not
  // what the options asked for.
  state.retrieval_mode = state.retriever->embedder() == nullptr ? "lexical" : "hybrid-with-lexical-fallback";
  return state;
}

std::string knowledge_lines(const Options& options, const KnowledgeState& state) {
  if (!state.retriever) return "knowledge base: off\n";
  // The order of these tests doesn't matter, since `kbinput::load` refuses a snapshot and a
  // private bundle named together.
  const std::string source = options.kb_snapshot  ? *options.kb_snapshot
                             : options.kb_private ? *options.kb_private
                                                  : knowledge::default_dir().string();
  std::string synced;
  // `authors` stays 0 for a pinned input, which leaves this part out. With `synced` 5 and
  // `authors` 2 the line gains ", 5 of them synced from 2 other authors" and the trust mode.
  if (state.authors > 0) {
    synced = fmt::format(", {} of them synced from {} other authors (trust {})", state.synced, state.authors,
                         knowledge::remote::to_string(options.kb_trust.mode));
  }
  std::string out = fmt::format("knowledge base: {} ({}) from {}{}\n",
                                platform::text::counted(state.retriever->base().entries.size(), "entry"),
                                options.kb == "candidates" ? "admitted and candidate" : "admitted", source, synced);
  for (const auto& message : state.skipped) {
    out += fmt::format("knowledge base: skipped a synced entry that didn't verify: {}\n", message);
  }
  if (const auto* embedder = state.retriever->embedder(); embedder == nullptr) {
    out += fmt::format("knowledge base: ranked by words alone: {}\n", state.retriever->reason());
  } else {
    out += fmt::format("knowledge base: ranked by words and embeddings from {} ({})\n",
                       knowledge::search::to_string(embedder->provider()), embedder->model());
  }
  return out;
}

}  // namespace pellumbrix
