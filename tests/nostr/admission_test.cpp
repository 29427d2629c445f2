// The evaluation admission document: what it must hold, and the first refusal of
// each fault in its display form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/eval_ext.h"

namespace admission_tests {

using Json = nlohmann::ordered_json;
namespace body = nostr::contracts::body;

// Builds a reference whose digest is one digit repeated 64 times, so different digits tell the
// artifacts apart. It goes through to_json, so the tests follow the contract's own field layout.
Json artifact(char digit) {
  body::ArtifactRef ref;
  ref.digest = "sha256:" + std::string(64, digit);
  ref.size = 10;
  ref.media_type = "application/json";
  return body::to_json(ref);
}

// Returns a fresh, valid admit on each call, so a case can spoil its copy without touching the
// next.
Json admission() {
  const std::string issuer(64, 'a');
  // In this JSON library a braced list of key and value pairs becomes an object. The lists are
  // therefore written with Json::array, which keeps even an empty or one-element list an array.
  return {{"v", "velquarine.eval-admission.v1"},
          {"requires", Json::array()},
          {"subject", {{"id", issuer + ":knowledge/tool-x"}, {"artifact", artifact('1')}}},
          {"reports", Json::array({artifact('2')})},
          {"validation", Json::array({artifact('2')})},
          {"policy", {{"id", issuer + ":knowledge/reviewed-pairs"}, {"artifact", artifact('3')}}},
          {"scope", artifact('4')},
          {"decision", "admit"},
          {"issuer", issuer},
          {"expires_at", 100},
          {"stakes", {{"severity", "low"}, {"authority", "none"}, {"reversibility", "reversible"}}}};
}

TEST(EvalAdmission, ReadsTheDocumentAndRefusesTheFirstFault) {
  // A case edits the valid document and names the exact display text it expects, which is an error
  // code, a colon and the field or reason.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string expected;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"as drafted", [](Json&) {}, ""},
      {"meta is allowed",
       [](Json& d) {
         d["meta"] = {{"note", 1}};
       },
       ""},
      {"reject needs no validation", [](Json& d) { d["decision"] = "reject", d["validation"] = nullptr; }, ""},
      {"admit without validation", [](Json& d) { d["validation"] = nullptr; },
       "not_admitted: an admit cites at least one externally validating result in validation"},
      {"another key", [](Json& d) { d["extra"] = 1; }, "unsupported_feature: extra"},
      {"another version", [](Json& d) { d["v"] = "velquarine.eval-admission.v2"; }, "unsupported_version: v"},
      {"requirements", [](Json& d) { d["requires"] = Json::array({"x"}); }, "unsupported_feature: requires"},
      {"stakes outside their values", [](Json& d) { d["stakes"]["severity"] = "grave"; },
       "unsupported_feature: stakes"},
      {"authority without after",
       [](Json& d) {
         // The valid document has no authority, so it is optional; once present it needs both
         // sides, and the missing one is named.
         d["authority"] = {{"before", artifact('5')}};
       },
       "malformed: after"},
      {"unknown decision", [](Json& d) { d["decision"] = "maybe"; }, "unsupported_feature: decision"},
      {"upper-case issuer", [](Json& d) { d["issuer"] = std::string(64, 'A'); }, "malformed: issuer"},
      {"negative expiry", [](Json& d) { d["expires_at"] = -1; }, "malformed: expires_at"},
      {"no scope", [](Json& d) { d.erase("scope"); }, "malformed: scope"},
      {"subject id too long",
       [](Json& d) { d["subject"]["id"] = std::string(64, 'a') + ":knowledge/" + std::string(65, 'x'); },
       "malformed: definition.id"},
      {"not an object", [](Json& d) { d = Json::array(); }, "malformed: admission"},
  };
  // Each edited document is turned into text first, because the parser takes text and not a JSON
  // value.
  for (const auto& c : cases) {
    Json doc = admission();
    c.edit(doc);
    auto read = nostr::eval_ext::parse_admission(doc.dump());
    // A successful read is mapped to an empty string, so one comparison covers accepted and
    // refused cases alike.
    EXPECT_EQ(read ? std::string() : read.error().display(), c.expected) << c.name;
    if (read) EXPECT_EQ(read->issuer, std::string(64, 'a')) << c.name;
  }
  auto read = nostr::eval_ext::parse_admission(admission().dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->decision, "admit");
  // Validation is read as bare digests, without size and media type.
  EXPECT_EQ(read->validation, std::vector<std::string>{"sha256:" + std::string(64, '2')});
  EXPECT_EQ(read->expires_at, 100u);
}

}  // namespace admission_tests
