// The frozen check context: its JSON form, expected digest, validity and
// provenance.
#include <nlohmann/json.hpp>

#include "atif/document.h"
#include "nostr/contracts/json.h"
#include "platform/record.h"
#include "quorb/task/checks.h"
#include "quorb/task/record.h"

namespace quorb::task::checks {

namespace record = platform::record;

// Writes the stored digest as it is, without computing it again from the text; Context::valid is
// where the two are compared.
Json ContextFile::to_json() const {
  Json out = Json::object();
  out["path"] = path.text();
  out["scope"] = scope.text();
  out["digest"] = digest;
  out["text"] = text;
  return out;
}

// Restores the fields without judging them. A member added to to_json must be added here as well,
// because unknown members are denied.
Read<ContextFile> ContextFile::from_json(const Json& value) {
  ContextFile out;
  auto r = record::read(
      value, {.name = "ContextFile", .positional = true, .deny_unknown = true},
      {record::required("path", out.path, PathText::read), record::required("scope", out.scope, PathText::read),
       record::required("digest", out.digest), record::required("text", out.text)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

// The records' JSON forms, in order.
template <class Records>
Json context_records_json(const Records& records) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

// The members every form of the context opens with.
Json context_head_json(const Context& context) {
  // Shared by expected_digest and to_json, so a change to these members alters the digest of
  // contexts already stored, and they would stop validating.
  Json out = Json::object();
  out["schema"] = context.schema;
  out["task_revision"] = context.task_revision;
  out["prompt"] = context.prompt;
  out["instructions"] = context_records_json(context.instructions);
  out["suites"] = context_records_json(context.suites);
  return out;
}

}  // namespace

// Hashes a form of its own, not the output of to_json: the digest member is left out, and lineage
// and knowledge are written even when empty.
std::string Context::expected_digest() const {
  Json out = context_head_json(*this);
  // The legacy digest covers just the head members. Adding the two others for that schema would
  // make stored legacy contexts fail valid.
  if (schema != legacy_context_schema) {
    out["lineage"] = lineage.to_json();
    out["knowledge"] = context_records_json(knowledge);
  }
  return atif::document::digest(out);
}

// Proves that the context still belongs to this task revision and prompt and is consistent in
// itself. It does not look at the suite files on disk; execute pins those again.
bool Context::valid(const Task& task, const Requirements* requirements) const {
  if (schema != context_schema && schema != legacy_context_schema) return false;
  if (task_revision != task.revision || prompt != task.effective_prompt()) return false;
  if (digest != expected_digest()) return false;
  if (!provenance_matches(requirements, task.task_id)) return false;
  // The context digest covers each file's text and digest but not their agreement: a wrong file
  // digest under a freshly computed context digest gets past the test above and fails here. An
  // empty list passes.
  return std::all_of(instructions.begin(), instructions.end(), [](const ContextFile& file) {
    return nostr::contracts::json::digest_bytes(file.text) == file.digest;
  });
}

// Passing no current task skips the test against that task's identity; the other comparisons still
// run.
bool Context::provenance_matches(const Requirements* requirements, std::optional<std::string_view> current) const {
  if (schema == legacy_context_schema) {
    // Lineage or knowledge in a legacy context would lie outside its digest, so their presence
    // alone refuses it.
    if (!lineage.empty() || !knowledge.empty()) return false;
    return requirements == nullptr || requirements->schema == legacy_requirements_schema;
  }
  return lineage::matches(lineage, knowledge, requirements, current);
}

Json Context::to_json() const {
  Json out = context_head_json(*this);
  // Empty lineage and knowledge are dropped from the stored form, and from_json fills them back in
  // as defaults, so the round trip yields the same digest.
  if (!lineage.empty()) out["lineage"] = lineage.to_json();
  if (!knowledge.empty()) out["knowledge"] = context_records_json(knowledge);
  out["digest"] = digest;
  return out;
}

// Checks the shape alone. A caller that needs a context it can rely on must still call valid,
// which compares the digest read here with a computed one.
Read<Context> Context::from_json(const Json& value) {
  Context out;
  auto r = record::read(
      value, {.name = "Context", .positional = true, .deny_unknown = true},
      {record::required("schema", out.schema), record::required("task_revision", out.task_revision),
       record::required("prompt", out.prompt),
       record::required("instructions", out.instructions,
                        [](const Json& v) { return record::list<ContextFile>(v, ContextFile::from_json); }),
       record::required("suites", out.suites,
                        [](const Json& v) { return record::list<ProtectedSuite>(v, ProtectedSuite::from_json); }),
       record::defaulted("lineage", out.lineage, lineage::Lineage::from_json),
       record::defaulted("knowledge", out.knowledge,
                         [](const Json& v) {
                           return record::list<lineage::FrozenKnowledge>(v, lineage::FrozenKnowledge::from_json);
                         }),
       record::required("digest", out.digest)});
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace quorb::task::checks
