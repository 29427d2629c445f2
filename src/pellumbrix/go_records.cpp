// The probe's texts and the run's own records: the started event, `summary.json`
// and the verified event.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "knowledge/remote.h"
#include "pellumbrix/generator.h"
#include "pellumbrix/go.h"
#include "pellumbrix/show.h"
#include "platform/text.h"

namespace pellumbrix {

namespace records_run = pellumbrix_loop::run;

// The tools found are listed under "Tools:"; a container with none of them says so
// rather than leave the heading empty.
const std::string_view probe_command =
    "echo \"Working directory: $(pwd)\"; echo \"User: $(id -un 2>/dev/null || id -u)\"; echo; echo 'Files at the "
    "top level:'; ls -la; echo; tools=$(for t in python3 pip node npm cargo go gcc make git; do command -v $t "
    ">/dev/null 2>&1 && printf '%s: %s\\n' $t \"$($t --version 2>&1 | head -1)\"; done); if [ -n \"$tools\" ]; then "
    "printf 'Tools:\\n%s\\n' \"$tools\"; else echo 'Tools: none of python3, pip, node, npm, cargo, go, gcc, make, "
    "git'; fi; true";

// Only the exact value "none" reads as no network access; other values, the empty string included,
// are described as having it.
std::string environment_text(std::string_view network, std::string_view workdir, std::string_view output) {
  return fmt::format("The task runs in a Linux container {}. Commands run in {}.\n\n{}",
                     network == "none" ? "with no network access" : "with network access", workdir,
                     platform::text::trim_white_space(output));
}

namespace {

// An absent value is written as null, so the key is still there for a reader of the record.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// An unknown name gives an empty text and no error, so a name that doesn't match any document
// shows up in the started event only as an empty string.
std::string_view document_text(std::string_view name) {
  for (const auto& document : pellumbrix_loop::models::question_documents()) {
    if (document.name == name) return document.text;
  }
  return {};
}

// Null means knowledge was off, while an empty array means it was on with no entries. Entries are
// identified by id, version, digest and author; their text is not recorded.
Json knowledge_entries(const KnowledgeState& knowledge) {
  if (!knowledge.retriever) return nullptr;
  Json out = Json::array();
  for (const auto& entry : knowledge.retriever->base().entries) {
    Json item = Json::object();
    item["id"] = entry.id;
    item["version"] = entry.version;
    item["digest"] = entry.digest;
    item["author"] = entry.author;
    out.push_back(std::move(item));
  }
  return out;
}

// The knowledge keys shared by the started event and the summary.
void knowledge_keys(Json& out, const Options& options, const KnowledgeState& knowledge) {
  out["kb"] = options.kb;
  out["kb_trust"] = std::string(knowledge::remote::to_string(options.kb_trust.mode));
  // `source` is set only from a pinned input, so null stands for either the local base or no
  // knowledge at all.
  out["knowledge_source"] = knowledge.source ? knowledge.source->get() : Json(nullptr);
  out["retrieval_mode"] = knowledge.retrieval_mode;
  out["decision"] = knowledge.decision.get();
}

}  // namespace

// Records the ids of the question and route sets along with the full text of their documents, so
// the event itself holds the wording the run started with. `facts.knowledge` is dereferenced at
// once and must point to a state, even for a run with knowledge off.
Json started_event(const Options& options, const RunFacts& facts) {
  const KnowledgeState& knowledge = *facts.knowledge;
  const auto questions = pellumbrix_loop::models::question_set();
  const auto route = pellumbrix_loop::models::route_set();
  Json out = Json::object();
  out["event"] = "started";
  out["task"] = options.task;
  out["model"] = run_model(options.model, options.provider);
  out["provider"] = options.provider;
  out["effort"] = optional_text(options.effort);
  out["limits"] = records_run::to_json(options.limits);
  out["network"] = facts.network;
  out["prompt"] = options.prompt;
  out["questions"] = questions.id;
  out["questions_file"] = std::string(document_text("questions.json"));
  out["route"] = route.id;
  // Each name yields both the key and the document: "route" writes `route_file` from "route.json".
  for (const std::string_view name :
       {"route", "dispute", "conform", "coverage", "requirements", "credible", "target"}) {
    out[fmt::format("{}_file", name)] = std::string(document_text(fmt::format("{}.json", name)));
  }
  out["strong_model"] = run_model(options.strong_model, options.provider);
  out["route_when"] = std::string(records_run::to_string(options.limits.route));
  knowledge_keys(out, options, knowledge);
  out["knowledge_file"] = std::string(document_text("knowledge.json"));
  out["knowledge_entries"] = knowledge_entries(knowledge);
  return out;
}

// The match is exact and the default is "billed", so a new provider that should count at list
// price has to be added here.
std::string_view cost_basis(std::string_view provider) {
  return provider == "codex" || provider == "vertex" || provider == "claude" ? "list_price" : "billed";
}

// Joins the options, the knowledge state and the finished run in one object. `facts.knowledge` and
// the verdict, outcome, state and task of `finish` are dereferenced without a fallback, so they
// must be set before this is called.
Json summary(const Options& options, const RunFacts& facts, const Finish& finish) {
  const KnowledgeState& knowledge = *facts.knowledge;
  const tbench::Verdict& verdict = *finish.verdict;
  const records_run::Outcome& outcome = *finish.outcome;
  const auto& state = *finish.state;
  Json out = Json::object();
  out["task"] = options.task;
  out["model"] = run_model(options.model, options.provider);
  out["effort"] = optional_text(options.effort);
  out["outcome"] = records_run::to_json(outcome);
  // The test is for presence, not for a value above zero: a reward of 0 is written as 0, and null
  // means that no reward is known. `reward_unknown_because` then carries the verdict's problem, if
  // it has one.
  out["reward"] = verdict.reward ? Json(*verdict.reward) : Json(nullptr);
  out["verifier_output"] = verdict.output;
  out["rewards"] = verdict.document ? verdict.document->get() : Json(nullptr);
  out["reward_unknown_because"] = optional_text(verdict.problem);
  out["container"] = finish.container;
  out["image"] = finish.image;
  out["compose"] = finish.task->compose;
  out["verifier"] = finish.task->separate_verifier ? "separate" : "shared";
  Json tests = Json::array();
  for (const auto& test : state.tests) tests.push_back(pellumbrix_loop::state::to_json(test));
  out["acceptance_tests"] = std::move(tests);
  out["frozen_at"] = state.frozen_at ? Json(*state.frozen_at) : Json(nullptr);
  out["gates"] = pellumbrix_loop::gate::to_json(options.limits.gates);
  Json oracle = Json::array();
  // Only the names of the oracle checks are written, unlike the acceptance tests above, which are
  // recorded through `to_json`.
  for (const auto& test : state.oracle) oracle.push_back(test.name);
  out["oracle_checks"] = std::move(oracle);
  Json results = Json::array();
  for (const auto& result : state.test_results) results.push_back(pellumbrix_loop::state::to_json(result));
  out["test_results"] = std::move(results);
  Json dropped = Json::array();
  for (const auto& item : state.dropped) dropped.push_back(pellumbrix_loop::state::to_json(item));
  out["dropped_tests"] = std::move(dropped);
  knowledge_keys(out, options, knowledge);
  out["knowledge_assisted"] = outcome.knowledge_assisted;
  out["provider"] = options.provider;
  out["local_provider"] = optional_text(finish.local_provider);
  // A local provider takes precedence in the cost basis, though `provider` still records the
  // option. With the option "codex" and a local provider outside the list in `cost_basis`, the
  // basis is "billed", not "list_price".
  const std::string basis(cost_basis(finish.local_provider ? *finish.local_provider : options.provider));
  out["cost_basis"] = basis;
  std::optional<records_run::EmbeddingDescription> embedder;
  // `embedder` stays empty when knowledge is off, and is also empty when the retriever ranks by
  // words alone; `cost_bases` then has null for embeddings.
  if (knowledge.retriever) embedder = records_run::embedding_description(*knowledge.retriever);
  Json bases = Json::object();
  bases["model"] = basis;
  bases["orwick"] = "list_price";
  bases["embeddings"] = embedder ? Json(embedder->cost_basis) : Json(nullptr);
  out["cost_bases"] = std::move(bases);
  std::optional<std::string> reason;
  // A reason is given only when a retriever exists without an embedder. With knowledge off there
  // is nothing to explain, and with embeddings in use no fallback took place.
  if (knowledge.retriever && !embedder) reason = knowledge.retriever->reason();
  out["retrieval"] = records_run::retrieval_summary(knowledge.retriever.has_value(), embedder, reason, outcome);
  return out;
}

// A call counts as answered on either of two signs: an `Ok` under `action`, or a token count or
// cost above zero. So {"action": {"Err": "bad"}, "prompt_tokens": 120} is answered although its
// action failed, while the same error with "usd": 0 and no token counts is not.
bool model_answered(const Json& generated) {
  if (!generated.is_object()) return false;
  auto action = generated.find("action");
  if (action != generated.end() && action->is_object() && action->contains("Ok")) return true;
  for (const char* key : {"prompt_tokens", "completion_tokens", "usd"}) {
    auto count = generated.find(key);
    // The type is checked before the conversion, because `get<double>` throws on a null or a
    // string.
    if (count != generated.end() && count->is_number() && count->get<double>() > 0) return true;
  }
  return false;
}

// Counts one call and returns whether it was answered. `made` goes up for any value, even one that
// isn't an object, so `made` minus `answered` is the number of unanswered calls.
bool ModelCalls::count(const Json& generated) {
  ++made;
  if (model_answered(generated)) {
    ++answered;
    return true;
  }
  // Once set, `first_error` is not replaced, so `unanswered` reports the earliest failure that
  // carried a text.
  if (first_error || !generated.is_object()) return false;
  auto action = generated.find("action");
  if (action == generated.end() || !action->is_object()) return false;
  auto error = action->find("Err");
  // A failure whose `Err` is missing or not a string still counts as made, but leaves no text; a
  // later one may then supply it.
  if (error != action->end() && error->is_string()) first_error = error->get<std::string>();
  return false;
}

// Gives the reason why no model answered, or nothing as soon as one call did. With `made` 3,
// `answered` 0 and a first error "timeout", the text ends in "the first failed: timeout". Without
// a stored error, only the general sentence remains.
std::optional<std::string> ModelCalls::unanswered() const {
  if (answered > 0) return std::nullopt;
  if (made == 0) return std::string("it made no model call");
  if (!first_error) return std::string("no model call was answered");
  return fmt::format("no model call was answered; the first failed: {}",
                     show::terminal_text(platform::text::excerpt(*first_error, 300)));
}

// Uses the same two reward keys as `summary`, with null again standing for an unknown reward.
Json verified_event(const tbench::Verdict& verdict) {
  Json out = Json::object();
  out["event"] = "verified";
  out["reward"] = verdict.reward ? Json(*verdict.reward) : Json(nullptr);
  out["reward_unknown_because"] = optional_text(verdict.problem);
  return out;
}

}  // namespace pellumbrix
