/*
 * Checks reading and writing of observation records: an envelope with schema, scope, sequence
 * number and optional ids around a Body whose kind decides its members. The table tests pair input
 * text with an outcome, and check_cases runs each row through a reader that both parses and writes
 * back. Other tests build records in code, write them, and in part parse and write them again. The
 * last one covers bounded, which shortens text to a byte limit without splitting a UTF-8
 * character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_contract/observation.h"
#include "test_support.h"

namespace route_contract_observation_test {

using route_contract::observation::Body;
using route_contract::observation::bounded;
using route_contract::observation::Observation;
using route_contract::observation::Scope;
using route_contract_test::json;
using route_contract_test::outcome;

struct Case {
  std::string input;
  std::string expected;  // "ok: " and the record written back, or the refusal
};

// read is a plain function pointer, so an instance of outcome or the body wrapper below fits, but
// a capturing lambda does not. The input is printed on failure because the rows have no names.
void check_cases(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// Members stand in the order the writer uses, so the same text serves as input and as expected
// output.
const std::string scope_text = R"({"host":"local","task":"t1","turn":1,"generation":2})";

// Joins text by hand instead of using the writer under test. members has to begin with its own
// comma, as in ,"seq":1, and is not checked, which lets the tables repeat members or leave them
// out.
std::string envelope(const std::string& members) {
  return R"({"schema":"velquarine.quorb.observation.v1","scope":)" + scope_text + members + "}";
}

TEST(Observation, EnvelopeWritesOnlyPresentOptionalMembers) {
  Observation o;
  o.schema = route_contract::observation::schema;
  o.scope = Scope{"local", "t1", 1, 2};
  o.seq = 1;
  // An empty after inside the body is written as null, while the envelope's own empty
  // native_session, item and child are left out.
  o.body = Body{Body::Gap{}};
  const std::string minimal = envelope(R"(,"seq":1,"body":{"kind":"gap","after":null})");
  EXPECT_EQ(o.compact(), minimal);
  auto back = Observation::parse(minimal);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->native_session || back->item || back->child);

  o.native_session = "s";
  o.item = "i";
  o.child = "c";
  EXPECT_EQ(o.compact(),
            envelope(R"(,"seq":1,"native_session":"s","item":"i","child":"c","body":{"kind":"gap","after":null})"));
  EXPECT_EQ(o.pretty(), platform::json::pretty(o.to_json()));
  EXPECT_TRUE(
      o.pretty().starts_with("{\n  \"schema\": \"velquarine.quorb.observation.v1\",\n  \"scope\": {\n    \"host\""));
}

TEST(Observation, CompactTextIsTheCompactFormOfTheValue) {
  using route_contract::observation::Channel;
  using route_contract::observation::Ending;
  using route_contract::observation::PlanStatus;
  using route_contract::observation::RequestKind;
  using route_contract::observation::TextMode;
  // Holds what an escaper can get wrong: a quote, a backslash, a control without a short escape, a
  // newline, characters of two and four bytes, a slash and 0x7F.
  const std::string odd = "q\"\\\x01\n\xC3\xA9\xF0\x9F\x98\x80/\x7f";
  // Several optional members appear both empty and filled, and lists both empty and with entries,
  // since the compact text and the JSON value could drift apart there. The usage entry mixes a
  // missing count, 0 and the largest u64, 18446744073709551615.
  const std::vector<Body> bodies = {
      Body{Body::Started{odd, "m"}},
      Body{Body::Session{}},
      Body{Body::Session{"m", odd}},
      Body{Body::Text{Channel::Reasoning, TextMode::Delta, odd, true, true}},
      Body{Body::ToolStarted{"Bash", R"({"command":"ls"})"}},
      Body{Body::ToolResult{odd, true, false}},
      Body{Body::Plan{}},
      Body{Body::Plan{{{odd, PlanStatus::InProgress}, {"b", PlanStatus::Completed}}}},
      Body{Body::Request{"r", RequestKind::Approval, odd, {}}},
      Body{Body::Request{"r", RequestKind::Question, "t", {"a", odd}}},
      Body{Body::Artifact{"a/b.txt", ""}},
      Body{Body::Context{std::nullopt, 5}},
      Body{Body::Usage{{1, std::nullopt, 0, 18446744073709551615ULL}}},
      Body{Body::RateLimit{"rejected", std::nullopt}},
      Body{Body::Policy{"Bash", "needs approval"}},
      Body{Body::Ended{Ending::Failed, odd}},
      Body{Body::Ended{Ending::Completed, std::nullopt}},
      Body{Body::Gap{7}},
      Body{Body::Unknown{}},
  };
  for (const auto& b : bodies) {
    // Positional values follow the field order: schema, scope, seq, native_session, item, child,
    // body. item stays empty between two filled ids, so a comma written for a missing member would
    // show.
    Observation o{
        std::string(route_contract::observation::schema), Scope{odd, "t", 1, 2}, 9, odd, std::nullopt, "c", b};
    EXPECT_EQ(o.compact(), platform::json::compact(o.to_json()));
    auto back = Observation::parse(o.compact());
    ASSERT_TRUE(back) << back.error();
    // Comparing the rewritten text covers the whole record without needing equality on
    // Observation.
    EXPECT_EQ(back->compact(), o.compact());
  }
  EXPECT_EQ((Scope{odd, "t", 1, 2}).compact(), platform::json::compact((Scope{odd, "t", 1, 2}).to_json()));
}

TEST(Observation, ReadingRules) {
  const std::string body = R"("body":{"kind":"gap","after":3})";
  // A null optional id and an unknown member leave no trace, so the first two rows shrink to this
  // text.
  const std::string written = envelope(R"(,"seq":7,)" + body);
  // Null separates optional members from required ones: item may be null, schema may not. A second
  // scope is reported as a duplicate, not for the members that {} lacks. seq takes integers from 0
  // up; 5.0 is refused although it is whole, because the JSON type decides. Text after the closing
  // brace is reported ahead of the members missing from {}.
  check_cases(
      {
          {envelope(R"(,"seq":7,"item":null,)" + body), "ok: " + written},
          {envelope(R"(,"seq":7,"note":{"x":[1]},"native_session":null,)" + body), "ok: " + written},
          {envelope(R"(,"seq":7,"seq":8,)" + body), "duplicate field `seq`"},
          {envelope(R"(,"scope":{},"seq":7,)" + body), "duplicate field `scope`"},
          {envelope(R"(,"seq":7)"), "missing field `body`"},
          {envelope(R"(,)" + body), "missing field `seq`"},
          {R"({"schema":"x","seq":1,)" + body + "}", "missing field `scope`"},
          {R"({"scope":)" + scope_text + R"(,"seq":1,)" + body + "}", "missing field `schema`"},
          {envelope(R"(,"seq":0,)" + body), "ok: " + envelope(R"(,"seq":0,)" + body)},
          {envelope(R"(,"seq":-1,)" + body), "invalid value: integer `-1`, expected u64"},
          {envelope(R"(,"seq":1.5,)" + body), "invalid type: floating point `1.5`, expected u64"},
          {envelope(R"(,"seq":5.0,)" + body), "invalid type: floating point `5.0`, expected u64"},
          {envelope(R"(,"seq":"1",)" + body), "invalid type: string \"1\", expected u64"},
          {envelope(R"(,"seq":1,"item":2,)" + body), "invalid type: integer `2`, expected a string"},
          {envelope(R"(,"seq":1,"body":"gap")"), "invalid type: string \"gap\", expected internally tagged enum Body"},
          {R"({"schema":null,"scope":)" + scope_text + R"(,"seq":1,)" + body + "}",
           "invalid type: null, expected a string"},
          {R"(["s"])", "invalid length 1, expected struct Observation with 7 elements"},
          {"\"observation\"", "invalid type: string \"observation\", expected struct Observation"},
          {"{} x", "malformed: trailing data"},
      },
      outcome<Observation>);
  // Any schema text reads; its consumers judge it.
  auto v2 = Observation::parse(R"({"schema":"velquarine.quorb.observation.v2","scope":)" + scope_text + R"(,"seq":1,)" +
                               body + "}");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->schema, "velquarine.quorb.observation.v2");
  // The array form: all seven values, the optional ones possibly null.
  auto array = Observation::parse(R"(["s",["local","t1",1,2],4,null,"i",null,["gap",3]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->compact(),
            R"({"schema":"s","scope":)" + scope_text + R"(,"seq":4,"item":"i","body":{"kind":"gap","after":3}})");
}

TEST(Scope, EqualityAndText) {
  const Scope a{"local", "t", 1, 2};
  EXPECT_EQ(a, (Scope{"local", "t", 1, 2}));
  EXPECT_NE(a, (Scope{"local", "t", 1, 3}));
  EXPECT_NE(a, (Scope{"Local", "t", 1, 2}));
  EXPECT_EQ(a.compact(), R"({"host":"local","task":"t","turn":1,"generation":2})");
  // Member names match by case: Host is ignored as unknown, which leaves host missing. A reversed
  // object reads, but the fixed order is written. Too few array elements name the struct and the 4
  // it wants; too many get a different message.
  check_cases(
      {
          {R"({"Host":"local","task":"t","turn":1,"generation":2})", "missing field `host`"},
          {R"({"generation":2,"turn":1,"task":"t","host":"h"})",
           R"(ok: {"host":"h","task":"t","turn":1,"generation":2})"},
          {R"(["h","t",1,2])", R"(ok: {"host":"h","task":"t","turn":1,"generation":2})"},
          {R"(["h","t",1])", "invalid length 3, expected struct Scope with 4 elements"},
          {R"(["h","t",1,2,3])", "invalid length 5, expected fewer elements in array"},
      },
      outcome<Scope>);
}

std::string body(std::string_view text) { return outcome<Body>(text); }

// kind picks which members are read. An unfamiliar kind becomes unknown, so the record still
// reads, whereas a bad value inside a known kind refuses it.
TEST(ObservationBody, TaggingAndLifecycleKinds) {
  // The tag may come last, so the result cannot depend on seeing it first. Kinds match by case:
  // Started becomes unknown and loses its members. A gap ignores provider and model but refuses a
  // repeated after. 18446744073709551616 is one more than a u64 holds, so it is read as a float
  // and refused by type, while -1 stays an integer and is refused by value. An enum may also be an
  // object with one null member, as in {"failed":null}. In array form, started wants all three
  // elements, and an unknown kind allows nothing after it.
  check_cases(
      {
          {R"({"kind":"started","provider":"claude","model":"m","version":"1"})",
           R"(ok: {"kind":"started","provider":"claude","model":"m"})"},
          {R"({"provider":"claude","model":"m","kind":"started"})",
           R"(ok: {"kind":"started","provider":"claude","model":"m"})"},
          {R"({"kind":"started","provider":"claude"})", "missing field `model`"},
          {R"({"kind":"started","provider":"claude","model":null})", "invalid type: null, expected a string"},
          {R"({"kind":"session"})", R"(ok: {"kind":"session","model":null,"version":null})"},
          {R"({"kind":"gap","after":0})", R"(ok: {"kind":"gap","after":0})"},
          {R"({"kind":"gap","after":18446744073709551615})", R"(ok: {"kind":"gap","after":18446744073709551615})"},
          {R"({"kind":"gap","after":null})", R"(ok: {"kind":"gap","after":null})"},
          {R"({"kind":"gap","after":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"kind":"gap","after":1.5})", "invalid type: floating point `1.5`, expected u64"},
          {R"({"kind":"gap","after":18446744073709551616})",
           "invalid type: floating point `1.8446744073709552e19`, expected u64"},
          {R"({"kind":"gap","after":"7"})", "invalid type: string \"7\", expected u64"},
          {R"({"kind":"gap","provider":"p","model":"m"})", R"(ok: {"kind":"gap","after":null})"},
          {R"({"kind":"ended","ending":"Completed"})",
           "unknown variant `Completed`, expected one of `completed`, `interrupted`, `failed`"},
          {R"({"kind":"ended","ending":"done"})",
           "unknown variant `done`, expected one of `completed`, `interrupted`, `failed`"},
          {R"({"kind":"ended","ending":"interrupted"})",
           R"(ok: {"kind":"ended","ending":"interrupted","message":null})"},
          {R"({"kind":"ended","ending":{"failed":null},"message":"m"})",
           R"(ok: {"kind":"ended","ending":"failed","message":"m"})"},
          {R"({"kind":"teleport","provider":"p","anything":[1,{}]})", R"(ok: {"kind":"unknown"})"},
          {R"({"kind":"Started","provider":"p","model":"m"})", R"(ok: {"kind":"unknown"})"},
          {R"({"kind":"unknown","x":1})", R"(ok: {"kind":"unknown"})"},
          {R"({"kind":""})", R"(ok: {"kind":"unknown"})"},
          {R"({"provider":"p","model":"m"})", "missing field `kind`"},
          {R"({"kind":"started","provider":"p","model":"m","kind":"started"})", "duplicate field `kind`"},
          {R"({"kind":"gap","after":1,"after":2})", "duplicate field `after`"},
          {R"({"kind":0})", "invalid type: integer `0`, expected a string"},
          {R"("started")", "invalid type: string \"started\", expected internally tagged enum Body"},
          {R"(null)", "invalid type: null, expected internally tagged enum Body"},
          // The array form: the kind, then every field.
          {R"(["started","p","m"])", R"(ok: {"kind":"started","provider":"p","model":"m"})"},
          {R"(["started","p"])", "invalid length 2, expected struct Started with 3 elements"},
          {R"(["teleport"])", R"(ok: {"kind":"unknown"})"},
          {R"(["teleport",1])", "invalid length 2, expected fewer elements in array"},
          {R"([])", "invalid length 0, expected a kind and its members"},
          {R"([7,"p","m"])", "invalid type: integer `7`, expected a string"},
      },
      body);
}

TEST(ObservationBody, RequestsPolicyAndAccounting) {
  // The counts in usage are optional one by one: a missing one becomes null, not 0, so an
  // unreported count stays apart from a real zero. The object itself is required and may not be
  // null. As an array it may stop early: [1,2] fills input and output and leaves both cache counts
  // null, while a fifth element is refused. rate_limit needs its status but not resets_at. choices
  // may be an empty list but not null, and one entry of the wrong type refuses the whole request.
  check_cases(
      {
          {R"({"kind":"usage","usage":{}})",
           R"(ok: {"kind":"usage","usage":{"input":null,"output":null,"cache_read":null,"cache_write":null}})"},
          {R"({"kind":"usage","usage":{"cache_write":4,"input":0,"other":1}})",
           R"(ok: {"kind":"usage","usage":{"input":0,"output":null,"cache_read":null,"cache_write":4}})"},
          {R"({"kind":"usage","usage":[1,2]})",
           R"(ok: {"kind":"usage","usage":{"input":1,"output":2,"cache_read":null,"cache_write":null}})"},
          {R"({"kind":"usage","usage":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array"},
          {R"({"kind":"usage","usage":null})", "invalid type: null, expected struct Usage"},
          {R"({"kind":"usage","usage":"5"})", "invalid type: string \"5\", expected struct Usage"},
          {R"({"kind":"usage"})", "missing field `usage`"},
          {R"({"kind":"usage","usage":{"input":1,"input":2}})", "duplicate field `input`"},
          {R"({"kind":"context"})", R"(ok: {"kind":"context","used":null,"capacity":null})"},
          {R"({"kind":"rate_limit","status":"allowed"})",
           R"(ok: {"kind":"rate_limit","status":"allowed","resets_at":null})"},
          {R"({"kind":"rate_limit","resets_at":5})", "missing field `status`"},
          {R"({"kind":"rate_limit","status":"s","resets_at":18446744073709551615})",
           R"(ok: {"kind":"rate_limit","status":"s","resets_at":18446744073709551615})"},
          {R"({"kind":"rate_limit","status":"s","resets_at":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"kind":"request","choices":[],"text":"Go?","request":"approval","id":"r1"})",
           R"(ok: {"kind":"request","id":"r1","request":"approval","text":"Go?","choices":[]})"},
          {R"({"kind":"request","id":"r","request":"Question","text":"t","choices":[]})",
           "unknown variant `Question`, expected `question` or `approval`"},
          {R"({"kind":"request","id":"r","request":"question","text":"t","choices":["a",1]})",
           "invalid type: integer `1`, expected a string"},
          {R"({"kind":"request","id":"r","request":{"question":null},"text":"t","choices":null})",
           "invalid type: null, expected a sequence"},
          {R"({"kind":"policy","tool":"Bash","decision":"allowed once","why":"x"})",
           R"(ok: {"kind":"policy","tool":"Bash","decision":"allowed once"})"},
          {R"({"kind":"policy","tool":"Bash","tool":"Edit","decision":"denied"})", "duplicate field `tool`"},
      },
      body);
}

TEST(ObservationBody, TextPlansToolsAndArtifacts) {
  // truncated reads as false when left out, but an explicit null is refused, since it is a boolean
  // with a default and not an optional; complete has no default. Being last, truncated may also be
  // missing from the array form, where five elements are enough. input is text that may hold JSON:
  // an object is refused, and the quoted form comes back unchanged. Plan items may mix objects and
  // arrays in one list and are written as objects. One unknown status refuses the plan, and
  // in-progress with a hyphen is unknown.
  check_cases(
      {
          {R"({"kind":"text","channel":"text","mode":"delta","text":"hi","complete":false})",
           R"(ok: {"kind":"text","channel":"text","mode":"delta","text":"hi","complete":false,"truncated":false})"},
          {R"({"kind":"text","channel":"text","mode":"delta","text":"hi","complete":false,"truncated":null})",
           "invalid type: null, expected a boolean"},
          {R"({"kind":"text","channel":"text","mode":"delta","text":"hi"})", "missing field `complete`"},
          {R"({"kind":"text","mode":"delta","text":"hi","complete":true})", "missing field `channel`"},
          {R"({"kind":"text","channel":"text","mode":"Snapshot","text":"hi","complete":true})",
           "unknown variant `Snapshot`, expected `delta` or `snapshot`"},
          {R"({"kind":"text","channel":"thinking","mode":"delta","text":"hi","complete":true})",
           "unknown variant `thinking`, expected `text` or `reasoning`"},
          {R"({"kind":"text","channel":"text","mode":"delta","text":"a","text":"b","complete":true})",
           "duplicate field `text`"},
          {R"({"kind":"text","channel":"text","mode":"delta","text":"a","complete":1})",
           "invalid type: integer `1`, expected a boolean"},
          {R"(["text","reasoning","snapshot","t",true])",
           R"(ok: {"kind":"text","channel":"reasoning","mode":"snapshot","text":"t","complete":true,"truncated":false})"},
          {R"({"kind":"tool_started","name":"Bash","input":{"command":"ls"}})", "invalid type: map, expected a string"},
          {R"({"kind":"tool_started","name":"Bash","input":"{\"command\":\"ls\"}"})",
           R"(ok: {"kind":"tool_started","name":"Bash","input":"{\"command\":\"ls\"}"})"},
          {R"({"kind":"tool_started","name":"Bash"})", "missing field `input`"},
          {R"({"kind":"tool_result","text":"out"})", "missing field `failed`"},
          {R"({"kind":"tool_result","text":"out","failed":true})",
           R"(ok: {"kind":"tool_result","text":"out","failed":true,"truncated":false})"},
          {R"({"kind":"plan","items":[]})", R"(ok: {"kind":"plan","items":[]})"},
          {R"({"kind":"plan","items":[{"text":"a","status":"in_progress","x":1},["b","completed"]]})",
           R"(ok: {"kind":"plan","items":[{"text":"a","status":"in_progress"},{"text":"b","status":"completed"}]})"},
          {R"({"kind":"plan","items":[{"text":"a","status":"done"}]})",
           "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
          {R"({"kind":"plan","items":[{"text":"a","status":"in-progress"}]})",
           "unknown variant `in-progress`, expected one of `pending`, `in_progress`, `completed`"},
          {R"({"kind":"plan","items":[{"text":"a"}]})", "missing field `status`"},
          {R"({"kind":"plan","items":{}})", "invalid type: map, expected a sequence"},
          {R"({"kind":"artifact","path":"a.txt","change":""})",
           R"(ok: {"kind":"artifact","path":"a.txt","change":""})"},
      },
      body);
  // Debug names are capitalised, unlike the lowercase words used in JSON, so one cannot replace
  // the other.
  EXPECT_EQ(route_contract::observation::debug_name(route_contract::observation::Channel::Text), "Text");
  EXPECT_EQ(route_contract::observation::debug_name(route_contract::observation::Channel::Reasoning), "Reasoning");
}

TEST(ObservationBody, PrettyTextKeepsTheMemberOrder) {
  // kind is written first although it is not among the values given here; the others follow in the
  // order they are given.
  Body b{Body::Request{"r", route_contract::observation::RequestKind::Question, "Which?", {"a", "b"}}};
  EXPECT_EQ(b.pretty(),
            "{\n  \"kind\": \"request\",\n  \"id\": \"r\",\n  \"request\": \"question\",\n  \"text\": \"Which?\",\n"
            "  \"choices\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

TEST(Bounded, CutsOnCharacterBoundaries) {
  // The limit counts bytes, not characters, and is 32,768 by the positions given below.
  const std::size_t limit = route_contract::observation::text_bound;
  EXPECT_EQ(bounded(""), "");
  const std::string exact(limit, 'a');
  EXPECT_EQ(bounded(exact), exact);
  EXPECT_EQ(bounded(exact + "b"), exact);
  // A four-byte character at bytes 32,766 to 32,769 is dropped whole.
  const std::string four = std::string(limit - 2, 'a') + "\xF0\x9F\x98\x80" + "tail";
  // A plain cut at 32,768 would keep F0 9F, half of the character. The cut moves back two bytes to
  // 32,766, and the tail after the character goes too.
  EXPECT_EQ(bounded(four), std::string(limit - 2, 'a'));
  // A two-byte character at bytes 32,767 and 32,768.
  const std::string two = std::string(limit - 1, 'a') + "\xC3\xA9";
  // Here the cut moves back one byte to 32,767, so the result can be shorter than the limit.
  EXPECT_EQ(bounded(two), std::string(limit - 1, 'a'));
  // Fits exactly when the character ends at the limit.
  const std::string ends = std::string(limit - 2, 'a') + "\xC3\xA9" + "z";
  // The input is 32,769 bytes long; é takes the last two places within the limit and stays, and
  // just the z is dropped. Stepping back whenever the last byte kept belongs to a longer character
  // would lose é.
  EXPECT_EQ(bounded(ends), std::string(limit - 2, 'a') + "\xC3\xA9");
}

}  // namespace route_contract_observation_test
