// The shared readers of the own contracts: references, bounds and effects, the
// envelope body, program documents and the provider-switch note.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nostr/contracts/body.h"
#include "nostr/prg.h"
#include "nostr/provider_switch/switched.h"
#include "own_contracts.h"

namespace contract_body_test {

namespace body = nostr::contracts::body;
using own_test::hex64;
using own_test::Json;
using own_test::parse;
using own_test::verdict;

// The prefix is part of the digest text and must be lower case, as one of the artifact cases
// shows.
const std::string kDigest = "sha256:" + hex64('a');
const std::string kKey = hex64('b');

// A case is JSON text, so that it can hold wrong types and unknown members that a typed value
// could not express.
struct Case {
  std::string text;
  std::string expected;  // "" for success
};

// The reader parameter is "auto", which makes this a template that takes each of the body parsers
// without a common type. The text is parsed before the reader runs, so these cases need to be
// valid JSON. Broken JSON is tested through the envelope reader, which takes the raw text.
void expect_cases(const std::vector<Case>& cases, auto reader) {
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(reader(parse(c.text))), c.expected) << c.text;
  }
}

// Extra members are pasted in before the closing brace, so a non-empty argument has to start with
// a comma. With an empty argument this is the smallest artifact that the reader accepts.
std::string artifact_with(const std::string& members) {
  return R"({"digest":")" + kDigest + R"(","size":3,"media_type":"text/markdown")" + members + "}";
}

TEST(ContractBody, ArtifactReferences) {
  // The closing brace is left off on purpose, and each case that uses this text adds its own.
  const std::string event = R"({"kind":30023,"id":")" + hex64('c') + R"(","pubkey":")" + kKey + "\"";
  // Unknown members are reported before bad values, so "url" is named although the digest is wrong
  // as well. The size is an integer from 0, accepted up to 9007199254740991, which is 2^53 - 1;
  // 1.0 is refused despite its whole value. A schema has 1 to 256 characters. A source holds a url
  // or an event, not neither and not both, and the url just has to be non-empty. Error paths
  // follow the nesting, as in "artifact.source.event.kind".
  expect_cases(
      {
          {artifact_with(""), ""},
          {R"({"media_type":"text/markdown","size":3,"digest":")" + kDigest + "\"}", ""},
          {R"({"url":1,"digest":5})", "unsupported_feature: artifact.url"},
          {"[]", "malformed: artifact object"},
          {R"({"size":3,"media_type":"a/b"})", "malformed: artifact.digest"},
          {R"({"digest":"SHA256:)" + hex64('a') + R"(","size":3,"media_type":"a/b"})", "malformed: artifact.digest"},
          {R"({"digest":"sha256:)" + std::string(63, 'a') + R"(","size":3,"media_type":"a/b"})",
           "malformed: artifact.digest"},
          {R"({"digest":"sha256:)" + hex64('A') + R"(","size":3,"media_type":"a/b"})", "malformed: artifact.digest"},
          {R"({"digest":")" + kDigest + R"(","size":0,"media_type":"a/b"})", ""},
          {R"({"digest":")" + kDigest + R"(","size":9007199254740991,"media_type":"a/b"})", ""},
          {R"({"digest":")" + kDigest + R"(","size":1.0,"media_type":"a/b"})", "malformed: artifact.size"},
          {R"({"digest":")" + kDigest + R"(","size":-1,"media_type":"a/b"})", "malformed: artifact.size"},
          {R"({"digest":")" + kDigest + R"(","size":3})", "malformed: artifact.media_type"},
          {R"({"digest":")" + kDigest + R"(","size":3,"media_type":"application/vnd.a+json"})", ""},
          {R"({"digest":")" + kDigest + R"(","size":3,"media_type":"text/Markdown"})", "malformed: media_type"},
          {R"({"digest":")" + kDigest + R"(","size":3,"media_type":"text/plain;charset=utf-8"})",
           "malformed: media_type"},
          {R"({"digest":")" + kDigest + R"(","size":3,"media_type":"/plain"})", "malformed: media_type"},
          {R"({"digest":")" + kDigest + R"(","size":3,"media_type":"text/"})", "malformed: media_type"},
          {artifact_with(R"(,"schema":"")"), "malformed: artifact.schema"},
          {artifact_with(R"(,"schema":")" + std::string(256, 's') + "\""), ""},
          {artifact_with(R"(,"schema":")" + std::string(257, 's') + "\""), "malformed: artifact.schema"},
          {artifact_with(R"(,"sources":[])"), ""},
          {artifact_with(R"(,"sources":{})"), "malformed: artifact.sources"},
          {artifact_with(R"(,"sources":["x"])"), "malformed: artifact.source object"},
          {artifact_with(R"(,"sources":[{"uri":"x"}])"), "unsupported_feature: artifact.source.uri"},
          {artifact_with(R"(,"sources":[{}])"), "malformed: artifact.source"},
          {artifact_with(R"(,"sources":[{"url":"x","event":{}}])"), "malformed: artifact.source"},
          {artifact_with(R"(,"sources":[{"url":""}])"), "malformed: artifact.source.url"},
          {artifact_with(R"(,"sources":[{"url":"not a url"}])"), ""},
          {artifact_with(R"(,"sources":[{"event":)" + event + "}}]"), ""},
          {artifact_with(R"(,"sources":[{"event":{"kind":70000,"id":")" + hex64('c') + R"(","pubkey":")" + kKey +
                         "\"}}]"),
           "malformed: artifact.source.event.kind"},
          {artifact_with(R"(,"event":)" + event + "}"), ""},
          {artifact_with(R"(,"event":{"kind":65536,"id":")" + hex64('c') + R"(","pubkey":")" + kKey + "\"}"),
           "malformed: artifact.event.kind"},
          {artifact_with(R"(,"event":{"kind":1,"id":")" + hex64('C') + R"(","pubkey":")" + kKey + "\"}"),
           "malformed: artifact.event.id"},
          {artifact_with(R"(,"event":{"kind":1,"id":")" + hex64('c') + R"(","pubkey":")" + kKey + R"(","relay":"x"})"),
           "unsupported_feature: artifact.event.relay"},
          {artifact_with(R"(,"event":{"kind":1,"id":")" + hex64('c') + "\"}"), "malformed: artifact.event.pubkey"},
      },
      body::parse_artifact);
}

TEST(ContractBody, EventCoordinates) {
  // The reference around the coordinate stays fixed at kind 30023 and kKey, so a row fails because
  // its coordinate is malformed or disagrees with those two.
  const auto with_coordinate = [&](const std::string& coordinate) {
    return R"({"kind":30023,"id":")" + hex64('c') + R"(","pubkey":")" + kKey + R"(","coordinate":")" + coordinate +
           "\"}";
  };
  // The kind is compared as a number, so "030023" and "+30023" both match 30023. The first two
  // colons split the coordinate and the rest is the identifier, which is why "a:b" is allowed. An
  // empty identifier is refused, and so is a kind or pubkey that differs from the reference
  // itself.
  const std::vector<Case> cases = {
      {with_coordinate("30023:" + kKey + ":slug"), ""},
      {with_coordinate("030023:" + kKey + ":a:b"), ""},
      {with_coordinate("+30023:" + kKey + ":a"), ""},
      {with_coordinate("30023:" + kKey + ":"), "malformed: x.coordinate"},
      {with_coordinate("30023:" + kKey), "malformed: x.coordinate"},
      {with_coordinate("30023:" + hex64('d') + ":slug"), "malformed: x.coordinate"},
      {with_coordinate("1:" + kKey + ":slug"), "malformed: x.coordinate"},
      {with_coordinate(""), "malformed: x.coordinate"},
  };
  // The second argument is the path that starts the error text, hence "x.coordinate". Because of
  // this argument the loop cannot go through expect_cases, which calls a reader with the JSON
  // alone.
  for (const Case& c : cases) EXPECT_EQ(verdict(body::parse_event_ref(parse(c.text), "x")), c.expected) << c.text;
}

TEST(ContractBody, DefinitionReferences) {
  const std::string artifact = artifact_with("");
  // The artifact is valid here, so these rows test the id alone. Rows about the artifact or the
  // event write out their JSON in full.
  const auto definition = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","artifact":)" + artifact + "}";
  };
  // An id is a 64-digit key, a colon, and a lower-case group and name with one slash between them.
  // The name may contain hyphens and underscores. A fault inside the artifact keeps the path
  // "artifact.digest", while a fault in the event is reported under "definition.event". The
  // unknown member in the last row is named before the missing id.
  expect_cases(
      {
          {definition(kKey + ":kb/docker_build-cache"), ""},
          {definition(kKey + ":kb/a/b"), "malformed: definition.id"},
          {definition(kKey + ":Kb/a"), "malformed: definition.id"},
          {definition(kKey + ":kb"), "malformed: definition.id"},
          {definition(std::string(63, 'b') + ":kb/a"), "malformed: definition.id"},
          {R"({"id":")" + kKey + R"(:kb/a","artifact":{"size":1,"media_type":"a/b"}})", "malformed: artifact.digest"},
          {R"({"id":")" + kKey + R"(:kb/a"})", "malformed: definition.artifact"},
          {R"({"id":")" + kKey + R"(:kb/a","artifact":)" + artifact + R"(,"event":{"kind":1}})",
           "malformed: definition.event.id"},
          {R"({"extra":1})", "unsupported_feature: definition.extra"},
      },
      body::parse_definition);

  // Reading and writing agree.
  auto read = body::parse_definition(parse(R"({"id":")" + kKey + R"(:kb/a","artifact":)" +
                                           artifact_with(R"(,"schema":"s","sources":[{"url":"u"}])") + "}"));
  ASSERT_TRUE(read.has_value());
  // The value read is written out and read again, and both results must be equal. The schema and
  // sources are included so that a writer that dropped an optional member would make this fail.
  EXPECT_EQ(body::parse_definition(body::to_json(*read)), read);
}

TEST(ContractBody, ArtifactBytes) {
  const std::string bytes = "# x";
  body::ArtifactRef artifact;
  // The digest is computed from the bytes, so the first check passes through real agreement and
  // not through a copied constant. The size of 3 is the length of "# x".
  artifact.digest = nostr::contracts::json::digest_bytes(bytes);
  artifact.size = 3;
  artifact.media_type = "text/markdown";
  EXPECT_EQ(verdict(body::check_artifact_bytes(artifact, bytes)), "");
  // Adding a character changes both the size and the digest, and the size is the one reported. The
  // next check keeps the length at three bytes, so it reaches the digest.
  EXPECT_EQ(verdict(body::check_artifact_bytes(artifact, bytes + "!")), "identity_mismatch: artifact size");
  EXPECT_EQ(verdict(body::check_artifact_bytes(artifact, "# y")), "identity_mismatch: artifact digest");
}

TEST(ContractBody, Bounds) {
  // A wrong type is malformed, whereas an unknown name of the right type is an unsupported
  // feature: compare a bound of 1 with "gas". The minimum may equal the ceiling, so 10 with 10
  // passes and 11 with 10 does not. That last row also lacks the assurance, so the range is
  // checked earlier. A spend bound needs a currency, and lower case, an empty text and a code of
  // seventeen letters are all refused.
  expect_cases(
      {
          {R"({"bound":"fuel","ceiling":0,"assurance":"host","mechanism":"wasm"})", ""},
          {R"({"bound":1,"ceiling":0,"assurance":"host","mechanism":"m"})", "malformed: bound.bound"},
          {R"({"bound":"gas","ceiling":0,"assurance":"host","mechanism":"m"})", "unsupported_feature: bound.bound"},
          {R"({"ceiling":0})", "malformed: bound.bound"},
          {R"({"bound":"calls","ceiling":1.5,"assurance":"host","mechanism":"m"})", "malformed: bound.ceiling"},
          {R"({"bound":"calls","ceiling":10,"minimum":10,"assurance":"host","mechanism":"m"})", ""},
          {R"({"bound":"calls","ceiling":10,"minimum":11})", "incompatible: minimum exceeds ceiling"},
          {R"({"bound":"calls","ceiling":10,"minimum":-1})", "malformed: bound.minimum"},
          {R"({"bound":"calls","ceiling":10,"assurance":"Host","mechanism":"m"})",
           "unsupported_feature: bound.assurance"},
          {R"({"bound":"calls","ceiling":10,"assurance":"trusted_executor","mechanism":"-m"})",
           "malformed: bound.mechanism"},
          {R"({"bound":"calls","ceiling":10,"assurance":"host","mechanism":"M"})", "malformed: bound.mechanism"},
          {R"({"bound":"spend_microunits","ceiling":10,"assurance":"host","mechanism":"m","currency":"USD"})", ""},
          {R"({"bound":"spend_microunits","ceiling":10,"assurance":"host","mechanism":"m"})",
           "malformed: spend bound requires a currency"},
          {R"({"bound":"spend_microunits","ceiling":10,"assurance":"host","mechanism":"m","currency":"usd"})",
           "malformed: currency"},
          {R"({"bound":"spend_microunits","ceiling":10,"assurance":"host","mechanism":"m","currency":""})",
           "malformed: currency"},
          {R"({"bound":"spend_microunits","ceiling":10,"assurance":"host","mechanism":"m","currency":"ABCDEFGHIJKLMNOPQ"})",
           "malformed: currency"},
          {R"({"limit":1,"bound":"x"})", "unsupported_feature: bound.limit"},
          {"1", "malformed: bound object"},
      },
      body::parse_bound);
  // A bound on time does not need a currency, but one that is given is kept and not refused.
  auto wall = body::parse_bound(
      parse(R"({"bound":"wall_ms","ceiling":5,"assurance":"host","mechanism":"m","currency":"EUR"})"));
  ASSERT_TRUE(wall.has_value());
  EXPECT_EQ(wall->currency, "EUR");
  EXPECT_EQ(wall->bound, body::Resource::WallMs);
}

TEST(ContractBody, Effects) {
  // The three flags are shared by the rows about lists. A row about a flag writes them out,
  // because it needs to change one or leave it out.
  const std::string flags = R"("process":false,"delegates":false,"spend":false)";
  // A list may be empty and may repeat an entry, but it has to be an array of plain names: "a_b"
  // and "x-y" pass, while "a/b" and the empty text do not. The flags must be real booleans, so 0
  // does not stand for false. A missing flag is refused and not taken as false.
  expect_cases(
      {
          {R"({"reads":[],"writes":[],"network":[],)" + flags + "}", ""},
          {R"({"reads":["repo","repo"],"writes":["a_b"],"network":["x-y"],)" + flags + "}", ""},
          {R"({"reads":["a/b"],"writes":[],"network":[],)" + flags + "}", "malformed: effects.reads"},
          {R"({"reads":[],"writes":[""],"network":[],)" + flags + "}", "malformed: effects.writes"},
          {R"({"reads":[],"writes":[],"network":{},)" + flags + "}", "malformed: effects.network"},
          {R"({"reads":[],"writes":[],"network":[],"process":0,"delegates":false,"spend":false})",
           "malformed: effects.process"},
          {R"({"reads":[],"writes":[],"network":[],"process":true,"delegates":false})", "malformed: effects.spend"},
          {R"({"files":1})", "unsupported_feature: effects.files"},
      },
      body::parse_effects);
}

TEST(ContractBody, EnvelopeBodies) {
  // The schema is optional for an artifact on its own but required inside an envelope, so the
  // shared artifact carries one.
  const std::string artifact = artifact_with(R"(,"schema":"s")");
  // The version, the empty requires list and the artifact are valid here. Rows that test one of
  // those three spell out the envelope themselves.
  const auto body_with = [&](const std::string& members) {
    return R"({"v":"velquarine.artifact-envelope.v1","requires":[],"artifact":)" + artifact + members + "}";
  };
  // The times are one apart, the smallest gap that passes, since equal times are refused below.
  // The inline member is null but present, because leaving it out is refused.
  const std::string times = R"(,"inline":null,"issued_at":10,"retain_until":11)";
  // {} as an inline artifact: two bytes with their own digest.
  const std::string empty_inline =
      R"({"v":"velquarine.artifact-envelope.v1","requires":[],"artifact":{"digest":")" +
      nostr::contracts::json::digest_bytes("{}") +
      R"(","size":2,"media_type":"application/json","schema":"s"},"inline":{},"issued_at":1,"retain_until":2})";
  // The short rows fix the order of checks: the version, the requires list, unknown members, the
  // artifact, the inline value and the times. In the requires list, a capital or a repeat is
  // malformed, but the well-formed name "a" is an unsupported feature. Inline content must be null
  // or an object and has to match the artifact: {"a":1} is seven bytes long, but the artifact says
  // 3, so the size is reported. Optional meta may be an empty object but not null.
  const std::vector<Case> cases = {
      {body_with(times), ""},
      {body_with(times + R"(,"meta":{})"), ""},
      {empty_inline, ""},
      {body_with(times + R"(,"meta":null)"), "malformed: envelope.meta"},
      {R"({"v":"velquarine.artifact-envelope.v2","requires":[]})", "unsupported_version: envelope.v"},
      {R"({"v":1,"requires":[]})", "malformed: envelope.v"},
      {R"({"v":"velquarine.artifact-envelope.v1"})", "malformed: envelope.requires"},
      {R"({"v":"velquarine.artifact-envelope.v1","requires":["A"]})", "malformed: envelope.requires"},
      {R"({"v":"velquarine.artifact-envelope.v1","requires":["a","a"]})", "malformed: envelope.requires"},
      {R"({"v":"velquarine.artifact-envelope.v1","requires":["a"]})", "unsupported_feature: envelope.requires"},
      {R"({"v":"velquarine.artifact-envelope.v1","requires":[],"extra":1})", "unsupported_feature: envelope.extra"},
      {R"({"v":"velquarine.artifact-envelope.v1","requires":[]})", "malformed: envelope.artifact"},
      {R"({"v":"velquarine.artifact-envelope.v1","requires":[],"artifact":)" + artifact_with("") + "}",
       "malformed: envelope artifact schema is required"},
      {body_with(""), "malformed: envelope.inline"},
      {body_with(R"(,"inline":"x")"), "malformed: envelope.inline"},
      {body_with(R"(,"inline":[])"), "malformed: envelope.inline"},
      {body_with(R"(,"inline":{"a":1},"issued_at":1,"retain_until":2)"), "identity_mismatch: artifact size"},
      {body_with(R"(,"inline":{"a"},"issued_at":1)"), "malformed"},  // not JSON: the reader's own refusal
      {body_with(R"(,"inline":null,"retain_until":2)"), "malformed: envelope.issued_at"},
      {body_with(R"(,"inline":null,"issued_at":1.0,"retain_until":2)"), "malformed: envelope.issued_at"},
      {body_with(R"(,"inline":null,"issued_at":1)"), "malformed: envelope.retain_until"},
      {body_with(R"(,"inline":null,"issued_at":5,"retain_until":5)"), "malformed: retention does not follow issuance"},
  };
  for (const Case& c : cases) {
    // This reader takes the raw text and parses it itself, so invalid JSON gives a verdict like
    // the other faults.
    const std::string got = verdict(body::parse_envelope_body(c.text));
    // A bare "malformed" in the table means that just the code is compared. The words after it
    // come from the JSON parser and are not fixed by this test.
    if (c.expected == "malformed") {
      EXPECT_TRUE(got.starts_with("malformed: ")) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(ContractBody, ProgramDocumentsUseTheStrictCeiling) {
  // The letters number two less than the ceiling, and the two quotes bring the text to exactly
  // that many bytes. It has to pass, since the limit itself is allowed.
  std::string exact = "\"" + std::string(nostr::prg::document_ceiling - 2, 'a') + "\"";
  EXPECT_TRUE(nostr::prg::parse_json(exact).has_value());
  // The added space leaves the JSON valid, so the refusal shows that the limit counts the bytes of
  // the text and not those of the parsed value.
  EXPECT_EQ(verdict(nostr::prg::parse_json(exact + " ")), "limit_exceeded: body exceeds the configured byte ceiling");
  // A repeated key is refused instead of one value replacing the other. The first 11 characters
  // are just "malformed: ", so the parser's own wording stays free to change.
  EXPECT_EQ(verdict(nostr::prg::parse_json(R"({"a":1,"a":2})")).substr(0, 11), "malformed: ");
}

TEST(ContractBody, ProviderSwitchNotes) {
  using nostr::provider_switch::switched::Switched;
  // This is the longest model name accepted in a note. The second row adds one more letter and
  // loses the note.
  const std::string m128(128, 'm');
  // A row holds the note as JSON, the model named by the message, whether a note should result,
  // and which message model it should keep.
  struct NoteCase {
    std::string note;
    std::optional<std::string> message_model;
    bool present;
    std::optional<std::string> kept;
  };
  // A fault in the note itself drops the whole note: a model that is empty, too long or has a
  // space, or a provider written with capitals. A fault in the message model drops just that model
  // and keeps the note. This covers the "kb:" and "bank:" prefixes, 129 characters and a tab,
  // while plain "bank" is kept because the colon is missing. Unlike the contract readers above,
  // this one lets an unknown member pass.
  const std::vector<NoteCase> cases = {
      {R"({"provider":"openrouter","why":"timeout","model":")" + m128 + "\"}", std::nullopt, true, std::nullopt},
      {R"({"provider":"openrouter","why":"timeout","model":")" + m128 + "m\"}", std::nullopt, false, std::nullopt},
      {R"({"provider":"openrouter","why":"timeout","model":""})", std::nullopt, false, std::nullopt},
      {R"({"provider":"openrouter","why":"timeout","model":"a b"})", std::nullopt, false, std::nullopt},
      {R"({"provider":"OpenRouter","why":"timeout","model":"m"})", std::nullopt, false, std::nullopt},
      {R"({"provider":"vercel","why":"Error","model":"m"})", std::nullopt, false, std::nullopt},
      {R"({"provider":"velquarine","why":"refused","model":"m","extra":[1]})", "gpt-x", true, "gpt-x"},
      {R"({"provider":"other","why":"error","model":"m"})", "kb:entry", true, std::nullopt},
      {R"({"provider":"other","why":"error","model":"m"})", "bank:x", true, std::nullopt},
      {R"({"provider":"other","why":"error","model":"m"})", "bank", true, "bank"},
      {R"({"provider":"other","why":"error","model":"m"})", std::string(129, 'x'), true, std::nullopt},
      {R"({"provider":"other","why":"error","model":"m"})", "a\tb", true, std::nullopt},
      {R"("openrouter")", std::nullopt, false, std::nullopt},
      {"null", std::nullopt, false, std::nullopt},
  };
  for (const NoteCase& c : cases) {
    // The parser returns an optional value and gives no reason for a refusal, so the row can check
    // presence but no error text.
    const auto note = Switched::parse(parse(c.note), c.message_model);
    ASSERT_EQ(note.has_value(), c.present) << c.note;
    // When no note is expected there is no model to compare, and reading through an empty result
    // would be undefined behavior.
    if (note) EXPECT_EQ(note->message_model, c.kept) << c.note;
  }
}

}  // namespace contract_body_test
