/*
 * Pins the exact JSON text, the exact error messages and the validity rules of the session
 * records, from a backend selection up to a full session start. Reading and validity are tested
 * apart, because a record can be read without complaint and still fail valid(). Helper builders
 * make one consistent set of records: a native record feeds the offer's resume reference, a
 * request copies the sealed offer's digest, and a start bundles the request with a context or
 * native record. Most validity tables copy such a good record, alter it and compare the result.
 * Order matters where a digest is involved: an offer is sealed after its last change, and a
 * request is built from it only after that.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "route_contract/session.h"
#include "route_contract/session/control.h"
#include "test_support.h"

namespace route_contract_session_test {

using route_contract::session::Backend;
using route_contract::session::Controls;
using route_contract::session::Descriptor;
using route_contract::session::descriptor_schema;
using route_contract::session::HookSupport;
using route_contract::session::Selection;
using route_contract::session::control::Context;
using route_contract::session::control::Mode;
using route_contract::session::control::Model;
using route_contract::session::control::Native;
using route_contract::session::control::native_schema;
using route_contract::session::control::Offer;
using route_contract::session::control::Request;
using route_contract::session::control::request_schema;
using route_contract::session::control::Resume;
using route_contract::session::control::Start;
using route_contract::digest::Digest;
using route_contract::digest::digest_of;
using route_contract_test::Json;
using route_contract_test::json;
using route_contract_test::outcome;

// Two blanks outside ASCII, as UTF-8 bytes: two bytes for U+00A0 and three for U+3000. The tables
// below expect a field made only of these to count as blank, just like ordinary spaces.
const std::string nbsp = "\xC2\xA0";
const std::string ideographic_space = "\xE3\x80\x80";

// Returns an empty string for n = 0. Used with multi-byte pieces, it shows that limits count
// bytes: 43 copies of a three-byte character give 129 bytes.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Absent members take defaults, unknown members are ignored, and a repeated member is an error
// even though a JSON library would usually keep one of the two. In array form the values go by
// position and a short array leaves the rest at defaults, so ["p","m"] has a null effort, but a
// fourth element is refused.
TEST(Selection, ReadingWritingAndEquality) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", R"(ok: {"provider":"","model":"","effort":null})"},
      {R"({"model":"m","x":[1],"provider":"p","effort":"high"})",
       R"(ok: {"provider":"p","model":"m","effort":"high"})"},
      {R"({"provider":"p","model":"m","effort":""})", R"(ok: {"provider":"p","model":"m","effort":""})"},
      {R"({"provider":"p","provider":"q"})", "duplicate field `provider`"},
      {R"({"provider":null})", "invalid type: null, expected a string"},
      {R"({"effort":5})", "invalid type: integer `5`, expected a string"},
      {R"(["p","m"])", R"(ok: {"provider":"p","model":"m","effort":null})"},
      {R"(["p","m","e","x"])", "invalid length 4, expected fewer elements in array"},
      {R"("p")", "invalid type: string \"p\", expected struct Selection"},
  };
  // The input is streamed into the failure message, since the rows have no names of their own.
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<Selection>(input), expected) << input;

  // Reading is lenient and valid() is the separate gate: an empty object reads as empty provider
  // and model, and only valid() turns it down.
  EXPECT_FALSE(Selection::parse("{}")->valid());
  // An effort that is present but empty is invalid, while no effort at all is fine, so the two
  // must not be merged when reading or writing.
  EXPECT_FALSE((Selection{"p", "m", ""}).valid());
  EXPECT_NE((Selection{"p", "m", std::nullopt}), (Selection{"p", "m", "high"}));
  // Surrounding spaces are kept and count in comparisons. The provider only has to hold something
  // besides blanks, so this one is valid yet differs from the trimmed name.
  const Selection spaced{" codex ", "m", std::nullopt};
  EXPECT_TRUE(spaced.valid());
  EXPECT_NE(spaced, (Selection{"codex", "m", std::nullopt}));
  EXPECT_TRUE((Selection{"any-provider", "m", std::nullopt}).valid());
}

// The limits are inclusive and count bytes: 128 for the provider, 256 for the model and 64 for the
// effort. The 43 three-byte characters come to 129 bytes and fail, although 43 characters would
// fit easily.
TEST(Selection, Rule) {
  struct Case {
    Selection selection;
    bool valid;
  };
  // Empty braces in the third place mean no effort, which is valid. Blank checks cover non-ASCII
  // spaces too, so the last two rows fail on content and not on length.
  const std::vector<Case> cases = {
      {{std::string(128, 'p'), "m", {}}, true},
      {{std::string(129, 'p'), "m", {}}, false},
      {{repeat("\xE2\x82\xAC", 43), "m", {}}, false},
      {{"   ", "m", {}}, false},
      {{" a ", "m", {}}, true},
      {{"p", std::string(256, 'm'), {}}, true},
      {{"p", std::string(257, 'm'), {}}, false},
      {{"p", "m", std::string(64, 'e')}, true},
      {{"p", "m", std::string(65, 'e')}, false},
      {{"p", repeat(nbsp, 3), {}}, false},
      {{"p", "m", ideographic_space}, false},
  };
  // The compact JSON names the failing row, long fields included.
  for (const auto& c : cases) EXPECT_EQ(c.selection.valid(), c.valid) << c.selection.compact();
}

// A backend nests a selection, a list of native flags and a map of hooks, and the three follow
// different rules on duplicates and unknown names.
TEST(Backend, ReadingAndWriting) {
  // The full text written for a backend with nothing set. Defaults are written out rather than
  // left out, so the twelve native flags appear as false and the version as null.
  const std::string empty_backend =
      R"({"selection":{"provider":"","model":"","effort":null},"adapter":"","version":null,"native":{"start":false,"observe":false,"stop":false,"resume":false,"steer":false,"fork":false,"images":false,"questions":false,"approvals":false,"plans":false,"children":false,"context_usage":false},"hooks":{}})";
  // Hook names are map keys, not struct members, so a repeated hook is no error and the last value
  // wins: "emulated" then "native" for Stop gives native. Unrecognised strings, including "Native"
  // with a capital and the empty string, become unsupported, while a value of the wrong JSON type
  // is an error. Hooks come out sorted by name. The native array may be short, three true values
  // setting start, observe and stop, but a thirteenth element exceeds the twelve flags.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "ok: " + empty_backend},
      {R"({"version":null})", "ok: " + empty_backend},
      {R"({"adapter":null})", "invalid type: null, expected a string"},
      {R"({"adapter":"acp","native":[true,true,true],"hooks":{"Stop":"emulated","Stop":"native","PreToolUse":"Native","FileChanged":"","SessionStart":{"command":null},"PreCompact":"none"}})",
       R"(ok: {"selection":{"provider":"","model":"","effort":null},"adapter":"acp","version":null,"native":{"start":true,"observe":true,"stop":true,"resume":false,"steer":false,"fork":false,"images":false,"questions":false,"approvals":false,"plans":false,"children":false,"context_usage":false},"hooks":{"FileChanged":"unsupported","PreCompact":"unsupported","PreToolUse":"unsupported","SessionStart":"command","Stop":"native"}})"},
      {R"({"native":[true,true,true,true,true,true,true,true,true,true,true,true,true]})",
       "invalid length 13, expected fewer elements in array"},
      {R"({"native":"all"})", "invalid type: string \"all\", expected struct NativeSupport"},
      {R"({"native":{"stop":true,"stop":false}})", "duplicate field `stop`"},
      {R"({"hooks":{"Stop":null}})", "invalid type: null, expected enum HookSupport"},
      {R"({"hooks":{"Stop":1}})", "invalid type: integer `1`, expected enum HookSupport"},
      {R"({"hooks":{"Stop":{"native":null,"command":null}}})", "invalid type: map, expected enum HookSupport"},
      {R"({"hooks":[]})", "invalid type: sequence, expected a map"},
      {R"(true)", "invalid type: boolean `true`, expected struct Backend"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome<Backend>(input), expected) << input;

  // A hook named with an empty object in place of null: taken from a JSON value,
  // refused in text.
  EXPECT_TRUE(Backend::from_json(json(R"({"hooks":{"Stop":{"native":{}}}})")).has_value());
  // The text reader and the JSON value reader differ here on purpose of the contract, so a change
  // that routes one through the other would break one of these two expectations.
  EXPECT_EQ(Backend::parse(R"({"hooks":{"Stop":{"native":{}}}})").error(),
            "invalid type: map, expected enum HookSupport");
  // The one-key object with a null value is another spelling of the bare name, accepted by the
  // text reader too.
  EXPECT_EQ(Backend::parse(R"({"hooks":{"Stop":{"native":null}}})")->hooks.at("Stop"), HookSupport::Native);
}

TEST(Controls, ReadingAndWriting) {
  // Flags that are absent become false, and writing uses a fixed order, so the output starts with
  // stop although the input starts with queue.
  EXPECT_EQ(outcome<Controls>(R"({"queue":true,"pause":true})"),
            R"(ok: {"stop":false,"continue_task":false,"queue":true,"stop_and_send":false,"answer":false})");
  // Equal values do not excuse a repeated member: the name alone triggers the error.
  EXPECT_EQ(outcome<Controls>(R"({"stop":true,"stop":true})"), "duplicate field `stop`");
  EXPECT_EQ(outcome<Controls>(R"(5)"), "invalid type: integer `5`, expected struct Controls");
}

// Checks the order in which members are written, then a round trip, then what the reader refuses.
TEST(Descriptor, ReadingAndWriting) {
  auto read = Descriptor::parse("{}");
  ASSERT_TRUE(read);
  // The names are collected by walking the object, so the comparison below covers order as well as
  // presence. Without a start mode the start member is left out entirely, while the equally absent
  // requested selection is written as null.
  const Json empty = read->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : empty.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "task", "turn", "owner", "checkout", "requested", "resolved",
                                            "native_session", "controls", "alternatives"}));
  EXPECT_EQ(empty["requested"], Json(nullptr));
  EXPECT_EQ(empty["alternatives"], Json::array());

  // Fills a default descriptor so that the round trip below carries values other than defaults,
  // including a nested hook and a list of backends.
  Descriptor d = *read;
  d.schema = descriptor_schema;
  d.task = "t1";
  d.turn = 2;
  d.owner = "local";
  // Setting a start mode is what makes the start member appear, between native_session and
  // controls.
  d.start = Mode::ContextTransfer;
  d.controls = Controls{true, true, true, true, true};
  d.resolved.hooks["Stop"] = HookSupport::Command;
  // The resolved backend is copied after its Stop hook has been set, so the hook must survive
  // inside the list as well. The second entry covers a backend left at its defaults.
  d.alternatives = {d.resolved, Backend{}};
  keys.clear();
  // The JSON value gets a name because items() refers to it: walking a temporary could leave the
  // loop with a destroyed object.
  const Json written = d.to_json();
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "task", "turn", "owner", "checkout", "requested", "resolved",
                                            "native_session", "start", "controls", "alternatives"}));
  // The record must come back equal, and writing it again must give the same text, which also
  // catches a change in member order that equality alone would not see.
  auto back = Descriptor::parse(d.pretty());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->pretty(), d.pretty());

  // Reading does not check the schema name, and a null start counts as absent. The turn takes the
  // whole unsigned 64-bit range, up to 18446744073709551615, but no negative number. A null is
  // refused where a list or a struct is expected. An array may stop early, as the three-element
  // row does, but it holds at most eleven elements, start included, so twelve fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":"other","requested":null,"native_session":null,"start":null,"x":1})", "ok"},
      {R"({"turn":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"turn":18446744073709551615})", "ok"},
      {R"({"start":"resume"})",
       "unknown variant `resume`, expected one of `new`, `continue`, `native_resume`, `context_transfer`"},
      {R"({"alternatives":null})", "invalid type: null, expected a sequence"},
      {R"({"controls":null})", "invalid type: null, expected struct Controls"},
      {R"({"task":"a","task":"b"})", "duplicate field `task`"},
      {R"(["s","t",1])", "ok"},
      {R"(["s","t",1,"o","c",null,{},null,null,{},[],0])", "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = Descriptor::parse(input);
    // Success is reduced to "ok" because these rows ask only whether the input is taken; the
    // written form is checked above.
    EXPECT_EQ(r ? std::string("ok") : r.error(), expected) << input;
  }
}

// ---- session control ----

const Digest policy = Digest::of_bytes("policy");

// The good record that the other builders lean on. The values are positional, so they must follow
// the member order of Native. Provider, model, adapter, checkout, target and account agree with
// choice, sealed_offer and start_in where those set the same thing, and changing one here alone
// would make native resume tests fail for the wrong reason.
Native native_record() {
  return Native{std::string(native_schema),
                "local",
                "t1",
                1,
                "session-1",
                "claude",
                "opus",
                "claude-sdk",
                "/work/co",
                "target-1",
                "me@example.com"};
}

// Builds an available choice for provider "claude" with no reason and no account. The effort
// argument goes into the choice's own selection, while efforts lists further ones a request may
// ask for; the two are checked separately by the offer.
Model choice(std::string adapter, std::string model, std::vector<Mode> modes, std::optional<std::string> effort = {},
             std::vector<std::string> efforts = {}) {
  return Model{Selection{"claude", std::move(model), std::move(effort)},
               std::move(adapter),
               std::move(efforts),
               true,
               std::move(modes),
               std::nullopt,
               std::nullopt};
}

// Fills the other members first and seals last, because the digest covers them. With with_task
// false, task and turn keep their defaults, and the offer is valid only if that means no task
// together with turn 0.
Offer sealed_offer(std::vector<Model> models, bool with_task = true) {
  Offer o;
  o.schema = request_schema;
  if (with_task) {
    o.task = "t1";
    o.turn = 2;
  }
  o.revision = 5;
  o.policy = policy;
  o.checkout = "/work/co";
  o.target = "target-1";
  o.base = "main";
  o.models = std::move(models);
  // The reference carries the record's id, which is the same digest request_for puts into a native
  // resume request, so the two match without further setup.
  o.resume = native_record().reference();
  o.seal();
  return o;
}

// Copies digest, checkout and target from the offer, so a refusal can come only from what the
// caller picks or alters later. Call it after the offer's last seal: a request made earlier holds
// the old digest and would be stale.
Request request_for(const Offer& offer, std::string adapter, std::string model, Mode mode,
                    std::optional<std::string> effort = {}) {
  Request r;
  r.schema = request_schema;
  r.offer = offer.digest;
  r.adapter = std::move(adapter);
  r.checkout = offer.checkout;
  r.target = offer.target;
  r.selection = Selection{"claude", std::move(model), std::move(effort)};
  r.mode = mode;
  // A resume digest and the native resume mode belong together. Setting it in another mode, or
  // leaving it out in this one, makes the request invalid.
  if (mode == Mode::NativeResume) r.resume = native_record().id();
  return r;
}

// Unlike the lenient selection and descriptor, a request needs its members to be present, with
// resume the exception shown here.
TEST(SessionRequest, ReadingAndWriting) {
  const Offer offer = sealed_offer({});
  const Request r = request_for(offer, "claude-sdk", "opus", Mode::Continue);
  const std::string text = r.compact();
  // An absent resume is written as null and comes last.
  EXPECT_TRUE(text.ends_with(R"("mode":"continue","resume":null})"));
  auto back = Request::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // Removing the resume member altogether reads the same as null, so writing it again restores the
  // original text.
  Json without = json(text);
  without.erase("resume");
  EXPECT_EQ(Request::from_json(without)->compact(), text);

  // Parses the good text afresh on each call and replaces one member, so the replacements do not
  // pile up. Returns "ok" or the reader's error.
  auto with = [&](const char* key, const Json& value) {
    Json v = json(text);
    v[key] = value;
    auto q = Request::from_json(v);
    return q ? std::string("ok") : q.error();
  };
  // Digest text is checked while reading: upper-case hex is refused, not folded to lower case, and
  // the message repeats the whole text received.
  EXPECT_EQ(with("offer", "sha256:" + std::string(64, 'A')),
            "digest is not 64 lowercase hex digits: sha256:" + std::string(64, 'A'));
  EXPECT_EQ(with("resume", "sha256:"), "digest is not 64 lowercase hex digits: sha256:");
  EXPECT_EQ(with("mode", "resume"),
            "unknown variant `resume`, expected one of `new`, `continue`, `native_resume`, `context_transfer`");
  // A mode may also be given as a one-key object with a null value, which is why the next error
  // speaks of a string or map.
  EXPECT_EQ(with("mode", json(R"({"new":null})")), "ok");
  EXPECT_EQ(with("mode", 1), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(with("adapter", nullptr), "invalid type: null, expected a string");
  // Only the resume member may be left out; a missing target is an error, not an empty string.
  Json no_target = json(text);
  no_target.erase("target");
  EXPECT_EQ(Request::from_json(no_target).error(), "missing field `target`");
  // The duplicate is reported although schema and other required members are missing as well, so
  // it is found before the check for missing members.
  EXPECT_EQ(Request::parse(R"({"adapter":"a","adapter":"a"})").error(), "duplicate field `adapter`");

  // Puts the member values into an array in written order, which is the order the positional form
  // expects.
  Json array = Json::array();
  const Json members = json(text);
  for (const auto& [key, value] : members.items()) array.push_back(value);
  EXPECT_EQ(Request::from_json(array)->compact(), text);
  // Dropping the last of eight elements leaves seven. Even resume, which an object may omit, has
  // to be present in an array.
  array.erase(array.size() - 1);
  EXPECT_EQ(Request::from_json(array).error(), "invalid length 7, expected struct Request with 8 elements");
  // Two nulls bring the seven elements to nine, one too many, and that gives a different message
  // from an array that is too short.
  array.push_back(nullptr);
  array.push_back(nullptr);
  EXPECT_EQ(Request::from_json(array).error(), "invalid length 9, expected fewer elements in array");
}

// Validity looks at the request alone, with no offer at hand: exact schema, field sizes, and the
// pairing of mode and resume.
TEST(SessionRequest, Validity) {
  const Offer offer = sealed_offer({});
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    bool valid;
  };
  // The schema must match byte for byte, so a trailing space or a capital fails. The adapter may
  // have 128 bytes, the checkout 4096, and a target of 257 is too long. A tab inside the target is
  // allowed. The last rows use a default digest as resume: only its presence is checked here, not
  // whether it names a real record.
  const std::vector<Case> cases = {
      {"as made", [](Request&) {}, true},
      {"schema space", [](Request& r) { r.schema += " "; }, false},
      {"schema case", [](Request& r) { r.schema = "Velquarine.quorb.session-control.v1"; }, false},
      {"provider 129", [](Request& r) { r.selection.provider = std::string(129, 'p'); }, false},
      {"adapter 128", [](Request& r) { r.adapter = std::string(128, 'a'); }, true},
      {"adapter blank", [](Request& r) { r.adapter = repeat(nbsp, 2); }, false},
      {"checkout 4096", [](Request& r) { r.checkout = std::string(4096, 'c'); }, true},
      {"checkout 4097", [](Request& r) { r.checkout = std::string(4097, 'c'); }, false},
      {"target 257", [](Request& r) { r.target = std::string(257, 't'); }, false},
      {"target with tab", [](Request& r) { r.target = "a\tb"; }, true},
      {"native resume without resume", [](Request& r) { r.mode = Mode::NativeResume; }, false},
      {"new with resume",
       [](Request& r) {
         r.mode = Mode::New;
         r.resume = Digest();
       },
       false},
      {"native resume with resume",
       [](Request& r) {
         r.mode = Mode::NativeResume;
         r.resume = Digest();
       },
       true},
  };
  for (const auto& c : cases) {
    // Starts from a fresh valid request for each row, so one change cannot hide another.
    Request r = request_for(offer, "claude-sdk", "opus", Mode::Continue);
    c.change(r);
    EXPECT_EQ(r.valid(), c.valid) << c.name;
  }
}

// An offer is valid only if its fields pass their limits and its stored digest matches them.
TEST(SessionOffer, SealAndValidity) {
  const Offer offer = sealed_offer({choice("claude-sdk", "opus", {Mode::Continue})});
  EXPECT_TRUE(offer.valid());
  // The digest can be recomputed from the sealed tuple, which ties seal() to that tuple and not to
  // the offer's ordinary JSON text.
  EXPECT_EQ(offer.digest, digest_of(offer.sealed_tuple()));
  // The seal's text sorts each model's members by key.
  const std::string tuple = route_contract::digest::canonical(offer.sealed_tuple());
  EXPECT_NE(
      tuple.find(
          R"([{"account":null,"adapter":"claude-sdk","available":true,"efforts":[],"modes":["continue"],"reason":null,"selection":{"effort":null,"model":"opus","provider":"claude"}}])"),
      std::string::npos);
  // The resume reference is part of the sealed text, again with sorted members and its id as text,
  // so replacing the session to resume breaks the seal.
  EXPECT_NE(
      tuple.find(R"({"id":")" + native_record().id().text() + R"(","model":"opus","provider":"claude","turn":1})"),
      std::string::npos);

  struct Case {
    std::string name;
    std::function<void(Offer&)> change;
    bool valid;
  };
  // Gives the choices distinct model names, m0, m1 and so on, so that the row with 33 fails on the
  // number of choices and not on a possible clash.
  auto models = [](std::size_t n) {
    std::vector<Model> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(choice("acp", "m" + std::to_string(i), {Mode::Continue}));
    return list;
  };
  // The limits are 32 choices, 8 efforts and 4 modes. Repeated efforts are allowed, as eight
  // copies of "low" show. An effort must not be blank, whereas a reason or an account may be
  // empty. Task and turn go together: a task needs a turn above 0, and without a task the turn
  // must be 0, so both mixed rows fail.
  const std::vector<Case> cases = {
      {"32 choices", [&](Offer& o) { o.models = models(32); }, true},
      {"33 choices", [&](Offer& o) { o.models = models(33); }, false},
      {"8 efforts and 4 modes",
       [](Offer& o) {
         o.models[0].efforts = std::vector<std::string>(8, "low");
         o.models[0].modes = {Mode::New, Mode::Continue, Mode::NativeResume, Mode::ContextTransfer};
       },
       true},
      {"9 efforts", [](Offer& o) { o.models[0].efforts = std::vector<std::string>(9, "low"); }, false},
      {"5 modes", [](Offer& o) { o.models[0].modes = std::vector<Mode>(5, Mode::New); }, false},
      {"blank effort", [](Offer& o) { o.models[0].efforts = {" "}; }, false},
      {"empty reason", [](Offer& o) { o.models[0].reason = ""; }, true},
      {"reason 1025", [](Offer& o) { o.models[0].reason = std::string(1025, 'r'); }, false},
      {"empty account", [](Offer& o) { o.models[0].account = ""; }, true},
      {"task and turn 0", [](Offer& o) { o.turn = 0; }, false},
      {"no task and turn 3",
       [](Offer& o) {
         o.task.reset();
         o.turn = 3;
       },
       false},
      {"no task and turn 0",
       [](Offer& o) {
         o.task.reset();
         o.turn = 0;
       },
       true},
      {"blank task", [](Offer& o) { o.task = "  "; }, false},
      {"checkout 4097", [](Offer& o) { o.checkout = std::string(4097, 'c'); }, false},
      {"target blank", [](Offer& o) { o.target = ""; }, false},
      {"resume turn 0", [](Offer& o) { o.resume->turn = 0; }, false},
      {"resume provider blank", [](Offer& o) { o.resume->provider = " "; }, false},
      {"schema", [](Offer& o) { o.schema = "velquarine.quorb.session-control.v2"; }, false},
  };
  for (const auto& c : cases) {
    Offer o = offer;
    c.change(o);
    // Sealing again after the change keeps the digest right, so an invalid result comes from the
    // changed field. Without this step the rows expected to pass would fail as well.
    o.seal();
    EXPECT_EQ(o.valid(), c.valid) << c.name;
  }

  // After sealing, any change breaks the seal until it is sealed again.
  Offer changed = offer;
  changed.models[0].available = false;
  EXPECT_FALSE(changed.valid());
  changed.seal();
  EXPECT_TRUE(changed.valid());
  // The order of the choices is part of the seal. It has to be, since accepts() uses the first
  // fitting choice and a swap can change the answer.
  Offer two = sealed_offer({choice("a", "x", {Mode::Continue}), choice("b", "y", {Mode::Continue})});
  Offer swapped = two;
  std::swap(swapped.models[0], swapped.models[1]);
  swapped.seal();
  EXPECT_NE(two.digest, swapped.digest);
  // Sealing again gives the same seal: the seal is not in the tuple.
  Offer again = two;
  again.seal();
  EXPECT_EQ(again.digest, two.digest);
}

// Starts from a request the offer takes, then varies mode, model, checkout, digest, target, resume
// and effort to see which differences are refused.
TEST(SessionOffer, Accepts) {
  const Offer offer = sealed_offer({
      choice("claude-sdk", "opus", {Mode::New, Mode::Continue, Mode::NativeResume, Mode::ContextTransfer}),
      choice("acp", "opus", {Mode::New, Mode::Continue, Mode::ContextTransfer}),
  });
  ASSERT_TRUE(offer.valid());
  auto accepts = [](const Offer& o, const Request& r) { return o.accepts(r); };
  EXPECT_TRUE(accepts(offer, request_for(offer, "claude-sdk", "opus", Mode::Continue)));
  EXPECT_TRUE(accepts(offer, request_for(offer, "acp", "opus", Mode::Continue)));
  EXPECT_TRUE(accepts(offer, request_for(offer, "claude-sdk", "opus", Mode::New)));
  // The acp choice lists this mode, yet the request is refused, and so is its context transfer
  // below, while both pass for claude-sdk. With a task in the offer, a listed mode is therefore
  // necessary but not sufficient.
  EXPECT_FALSE(accepts(offer, request_for(offer, "acp", "opus", Mode::New)));
  EXPECT_TRUE(accepts(offer, request_for(offer, "claude-sdk", "opus", Mode::ContextTransfer)));
  EXPECT_FALSE(accepts(offer, request_for(offer, "acp", "opus", Mode::ContextTransfer)));
  EXPECT_TRUE(accepts(offer, request_for(offer, "claude-sdk", "opus", Mode::NativeResume)));
  // No choice in the offer has this model, so there is nothing to match against.
  EXPECT_FALSE(accepts(offer, request_for(offer, "claude-sdk", "sonnet", Mode::Continue)));

  Request trailing_slash = request_for(offer, "claude-sdk", "opus", Mode::Continue);
  // Checkouts are compared as plain text, with no path clean-up, so a trailing slash already makes
  // a different checkout.
  trailing_slash.checkout += "/";
  EXPECT_FALSE(accepts(offer, trailing_slash));
  Request stale = request_for(offer, "claude-sdk", "opus", Mode::Continue);
  // A digest other than the offer's own ties the request to some other offer, and matching fields
  // do not make up for it.
  stale.offer = Digest();
  EXPECT_FALSE(accepts(offer, stale));
  Request other_target = request_for(offer, "claude-sdk", "opus", Mode::Continue);
  other_target.target = "target-2";
  EXPECT_FALSE(accepts(offer, other_target));

  // Native resume of the same session but another model.
  Offer other_model = offer;
  // The reference keeps its id, so the request's resume digest still matches. With the offer
  // sealed again, the refusal comes down to the model in the reference differing from the one
  // requested.
  other_model.resume->model = "sonnet";
  other_model.seal();
  EXPECT_FALSE(accepts(other_model, request_for(other_model, "claude-sdk", "opus", Mode::NativeResume)));
  Offer without_resume = offer;
  // Listing native resume among a choice's modes is not enough: the offer must also carry a
  // session to resume.
  without_resume.resume.reset();
  without_resume.seal();
  EXPECT_FALSE(accepts(without_resume, request_for(without_resume, "claude-sdk", "opus", Mode::NativeResume)));

  // Without a task only "new" passes, for any adapter.
  const Offer taskless = sealed_offer(offer.models, false);
  // The same adapter and mode were refused above for the offer with a task.
  EXPECT_TRUE(accepts(taskless, request_for(taskless, "acp", "opus", Mode::New)));
  EXPECT_FALSE(accepts(taskless, request_for(taskless, "claude-sdk", "opus", Mode::Continue)));
  EXPECT_FALSE(accepts(taskless, request_for(taskless, "claude-sdk", "opus", Mode::NativeResume)));
  EXPECT_FALSE(accepts(taskless, request_for(taskless, "claude-sdk", "opus", Mode::ContextTransfer)));

  // The first available choice of the adapter, provider and model decides alone.
  Model unavailable = choice("acp", "opus", {Mode::Continue});
  unavailable.available = false;
  // An unavailable choice is passed over, so the second entry with the same adapter and model
  // decides and the request is taken.
  const Offer second_available = sealed_offer({unavailable, choice("acp", "opus", {Mode::Continue})});
  EXPECT_TRUE(accepts(second_available, request_for(second_available, "acp", "opus", Mode::Continue)));
  // The first fitting choice lists only new. The search stops there and does not fall back to the
  // second entry, which would allow continue.
  const Offer first_decides =
      sealed_offer({choice("acp", "opus", {Mode::New}), choice("acp", "opus", {Mode::Continue})});
  EXPECT_FALSE(accepts(first_decides, request_for(first_decides, "acp", "opus", Mode::Continue)));

  // Efforts.
  const Offer with_default = sealed_offer({choice("acp", "opus", {Mode::Continue}, "high", {"low", "medium"})});
  for (const auto& [effort, accepted] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"high", true}, {"low", true}, {"xhigh", false}, {std::nullopt, false}}) {
    EXPECT_EQ(accepts(with_default, request_for(with_default, "acp", "opus", Mode::Continue, effort)), accepted)
        << effort.value_or("(none)");
  }
  // With neither an own effort nor a list, only a request without an effort passes.
  const Offer bare = sealed_offer({choice("acp", "opus", {Mode::Continue})});
  EXPECT_TRUE(accepts(bare, request_for(bare, "acp", "opus", Mode::Continue)));
  EXPECT_FALSE(accepts(bare, request_for(bare, "acp", "opus", Mode::Continue, "low")));

  // An offer that is not sealed accepts nothing.
  Offer unsealed = offer;
  unsealed.base = "other";
  // The request carries the digest the offer still holds, so the comparison of digests would
  // succeed; the refusal comes from the offer no longer matching its own seal.
  EXPECT_FALSE(accepts(unsealed, request_for(unsealed, "claude-sdk", "opus", Mode::Continue)));
}

// The id of a native session is a digest of its content, so these checks cover what may vary in
// the text without changing the id and what may not.
TEST(NativeSession, ReadingWritingAndIdentity) {
  const Native n = native_record();
  const std::string text = n.compact();
  EXPECT_EQ(
      text,
      R"({"schema":"velquarine.quorb.native-session.v1","host":"local","task":"t1","turn":1,"session":"session-1","provider":"claude","model":"opus","adapter":"claude-sdk","checkout":"/work/co","target":"target-1","account":"me@example.com"})");
  auto back = Native::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
  // The id can be recomputed from the written record, so anyone holding the JSON can derive it.
  EXPECT_EQ(n.id(), digest_of(json(text)));
  // The digest is taken over text with sorted members: account comes first here, though it is last
  // in the compact form above.
  EXPECT_EQ(route_contract::digest::canonical(n.to_json()).substr(0, 40),
            R"({"account":"me@example.com","adapter":"c)");

  // The same record in another order and spacing has the same id.
  auto reordered = Native::parse(
      R"({ "turn": 1, "account": "me@example.com", "target": "target-1", "checkout": "/work/co", "adapter": "claude-sdk",
          "model": "opus", "provider": "claude", "session": "session-1", "task": "t1", "host": "local",
          "schema": "velquarine.quorb.native-session.v1", "extra": true })");
  ASSERT_TRUE(reordered);
  // The unknown member is dropped while reading and never reaches the id.
  EXPECT_EQ(reordered->id(), n.id());

  // An absent account is written as null, so leaving the member out and giving null lead to one
  // id. That id still differs from the one with an account.
  Native no_account = n;
  no_account.account.reset();
  Json without = json(no_account.compact());
  EXPECT_EQ(without["account"], Json(nullptr));
  without.erase("account");
  EXPECT_EQ(Native::from_json(without)->id(), no_account.id());
  EXPECT_NE(no_account.id(), n.id());

  // Nothing is normalised before hashing: even one added space in the schema or the session gives
  // a new id.
  for (const auto& change : std::vector<std::function<void(Native&)>>{
           [](Native& x) { x.schema += " "; }, [](Native& x) { x.turn = 2; }, [](Native& x) { x.session += " "; },
           [](Native& x) { x.checkout = "/work/other"; }, [](Native& x) { x.account = "you"; }}) {
    Native changed = n;
    change(changed);
    EXPECT_NE(changed.id(), n.id());
  }

  // The reference is the short form that an offer carries: the id plus turn, provider and model,
  // copied from the record.
  const Resume ref = n.reference();
  EXPECT_EQ(ref.id, n.id());
  EXPECT_EQ(ref.turn, 1u);
  EXPECT_EQ(ref.provider, "claude");
  EXPECT_EQ(ref.model, "opus");

  // Missing members are reported in record order, so an object with only a schema complains about
  // host. A bad turn is reported before the members that are missing. Arrays need exactly 11
  // elements, with account among them, though objects may leave account out.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"schema":"s"})", "missing field `host`"},
      {R"(["s","h","t",1,"s","p","m","a","c","t"])", "invalid length 10, expected struct Native with 11 elements"},
      {R"(["s","h","t",1,"s","p","m","a","c","t",null,1])", "invalid length 12, expected fewer elements in array"},
      {R"("native")", "invalid type: string \"native\", expected struct Native"},
      {R"({"turn":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"turn":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"host":"a","host":"b"})", "duplicate field `host`"},
  };
  for (const auto& [input, expected] : refusals) {
    auto r = Native::parse(input);
    EXPECT_EQ(r ? std::string("ok") : r.error(), expected) << input;
  }
  // A null in the last place satisfies the length and reads as no account.
  auto array = Native::parse(R"(["s","h","t",1,"s","p","m","a","c","t",null])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->account);
}

// The session id is held to a stricter rule than the other fields: control characters are refused
// in it, while host and checkout may contain a tab.
TEST(NativeSession, Validity) {
  struct Case {
    std::string name;
    std::function<void(Native&)> change;
    bool valid;
  };
  // The model with 86 three-byte characters has 258 bytes, two above its limit of 256. In the
  // session, DEL and the two-byte controls U+0085 and U+009F are refused like a newline, but a
  // no-break space or a trailing space passes. The account may be absent, but if present it must
  // not be blank or exceed 256 bytes.
  const std::vector<Case> cases = {
      {"as made", [](Native&) {}, true},
      {"schema space", [](Native& n) { n.schema += " "; }, false},
      {"schema case", [](Native& n) { n.schema = "Velquarine.quorb.native-session.v1"; }, false},
      {"turn 0", [](Native& n) { n.turn = 0; }, false},
      {"host 256", [](Native& n) { n.host = std::string(256, 'h'); }, true},
      {"host 257", [](Native& n) { n.host = std::string(257, 'h'); }, false},
      {"provider 129", [](Native& n) { n.provider = std::string(129, 'p'); }, false},
      {"adapter 129", [](Native& n) { n.adapter = std::string(129, 'a'); }, false},
      {"checkout 4096", [](Native& n) { n.checkout = std::string(4096, 'c'); }, true},
      {"checkout 4097", [](Native& n) { n.checkout = std::string(4097, 'c'); }, false},
      {"model 86 three-byte characters", [](Native& n) { n.model = repeat("\xE2\x82\xAC", 86); }, false},
      {"session spaces", [](Native& n) { n.session = "   "; }, false},
      {"session newline", [](Native& n) { n.session = "abc\n"; }, false},
      {"session tab", [](Native& n) { n.session = "a\tb"; }, false},
      {"session DEL", [](Native& n) { n.session = "a\x7f"; }, false},
      {"session NEL",
       [](Native& n) {
         // The literal is split because b is a hex digit: written in one piece, the escape would
         // swallow it and no longer mean the byte 85.
         n.session = "a\xC2\x85"
                     "b";
       },
       false},
      {"session U+009F", [](Native& n) { n.session = "a\xC2\x9F"; }, false},
      {"session no-break space", [&](Native& n) { n.session = "a" + nbsp + "b"; }, true},
      {"session trailing space", [](Native& n) { n.session = "abc "; }, true},
      {"host with tab", [](Native& n) { n.host = "a\tb"; }, true},
      {"checkout with tab", [](Native& n) { n.checkout = "/a\tb"; }, true},
      {"no account", [](Native& n) { n.account.reset(); }, true},
      {"empty account", [](Native& n) { n.account = ""; }, false},
      {"blank account", [](Native& n) { n.account = "  "; }, false},
      {"account 257", [](Native& n) { n.account = std::string(257, 'a'); }, false},
  };
  for (const auto& c : cases) {
    Native n = native_record();
    c.change(n);
    EXPECT_EQ(n.valid(), c.valid) << c.name;
  }
  // An invalid record still has an id and a reference.
  Native invalid = native_record();
  invalid.turn = 0;
  EXPECT_EQ(invalid.reference().id, invalid.id());
}

// A context carries a task, its turn and the text handed over, and its size limit is again in
// bytes.
TEST(ContextTransfer, ReadingAndValidity) {
  struct Case {
    Context context;
    bool valid;
  };
  // The text may have 14336 bytes; 4779 three-byte characters make 14337 and fail by one. The
  // length is taken before any trimming: 255 letters and two spaces are 257 bytes and too long for
  // a task, though the letters alone would fit. Turn 0 is refused, and the largest 64-bit turn is
  // accepted.
  const std::vector<Case> cases = {
      {{"t", 1, std::string(14336, 'x')}, true},
      {{"t", 1, std::string(14337, 'x')}, false},
      {{"t", 1, repeat("\xE2\x82\xAC", 4779)}, false},
      {{std::string(256, 't'), 1, "x"}, true},
      {{std::string(255, 't') + "  ", 1, "x"}, false},
      {{" \t\n", 1, "x"}, false},
      {{"t", 1, " \n\t "}, false},
      {{"t", 1, "  x  "}, true},
      {{"t", 0, "x"}, false},
      {{"t", std::numeric_limits<std::uint64_t>::max(), "x"}, true},
  };
  // Prints sizes instead of the content, which can run to 14 KB.
  for (const auto& c : cases)
    EXPECT_EQ(c.context.valid(), c.valid) << c.context.task.size() << "/" << c.context.text.size();

  // The three members are required in both forms, and the spaces around the text are kept as they
  // came.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {R"({"task":"t","turn":1,"text":"  x  ","more":1})", R"(ok: {"task":"t","turn":1,"text":"  x  "})"},
      {R"({"task":"t","turn":1})", "missing field `text`"},
      {R"({"task":"t","turn":1,"text":null})", "invalid type: null, expected a string"},
      {R"({"task":"t","turn":-1,"text":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"task":"t","turn":2.5,"text":"x"})", "invalid type: floating point `2.5`, expected u64"},
      {R"(["t",1])", "invalid length 2, expected struct Context with 3 elements"},
      {R"(["t",1,"x"])", R"(ok: {"task":"t","turn":1,"text":"x"})"},
      {R"(7)", "invalid type: integer `7`, expected struct Context"},
  };
  for (const auto& [input, expected] : reads) EXPECT_EQ(outcome<Context>(input), expected) << input;
}

// A start in `mode` that is consistent for claude/opus/no effort.
Start start_in(Mode mode) {
  // The offer lends only its digest, checkout and target to the request. It needs no choices,
  // because valid_for() is not given the offer.
  const Offer offer = sealed_offer({});
  Start s;
  s.selection = Selection{"claude", "opus", std::nullopt};
  s.account = "me@example.com";
  s.request = request_for(offer, "claude-sdk", "opus", mode);
  // A context goes with a context transfer and a native record with a native resume. valid_for()
  // refuses either in another mode, and refuses these modes without them.
  if (mode == Mode::ContextTransfer) s.context = Context{"t1", 2, "Original task:\nfix it"};
  // This equals the record whose id request_for() has put into the request, so the digests agree.
  if (mode == Mode::NativeResume) s.native = native_record();
  return s;
}

// valid_for() compares the start with the provider, model and effort the caller expects, and then
// checks that its parts fit each other.
TEST(SessionStart, Consistency) {
  // Fixes provider and model so that the rows vary only the start and, where needed, the effort.
  auto valid = [](const Start& s, std::optional<std::string_view> effort = std::nullopt) {
    return s.valid_for("claude", "opus", effort);
  };
  // A start without a request is valid and counts as continue, which is neither fresh nor a strict
  // resume.
  Start bare;
  bare.selection = Selection{"claude", "opus", std::nullopt};
  EXPECT_TRUE(valid(bare));
  EXPECT_EQ(bare.mode(), Mode::Continue);
  EXPECT_FALSE(bare.fresh());
  EXPECT_FALSE(bare.strict_resume());
  // The provider is compared with case, so a capital letter is a mismatch.
  EXPECT_FALSE(bare.valid_for("Claude", "opus", std::nullopt));
  EXPECT_FALSE(valid(bare, "high"));
  // The effort must agree both ways: one that is expected but absent fails, and so does one that
  // is present but not expected.
  Start with_effort = bare;
  with_effort.selection.effort = "high";
  EXPECT_FALSE(valid(with_effort));
  EXPECT_TRUE(valid(with_effort, "high"));

  struct Case {
    std::string name;
    Start start;
    std::function<void(Start&)> change;
    bool valid;
  };
  // Without a request, a task model, a context or a native record is refused, while an account is
  // allowed. With a request, its selection must equal the start's and the request must be valid
  // itself.
  const std::vector<Case> cases = {
      {"no request, task model", bare, [](Start& s) { s.task_model = "opus"; }, false},
      {"no request, context", bare,
       [](Start& s) {
         s.context = Context{"t", 1, "x"};
       },
       false},
      {"no request, native", bare, [](Start& s) { s.native = native_record(); }, false},
      {"no request, account", bare, [](Start& s) { s.account = "a"; }, true},
      {"continue with request", start_in(Mode::Continue), [](Start&) {}, true},
      {"task model with request", start_in(Mode::New), [](Start& s) { s.task_model = "opus"; }, true},
      {"blank task model", start_in(Mode::New), [](Start& s) { s.task_model = " "; }, false},
      {"request effort differs", start_in(Mode::Continue), [](Start& s) { s.request->selection.effort = "low"; },
       false},
      {"request invalid", start_in(Mode::Continue), [](Start& s) { s.request->adapter = ""; }, false},
      {"native resume request without resume", start_in(Mode::NativeResume),
       [](Start& s) { s.request->resume.reset(); }, false},
      {"new with context", start_in(Mode::New),
       [](Start& s) {
         s.context = Context{"t", 1, "x"};
       },
       false},
      {"context transfer", start_in(Mode::ContextTransfer), [](Start&) {}, true},
      {"context transfer without context", start_in(Mode::ContextTransfer), [](Start& s) { s.context.reset(); }, false},
      {"context of 14336 bytes", start_in(Mode::ContextTransfer),
       [](Start& s) { s.context->text = std::string(14336, 'x'); }, true},
      {"context of 14337 bytes", start_in(Mode::ContextTransfer),
       [](Start& s) { s.context->text = std::string(14337, 'x'); }, false},
      {"context turn 0", start_in(Mode::ContextTransfer), [](Start& s) { s.context->turn = 0; }, false},
      {"new with native", start_in(Mode::New), [](Start& s) { s.native = native_record(); }, false},
      {"continue with native", start_in(Mode::Continue), [](Start& s) { s.native = native_record(); }, false},
      {"context transfer with native", start_in(Mode::ContextTransfer), [](Start& s) { s.native = native_record(); },
       false},
      {"native resume", start_in(Mode::NativeResume), [](Start&) {}, true},
      {"native resume without native", start_in(Mode::NativeResume), [](Start& s) { s.native.reset(); }, false},
      {"native of another adapter", start_in(Mode::NativeResume),
       [](Start& s) {
         // The request is pointed at the altered record's new id, so the digests still match and
         // the adapter is what differs. The later rows that change the turn or checkout leave the
         // request alone, and there the stale id is enough to fail.
         s.native->adapter = "claude-cli";
         s.request->resume = s.native->id();
       },
       false},
      {"native of another model", start_in(Mode::NativeResume),
       [](Start& s) {
         s.native->model = "sonnet";
         s.request->resume = s.native->id();
       },
       false},
      {"native without account", start_in(Mode::NativeResume),
       [](Start& s) {
         // Native resume needs an account on both sides, and the two must be equal. Here the
         // record lacks one, and the rows that follow remove or change the start's.
         s.native->account.reset();
         s.request->resume = s.native->id();
       },
       false},
      {"start without account", start_in(Mode::NativeResume), [](Start& s) { s.account.reset(); }, false},
      {"accounts differ", start_in(Mode::NativeResume), [](Start& s) { s.account = "you@example.com"; }, false},
      {"native turn changed", start_in(Mode::NativeResume), [](Start& s) { s.native->turn = 2; }, false},
      {"native checkout changed", start_in(Mode::NativeResume), [](Start& s) { s.native->checkout = "/x"; }, false},
      {"invalid native", start_in(Mode::NativeResume),
       [](Start& s) {
         // The digests match again, so it is the record's own validity, broken by the newline in
         // the session, that fails the start.
         s.native->session = "a\nb";
         s.request->resume = s.native->id();
       },
       false},
  };
  for (const auto& c : cases) {
    // Works on a copy because the table is constant.
    Start s = c.start;
    c.change(s);
    EXPECT_EQ(valid(s), c.valid) << c.name;
  }

  // New and context transfer count as fresh, while continue and native resume do not. Only native
  // resume is strict.
  EXPECT_TRUE(start_in(Mode::New).fresh());
  EXPECT_TRUE(start_in(Mode::ContextTransfer).fresh());
  EXPECT_FALSE(start_in(Mode::Continue).fresh());
  EXPECT_FALSE(start_in(Mode::NativeResume).fresh());
  EXPECT_TRUE(start_in(Mode::NativeResume).strict_resume());
  EXPECT_FALSE(start_in(Mode::New).strict_resume());
  // The mode comes from the request, so a context on its own does not turn the start into a
  // context transfer.
  Start context_without_request = bare;
  context_without_request.context = Context{"t", 1, "x"};
  EXPECT_EQ(context_without_request.mode(), Mode::Continue);
}

// Only the selection is required in an object, and even an empty one will do, because its own
// members have defaults.
TEST(SessionStart, ReadingAndWriting) {
  auto only_selection = Start::parse(R"({"selection":{"provider":"claude","model":"opus"}})");
  ASSERT_TRUE(only_selection);
  EXPECT_EQ(
      only_selection->compact(),
      R"({"request":null,"selection":{"provider":"claude","model":"opus","effort":null},"account":null,"task_model":null,"context":null,"native":null})");
  EXPECT_EQ(Start::parse(R"({"account":"a"})").error(), "missing field `selection`");
  // The array form is stricter than the object form: six elements are needed, including those an
  // object may leave out.
  EXPECT_EQ(Start::parse(R"([null,{},null,null,null])").error(),
            "invalid length 5, expected struct Start with 6 elements");
  EXPECT_EQ(Start::parse(R"([null,{},null,null,null,null,null])").error(),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(Start::parse(R"("start")").error(), "invalid type: string \"start\", expected struct Start");
  EXPECT_EQ(Start::parse(R"({"selection":{},"account":1})").error(), "invalid type: integer `1`, expected a string");
  // An error inside the nested record comes through unchanged, without naming the member it was
  // found in.
  EXPECT_EQ(Start::parse(R"({"selection":{},"native":{"schema":"s"}})").error(), "missing field `host`");
  EXPECT_EQ(Start::parse(R"({"selection":{},"selection":{}})").error(), "duplicate field `selection`");

  // Runs through the four modes so that the request, the context and the native record are each
  // present in some round trip. The start read back must also still be consistent, which for
  // native resume requires the record's id to be unchanged by the trip.
  for (const Mode mode : {Mode::New, Mode::Continue, Mode::NativeResume, Mode::ContextTransfer}) {
    const Start s = start_in(mode);
    auto back = Start::parse(s.pretty());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(back->compact(), s.compact());
    EXPECT_TRUE(back->valid_for("claude", "opus", std::nullopt)) << to_string(mode);
  }
}

}  // namespace route_contract_session_test
