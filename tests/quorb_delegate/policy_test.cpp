// The turn policy manifest, the executor and session controls built from it, and
// the system prompt catalogue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "quorb_delegate/delegate/briefing.h"
#include "quorb_delegate/policy.h"
#include "quorb_delegate/system.h"
#include "quorb_delegate/terminal.h"

namespace {

namespace policy = quorb_delegate::policy;
namespace session = quorb_delegate::session;
namespace system_prompt = quorb_delegate::system;
using Json = nlohmann::ordered_json;

// A manifest whose `policy` holds the four blocks, `patch` applied to it.
std::string manifest_with(const Json& patch) {
  // The document is ordered, so `policy` stays the first key of the dump. The cases below splice
  // text in by position and rely on that: dump() writes no spaces, which makes `{"policy":{`
  // exactly 11 characters.
  Json doc = Json::parse(R"({"policy": {
    "orwick": {"mode": "deep", "model": "orwick-1.13.0", "question_sets": "builtin-v1"},
    "evidence": {"probes": "v2", "survey_files": 40},
    "brief": {"cap": 12000, "directions": "batch"},
    "executor": {"agent": "claude-code", "model": "m", "deadline_sec": 600}}})");
  // A merge patch works member by member: setting `survey_files` leaves `probes` at "v2", and an
  // unknown member lands beside the known ones. A null in the patch erases the member it names
  // instead of storing null.
  doc["policy"].merge_patch(patch);
  return doc.dump();
}

// Pins the values of the built-in manifest, so a change to any of those checked here has to be
// repeated in this test.
TEST(TurnPolicy, TheBuiltInPolicyReads) {
  const auto p = quorb_delegate::terminal::policy();
  EXPECT_EQ(p.orwick.mode, policy::OrwickMode::deep);
  EXPECT_EQ(p.orwick.model, "orwick-1.13.0");
  EXPECT_EQ(p.evidence.probes, policy::Probes::v2);
  EXPECT_EQ(p.evidence.survey_files, 40u);
  // These three blocks are optional. Absent means the step is off, which differs from an empty
  // block, which turns it on with defaults.
  EXPECT_FALSE(p.evidence.guests || p.evidence.environment || p.evidence.data_profile);
  EXPECT_EQ(p.brief.cap, 12000u);
  EXPECT_EQ(p.brief.directions, policy::Directions::batch);
  EXPECT_EQ(p.brief.packer, policy::Packer::sections);
  EXPECT_EQ(p.executor.agent, policy::AgentName::claude_code);
  EXPECT_EQ(p.executor.version, "2.1.280");
  EXPECT_EQ(p.executor.deadline_sec, 600u);
  EXPECT_TRUE(quorb_delegate::terminal::manifest.ends_with("}\n"));
}

TEST(TurnPolicy, ManifestsReadOrAreRefused) {
  // `refusal` holds the start of the message that follows the common prefix; the position that
  // ends the message is left out of the table.
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // empty: reads
  };
  const std::string prefix = "the manifest doesn't parse: ";
  // Unknown members pass beside the four blocks but are refused inside them. In the same way
  // `control` may appear twice, while a repeated `cap` may not. The duplicate `cap` is also
  // reported ahead of the missing blocks in that text. For two control blocks, substr(11) cuts off
  // `{"policy":{`, so the four blocks continue the object opened by hand.
  const std::vector<Case> cases{
      {"the four blocks alone", manifest_with(Json::object()), ""},
      {"another schema and unknown members beside the blocks",
       manifest_with({{"control", {{"x", 1}}}, {"extra", true}}).insert(1, R"("schema": "other", "note": 5,)"), ""},
      {"two control blocks", R"({"policy": {"control": 1, "control": 2, )" + manifest_with(Json::object()).substr(11),
       ""},
      {"an unknown member in orwick", manifest_with({{"orwick", {{"depth", 1}}}}),
       "unknown field `depth`, expected one of `mode`, `model`, `question_sets`, `decision`"},
      {"an unknown member in a session", manifest_with({{"executor", {{"session", {{"stop", 1}}}}}}),
       "unknown field `stop`, expected one of `steer`, `stop_when`, `resume`"},
      {"a capitalised packer", manifest_with({{"brief", {{"packer", "Sections"}}}}),
       "unknown variant `Sections`, expected one of `sections`, `coverage`, `coverage-orwick`"},
      {"dravenhal null", manifest_with({{"executor", {{"dravenhal", nullptr}}}}), ""},
      {"a string for survey_files", manifest_with({{"evidence", {{"survey_files", "40"}}}}),
       "invalid type: string \"40\", expected u64"},
      {"a fraction for cap", manifest_with({{"brief", {{"cap", 1.5}}}}),
       "invalid type: floating point `1.5`, expected u64"},
      {"no brief block", R"({"policy": {"orwick": {"mode": "off", "model": "m", "question_sets": "q"},
        "evidence": {"probes": "off", "survey_files": 1},
        "executor": {"agent": "codex", "model": "m", "deadline_sec": 1}}})",
       "missing field `brief`"},
      {"cap given twice", R"({"policy": {"brief": {"cap": 1, "cap": 2, "directions": "plain"}}})",
       "duplicate field `cap`"},
      {"a text after the document", manifest_with(Json::object()) + " x", "trailing characters"},
      {"a document that is not an object", "[1]", "invalid type: sequence, expected struct TurnManifest"},
      {"nesting of 129 levels", R"({"policy": {"control": )" + std::string(128, '[') + std::string(128, ']') + "}}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto read = policy::TurnPolicy::parse(c.text);
    if (c.refusal.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a manifest that was read.
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
      continue;
    }
    // This has to be an ASSERT, because the next lines call error(), which needs a refused result.
    ASSERT_FALSE(read.has_value()) << c.name;
    // Only the start is compared, so the position and any further detail may follow the expected
    // words.
    EXPECT_TRUE(read.error().starts_with(prefix + c.refusal)) << c.name << ": " << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name;
  }
  // An empty `dravenhal` object is refused; the wording of that refusal is left open.
  EXPECT_FALSE(policy::TurnPolicy::parse(manifest_with({{"executor", {{"dravenhal", Json::object()}}}})));
}

TEST(TurnPolicy, OptionalBlocksTakeTheirDefaults) {
  // `guests` and `environment` are given as empty objects to switch them on with every default,
  // while `data_profile` sets one member and leaves the rest to default.
  auto read = policy::TurnPolicy::parse(manifest_with(
      {{"evidence",
        {{"survey_files", 500},
         {"guests", Json::object()},
         {"environment", Json::object()},
         {"data_profile", {{"max_files", 5}}}}},
       {"brief",
        {{"packer", "coverage-orwick"}, {"pack", {{"slice", 1}, {"item_max", 2}, {"instruction_share", 0.5}}}}}}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->evidence.survey_files, 500u);
  EXPECT_EQ(read->evidence.guests->steps, (std::vector<std::string>{"repo_map", "code_search", "test_report"}));
  EXPECT_EQ(read->evidence.guests->seconds, 10u);
  EXPECT_EQ(read->evidence.environment, quorb_delegate::environment::Params{});
  // Starts from default parameters and changes one, so the comparison also proves that the members
  // not given kept their defaults.
  quorb_delegate::data_profile::Params five;
  five.max_files = 5;
  EXPECT_EQ(read->evidence.data_profile, five);
  EXPECT_EQ(read->brief.packer, policy::Packer::coverage_orwick);
  EXPECT_EQ(read->brief.pack->item_max, 2u);
}

TEST(TurnPolicy, TheExecutorTakesTheBlockAndTheInputs) {
  // `system` is written here as an array, read by position as mode, sections and select. The
  // unknown `extra` inside `steer` is accepted, although an unknown member directly in `session`
  // is refused.
  auto block = policy::executor_from_json(Json::parse(R"({"agent": "codex", "version": "9", "model": "gpt",
      "effort": "low", "deadline_sec": 2592000, "system": ["append", ["role", "default:role"], ["packages"]],
      "session": {"steer": {"when": {"on": "claim", "contains": "done"}, "message": "check", "extra": 1},
                  "stop_when": {"on": "quiet", "ms": 1800000}, "resume": "go on"}})"));
  ASSERT_TRUE(block) << block.error();
  // The inputs carry what belongs to one run, such as folders and the program path; the block
  // carries what the manifest decides. executor() joins the two.
  policy::Inputs inputs;
  inputs.workdir = "/w";
  inputs.folder = "/w/.d";
  inputs.folder_text = "/w/.d";
  inputs.program = "/bin/codex";
  inputs.keep_provider_keys = true;
  auto cli = policy::executor(*block, inputs);
  EXPECT_EQ(cli.agent, quorb_delegate::delegate::Agent::Codex);
  // 2592000 seconds is 30 * 24 * 3600, so the longest wait asked for arrives whole, without being
  // cut down.
  EXPECT_EQ(cli.requested, std::chrono::hours(24 * 30));
  ASSERT_TRUE(cli.system);
  EXPECT_EQ(cli.system->mode, system_prompt::Mode::append);
  EXPECT_EQ(cli.system->select, (std::vector<std::string>{"packages"}));
  // The block supplies no readings, so none are present until something else provides them.
  EXPECT_TRUE(cli.system->readings.empty());
  EXPECT_EQ(cli.system->agent, system_prompt::Agent::codex);
  ASSERT_TRUE(cli.control.controls);
  EXPECT_EQ(cli.control.controls->steer->message, "check");
  EXPECT_EQ(cli.control.controls->steer->when.kind(), "claim");
  EXPECT_EQ(cli.control.controls->stop_when, session::Trigger{session::Trigger::Quiet{1'800'000}});
  EXPECT_EQ(cli.control.controls->resume, "go on");
  // The controls keep their own default deadline of 600000 ms, and the 30 days of `deadline_sec`
  // do not flow into it. They show up in `requested` alone.
  EXPECT_EQ(cli.control.controls->deadline_ms, 600'000u);
  EXPECT_EQ(cli.control.controls->tick_ms, 10u);
  EXPECT_TRUE(cli.keep_provider_keys);
  EXPECT_EQ(cli.run, 0u);
  EXPECT_FALSE(cli.granted);
  EXPECT_FALSE(cli.hook_bridge);
  // Building the executor records the requested time but sets no total on the deadline.
  EXPECT_FALSE(cli.deadline.has_total());

  // No session: no controls; an empty session: the default deadline and tick;
  // the version changes nothing.
  auto plain = *policy::executor_from_json(Json::parse(R"({"agent": "opencode", "model": "m", "deadline_sec": 1})"));
  EXPECT_FALSE(policy::executor(plain, {}).control.controls);
  EXPECT_FALSE(policy::executor(plain, {}).system);
  // An engaged but empty session is not the same as none: it yields controls, all at their
  // defaults.
  plain.session = policy::SessionPolicy{};
  EXPECT_EQ(policy::executor(plain, {}).control.controls, (session::Controls{}));
  auto versioned = plain;
  versioned.version = "2";
  EXPECT_EQ(policy::executor(versioned, {}).requested, policy::executor(plain, {}).requested);
}

TEST(TurnPolicy, TriggersReadByTheirTag) {
  // Here `refusal` is the whole message, since a trigger read from parsed JSON reports neither the
  // manifest prefix nor a position.
  struct Case {
    std::string json;
    std::string refusal;  // empty: reads back as written
  };
  const std::vector<Case> cases{
      {R"({"on":"claim","contains":"done"})", ""},
      {R"({"on":"command_failed"})", ""},
      {R"({"on":"artifact","path":"out.txt"})", ""},
      {R"({"on":"after","ms":5})", ""},
      {R"({"on":"quiet","ms":5})", ""},
      {R"({"ms":5,"on":"after"})", ""},
      {R"({"on":"soon"})", "unknown variant `soon`, expected one of `claim`, `command_failed`, `artifact`, `after`, "
                           "`quiet`"},
      {R"({"on":"quiet"})", "missing field `ms`"},
      {R"({"on":"quiet","ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"contains":"x"})", "missing field `on`"},
  };
  for (const auto& c : cases) {
    auto read = session::Trigger::from_json(Json::parse(c.json));
    if (c.refusal.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      // Both sides are parsed again as plain nlohmann::json, which sorts its keys. That lets
      // `{"ms":5,"on":"after"}` match whatever order to_json() writes.
      EXPECT_EQ(nlohmann::json::parse(read->to_json().dump()), nlohmann::json::parse(c.json)) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.refusal) << c.json;
    }
  }
}

TEST(SystemPrompt, PresetsRenderTheirSections) {
  // Builds a variant from a preset with no readings, so the text depends on the preset and the
  // agent alone. The preset must exist, as the result is dereferenced unchecked.
  auto text_of = [](std::string_view preset, system_prompt::Agent agent) {
    auto p = *system_prompt::Policy::preset(preset);
    return system_prompt::Variant{p.sections, p.select, p.mode, {}, agent}.text();
  };
  std::string expected;
  // The order matters: sections are joined by one blank line in this sequence, and a single
  // newline closes the whole text.
  for (std::string_view name : {"role", "security", "authority", "verify", "report", "code-style"}) {
    if (!expected.empty()) expected += "\n\n";
    expected += system_prompt::section(system_prompt::Agent::opencode, name)->text;
  }
  expected += "\n";
  EXPECT_EQ(text_of("core", system_prompt::Agent::opencode), expected);
  // The expected text was built from the opencode sections, so this also holds the two agents to
  // the same wording for the core preset.
  EXPECT_EQ(text_of("core", system_prompt::Agent::claude_code), expected);
  const std::string lean = text_of("lean-session", system_prompt::Agent::codex);
  EXPECT_NE(lean.find(system_prompt::section(system_prompt::Agent::codex, "pace")->text), std::string::npos);
  EXPECT_EQ(lean.find(system_prompt::section(system_prompt::Agent::codex, "verify")->text), std::string::npos);
  // Preset names are matched with their case.
  EXPECT_FALSE(system_prompt::Policy::preset("Core"));
  EXPECT_EQ(system_prompt::Policy::preset("core-select")->select.size(), 6u);
}

TEST(SystemPrompt, SectionsAreLookedUpPerAgent) {
  using system_prompt::Agent;
  EXPECT_TRUE(system_prompt::section(Agent::claude_code, "default:memory"));
  EXPECT_FALSE(system_prompt::section(Agent::codex, "default:memory"));
  EXPECT_FALSE(system_prompt::section(Agent::opencode, "default:memory"));
  // One name can carry a different text for each agent, so a lookup has to pass the agent the
  // prompt is meant for.
  EXPECT_NE(system_prompt::section(Agent::claude_code, "default:role")->text,
            system_prompt::section(Agent::dravenhal, "default:role")->text);
  // The bare prefix names no section.
  EXPECT_FALSE(system_prompt::section(Agent::claude_code, "default:"));
  EXPECT_FALSE(system_prompt::section(Agent::claude_code, "Default:role"));
  EXPECT_EQ(system_prompt::section(Agent::codex, "security")->kind, 0);
  // An unknown name is skipped without an error, which leaves nothing but the closing newline.
  system_prompt::Variant unknown{{"nothing"}, {}, system_prompt::Mode::replace, {}, Agent::codex};
  EXPECT_EQ(unknown.text(), "\n");
}

TEST(SystemPrompt, ReadingsSelectSectionsInTheirFixedOrder) {
  using Readings = std::vector<std::pair<std::string, std::optional<double>>>;
  // A reading pairs a section name with a score, and the score is empty when the question went
  // unanswered.
  struct Case {
    std::string name;
    std::vector<std::string> sections;
    Readings readings;
    std::vector<std::string> listed;  // "name:why"
  };
  // A score of 0.5 selects and 0.49 does not. One passing reading is enough: 0.3 followed by 0.7
  // still selects `packages`. Selected sections come out in a fixed order, so `long-builds`
  // precedes `services` although it was read second. Nothing is merged: a section named twice and
  // also selected is listed three times, named entries first.
  const std::vector<Case> cases{
      {"at the threshold", {}, {{"packages", 0.5}}, {"packages:orwick"}},
      {"below it", {}, {{"packages", 0.49}}, {}},
      {"unanswered", {}, {{"packages", std::nullopt}}, {}},
      {"another spelling", {}, {{"Packages", 0.9}}, {}},
      {"a later reading passes", {}, {{"packages", 0.3}, {"packages", 0.7}}, {"packages:orwick"}},
      {"fixed order", {}, {{"services", 0.9}, {"long-builds", 0.9}}, {"long-builds:orwick", "services:orwick"}},
      {"named and selected",
       {"packages", "packages"},
       {{"packages", 0.9}},
       {"packages:manifest", "packages:manifest", "packages:orwick"}},
  };
  for (const auto& c : cases) {
    system_prompt::Variant variant{
        c.sections, {}, system_prompt::Mode::replace, c.readings, system_prompt::Agent::claude_code};
    std::vector<std::string> listed;
    // `why` tells the source of an entry: "manifest" for one named in the sections, "orwick" for
    // one selected by a reading.
    for (const auto& [entry, why] : variant.sections_listed())
      listed.push_back(std::string(entry.name) + ":" + std::string(why));
    EXPECT_EQ(listed, c.listed) << c.name;
  }
}

TEST(SystemPrompt, PoliciesReadFromJson) {
  // The mode may be a plain string or an object with the mode as its only key and null as its
  // value. `select` may be left out, but `sections` may not, even when empty.
  auto read = system_prompt::Policy::from_json(Json::parse(R"({"mode": {"append": null}, "sections": []})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->mode, system_prompt::Mode::append);
  EXPECT_TRUE(read->sections.empty() && read->select.empty());
  EXPECT_TRUE(system_prompt::Policy::from_json(Json::parse(R"(["replace", ["role"], ["packages"]])")));
  // The array form is refused when it is too short, with the mode alone, or too long, with a
  // fourth element.
  EXPECT_FALSE(system_prompt::Policy::from_json(Json::parse(R"(["replace"])")));
  EXPECT_FALSE(system_prompt::Policy::from_json(Json::parse(R"(["replace", [], [], []])")));
  EXPECT_FALSE(system_prompt::Policy::from_json(Json::parse(R"({"mode": "merge", "sections": []})")));
  EXPECT_FALSE(system_prompt::Policy::from_json(Json::parse(R"({"mode": "replace"})")));
  EXPECT_FALSE(system_prompt::Policy::from_json(Json::parse(R"({"mode": "replace", "sections": [], "x": 1})")));
}

TEST(Briefing, TheRecordCountsCharactersAndBytes) {
  quorb_delegate::delegate::Briefing briefing;
  // These two bytes are the UTF-8 form of one character, so the byte count and the character count
  // must differ.
  briefing.text = "\xC3\xA9";
  briefing.cap = 10;
  briefing.included = {"instruction"};
  const Json record = briefing.record();
  EXPECT_EQ(briefing.chars(), 1u);
  EXPECT_EQ(record["bytes"], 2);
  EXPECT_EQ(record["chars"], 1);
  EXPECT_EQ(record["sha256"], briefing.sha256());
  // The key order is part of the record, and it can be checked only because the JSON type keeps
  // insertion order.
  EXPECT_EQ(record.begin().key(), "sha256");
}

}  // namespace
