// The evaluation admission document.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>

#include "nostr/contracts/body.h"
#include "nostr/eval_ext.h"
#include "nostr/ext.h"

namespace nostr::eval_ext {

namespace {

namespace body = contracts::body;
using contracts::error::RefusalCode;

// Compared with `v` as a whole string, so a document carrying other version text is refused with
// UnsupportedVersion.
constexpr std::string_view admission_version = "velquarine.eval-admission.v1";

// A member that is absent or null.
bool admission_member_absent(const Value& object, std::string_view key) {
  // A member written as null counts as left out, so callers can skip an optional field with this
  // one test.
  const auto found = object.find(key);
  return found == object.end() || found->is_null();
}

// A required member, else malformed `key`.
Result<const Value*> admission_member(const Value& object, std::string_view key) {
  // Unlike the test above, a null member counts as present here and goes on to the caller's
  // parser. The pointer leads into `object`, so it holds only while that value lives and is not
  // changed.
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(body::malformed(key));
  return &*found;
}

// Takes an object with exactly `before` and `after`, both required, and returns their digests in
// that order. Unknown keys are refused first, so a stray key is reported even when `after` is
// missing too.
Result<std::pair<std::string, std::string>> admission_authority(const Value& value) {
  if (!value.is_object()) return std::unexpected(body::malformed("authority"));
  for (const auto& [key, member] : value.items()) {
    if (key != "before" && key != "after") return std::unexpected(body::unsupported(key));
  }
  std::pair<std::string, std::string> out;
  // Each key is paired with a pointer into `out`, so one loop body fills both halves. `before` is
  // read first, and its refusal wins when both are bad.
  for (auto [key, digest] : {std::pair{std::string_view("before"), &out.first},
                             std::pair{std::string_view("after"), &out.second}}) {
    auto member = admission_member(value, key);
    if (!member) return std::unexpected(member.error());
    auto artifact = body::parse_artifact(**member);
    if (!artifact) return std::unexpected(artifact.error());
    *digest = std::move(artifact->digest);
  }
  return out;
}

// Reads the three stakes fields, all required, from a closed set of keys. Each value must equal
// one of the listed words exactly, including case.
Result<Stakes> admission_stakes(const Value& value) {
  if (!value.is_object()) return std::unexpected(body::malformed("stakes"));
  for (const auto& [key, member] : value.items()) {
    if (key != "severity" && key != "authority" && key != "reversibility") {
      return std::unexpected(body::unsupported(key));
    }
  }
  struct Field {
    std::string_view key;
    std::string Stakes::* field;
    std::initializer_list<std::string_view> allowed;
  };
  // The member pointer tells the loops below which field of Stakes a row fills, so a new field
  // needs a row here and its key in the test above.
  const std::array<Field, 3> fields = {{
      {"severity", &Stakes::severity, {"low", "moderate", "severe"}},
      {"authority", &Stakes::authority, {"none", "read", "act", "write", "spend"}},
      {"reversibility", &Stakes::reversibility, {"reversible", "costly", "irreversible"}},
  }};
  Stakes out;
  for (const auto& f : fields) {
    const auto found = value.find(f.key);
    if (found == value.end() || !found->is_string()) return std::unexpected(body::malformed(f.key));
    out.*f.field = found->get<std::string>();
  }
  // A second pass, so that a missing or non-string field is reported before an unlisted word. With
  // severity "huge" and authority 5, the loop above already refuses `authority` as malformed, and
  // "huge" is not reached.
  for (const auto& f : fields) {
    bool known = false;
    for (auto allowed : f.allowed) known = known || out.*f.field == allowed;
    if (!known) return std::unexpected(body::unsupported("stakes"));
  }
  return out;
}

}  // namespace

// Collects the digest of each artifact in a required array, keeping order and duplicates. An empty
// array gives an empty list, null is malformed, and the first bad element refuses the whole list.
Result<std::vector<std::string>> artifact_digests(const Value& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::unexpected(body::malformed(key));
  std::vector<std::string> out;
  for (const auto& element : *found) {
    auto artifact = body::parse_artifact(element);
    if (!artifact) return std::unexpected(artifact.error());
    out.push_back(std::move(artifact->digest));
  }
  return out;
}

// Absent or null succeeds with an empty optional; a value that is present but does not parse is an
// error, not an empty result.
Result<std::optional<std::string>> optional_digest(const Value& object, std::string_view key) {
  if (admission_member_absent(object, key)) return std::optional<std::string>{};
  auto artifact = body::parse_artifact(object.at(key));
  if (!artifact) return std::unexpected(artifact.error());
  return std::optional<std::string>(std::move(artifact->digest));
}

// Checks run in a fixed order and the first failure is returned, so moving a step changes which
// refusal a document with several faults gets.
Result<Admission> parse_admission(std::string_view bytes) {
  auto parsed = contracts::json::parse_strict_bounded(bytes, contracts::json::default_ceiling);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(body::malformed("admission"));
  // The closed set of top-level keys. A new member must be added here as well as read below, or
  // documents that carry it are refused.
  static constexpr std::array<std::string_view, 16> keys = {
      "v",      "requires", "subject", "reports",  "validation", "marginal", "regression", "reliability",
      "authority", "stakes", "policy", "scope", "decision", "issuer",     "expires_at", "meta"};
  // Runs before the version test: a document with both an unlisted key and another version is
  // refused for the key.
  for (const auto& [key, member] : doc.items()) {
    bool known = false;
    for (auto k : keys) known = known || key == k;
    if (!known) return std::unexpected(body::unsupported(key));
  }
  const auto version = doc.find("v");
  // The string test must come before `get`, which throws on a value of another type.
  if (version == doc.end() || !version->is_string() || version->get<std::string>() != admission_version) {
    return std::unexpected(ContractError(RefusalCode::UnsupportedVersion, "v"));
  }
  if (auto r = ext::require_empty(doc); !r) return std::unexpected(r.error());

  Admission out;
  auto subject = admission_member(doc, "subject");
  if (!subject) return std::unexpected(subject.error());
  auto definition = body::parse_definition(**subject);
  if (!definition) return std::unexpected(definition.error());
  out.subject = std::move(*definition);

  auto reports = artifact_digests(doc, "reports");
  if (!reports) return std::unexpected(reports.error());
  out.reports = std::move(*reports);
  // Left out or null, `validation` stays empty, which the admit rule below depends on. `reports`
  // has no such leave and must be an array, though it may be empty.
  if (!admission_member_absent(doc, "validation")) {
    auto validation = artifact_digests(doc, "validation");
    if (!validation) return std::unexpected(validation.error());
    out.validation = std::move(*validation);
  }
  // Each of the three may be absent or null on its own, and its field then holds an empty
  // optional.
  for (auto [key, field] : {std::pair{std::string_view("marginal"), &out.marginal},
                            std::pair{std::string_view("regression"), &out.regression},
                            std::pair{std::string_view("reliability"), &out.reliability}}) {
    auto digest = optional_digest(doc, key);
    if (!digest) return std::unexpected(digest.error());
    *field = std::move(*digest);
  }
  if (!admission_member_absent(doc, "authority")) {
    auto authority = admission_authority(doc.at("authority"));
    if (!authority) return std::unexpected(authority.error());
    out.authority = std::move(*authority);
  }
  if (!admission_member_absent(doc, "stakes")) {
    auto stakes = admission_stakes(doc.at("stakes"));
    if (!stakes) return std::unexpected(stakes.error());
    out.stakes = std::move(*stakes);
  }

  // `policy` and `scope` are required and must parse, but their parsed values are dropped: `out`
  // receives neither.
  auto policy = admission_member(doc, "policy");
  if (!policy) return std::unexpected(policy.error());
  if (auto r = body::parse_definition(**policy); !r) return std::unexpected(r.error());
  auto scope = admission_member(doc, "scope");
  if (!scope) return std::unexpected(scope.error());
  if (auto r = body::parse_artifact(**scope); !r) return std::unexpected(r.error());

  const auto decision = doc.find("decision");
  if (decision == doc.end() || !decision->is_string()) return std::unexpected(body::malformed("decision"));
  out.decision = decision->get<std::string>();
  if (out.decision != "admit" && out.decision != "reject" && out.decision != "inconclusive") {
    return std::unexpected(body::unsupported("decision"));
  }
  // Needs both `decision` and `validation` already read. An "admit" with `validation` absent, null
  // or [] is refused as NotAdmitted, while "reject" or "inconclusive" with the same list passes.
  if (out.decision == "admit" && out.validation.empty()) {
    return std::unexpected(
        ContractError(RefusalCode::NotAdmitted, "an admit cites at least one externally validating result in validation"));
  }
  const auto issuer = doc.find("issuer");
  if (issuer == doc.end() || !issuer->is_string()) return std::unexpected(body::malformed("issuer"));
  out.issuer = issuer->get<std::string>();
  if (!body::is_hex64(out.issuer)) return std::unexpected(body::malformed("issuer"));
  auto expires = admission_member(doc, "expires_at");
  if (!expires) return std::unexpected(expires.error());
  auto expires_at = body::unsigned_integer(**expires);
  // The integer reader's own error is replaced, so the refusal names the member. The value is
  // stored without being compared with the current time.
  if (!expires_at) return std::unexpected(body::malformed("expires_at"));
  out.expires_at = *expires_at;
  return out;
}

}  // namespace nostr::eval_ext
