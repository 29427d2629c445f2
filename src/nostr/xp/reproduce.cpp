// Run recipes and records, run evidence events and reproduction awards.
#include "nostr/xp/reproduce.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "nostr/xp.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace nostr::xp::reproduce {
namespace {

namespace body = contracts::body;
namespace json = contracts::json;
using RC = contracts::error::RefusalCode;

// Takes a graded run from its summary to a signed reproduction award. A summary's bytes become a
// record and a recipe; run_evidence wraps the two in a run report, embeds that report as text in a
// publication and leaves the event to be signed. parse_run_evidence undoes this layer by layer and
// recomputes the digests, subject ID and verdict on the way. check_reproduce compares two such
// events, the claim and the reproduction, against a quest. It serves both reproduce_award, which
// builds the award, and bind_reproduction, which tests an award again later.
constexpr std::size_t max_field_chars = 256;
constexpr std::string_view publication_schema = "velquarine.eval-publication.v1";

// A JSON number as a float when it is finite and not below 0 (-0 reads as 0).
std::optional<double> run_amount(const Value& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number) || number < 0.0) return std::nullopt;
  return number == 0.0 ? 0.0 : number;
}

// Wraps the shared integer rule so that it has the shape optional expects of a converter.
std::optional<std::uint64_t> run_count(const Value& value) { return body::unsigned_integer(value); }

// The text rule of recipes and records: not empty and at most 256 characters, counted as
// characters and not bytes.
std::optional<std::string> run_label(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || platform::text::char_count(text) > max_field_chars) return std::nullopt;
  return text;
}

// Gives nullptr both for a missing member and for a value that isn't an object, so lookups can be
// chained without a type test at each level. The pointer refers into object and is valid as long
// as that is unchanged.
const Value* run_member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A top-level text of the summary that must not be empty.
Result<std::string> summary_text(const Value& summary, std::string_view member) {
  const Value* value = run_member(summary, member);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return refuse(RC::Malformed, "summary." + std::string(member));
  }
  return value->get<std::string>();
}

// Drops the first seven bytes of a digest, the form in which the x tag and recipe_digest hold it.
// The min keeps a shorter text from making substr throw; it gives an empty view.
std::string_view without_prefix(std::string_view digest) {
  return digest.substr(std::min<std::size_t>(7, digest.size()));
}

// Builder and reader share this threshold: 1.0 is a pass and 0.99 a fail. Changing it would make
// parse_run_evidence refuse events whose stated verdict followed the old one.
std::string verdict_of(double reward) { return reward >= 1.0 ? "pass" : "fail"; }

// Step 3 of the reader: exactly the two markers, in either order.
bool run_markers(const Event& event) {
  // Tags outside the "vq:" namespace are ignored, so an event may carry other t tags. A third
  // "vq:" marker, or the same marker twice, fails.
  std::vector<std::string_view> own;
  for (const std::string_view value : event.tag_values("t")) {
    if (value.size() >= 3 && value.substr(0, 3) == "vq:") own.push_back(value);
  }
  return own.size() == 2 &&
         ((own[0] == kb::eval_marker && own[1] == run_marker) || (own[0] == run_marker && own[1] == kb::eval_marker));
}

// Steps 4 to 16: the publication content; gives the subject and the report text.
struct RunPublication {
  // The subject is kept twice: parsed for its fields, and as raw JSON so that read_run_report can
  // compare it with the report's own copy, member for member.
  body::DefinitionRef subject;
  Value subject_value;
  std::string report_text;
};

Result<RunPublication> read_run_publication(const Event& event) {
  auto content = json::parse_strict_bounded(event.content, kb::content_ceiling);
  if (!content) return carry(std::move(content.error()));
  if (!content->is_object()) return refuse(RC::Malformed, "publication");
  if (auto r = kb::reject(*content, {"v", "requires", "report", "subject", "supersedes", "meta"}); !r) {
    return carry(std::move(r.error()));
  }
  const auto v = content->find("v");
  if (v == content->end() || !v->is_string() || v->get_ref<const std::string&>() != publication_schema) {
    return refuse(RC::UnsupportedVersion, "v");
  }
  if (auto r = kb::requires_empty(*content); !r) return carry(std::move(r.error()));
  const auto report_member = content->find("report");
  if (report_member == content->end()) return refuse(RC::Malformed, "report");
  auto report = body::parse_artifact(*report_member);
  if (!report) return carry(std::move(report.error()));
  auto x = kb::one_tag(event, "x");
  if (!x) return carry(std::move(x.error()));
  // The x tag must name the report's digest, so the digest that the event can be searched by is
  // that of the report it carries.
  if (*x != without_prefix(report->digest)) return refuse(RC::IdentityMismatch, "x tag");
  const auto subject_member = content->find("subject");
  if (subject_member == content->end()) return refuse(RC::Malformed, "subject");
  auto subject = body::parse_definition(*subject_member);
  if (!subject) return carry(std::move(subject.error()));
  // A run's subject is described by ID and artifact alone; a definition that also points to an
  // event is refused.
  if (subject->event) return refuse(RC::Malformed, "subject.event");
  const auto supersedes = content->find("supersedes");
  if (supersedes == content->end() || !supersedes->is_array() || !supersedes->empty()) {
    return refuse(RC::Malformed, "supersedes");
  }
  const auto meta = content->find("meta");
  if (meta == content->end() || !meta->is_object()) return refuse(RC::Malformed, "meta");
  if (auto r = kb::reject(*meta, {"run_report"}); !r) return carry(std::move(r.error()));
  const auto text = meta->find("run_report");
  // The reference may be well formed while the text is absent, hence a code of its own: the
  // content is unavailable, not malformed.
  if (text == meta->end() || !text->is_string()) return refuse(RC::ContentUnavailable, "meta.run_report");
  const std::string& report_text = text->get_ref<const std::string&>();
  // The size limit comes before the digest check, so an oversized text is turned away without
  // being hashed.
  if (report_text.size() > max_report_bytes) return refuse(RC::LimitExceeded, "run report");
  if (auto r = body::check_artifact_bytes(*report, report_text); !r) return carry(std::move(r.error()));
  // report_text is a reference into content, which ends with this function, so the struct takes a
  // copy. Moving the subject out first doesn't disturb it, as the text lies under meta.
  return RunPublication{std::move(*subject), std::move(*subject_member), report_text};
}

// Steps 17 to 25: the run report's own members; gives its run object and verdict.
Result<std::pair<Value, Value>> read_run_report(const Event& event, const RunPublication& publication) {
  auto report = json::parse_strict_bounded(publication.report_text, kb::content_ceiling);
  if (!report) return carry(std::move(report.error()));
  if (!report->is_object()) return refuse(RC::Malformed, "report");
  if (auto r = kb::reject(*report, {"v", "requires", "evaluator", "subject", "verdict", "meta"}); !r) {
    return carry(std::move(r.error()));
  }
  const auto v = report->find("v");
  if (v == report->end() || !v->is_string() || v->get_ref<const std::string&>() != report_schema) {
    return refuse(RC::UnsupportedVersion, "report.v");
  }
  if (auto r = kb::requires_empty(*report); !r) return carry(std::move(r.error()));
  const Value* evaluator = run_member(*report, "evaluator");
  // The report must name the event's author as its evaluator, so a report can't be republished
  // under another key.
  if (evaluator == nullptr || !evaluator->is_string() || evaluator->get_ref<const std::string&>() != event.pubkey) {
    return refuse(RC::IdentityMismatch, "evaluator");
  }
  const Value* subject = run_member(*report, "subject");
  const Value* definition = subject == nullptr ? nullptr : run_member(*subject, "definition");
  // Ties the inner report to the outer publication: both must describe the same definition.
  // Without this, a report on one recipe could travel under the subject of another.
  if (definition == nullptr || !json::equal(*definition, publication.subject_value)) {
    return refuse(RC::IdentityMismatch, "report subject");
  }
  const Value* meta = run_member(*report, "meta");
  const Value* run = meta == nullptr ? nullptr : run_member(*meta, "run");
  if (run == nullptr || !run->is_object()) return refuse(RC::Malformed, "report.meta.run");
  if (auto r = kb::reject(*run, {"recipe", "record"}); !r) return carry(std::move(r.error()));
  const auto verdict = report->find("verdict");
  // A missing verdict is passed on as null and refused by parse_run_evidence, after the recipe and
  // record checks, so faults in those are reported first.
  return std::pair<Value, Value>(*run, verdict == report->end() ? Value() : *verdict);
}

// The same inclusive window as in_season, but as a bool, so that check_reproduce can refuse with
// its own code and message.
bool in_window(const Quest& quest, std::uint64_t time) {
  return time >= quest.season.opens_at && time <= quest.season.closes_at;
}

}  // namespace

// ---- recipes and records ----

Value Recipe::to_value() const {
  // Writes the members that parse_recipe requires, no more and no fewer; a new field has to be
  // added in both places. Their order doesn't affect the digest, which is taken over the canonical
  // form.
  Value out = Value::object();
  out["v"] = recipe_schema;
  out["benchmark"] = benchmark;
  out["benchmark_version"] = benchmark_version;
  out["task"] = task;
  out["image"] = image;
  out["agent"] = agent;
  out["model"] = model;
  out["effort"] = effort;
  out["knowledge"] = knowledge;
  return out;
}

// Compares the five members that a record shares with a recipe. Benchmark, benchmark version and
// agent can't be compared, since parse_record admits no such members.
bool RunRecord::follows(const Recipe& recipe) const {
  return task == recipe.task && image == recipe.image && model == recipe.model && effort == recipe.effort &&
         knowledge == recipe.knowledge;
}

// A missing, non-text, empty or overlong member gives the same error, malformed with the member's
// name.
Result<std::string> field(const Value& object, std::string_view name) {
  const Value* value = run_member(object, name);
  auto text = value == nullptr ? std::nullopt : run_label(*value);
  if (!text) return refuse(RC::Malformed, name);
  return std::move(*text);
}

// The member must be present, though it may be null. With "seconds": null the result is an empty
// optional; without the member, or with "seconds": -1, it is malformed "seconds".
template <class T>
Result<std::optional<T>> optional(const Value& object, std::string_view name, Convert<T> convert) {
  const Value* value = run_member(object, name);
  if (value == nullptr) return refuse(RC::Malformed, name);
  if (value->is_null()) return std::optional<T>();
  auto converted = convert(*value);
  if (!converted) return refuse(RC::Malformed, name);
  return converted;
}

// The template's body is in this source file, so other source files can link only against the
// types instantiated here. A further type needs its own line.
template Result<std::optional<std::string>> optional(const Value&, std::string_view, Convert<std::string>);
template Result<std::optional<std::uint64_t>> optional(const Value&, std::string_view, Convert<std::uint64_t>);
template Result<std::optional<double>> optional(const Value&, std::string_view, Convert<double>);

Result<Recipe> parse_recipe(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "recipe");
  if (auto r = kb::reject(
          value, {"v", "task", "image", "agent", "model", "effort", "benchmark", "knowledge", "benchmark_version"});
      !r) {
    return carry(std::move(r.error()));
  }
  const Value* v = run_member(value, "v");
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>() != recipe_schema) {
    return refuse(RC::UnsupportedVersion, "recipe.v");
  }
  Recipe out;
  // Pairs each member with the field it fills. The list's order decides which fault is reported
  // when several members are bad.
  for (auto [name, slot] : {std::pair<std::string_view, std::string*>{"benchmark", &out.benchmark},
                            {"benchmark_version", &out.benchmark_version},
                            {"task", &out.task},
                            {"image", &out.image},
                            {"agent", &out.agent},
                            {"model", &out.model},
                            {"effort", &out.effort},
                            {"knowledge", &out.knowledge}}) {
    auto text = field(value, name);
    if (!text) return carry(std::move(text.error()));
    *slot = std::move(*text);
  }
  // Stricter than the other texts, which may contain white space.
  if (kb::holds_white_space(out.task)) return refuse(RC::Malformed, "recipe.task");
  return out;
}

// Refuses unknown members and requires all eleven known ones; ending, steps, seconds and usd may
// be null. Reward and summary are read first, so their faults are reported before the others.
Result<RunRecord> parse_record(const Value& value) {
  if (!value.is_object()) return refuse(RC::Malformed, "record");
  if (auto r = kb::reject(value, {"usd", "task", "image", "model", "steps", "effort", "reward", "ending", "seconds",
                                  "summary", "knowledge"});
      !r) {
    return carry(std::move(r.error()));
  }
  RunRecord out;
  const Value* reward = run_member(value, "reward");
  if (reward == nullptr) return refuse(RC::Malformed, "reward");
  const auto amount = run_amount(*reward);
  if (!amount) return refuse(RC::Malformed, "record.reward");
  out.reward = *amount;
  const Value* summary = run_member(value, "summary");
  if (summary == nullptr) return refuse(RC::Malformed, "summary");
  auto artifact = body::parse_artifact(*summary);
  if (!artifact) return carry(std::move(artifact.error()));
  out.summary = std::move(*artifact);
  for (auto [name, slot] : {std::pair<std::string_view, std::string*>{"task", &out.task},
                            {"image", &out.image},
                            {"model", &out.model},
                            {"effort", &out.effort},
                            {"knowledge", &out.knowledge}}) {
    auto text = field(value, name);
    if (!text) return carry(std::move(text.error()));
    *slot = std::move(*text);
  }
  auto ending = optional<std::string>(value, "ending", run_label);
  if (!ending) return carry(std::move(ending.error()));
  auto steps = optional<std::uint64_t>(value, "steps", run_count);
  if (!steps) return carry(std::move(steps.error()));
  auto seconds = optional<double>(value, "seconds", run_amount);
  if (!seconds) return carry(std::move(seconds.error()));
  auto usd = optional<double>(value, "usd", run_amount);
  if (!usd) return carry(std::move(usd.error()));
  out.ending = std::move(*ending);
  out.steps = *steps;
  out.seconds = *seconds;
  out.usd = *usd;
  return out;
}

// Extracts a record from the raw bytes of a run summary. Task, image, model, effort, kb and reward
// are required. What comes from outcome is optional, and a value of the wrong type there becomes
// null instead of an error.
Result<Value> record_from_summary(std::string_view bytes) {
  auto summary = json::parse_strict_bounded(bytes, kb::content_ceiling);
  if (!summary) return carry(std::move(summary.error()));
  const Value* reward = run_member(*summary, "reward");
  // A summary that isn't an object ends here too, because run_member finds no reward in it.
  if (reward == nullptr || !reward->is_number())
    return refuse(RC::NotAdmitted, "the run has no reward: it wasn't graded");
  const Value* outcome = run_member(*summary, "outcome");
  Value out = Value::object();
  for (const std::string_view member : {"task", "image", "model", "effort"}) {
    auto text = summary_text(*summary, member);
    if (!text) return carry(std::move(text.error()));
    out[std::string(member)] = std::move(*text);
  }
  // The summary's kb is the record's knowledge; it is the one text whose name changes.
  auto knowledge = summary_text(*summary, "kb");
  if (!knowledge) return carry(std::move(knowledge.error()));
  out["knowledge"] = std::move(*knowledge);
  out["reward"] = reward->get<double>();
  const Value* ending = outcome == nullptr ? nullptr : run_member(*outcome, "ending");
  const Value* reason = ending == nullptr ? nullptr : run_member(*ending, "reason");
  out["ending"] = reason != nullptr && reason->is_string() ? *reason : Value();
  const Value* steps = outcome == nullptr ? nullptr : run_member(*outcome, "steps");
  // A count that isn't an unsigned integer, such as 12.5 or -1, is recorded as null.
  out["steps"] = steps != nullptr && body::unsigned_integer(*steps) ? Value(*body::unsigned_integer(*steps)) : Value();
  const Value* seconds = outcome == nullptr ? nullptr : run_member(*outcome, "seconds");
  // Only the type is tested here. A negative number gets through and is then refused by
  // parse_record below, so it fails the extraction instead of turning into null.
  out["seconds"] = seconds != nullptr && seconds->is_number() ? Value(seconds->get<double>()) : Value();
  const Value* known = outcome == nullptr ? nullptr : run_member(*outcome, "known_usd");
  // known_usd takes precedence over usd whenever it is present, whatever its type.
  const Value* usd = known != nullptr ? known : (outcome == nullptr ? nullptr : run_member(*outcome, "usd"));
  out["usd"] = usd != nullptr && usd->is_number() ? Value(usd->get<double>()) : Value();
  Value artifact = Value::object();
  // The digest covers the bytes as given, not the parsed JSON. Saving the summary again with other
  // spacing gives another digest, and check_run_record then refuses it.
  artifact["digest"] = json::digest_bytes(bytes);
  artifact["size"] = static_cast<std::uint64_t>(bytes.size());
  artifact["media_type"] = "application/json";
  out["summary"] = std::move(artifact);
  // Runs the reader's rules over the result, among them the text length limit and the ban on
  // negative amounts, so callers don't get a record that parse_record would refuse.
  if (auto r = parse_record(out); !r) return carry(std::move(r.error()));
  return out;
}

Result<Value> recipe_from_summary(std::string_view bytes, std::string_view benchmark,
                                  std::string_view benchmark_version) {
  auto record_value = record_from_summary(bytes);
  if (!record_value) return record_value;
  auto record = parse_record(*record_value);
  if (!record) return carry(std::move(record.error()));
  // Filled by position: benchmark, version, task, image, agent, model, effort, knowledge. All
  // eight are strings, so a swapped pair would compile without a warning. The agent is a literal
  // because the record has none.
  Recipe recipe{std::string(benchmark), std::string(benchmark_version),
                record->task,           record->image,
                "pellumbrix",           record->model,
                record->effort,         record->knowledge};
  Value out = recipe.to_value();
  if (auto r = parse_recipe(out); !r) return carry(std::move(r.error()));
  return out;
}

// First ties the bytes to the artifact that the record names, then extracts a fresh record from
// them and compares the whole. A record that claims reward 1 over a summary with reward 0 fails in
// the second step.
Result<void> check_run_record(const RunRecord& record, std::string_view bytes) {
  if (auto r = body::check_artifact_bytes(record.summary, bytes); !r) return carry(std::move(r.error()));
  auto fresh_value = record_from_summary(bytes);
  if (!fresh_value) return carry(std::move(fresh_value.error()));
  auto fresh = parse_record(*fresh_value);
  if (!fresh) return carry(std::move(fresh.error()));
  if (!(*fresh == record)) return refuse(RC::IdentityMismatch, "the extract doesn't match the run record");
  return {};
}

// Appends the first 64 characters of the task, with anything but a-z, 0-9 and "-" turned into "_".
// The task "Fix_Bug.2" ends the ID as "_ix__ug_2". Different tasks can share an ID, so the
// recipe's digest has to be compared as well, as check_reproduce does.
std::string subject_id(std::string_view key, std::string_view task) {
  std::string out(key);
  out += ":recipe/";
  std::string_view rest = platform::text::first_chars(task, 64);
  while (!rest.empty()) {
    // Steps by decoded character, so one of several bytes becomes a single "_". The cast to char
    // below is lossless because the kept characters are ASCII.
    const auto [c, length] = platform::text::decode(rest);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(kept ? static_cast<char>(c) : '_');
    rest.remove_prefix(length);
  }
  return out;
}

// ---- run evidence ----

Result<Value> recipe_artifact(const Value& recipe) {
  // Hashing the canonical form gives two recipes with the same members in a different order one
  // digest. parse_run_evidence canonicalises the recipe again to check it.
  auto canonical = json::jcs(recipe);
  if (!canonical) return carry(std::move(canonical.error()));
  Value out = Value::object();
  out["digest"] = json::digest_bytes(*canonical);
  out["size"] = static_cast<std::uint64_t>(canonical->size());
  out["media_type"] = "application/json";
  out["schema"] = recipe_schema;
  return out;
}

// Builds the event without signing it. The evaluator must be the key that signs it later, because
// the reader compares the report's evaluator with the event's author. The recipe and record must
// match, and both are embedded as given, not rebuilt from the parsed form.
Result<kb::Unsigned> run_evidence(std::string_view evaluator, std::string_view recipe_key, const Value& recipe,
                                  const Value& record, std::span<const std::string> cites) {
  auto read_recipe = parse_recipe(recipe);
  if (!read_recipe) return carry(std::move(read_recipe.error()));
  auto read_record = parse_record(record);
  if (!read_record) return carry(std::move(read_record.error()));
  if (!read_record->follows(*read_recipe)) {
    return refuse(RC::NotAdmitted,
                  "the run didn't follow the recipe: its task, image, model, effort, or knowledge differs");
  }
  // An empty cites list passes; a claim has no earlier run to cite, while a reproduction must cite
  // its claim.
  const bool keys_ok = body::is_hex64(evaluator) && body::is_hex64(recipe_key) &&
                       std::all_of(cites.begin(), cites.end(),
                                   [](const std::string& id) { return body::is_hex64(id); });
  if (!keys_ok) return refuse(RC::Malformed, "key or cited event ID");
  auto artifact = recipe_artifact(recipe);
  if (!artifact) return carry(std::move(artifact.error()));
  Value definition = Value::object();
  definition["id"] = subject_id(recipe_key, read_recipe->task);
  definition["artifact"] = std::move(*artifact);
  if (auto r = body::parse_definition(definition); !r) return carry(std::move(r.error()));

  Value report = Value::object();
  report["v"] = report_schema;
  report["requires"] = Value::array();
  report["evaluator"] = evaluator;
  report["subject"] = Value::object();
  // Copied here and moved into the publication further down. The reader requires the two to be
  // equal, so both must come from this one value.
  report["subject"]["definition"] = definition;
  report["verdict"] = verdict_of(read_record->reward);
  report["meta"] = Value::object();
  report["meta"]["run"] = Value::object();
  report["meta"]["run"]["recipe"] = recipe;
  report["meta"]["run"]["record"] = record;
  // The text is produced once, and this same string is measured, hashed and embedded. Serialising
  // the report again for any of these could give other bytes and break the digest.
  const std::string report_text = platform::json::compact(report);
  if (report_text.size() > max_report_bytes) return refuse(RC::LimitExceeded, "run report");
  const std::string digest = json::digest_bytes(report_text);

  Value reference = Value::object();
  reference["digest"] = digest;
  reference["size"] = static_cast<std::uint64_t>(report_text.size());
  reference["media_type"] = "application/json";
  reference["schema"] = report_schema;
  Value content = Value::object();
  content["v"] = publication_schema;
  content["requires"] = Value::array();
  content["report"] = std::move(reference);
  content["subject"] = std::move(definition);
  content["supersedes"] = Value::array();
  content["meta"] = Value::object();
  // Stored as a JSON string, not as a nested object, which keeps its bytes intact through the
  // outer serialisation.
  content["meta"]["run_report"] = report_text;

  kb::Unsigned out;
  out.kind = run_kind;
  out.tags = {kb::tag({"t", kb::eval_marker}), kb::tag({"t", run_marker}), kb::tag({"x", without_prefix(digest)})};
  // Each cited event becomes an e tag; these are the cites in which check_reproduce looks for the
  // claim's ID.
  for (const std::string& id : cites) out.tags.push_back(kb::tag({"e", id}));
  out.content = platform::json::compact(content);
  return out;
}

// Checks kind, signature and markers before it parses the content. Facts stated in more than one
// place must agree: the recipe with the subject's artifact, the record with the recipe, and the
// verdict with the reward.
Result<RunEvidence> parse_run_evidence(const Event& event) {
  if (event.kind != run_kind) return refuse(RC::IdentityMismatch, "kind");
  if (!event.validate_crypto()) return refuse(RC::IdentityMismatch, "event signature");
  if (!run_markers(event)) return refuse(RC::IdentityMismatch, "run evidence tags");
  auto publication = read_run_publication(event);
  if (!publication) return carry(std::move(publication.error()));
  auto run = read_run_report(event, *publication);
  if (!run) return carry(std::move(run.error()));
  const Value& run_object = run->first;
  const Value* recipe_value = run_member(run_object, "recipe");
  if (recipe_value == nullptr) return refuse(RC::Malformed, "recipe");
  auto recipe = parse_recipe(*recipe_value);
  if (!recipe) return carry(std::move(recipe.error()));
  const body::DefinitionRef& subject = publication->subject;
  auto canonical = json::jcs(*recipe_value);
  if (!canonical) return carry(std::move(canonical.error()));
  if (auto r = body::check_artifact_bytes(subject.artifact, *canonical); !r) return carry(std::move(r.error()));
  if (subject.artifact.schema != std::optional<std::string>(std::string(recipe_schema))) {
    return refuse(RC::IdentityMismatch, "subject schema");
  }
  // The recipe key is whatever precedes the first colon, and the ID is then rebuilt from it and
  // compared whole. An ID without a colon fails, since the rebuilt one contains a colon.
  const auto colon = subject.id.find(':');
  const std::string recipe_key = colon == std::string::npos ? std::string() : subject.id.substr(0, colon);
  if (subject_id(recipe_key, recipe->task) != subject.id) return refuse(RC::IdentityMismatch, "subject ID");
  const Value* record_value = run_member(run_object, "record");
  if (record_value == nullptr) return refuse(RC::Malformed, "record");
  auto record = parse_record(*record_value);
  if (!record) return carry(std::move(record.error()));
  if (!record->follows(*recipe)) return refuse(RC::IdentityMismatch, "the record didn't follow the recipe");
  if (!run->second.is_string()) return refuse(RC::Malformed, "verdict");
  // The verdict is derived again from the reward, so a record with reward 0.5 under the verdict
  // "pass" is refused.
  if (run->second.get_ref<const std::string&>() != verdict_of(record->reward)) {
    return refuse(RC::IdentityMismatch, "the verdict disagrees with the record's reward");
  }
  RunEvidence out;
  out.record = std::move(*record);
  out.recipe = std::move(*recipe);
  out.recipe_digest = std::string(without_prefix(subject.artifact.digest));
  out.subject = subject.id;
  out.recipe_key = recipe_key;
  out.verdict = run->second.get<std::string>();
  for (const std::string_view id : event.tag_values("e")) out.cites.emplace_back(id);
  return out;
}

// ---- reproduction awards ----

Result<Reproduction> check_reproduce(const Quest& quest, const Event& claim, const Event& reproduction) {
  // Settles the claim completely before it reads the reproduction. Errors from parsing either
  // event are labelled, so the message tells which of the two was at fault.
  const Acceptance& accepted = quest.acceptance;
  if (!accepted.claim || !accepted.recipe) return refuse(RC::IdentityMismatch, "the quest's rule isn't reproduce");
  // The quest pins one event by ID and author, so another run by the same claimant doesn't count,
  // even with the same recipe.
  if (claim.id != accepted.claim->id || claim.pubkey != accepted.claim->pubkey) {
    return refuse(RC::IdentityMismatch, "the claim isn't the one the quest pins");
  }
  auto claimed = parse_run_evidence(claim);
  if (!claimed) return std::unexpected(context("the claim", claimed.error()));
  if (claimed->recipe_digest != *accepted.recipe)
    return refuse(RC::IdentityMismatch, "the claim's recipe isn't the quest's");
  if (claimed->recipe.task != accepted.task) return refuse(RC::IdentityMismatch, "the claim's task isn't the quest's");
  // The recipe key inside the subject ID must be the claimant's own. The reproduction's subject is
  // compared with the claim's below, so it carries the claimant's key too, not the reproducer's.
  if (claimed->recipe_key != claim.pubkey) {
    return refuse(RC::IdentityMismatch, "the claim's recipe belongs to another key");
  }
  if (claimed->record.reward < 1.0) return refuse(RC::NotAdmitted, "the claimed attempt didn't pass");
  auto repeated = parse_run_evidence(reproduction);
  if (!repeated) return std::unexpected(context("the reproduction", repeated.error()));
  // Both comparisons are needed: the subject ID holds a shortened, simplified task name, while the
  // digest fixes the recipe's full content.
  if (repeated->subject != claimed->subject || repeated->recipe_digest != *accepted.recipe) {
    return refuse(RC::IdentityMismatch, "the reproduction ran another recipe");
  }
  if (std::find(repeated->cites.begin(), repeated->cites.end(), claim.id) == repeated->cites.end()) {
    return refuse(RC::IdentityMismatch, "the reproduction doesn't cite the claim");
  }
  if (reproduction.pubkey == claim.pubkey) {
    return refuse(RC::NotAdmitted, "the reproducer is the claimant: reproducing your own attempt earns nothing");
  }
  if (repeated->record.reward < 1.0) {
    return refuse(RC::NotAdmitted, "the reproduction's run didn't pass: its reward is " +
                                       platform::text::positional_float(repeated->record.reward));
  }
  // Equal summary digests mean that the same run output was submitted twice, if under another key,
  // so no second run is shown.
  if (repeated->record.summary.digest == claimed->record.summary.digest) {
    return refuse(RC::NotAdmitted, "the reproduction's run record is the claim's own");
  }
  if (!in_window(quest, reproduction.created_at)) {
    return refuse(RC::NotAdmitted, "the reproduction isn't inside season " + quest.season.id);
  }
  // Equal timestamps pass; only a reproduction dated before its claim is refused.
  if (reproduction.created_at < claim.created_at) {
    return refuse(RC::NotAdmitted, "the reproduction is older than the claim it reproduces");
  }
  return Reproduction{std::move(*claimed), std::move(*repeated)};
}

// Checks the quest, the season at acceptance and then the evidence, and builds the content last.
// The result is unsigned.
Result<kb::Unsigned> reproduce_award(const Event& quest_event, const Event& claim, const Event& reproduction,
                                     std::uint64_t accepted_at) {
  auto quest = parse_quest(quest_event);
  if (!quest) return carry(std::move(quest.error()));
  if (quest->acceptance.rule != "reproduce") return refuse(RC::IdentityMismatch, "the quest's rule isn't reproduce");
  if (auto r = in_season(*quest, accepted_at); !r) return carry(std::move(r.error()));
  if (auto r = check_reproduce(*quest, claim, reproduction); !r) return carry(std::move(r.error()));
  // With the season check above, this orders the times: a reproduction at 150 accepted at 140 is
  // refused, while one accepted at 150 passes.
  if (reproduction.created_at > accepted_at) {
    return refuse(RC::IdentityMismatch, "the reproduction is newer than its acceptance");
  }
  const std::string coordinate_text = coordinate(quest_event.pubkey, quest->address);
  // The reproducer's key goes into the uniqueness key, together with the quest's author and the
  // quest itself.
  const std::string key = uniqueness_key(quest_event.pubkey, *quest, reproduction.pubkey);
  Value content = award_content(quest_event, coordinate_text, key, accepted_at);
  // The order is part of the format: bind_reproduction expects the claim at index 0 and the
  // reproduction at index 1.
  content["evidence"] = Value::array(
      {pointer_json(claim.id, claim.pubkey, run_kind), pointer_json(reproduction.id, reproduction.pubkey, run_kind)});
  // The lookups with at can't throw: the rule was checked above, and award_table stores an entry
  // for both roles of a reproduce quest, even at 0 XP.
  content["awardees"] = Value::array({awardee_json("claimant", claim.pubkey, quest->award.at("claimant")),
                                      awardee_json("reproducer", reproduction.pubkey, quest->award.at("reproducer"))});
  kb::Unsigned out;
  out.kind = award_kind;
  out.tags = {kb::tag({"t", "vq:xp:award:v1"}),   kb::tag({"a", coordinate_text}), kb::tag({"e", quest_event.id}),
              kb::tag({"e", claim.id}),           kb::tag({"e", reproduction.id}), kb::tag({"p", claim.pubkey}),
              kb::tag({"p", reproduction.pubkey})};
  out.content = platform::json::compact(content);
  return out;
}

// Runs the same evidence check as the builder on an award read back. The test for two evidence
// entries must stay first, because the code below indexes both.
Result<void> bind_reproduction(const Award& award, const Quest& quest, const Event& claim, const Event& reproduction) {
  if (award.rule != "reproduce" || award.evidence.size() != 2) {
    return refuse(RC::IdentityMismatch, "the award isn't a reproduce award");
  }
  if (award.evidence[0].id != claim.id || award.evidence[0].pubkey != claim.pubkey) {
    return refuse(RC::IdentityMismatch, "claim");
  }
  if (award.evidence[1].id != reproduction.id || award.evidence[1].pubkey != reproduction.pubkey) {
    return refuse(RC::IdentityMismatch, "reproduction");
  }
  // Matching IDs show only that these are the events the award names; whether they meet the quest
  // is decided here again.
  if (auto r = check_reproduce(quest, claim, reproduction); !r) return carry(std::move(r.error()));
  if (reproduction.created_at > award.accepted_at) {
    return refuse(RC::IdentityMismatch, "the reproduction is newer than its acceptance");
  }
  return {};
}

}  // namespace nostr::xp::reproduce
