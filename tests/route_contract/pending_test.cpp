/*
 * Checks how pending requests, their forms, answers and snapshots are sealed, validated, written
 * as compact JSON and read back. Small builders make a value that is valid by default; a test then
 * changes one thing and looks at `valid()`, `accepts()` or the exact text of a read error. Reading
 * and validity are separate steps throughout: a text can parse and still yield a value that
 * `valid()` refuses. Sealing must come last in building a request, because the id and the input
 * digest are taken from the other members at that moment. The builders share one scope, (local,
 * t1, 1, 1), so requests fit into snapshots and replies without further set-up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route_contract/detail/reading.h"
#include "route_contract/pending.h"
#include "test_support.h"

namespace route_contract_pending_test {

using route_contract::pending::Answer;
using route_contract::pending::Authority;
using route_contract::pending::Choice;
using route_contract::pending::Entry;
using route_contract::pending::Form;
using route_contract::pending::Prompt;
using route_contract::pending::Question;
using route_contract::pending::QuestionAnswer;
using route_contract::pending::Questionnaire;
using route_contract::pending::Reply;
using route_contract::pending::Request;
using route_contract::pending::request_schema;
using route_contract::pending::Resolution;
using route_contract::pending::Risk;
using route_contract::pending::Scope;
using route_contract::pending::Snapshot;
using route_contract::pending::snapshot_schema;
using route_contract::digest::digest_of;
using route_contract_test::Json;
using route_contract_test::json;
using route_contract_test::outcome;

// The two UTF-8 bytes of a no-break space. The blankness tests use it to show that white space is
// judged beyond the ASCII characters.
const std::string nbsp = "\xC2\xA0";

// The last two values are `multiple` and `free_text`: one choice at most, or the person's own
// words instead. Tests that answer it rely on the id `q1` and the choice ids `a` and `b`.
Questionnaire one_question() {
  return Questionnaire{{Question{"q1", "Which?", {Choice{"a", "A"}, Choice{"b", "B"}}, false, true}}};
}

// A sealed, valid request of scope (local, t1, 1, 1).
Request sealed(Form form = Form{Form::Approval{}}, std::string native_call = "call-1") {
  // Members are set first and sealed at the end. A different `native_call` is enough to give a
  // request another id, which the snapshot tests use to make many distinct entries.
  Request r;
  r.schema = request_schema;
  r.scope = Scope{"local", "t1", 1, 1};
  r.authority = Authority{"intent", "grant", "/work/checkout", "target"};
  r.native_call = std::move(native_call);
  r.tool = "Bash";
  r.input = json(R"({"command":"ls","args":[1,2]})");
  r.prompt = Prompt{"ls", "look around", Risk::Low};
  r.form = std::move(form);
  r.expires_at = 1'700'000'120;
  // Fills in `input_digest` and `id`. An assignment placed after this call would leave both
  // describing the earlier content, and `valid()` would then be false.
  r.seal();
  return r;
}

// Works on its own copy, so the caller's request is untouched. Sealing after the change means that
// a later `valid()` result speaks about the changed value itself and not about a stale id.
Request resealed(Request r, const std::function<void(Request&)>& change) {
  change(r);
  r.seal();
  return r;
}

// Uses EXPECT and not ASSERT because a fatal gtest assertion can only stand in a function
// returning void. On a failed read the test is marked as failed and goes on with a default
// request, so the empty result is never dereferenced.
Request read_back(const Request& r) {
  auto again = Request::parse(r.compact());
  EXPECT_TRUE(again) << again.error();
  return again ? *again : Request{};
}

TEST(PendingRequest, SealedRequestsRoundTripTheirBytes) {
  const Request r = sealed(Form{Form::Questions{one_question()}});
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.input_digest, digest_of(*r.input));
  EXPECT_EQ(r.id, digest_of(r.sealed_tuple()));
  // The written text is pinned by its opening members, so a change in member order shows up here
  // even if reading would still work. An absent child is left out and not written as null.
  const std::string text = r.compact();
  EXPECT_TRUE(text.starts_with(R"({"schema":"velquarine.quorb.pending.v1","id":")" + r.id.text() + R"(","scope":)"));
  EXPECT_EQ(text.find("\"child\""), std::string::npos);
  const Request back = read_back(r);
  EXPECT_TRUE(back.valid());
  EXPECT_EQ(back.compact(), text);

  // The array form: twelve values, the absent child as null.
  Json members = json(text);
  // Elements are matched by position, so the order of the keys below matters: five values, the
  // null for the child, then six more make twelve. Moving the null would shift each later value
  // into the wrong member.
  Json array = Json::array();
  for (const char* key : {"schema", "id", "scope", "authority", "native_call"}) array.push_back(members[key]);
  array.push_back(nullptr);
  for (const char* key : {"tool", "input", "input_digest", "prompt", "form", "expires_at"})
    array.push_back(members[key]);
  auto from_array = Request::from_json(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->compact(), text);
  // Dropping the last element, `expires_at`, leaves 11. Positions cannot be skipped, so the error
  // speaks of the length and not of a missing field.
  array.erase(array.size() - 1);
  EXPECT_EQ(Request::from_json(array).error(), "invalid length 11, expected struct Request with 12 elements");
}

TEST(PendingRequest, SealedTextIsTheCanonicalTextOfTheTuple) {
  // Gathers what is hard for an escaping writer: a quote, a backslash, a control character, a line
  // feed, and characters of two, three and four UTF-8 bytes. The request's own text and the
  // general canonical writer have to agree on each byte.
  Questionnaire tricky = one_question();
  tricky.questions.push_back(Question{"q\"2\\", "T\x01\xC3\xA9\n", {}, true, true});
  tricky.questions[0].choices.push_back(Choice{"\xEF\xBD\xA1", "\xF0\x9F\x98\x80"});
  for (const Request& r :
       {sealed(), sealed(Form{Form::Questions{tricky}}), resealed(sealed(), [](Request& q) { q.child = "child\t1"; }),
        resealed(sealed(), [](Request& q) { q.prompt.risk = Risk::Medium; })}) {
    // The id is a digest over the canonical tuple, so `sealed_text()` and `canonical()` are two
    // routes to one text. If they drifted apart by a single escape, ids would depend on which
    // route was taken.
    EXPECT_EQ(r.sealed_text(), route_contract::digest::canonical(r.sealed_tuple()));
    EXPECT_EQ(r.id, digest_of(r.sealed_tuple()));
  }
}

TEST(PendingRequest, ReadingRules) {
  const Request r = sealed();
  Json base = json(r.compact());
  // Replaces the member, or adds it when the request has none of that name. Each call starts from
  // a fresh copy of `base`, so the cases do not affect one another.
  auto with = [&](const char* key, const Json& value) {
    Json v = base;
    v[key] = value;
    return platform::json::compact(v);
  };
  // Removes one member from a fresh copy, which leaves all the others valid and makes the missing
  // field the sole reason for an error.
  auto without = [&](const char* key) {
    Json v = base;
    v.erase(key);
    return platform::json::compact(v);
  };
  auto read = [](const std::string& text) {
    auto q = Request::parse(text);
    return q ? std::string("ok") : q.error();
  };
  // A null child reads the same as no child, and the next check shows that it is then left out on
  // writing. Other members do not share this: a null `tool` is a type error.
  EXPECT_EQ(read(with("child", nullptr)), "ok");
  EXPECT_EQ(Request::parse(with("child", nullptr))->compact().find("child"), std::string::npos);
  EXPECT_EQ(read(without("input")), "missing field `input`");
  EXPECT_EQ(read(without("expires_at")), "missing field `expires_at`");
  EXPECT_EQ(read(with("tool", nullptr)), "invalid type: null, expected a string");
  EXPECT_EQ(read(with("expires_at", -1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read(with("id", "sha256:XYZ")), "digest is not 64 lowercase hex digits: sha256:XYZ");
  EXPECT_EQ(read(with("input_digest", "md5:00")), "digest without sha256: prefix: md5:00");
  EXPECT_EQ(read(with("id", 7)), "invalid type: integer `7`, expected a string");
  // Reading goes down into nested objects, and the message names only the inner field, without the
  // path `scope` in front of it.
  EXPECT_EQ(read(with("scope", json(R"({"host":"local","task":"t1","turn":1})"))), "missing field `generation`");
  EXPECT_EQ(read(with("risk", 1)), "ok");  // an unknown member
  // Nearly all the required members are missing here too, yet the repeated key is what gets
  // reported. Duplicates are noticed while members are read, before the check for absent ones.
  EXPECT_EQ(read(R"({"tool":"a","tool":"b"})"), "duplicate field `tool`");
  // A free input value given with a key twice is refused too: readers could disagree on it.
  EXPECT_EQ(read(with("input", json(R"({"a":{"b":1,"b":2}})"))), "duplicate field `b`");
  // Edits the text directly: `"command":"ls"` is 14 characters long, so the replace swaps exactly
  // that member for two with the same key.
  std::string twice = r.compact();
  twice.replace(twice.find(R"("command":"ls")"), 14, R"("command":"ls","command":"rm")");
  EXPECT_EQ(read(twice), "duplicate field `command`");

  // Risks: every text but "low" and "medium" is high.
  struct RiskCase {
    // `expected` holds either the name of the risk that was read or the full error text; the loop
    // below folds both outcomes into one string to compare.
    Json value;
    std::string expected;
  };
  // Matching is exact in case, so `Low` falls to high and not to low: an unknown word can only
  // raise the risk. The one-member object form with a null value counts as the bare name. Values
  // of another kind, such as 1 or null, are errors and do not fall back to high.
  const std::vector<RiskCase> risks = {
      {Json("low"), "low"},
      {Json("medium"), "medium"},
      {Json("high"), "high"},
      {Json("Low"), "high"},
      {Json("Medium"), "high"},
      {Json("HIGH"), "high"},
      {Json("severe"), "high"},
      {Json(""), "high"},
      {json(R"({"medium":null})"), "medium"},
      {json(R"({"Low":null})"), "high"},
      {Json(1), "invalid type: integer `1`, expected enum Risk"},
      {Json(nullptr), "invalid type: null, expected enum Risk"},
      {json(R"({"low":{}})"), "invalid type: map, expected enum Risk"},
  };
  for (const auto& c : risks) {
    // Starts without a risk, which the loop adds. The empty command and reason are accepted by the
    // reader, so only the risk decides the outcome.
    Json prompt = json(R"({"command":"","reason":""})");
    prompt["risk"] = c.value;
    auto p = Prompt::from_json(prompt);
    EXPECT_EQ(p ? std::string(to_string(p->risk)) : p.error(), c.expected) << c.value.dump();
  }
}

TEST(PendingRequest, NullInputAndSchemaAndSeal) {
  Request r = sealed();
  // A JSON null is a real input value and differs from an input left out, which the reader refuses
  // as a missing field. A default-made digest equals the digest of this null, as the check below
  // holds.
  r.input = Json(nullptr);
  r.seal();
  EXPECT_TRUE(r.valid());
  EXPECT_EQ(r.input_digest, route_contract::digest::Digest());
  const Request back = read_back(r);
  EXPECT_TRUE(back.input->is_null());
  EXPECT_TRUE(back.valid());

  // The seal is correct for the changed content, so only the separate check of the schema name can
  // make this invalid. The reader itself lets the unknown schema through, since `read_back`
  // expects success.
  Request other_schema = resealed(sealed(), [](Request& q) { q.schema = "velquarine.quorb.pending.v2"; });
  EXPECT_FALSE(read_back(other_schema).valid());

  // The reader checks the form of a digest but does not recompute it, so a wrong id survives the
  // round trip and is found by `valid()`. Sealing again replaces it.
  Request stale = sealed();
  stale.id = route_contract::digest::Digest::of_bytes("something else");
  Request stale_back = read_back(stale);
  EXPECT_FALSE(stale_back.valid());
  stale_back.seal();
  EXPECT_TRUE(stale_back.valid());

  // A member the request does not know is read past and not written back.
  Json extra = json(sealed().compact());
  extra["note"] = "x";
  auto with_note = Request::from_json(extra);
  ASSERT_TRUE(with_note);
  EXPECT_TRUE(with_note->valid());
  EXPECT_EQ(with_note->compact(), sealed().compact());

  // Validity does not look at a clock: a request with an expiry of 0 is still well formed. Whoever
  // needs to know whether it has run out must compare the time separately.
  Request expired = resealed(sealed(), [](Request& q) { q.expires_at = 0; });
  EXPECT_TRUE(expired.valid());
}

TEST(PendingRequest, AnyChangeAfterSealingInvalidates) {
  // Each change keeps to values that are valid in themselves. That is what lets the loop below
  // blame the seal alone for the first result.
  const std::vector<std::pair<std::string, std::function<void(Request&)>>> changes = {
      {"expires_at", [](Request& r) { r.expires_at += 1; }},
      {"risk", [](Request& r) { r.prompt.risk = Risk::Medium; }},
      {"child", [](Request& r) { r.child = "c"; }},
      {"reason", [](Request& r) { r.prompt.reason += " "; }},
      {"input", [](Request& r) { (*r.input)["command"] = "rm"; }},
      {"input and digest",
       [](Request& r) {
         (*r.input)["command"] = "rm";
         // Bringing the input digest into line with the new input is not enough, because the id
         // was still taken from the earlier content.
         r.input_digest = digest_of(*r.input);
       }},
      {"scope", [](Request& r) { r.scope.generation = 2; }},
      {"form", [](Request& r) { r.form = Form{Form::Questions{one_question()}}; }},
      {"authority", [](Request& r) { r.authority.checkout = "/work/Checkout"; }},
  };
  for (const auto& [name, change] : changes) {
    Request r = sealed();
    change(r);
    // False before sealing and true after it: the second half proves that the changed value was
    // acceptable and that only the outdated seal made the request invalid.
    EXPECT_FALSE(r.valid()) << name;
    r.seal();
    EXPECT_TRUE(r.valid()) << name;
  }
}

TEST(PendingRequest, BoundsAndBlankness) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    bool valid;
  };
  // Limits are tried in pairs, the largest size that passes and one more. The input is measured as
  // JSON text: 32766 letters plus two quotes give 32768. Spaces count towards a size, so 250
  // letters and 7 spaces make 257 and exceed 256. Names must not be blank, while an empty or blank
  // command and reason are allowed. A child may be absent, but one that is present must not be
  // blank.
  const std::vector<Case> cases = {
      {"turn 0", [](Request& r) { r.scope.turn = 0; }, false},
      {"generation 0", [](Request& r) { r.scope.generation = 0; }, false},
      {"tool 256", [](Request& r) { r.tool = std::string(256, 't'); }, true},
      {"tool 257", [](Request& r) { r.tool = std::string(257, 't'); }, false},
      {"checkout 4096", [](Request& r) { r.authority.checkout = std::string(4096, 'c'); }, true},
      {"checkout 4097", [](Request& r) { r.authority.checkout = std::string(4097, 'c'); }, false},
      {"command 32768", [](Request& r) { r.prompt.command = std::string(32768, 'c'); }, true},
      {"command 32769", [](Request& r) { r.prompt.command = std::string(32769, 'c'); }, false},
      {"reason 4096", [](Request& r) { r.prompt.reason = std::string(4096, 'r'); }, true},
      {"reason 4097", [](Request& r) { r.prompt.reason = std::string(4097, 'r'); }, false},
      {"input 32768", [](Request& r) { r.input = Json(std::string(32766, 'x')); }, true},
      {"input 32769", [](Request& r) { r.input = Json(std::string(32767, 'x')); }, false},
      {"host 257 with spaces", [](Request& r) { r.scope.host = std::string(250, 'h') + std::string(7, ' '); }, false},
      {"tool spaces", [](Request& r) { r.tool = "   "; }, false},
      {"native call tabs", [](Request& r) { r.native_call = "\t\t"; }, false},
      {"intent nbsp", [&](Request& r) { r.authority.intent = nbsp + nbsp; }, false},
      {"grant blank", [](Request& r) { r.authority.grant = " \n "; }, false},
      {"checkout blank", [](Request& r) { r.authority.checkout = " "; }, false},
      {"target empty", [](Request& r) { r.authority.target = ""; }, false},
      {"host blank", [](Request& r) { r.scope.host = " "; }, false},
      {"task blank", [](Request& r) { r.scope.task = "\t"; }, false},
      {"child empty", [](Request& r) { r.child = ""; }, false},
      {"child spaces", [](Request& r) { r.child = "  "; }, false},
      {"child 256", [](Request& r) { r.child = std::string(256, 'c'); }, true},
      {"command and reason empty",
       [](Request& r) {
         r.prompt = Prompt{"", "", Risk::Low};
       },
       true},
      {"command and reason spaces",
       [](Request& r) {
         r.prompt = Prompt{"  ", " ", Risk::Low};
       },
       true},
      {"tool with inner tab", [](Request& r) { r.tool = "a\tb"; }, true},
      {"invalid questionnaire", [](Request& r) { r.form = Form{Form::Questions{Questionnaire{}}}; }, false},
  };
  // The change is made before sealing, so an expected false comes from the bound or the blankness
  // rule and not from a mismatched id.
  for (const auto& c : cases) EXPECT_EQ(resealed(sealed(), c.change).valid(), c.valid) << c.name;
}

TEST(PendingRequest, Accepts) {
  const Request approval = sealed();
  const Request questions = sealed(Form{Form::Questions{one_question()}});
  // Copies the id, scope and input digest from the request, so the reply is addressed correctly
  // and only the answer decides. The later cases spoil one of these three at a time.
  auto reply = [](const Request& r, Answer answer) { return Reply{r.id, r.scope, r.input_digest, std::move(answer)}; };
  const Answer chosen{Answer::Questions{{QuestionAnswer{"q1", {"a"}, std::nullopt}}}};
  const Answer wrong_choice{Answer::Questions{{QuestionAnswer{"q1", {"z"}, std::nullopt}}}};

  EXPECT_TRUE(approval.accepts(reply(approval, Answer{Answer::AllowOnce{}})));
  EXPECT_TRUE(approval.accepts(reply(approval, Answer{Answer::Deny{}})));
  EXPECT_TRUE(approval.accepts(reply(approval, Answer{Answer::Cancel{}})));
  // The kind of answer must suit the form: an approval takes allow or deny, a questionnaire takes
  // chosen answers, and both take a cancel. For a questionnaire the answers are checked as well,
  // so the unknown choice `z` is refused.
  EXPECT_FALSE(approval.accepts(reply(approval, chosen)));
  EXPECT_TRUE(questions.accepts(reply(questions, Answer{Answer::Cancel{}})));
  EXPECT_TRUE(questions.accepts(reply(questions, chosen)));
  EXPECT_FALSE(questions.accepts(reply(questions, wrong_choice)));
  EXPECT_FALSE(questions.accepts(reply(questions, Answer{Answer::AllowOnce{}})));
  EXPECT_FALSE(questions.accepts(reply(questions, Answer{Answer::Deny{}})));

  // A cancel suits either form, so using it in these cases leaves the altered address as the only
  // ground for refusal.
  Reply other_generation = reply(approval, Answer{Answer::Cancel{}});
  other_generation.scope.generation = 2;
  EXPECT_FALSE(approval.accepts(other_generation));
  Reply other_input = reply(approval, Answer{Answer::Cancel{}});
  other_input.input_digest = digest_of(nullptr);
  EXPECT_FALSE(approval.accepts(other_input));
  Reply other_request = reply(approval, Answer{Answer::Cancel{}});
  // Both requests have the same scope and the same input, so their ids are all that tells them
  // apart. A reply for one must not settle the other.
  other_request.request = questions.id;
  EXPECT_FALSE(approval.accepts(other_request));
  // The reply matches the request in id, scope and digest, but the tool was changed after sealing.
  // `accepts()` therefore has to check the request's own validity too.
  Request broken = approval;
  broken.tool = "Edit";
  EXPECT_FALSE(broken.accepts(reply(broken, Answer{Answer::Cancel{}})));
}

TEST(PendingRequest, PromptAndAuthorityEquality) {
  // The risk takes part in equality, and so does the case of the checkout path: `/a/B` and `/a/b`
  // are different authorities.
  EXPECT_NE((Prompt{"c", "r", Risk::Low}), (Prompt{"c", "r", Risk::Medium}));
  EXPECT_EQ((Prompt{"c", "r", Risk::Low}), (Prompt{"c", "r", Risk::Low}));
  EXPECT_NE((Authority{"i", "g", "/a/B", "t"}), (Authority{"i", "g", "/a/b", "t"}));
  const Authority a{"i", "g", "/c", "t"};
  EXPECT_EQ(a.compact(), R"({"intent":"i","grant":"g","checkout":"/c","target":"t"})");
  EXPECT_EQ(Authority::parse(a.compact())->compact(), a.compact());
  EXPECT_EQ(Authority::parse(R"(["i","g","/c","t"])")->compact(), a.compact());
  EXPECT_EQ(Authority::parse(R"({"intent":"i","grant":"g","checkout":"/c"})").error(), "missing field `target`");
  EXPECT_EQ((Prompt{"c", "r", Risk::High}.compact()), R"({"command":"c","reason":"r","risk":"high"})");
}

// Gives `ok: ` followed by the value written back, or the error text alone. One string per case
// thus covers both reading and writing.
std::string form(std::string_view text) { return outcome<Form>(text); }

TEST(PendingForm, ReadingAndWriting) {
  // Leaves out `choices`, `multiple` and `free_text`, which read as an empty list and two false
  // values and are then written out in full.
  const std::string questionnaire = R"({"questions":[{"id":"q","text":"t"}]})";
  // The form may stand before the kind, so it has to be kept until the kind is known. An approval
  // ignores a `form` member, but its array form refuses a second element. Defaults apply to absent
  // members only: a null for `choices` or `multiple` is an error. In an array, trailing values may
  // be left out where a default exists, so `["q","t",[["a","A"]],true]` has `free_text` false.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"approval","form":{"questions":[]},"x":1})", R"(ok: {"kind":"approval"})"},
      {R"({"kind":"Approval"})", "unknown variant `Approval`, expected `approval` or `questions`"},
      {R"({"kind":"question"})", "unknown variant `question`, expected `approval` or `questions`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected a string"},
      {R"({"form":{}})", "missing field `kind`"},
      {R"({"kind":"approval","kind":"approval"})", "duplicate field `kind`"},
      {R"({"kind":"questions"})", "missing field `form`"},
      {R"({"kind":"questions","form":{"questions":[]}})", R"(ok: {"kind":"questions","form":{"questions":[]}})"},
      {R"({"form":)" + questionnaire + R"(,"kind":"questions","x":[]})",
       R"(ok: {"kind":"questions","form":{"questions":[{"id":"q","text":"t","choices":[],"multiple":false,"free_text":false}]}})"},
      {R"({"kind":"questions","form":{"questions":[{"id":"q","text":"t","choices":null}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"questions","form":{"questions":[{"id":"q","text":"t","multiple":null}]}})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"questions","form":{"questions":[{"id":"q","text":"t","choices":[{"id":"a"}]}]}})",
       "missing field `label`"},
      {R"({"kind":"questions","form":{"questions":[{"id":"q"}]}})", "missing field `text`"},
      {R"({"kind":"questions","form":)" + questionnaire + R"(,"form":{}})", "duplicate field `form`"},
      {R"(["approval"])", R"(ok: {"kind":"approval"})"},
      {R"(["approval",{}])", "invalid length 2, expected fewer elements in array"},
      {R"(["questions",[[["q","t",[["a","A"]],true]]]])",
       R"(ok: {"kind":"questions","form":{"questions":[{"id":"q","text":"t","choices":[{"id":"a","label":"A"}],"multiple":true,"free_text":false}]}})"},
      {R"(["questions"])", "invalid length 1, expected struct Questions with 2 elements"},
      {R"("approval")", "invalid type: string \"approval\", expected internally tagged enum Form"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(form(input), expected) << input;
}

TEST(PendingForm, QuestionnaireValidity) {
  // One choice is given by default because a question without choices and without free text is
  // invalid. Each test can thus vary the id, the text or the choices alone.
  auto question = [](std::string id, std::string text = "t", std::vector<Choice> choices = {Choice{"a", "A"}}) {
    return Question{std::move(id), std::move(text), std::move(choices), false, false};
  };
  auto valid = [](std::vector<Question> questions) { return Questionnaire{std::move(questions)}.valid(); };
  auto numbered = [&](std::size_t n) {
    std::vector<Question> qs;
    for (std::size_t i = 0; i < n; ++i) qs.push_back(question("q" + std::to_string(i)));
    return qs;
  };
  auto choices = [](std::size_t n) {
    std::vector<Choice> cs;
    for (std::size_t i = 0; i < n; ++i) cs.push_back(Choice{"c" + std::to_string(i), "C"});
    return cs;
  };
  // Sizes are counted in bytes: 43 characters of three bytes each make 129, one over the 128
  // allowed for an id, although there are far fewer than 128 characters.
  const std::string three_byte = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 43; ++i) euros += three_byte;

  // A questionnaire holds one to eight questions, and a question at most nine choices.
  EXPECT_TRUE(valid(numbered(1)));
  EXPECT_TRUE(valid(numbered(8)));
  EXPECT_FALSE(valid(numbered(0)));
  EXPECT_FALSE(valid(numbered(9)));
  EXPECT_TRUE(valid({question("q", "t", choices(9))}));
  EXPECT_FALSE(valid({question("q", "t", choices(10))}));
  EXPECT_TRUE(valid({question(std::string(128, 'i'))}));
  EXPECT_FALSE(valid({question(std::string(129, 'i'))}));
  EXPECT_FALSE(valid({question(euros)}));
  // Spaces at the ends are neither trimmed nor refused: 1 + 126 + 1 gives 128 bytes, which just
  // fits.
  EXPECT_TRUE(valid({question(" " + std::string(126, 'i') + " ")}));
  EXPECT_TRUE(valid({question("q", std::string(4096, 't'))}));
  EXPECT_FALSE(valid({question("q", std::string(4097, 't'))}));
  EXPECT_TRUE(valid({question("q", "t", {Choice{"a", std::string(800, 'l')}})}));
  EXPECT_FALSE(valid({question("q", "t", {Choice{"a", std::string(801, 'l')}})}));
  EXPECT_FALSE(valid({question("q", "t", {Choice{std::string(129, 'a'), "A"}})}));
  // Tries each blank text in all four places: question id, question text, choice id and choice
  // label.
  for (const std::string& blank : std::vector<std::string>{"  ", "\t", "\n", nbsp}) {
    EXPECT_FALSE(valid({question(blank)}));
    EXPECT_FALSE(valid({question("q", blank)}));
    EXPECT_FALSE(valid({question("q", "t", {Choice{blank, "A"}})}));
    EXPECT_FALSE(valid({question("q", "t", {Choice{"a", blank}})}));
  }
  EXPECT_TRUE(valid({question("\xE2\x80\x8B")}));  // a zero-width space is not white space
  // Ids are compared byte by byte, so a different case or a leading space makes another id. The
  // next check has its repeat at a distance, so comparing neighbours alone would not find it.
  EXPECT_TRUE(valid({question("Q"), question("q"), question(" q")}));
  EXPECT_FALSE(valid({question("q"), question("r"), question("q")}));
  // Choice ids must be unique within their question only. Two questions may both offer `a`, and a
  // question may itself be called `a`.
  EXPECT_FALSE(valid({question("q", "t", {Choice{"a", "A"}, Choice{"a", "B"}})}));
  EXPECT_TRUE(valid({question("q", "t", {Choice{"a", "A"}}), question("a", "t", {Choice{"a", "A"}})}));

  // With no choices and no free text there would be no way to answer, so the question is invalid
  // until free text is allowed.
  Question open{"q", "t", {}, false, false};
  EXPECT_FALSE(valid({open}));
  open.free_text = true;
  EXPECT_TRUE(valid({open}));
  Question many{"q", "t", {}, true, true};  // multiple with no choices is not weighed
  EXPECT_TRUE(valid({many}));

  // The same two choices in another order make a different form: order is part of the value.
  const Form a{Form::Questions{Questionnaire{{question("q", "t", {Choice{"a", "A"}, Choice{"b", "B"}})}}}};
  const Form b{Form::Questions{Questionnaire{{question("q", "t", {Choice{"b", "B"}, Choice{"a", "A"}})}}}};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a);
  EXPECT_NE(a, Form{Form::Approval{}});
}

std::string answer(std::string_view text) { return outcome<Answer>(text); }

TEST(PendingAnswer, ReadingAndWriting) {
  // Members that do not belong to the kind are dropped, so a deny with answers is written back as
  // a plain deny. A null `text` counts as absent and is not written, whereas a null `choices` is
  // an error and only a missing one reads as an empty list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"questions"})", "missing field `answers`"},
      {R"({"kind":"deny","answers":[{"question":"q"}]})", R"(ok: {"kind":"deny"})"},
      {R"({"kind":"allow_once"})", R"(ok: {"kind":"allow_once"})"},
      {R"({"kind":"cancel","x":1})", R"(ok: {"kind":"cancel"})"},
      {R"({"kind":"Deny"})", "unknown variant `Deny`, expected one of `allow_once`, `deny`, `questions`, `cancel`"},
      {R"({"kind":"allow-once"})",
       "unknown variant `allow-once`, expected one of `allow_once`, `deny`, `questions`, `cancel`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected a string"},
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"kind":"questions","answers":[]})", R"(ok: {"kind":"questions","answers":[]})"},
      {R"({"answers":[{"question":"q","text":null,"x":2}],"kind":"questions"})",
       R"(ok: {"kind":"questions","answers":[{"question":"q","choices":[]}]})"},
      {R"({"kind":"questions","answers":[{"question":"q","choices":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"questions","answers":[{"question":"q","question":"r"}]})", "duplicate field `question`"},
      {R"({"kind":"questions","answers":[],"answers":[]})", "duplicate field `answers`"},
      {R"({"kind":"questions","answers":[{"choices":["a"]}]})", "missing field `question`"},
      {R"(["questions",[["q",["a"],"why"]]])",
       R"(ok: {"kind":"questions","answers":[{"question":"q","choices":["a"],"text":"why"}]})"},
      {R"(["questions",[["q"]]])", R"(ok: {"kind":"questions","answers":[{"question":"q","choices":[]}]})"},
      {R"(["deny"])", R"(ok: {"kind":"deny"})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(answer(input), expected) << input;
}

TEST(PendingAnswer, QuestionnaireAccepts) {
  const Question single{"s", "Pick one", {Choice{"a", "A"}, Choice{"b", "B"}}, false, true};
  const Question multi{"m", "Pick some", {Choice{"a", "A"}, Choice{"b", "B"}}, true, false};
  // Wraps the question in a questionnaire of its own and answers it under its own id, so the
  // outcome depends only on the choices and the text.
  auto accepts = [](const Question& q, std::vector<std::string> choices, std::optional<std::string> text) {
    return Questionnaire{{q}}.accepts({QuestionAnswer{q.id, std::move(choices), std::move(text)}});
  };
  // A single question takes exactly one choice or a text, and not both. Choices are named by id,
  // which is why the label `A` is refused further down.
  EXPECT_TRUE(accepts(single, {"a"}, std::nullopt));
  EXPECT_TRUE(accepts(single, {}, "my own words"));
  EXPECT_FALSE(accepts(single, {"a"}, "and words"));
  EXPECT_FALSE(accepts(single, {"a", "b"}, std::nullopt));
  EXPECT_TRUE(accepts(single, {"a"}, ""));  // an empty text is no text
  EXPECT_TRUE(accepts(single, {}, std::string(8192, 'w')));
  EXPECT_FALSE(accepts(single, {}, std::string(8193, 'w')));
  EXPECT_FALSE(accepts(single, {}, "   "));
  EXPECT_FALSE(accepts(single, {}, std::nullopt));
  EXPECT_FALSE(accepts(single, {"A"}, std::nullopt));
  EXPECT_TRUE(accepts(multi, {"a", "b"}, std::nullopt));
  EXPECT_FALSE(accepts(multi, {"a", "a"}, std::nullopt));
  EXPECT_FALSE(accepts(multi, {"a", "z"}, std::nullopt));
  // The choice alone would do, but this question has `free_text` false, so any words given beside
  // it spoil the answer.
  EXPECT_FALSE(accepts(multi, {"a"}, "words"));

  const Questionnaire two{{single, multi}};
  // Answers are matched by question id and may come in any order. Each question needs its own: the
  // cases below leave `m` unanswered, answer `s` twice, and name an unknown question `x`. The last
  // two have the right count, so counting alone would not refuse them.
  EXPECT_TRUE(two.accepts({QuestionAnswer{"m", {"b"}, {}}, QuestionAnswer{"s", {"a"}, {}}}));
  EXPECT_FALSE(two.accepts({QuestionAnswer{"s", {"a"}, {}}}));
  EXPECT_FALSE(two.accepts({QuestionAnswer{"s", {"a"}, {}}, QuestionAnswer{"s", {"b"}, {}}}));
  EXPECT_FALSE(two.accepts({QuestionAnswer{"s", {"a"}, {}}, QuestionAnswer{"x", {"a"}, {}}}));
  // An invalid questionnaire accepts nothing.
  const Questionnaire duplicate{{single, single}};
  EXPECT_FALSE(duplicate.accepts({QuestionAnswer{"s", {"a"}, {}}, QuestionAnswer{"s", {"a"}, {}}}));
}

// A sealed request changed afterwards.
Request changed_request() {
  // The id still belongs to the request with the tool `Bash`, which makes this one invalid on
  // purpose. It must not be sealed again.
  Request r = sealed();
  r.tool = "Edit";
  return r;
}

// Uses the same scope as `sealed()`, since a snapshot refuses requests of another scope. The
// revision starts at 1 because 0 is not valid.
Snapshot snapshot_of(std::vector<Entry> entries, bool active = true) {
  return Snapshot{std::string(snapshot_schema), Scope{"local", "t1", 1, 1}, 1, active, std::move(entries)};
}

// Without a resolution the entry is open. The answer is not checked here, so tests can build
// combinations that the snapshot must refuse.
Entry entry(Request r, std::optional<Resolution> resolution = {}, std::optional<Answer> answer = {}) {
  return Entry{std::move(r), resolution, std::move(answer)};
}

// An input nested `levels` arrays deep around 1.
Json nested_arrays(std::size_t levels) {
  // Wraps from the inside out: 0 levels give `1`, and 2 levels give `[[1]]`.
  Json value = 1;
  for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// The check and the strict reader agree: a request whose input is as deep as the
// check allows reads back alone and inside a snapshot; one level more is not valid.
TEST(PendingRequest, AValidRequestReadsBackAloneAndInASnapshot) {
  using route_contract::pending::max_input_depth;
  struct Case {
    std::size_t levels;
    bool valid;
  };
  for (const Case c : {Case{max_input_depth, true}, Case{max_input_depth + 1, false}, Case{100, false}}) {
    const Request r = resealed(sealed(), [&](Request& q) { q.input = nested_arrays(c.levels); });
    EXPECT_EQ(r.valid(), c.valid) << c.levels;
    // For inputs that are too deep only the refusal matters; what the reader does with them is
    // left open.
    if (!r.valid()) continue;
    const auto alone = Request::parse(r.compact());
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->compact(), r.compact());
    const Snapshot s = snapshot_of({entry(r)});
    ASSERT_TRUE(s.valid());
    const auto inside = Snapshot::parse(s.compact());
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->compact(), s.compact());
    // The pending book puts one more level around the snapshot.
    const auto book = route_contract::detail::read_text(R"({"snapshot":)" + s.compact() + "}");
    EXPECT_TRUE(book) << book.error();
  }
}

TEST(PendingSnapshot, Validity) {
  const Answer allow{Answer::AllowOnce{}};
  const Answer questions_answer{Answer::Questions{{QuestionAnswer{"q1", {"a"}, {}}}}};
  // The numbered native calls give each request its own id. Without them the entries would be
  // refused as repeats, and the limit of 32 would not be what is tested.
  auto many = [](std::size_t n) {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i)
      entries.push_back(entry(sealed(Form{Form::Approval{}}, "call-" + std::to_string(i))));
    return entries;
  };
  struct Case {
    std::string name;
    Snapshot snapshot;
    bool valid;
  };
  auto changed = [](Snapshot s, const std::function<void(Snapshot&)>& change) {
    change(s);
    return s;
  };
  // An open entry needs an active snapshot and must not carry an answer. Answered and consumed
  // entries need one, while cancelled and expired entries may do without. An answer that is
  // present must still be one its request accepts, even on a cancelled entry. Each request must
  // also be validly sealed and share the snapshot's scope.
  const std::vector<Case> cases = {
      {"empty active", snapshot_of({}), true},
      {"empty inactive", snapshot_of({}, false), true},
      {"32 entries", snapshot_of(many(32)), true},
      {"33 entries", snapshot_of(many(33)), false},
      {"same id twice", snapshot_of({entry(sealed()), entry(sealed())}), false},
      {"revision 0", changed(snapshot_of({}), [](Snapshot& s) { s.revision = 0; }), false},
      {"turn 0", changed(snapshot_of({}), [](Snapshot& s) { s.scope.turn = 0; }), false},
      {"generation 0", changed(snapshot_of({}), [](Snapshot& s) { s.scope.generation = 0; }), false},
      {"host 256", changed(snapshot_of({}), [](Snapshot& s) { s.scope.host = std::string(256, 'h'); }), true},
      {"host 257", changed(snapshot_of({}), [](Snapshot& s) { s.scope.host = std::string(257, 'h'); }), false},
      {"host 250 and 7 spaces",
       changed(snapshot_of({}), [](Snapshot& s) { s.scope.host = std::string(250, 'h') + "       "; }), false},
      {"host blank", changed(snapshot_of({}), [](Snapshot& s) { s.scope.host = " \t" + nbsp; }), false},
      {"task blank", changed(snapshot_of({}), [](Snapshot& s) { s.scope.task = "  "; }), false},
      {"schema case", changed(snapshot_of({}), [](Snapshot& s) { s.schema = "Velquarine.quorb.pending-snapshot.v1"; }),
       false},
      {"schema space", changed(snapshot_of({}), [](Snapshot& s) { s.schema += " "; }), false},
      {"open active", snapshot_of({entry(sealed())}), true},
      {"open inactive", snapshot_of({entry(sealed())}, false), false},
      {"open with answer", snapshot_of({entry(sealed(), {}, allow)}), false},
      {"answered without answer", snapshot_of({entry(sealed(), Resolution::Answered)}), false},
      {"consumed without answer", snapshot_of({entry(sealed(), Resolution::Consumed)}), false},
      {"answered", snapshot_of({entry(sealed(), Resolution::Answered, allow)}), true},
      {"cancelled without answer", snapshot_of({entry(sealed(), Resolution::Cancelled)}, false), true},
      {"expired without answer", snapshot_of({entry(sealed(), Resolution::Expired)}), true},
      {"cancelled approval, questions answer", snapshot_of({entry(sealed(), Resolution::Cancelled, questions_answer)}),
       false},
      {"cancelled approval, allow once", snapshot_of({entry(sealed(), Resolution::Cancelled, allow)}), true},
      {"questions answered",
       snapshot_of({entry(sealed(Form{Form::Questions{one_question()}}), Resolution::Consumed, questions_answer)}),
       true},
      {"request of another turn", snapshot_of({entry(resealed(sealed(), [](Request& r) { r.scope.turn = 2; }))}),
       false},
      {"request not sealed", snapshot_of({entry(changed_request())}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.snapshot.valid(), c.valid) << c.name;
}

TEST(PendingSnapshot, ReadingAndWriting) {
  const Answer deny{Answer::Deny{}};
  const Snapshot s =
      snapshot_of({entry(sealed()), entry(sealed(Form{Form::Approval{}}, "call-2"), Resolution::Answered, deny)});
  ASSERT_TRUE(s.valid());
  const std::string text = s.compact();
  const std::string request_text = sealed().compact();
  EXPECT_TRUE(text.starts_with(
      R"({"schema":"velquarine.quorb.pending-snapshot.v1","scope":{"host":"local","task":"t1","turn":1,"generation":1},"revision":1,"active":true,"entries":[{"request":)"));
  // An entry writes its absent resolution and answer as null, unlike a request, which leaves out
  // an absent child.
  EXPECT_NE(text.find(request_text + R"(,"resolution":null,"answer":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("resolution":"answered","answer":{"kind":"deny"}})"), std::string::npos);
  auto back = Snapshot::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->valid());
  EXPECT_EQ(back->compact(), text);

  auto read_entry = [](const std::string& text) {
    auto e = route_contract_test::json(text);
    auto read = Entry::from_json(e);
    return read ? "ok: " + read->compact() : read.error();
  };
  // The shared result for three spellings of an open entry: members left out, given as null, or
  // accompanied by an unknown one.
  const std::string open = "ok: {\"request\":" + request_text + R"(,"resolution":null,"answer":null})";
  EXPECT_EQ(read_entry(R"({"request":)" + request_text + "}"), open);
  EXPECT_EQ(read_entry(R"({"request":)" + request_text + R"(,"resolution":null,"answer":null,"x":1})"), open);
  EXPECT_EQ(read_entry(R"({"resolution":null})"), "missing field `request`");
  EXPECT_EQ(read_entry(R"({"request":)" + request_text + R"(,"resolution":"Answered"})"),
            "unknown variant `Answered`, expected one of `answered`, `consumed`, `cancelled`, `expired`");
  EXPECT_EQ(read_entry(R"({"request":)" + request_text + R"(,"resolution":{"expired":null}})"),
            "ok: {\"request\":" + request_text + R"(,"resolution":"expired","answer":null})");
  // As an object the entry may omit its answer, but as an array it must hold all three values,
  // even if they are null.
  EXPECT_EQ(read_entry("[" + request_text + ",null]"), "invalid length 2, expected struct Entry with 3 elements");

  const std::string scope = R"("scope":{"host":"local","task":"t1","turn":1,"generation":1})";
  // Reports only whether the text could be read; `valid()` is deliberately not asked.
  auto read = [](const std::string& text) {
    auto snapshot = Snapshot::parse(text);
    return snapshot ? std::string("ok") : snapshot.error();
  };
  EXPECT_EQ(read(R"({"schema":"s",)" + scope + R"(,"revision":1,"active":true})"), "missing field `entries`");
  EXPECT_EQ(read(R"({"schema":"s",)" + scope + R"(,"revision":1,"entries":[]})"), "missing field `active`");
  EXPECT_EQ(read(R"({"schema":"s",)" + scope + R"(,"revision":1,"active":null,"entries":[]})"),
            "invalid type: null, expected a boolean");
  // The number equals 1, but it is written as a floating point value, and an unsigned member takes
  // integers only.
  EXPECT_EQ(read(R"({"schema":"s",)" + scope + R"(,"revision":1e0,"active":true,"entries":[]})"),
            "invalid type: floating point `1.0`, expected u64");
  // Reads although both the schema name and the revision 0 would fail `valid()`. Code that takes a
  // snapshot from text has to make that second check itself.
  EXPECT_EQ(read(R"({"schema":"other",)" + scope + R"(,"revision":0,"active":false,"entries":[],"x":[]})"), "ok");
  EXPECT_EQ(read(R"(["s",["h","t",1,1],1,true,[]])"), "ok");
  EXPECT_EQ(read(R"(["s",["h","t",1,1],1,true])"), "invalid length 4, expected struct Snapshot with 5 elements");
  EXPECT_EQ(read(R"({"schema":"s","schema":"s"})"), "duplicate field `schema`");
}

}  // namespace route_contract_pending_test
