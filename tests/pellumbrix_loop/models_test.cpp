// The next-action record, its schema, reply parsing, the generation record and
// request dumps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pellumbrix_loop/models.h"
#include "platform/json_text.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace models_tests {

using pellumbrix_loop::models::Ask;
using pellumbrix_loop::models::Json;
using pellumbrix_loop::models::NextAction;
using pellumbrix_loop::models::parse_action;

// Checks the exchange with a model from both ends: the schema, tool and format that ask for a next
// action, and the readers that turn a reply back into a NextAction. parse_action is the lenient
// reader for replies, while next_action_from_text and next_action_from_json read stored records
// more strictly. Error texts are compared word for word, as callers receive them. The last test
// writes request dumps to a temporary folder chosen through an environment variable and checks
// names, contents and permissions.
const std::string kRecord = R"({"rationale":"r","commands":["ls"],"finished":false})";

TEST(ModelsTest, SchemaDocument) {
  const Json schema = pellumbrix_loop::models::next_action_schema();
  const std::string compact = platform::json::compact(schema);
  // The length stands in for the whole text: any change to a description or key that alters the
  // size fails here and must be made on purpose.
  EXPECT_EQ(compact.size(), 2'253u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema.at("properties").items()) keys.push_back(key);
  const std::vector<std::string> order = {"reply", "ask",          "rationale", "commands",
                                          "view",  "freeze_tests", "expand",    "finished"};
  // Iteration gives the keys in the order they were inserted, so this pins their order in the text
  // too. The schema requires all eight, though the reader accepts a record without some of them.
  EXPECT_EQ(keys, order);
  EXPECT_EQ(schema.at("required"), Json(order));
  EXPECT_EQ(compact.substr(0, 40), R"({"type":"object","properties":{"reply":{)");
  EXPECT_EQ(compact.substr(compact.size() - 31), R"(],"additionalProperties":false})");
}

TEST(ModelsTest, RequestFragments) {
  const Json tool = pellumbrix_loop::models::next_action_tool();
  EXPECT_EQ(platform::json::compact(tool).substr(0, 200),
            R"({"type":"function","name":"next_action","description":"Give the next step: the commands to run and )"
            R"(why, the files to keep in view, and whether the task is finished.","parameters":{"type":"object","pro)");
  EXPECT_EQ(tool.at("parameters"), pellumbrix_loop::models::next_action_schema());
  // back() is the value of the last key, so a key added after it would fail here as well.
  EXPECT_EQ(tool.back(), true);
  const Json format = pellumbrix_loop::models::next_action_format();
  std::vector<std::string> keys;
  for (const auto& [key, value] : format.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "schema", "strict"}));
  EXPECT_EQ(format.at("type"), "json_schema");
  EXPECT_EQ(format.at("name"), "next_action");
  // A failed result is an object with the single key Err, which keeps it apart from a written
  // action.
  EXPECT_EQ(platform::json::compact(to_json(std::expected<NextAction, std::string>(std::unexpect, "no"))),
            R"({"Err":"no"})");
}

TEST(ModelsTest, ParsingReplies) {
  // Fields missing from the record take these defaults: empty lists, false, an empty reply and
  // Ask::None.
  const NextAction expected{"r", {"ls"}, {}, false, {}, false, "", Ask::None};
  // A fence with the label json or none is taken off, white space in front is skipped, even a
  // no-break space, and whatever follows the first complete record is ignored, be it prose or a
  // second record.
  for (const std::string& reply : {kRecord, "```json\n" + kRecord + "\n```", "```\n" + kRecord + "\n```",
                                   "\u00a0 " + kRecord + " then some prose", kRecord + "\n" + kRecord}) {
    auto parsed = parse_action(reply);
    ASSERT_TRUE(parsed) << reply << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected);
  }
  // The message quotes the reply after trimming, so white space alone leaves nothing behind the
  // colon. An empty fence is quoted with its fence marks.
  EXPECT_EQ(parse_action("").error(), "the reply holds no JSON value: ");
  EXPECT_EQ(parse_action(" \n").error(), "the reply holds no JSON value: ");
  EXPECT_EQ(parse_action("```json\n```").error(), "the reply holds no JSON value: ```json\n```");
  // The label must be exactly json in lower case, and nothing but white space may stand before the
  // record. Such replies count as the wrong shape, not as holding no JSON.
  for (const std::string& reply :
       {"```JSON\n" + kRecord + "\n```", "```jsonc\n" + kRecord + "\n```", "Here it is: " + kRecord}) {
    EXPECT_EQ(parse_action(reply).error().rfind("the reply doesn't match the requested shape: ", 0), 0u) << reply;
  }
  // Column 31 is the closing brace, the point at which the reader knows that finished is missing.
  EXPECT_EQ(parse_action(R"({"rationale":"r","commands":[]})").error(),
            R"(the reply doesn't match the requested shape: missing field `finished` at line 1 column 31: )"
            R"({"rationale":"r","commands":[]})");
  // An optional field may be left out but not set to null. The values of ask are lower case only,
  // while an unknown key such as x is passed over.
  EXPECT_FALSE(parse_action(R"({"rationale":"r","commands":[],"finished":true,"reply":null})"));
  EXPECT_FALSE(parse_action(R"({"rationale":"r","commands":[],"finished":true,"ask":"Question"})"));
  EXPECT_EQ(parse_action(R"({"rationale":"r","commands":[],"finished":true,"ask":"approval","x":1})")->ask,
            Ask::Approval);
  // Each of the 400 characters takes two bytes. The last 600 bytes of the error must be 300 whole
  // characters, so the quoted reply can't end in the middle of one.
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "\xc3\xa9";
  const auto error = parse_action(accented).error();
  EXPECT_EQ(error.substr(error.size() - 600), accented.substr(0, 600));
}

TEST(ModelsTest, RecordFormsRoundTrip) {
  const NextAction action{"why", {"a", "b"}, {"f"}, true, {"k"}, true, "done", Ask::Question};
  const Json written = to_json(action);
  EXPECT_EQ(platform::json::compact(written),
            R"({"rationale":"why","commands":["a","b"],"view":["f"],"freeze_tests":true,"expand":["k"],)"
            R"("finished":true,"reply":"done","ask":"question"})");
  EXPECT_EQ(pellumbrix_loop::models::next_action_from_json(written), action);
  // A record may also be an array in field order. Six elements reach as far as finished, and reply
  // and ask take their defaults; five stop short of it and are refused.
  EXPECT_EQ(pellumbrix_loop::models::next_action_from_json(Json::parse(R"(["r",[],[],false,[],true])"))->reply, "");
  EXPECT_EQ(pellumbrix_loop::models::next_action_from_json(Json::parse(R"(["r",[],[],false,[]])")).error(),
            "invalid length 5, expected struct NextAction with 8 elements");
  // Unlike parse_action, this reader allows only white space around the record.
  EXPECT_FALSE(pellumbrix_loop::models::next_action_from_text(kRecord + " x"));
  EXPECT_TRUE(pellumbrix_loop::models::next_action_from_text(" " + kRecord + "\n"));
  // The reader's refusals name their place in its own words, never the library's.
  EXPECT_EQ(pellumbrix_loop::models::next_action_from_text(R"({"rationale":1e999})").error(),
            "number out of range: '1e999' at line 1 column 18");

  // A failed generation is still written in full. usd is null because the cost is unknown, while
  // known_usd stays a number, 0.0.
  pellumbrix_loop::models::Generated g;
  g.action = std::unexpected(std::string("failed"));
  g.model = "m";
  g.cost_unknown = "why";
  EXPECT_EQ(platform::json::compact(to_json(g)),
            R"({"action":{"Err":"failed"},"model":"m","prompt_tokens":0,"completion_tokens":0,"usd":null,)"
            R"("known_usd":0.0,"cost_unknown":"why","usd_upper":null,"cost_basis":"list_price","milliseconds":0})");
}

TEST(ModelsTest, RequestDumpsArePrivate) {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  // An empty value turns dumping off just as an unset one would.
  env.set("PELLUMBRIX_DUMP_REQUESTS", "");
  pellumbrix_loop::models::dump_request("claude", Json::object(), Json::object());
  const auto folder = dir / "dumps" / "deep";
  env.set("PELLUMBRIX_DUMP_REQUESTS", folder.string());
  pellumbrix_loop::models::dump_request("claude", Json{{"a", 1}}, Json{{"b", 2}});
  pellumbrix_loop::models::dump_request("claude", Json::object(), Json::object());
  // The first dump of the process is number 1 (the empty setting took no number).
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted. They sort as text, which matches the
  // numbers only while both have as many digits: 1 and 2 do, 9 and 10 would swap.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  const std::string prefix = "claude-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(names[0].rfind(prefix, 0), 0u);
  // stoull stops at the dot of .json. Comparing with first + 1 tests that the numbers follow each
  // other without fixing where they start.
  const auto first = std::stoull(names[0].substr(prefix.size()));
  EXPECT_EQ(names[1], prefix + std::to_string(first + 1) + ".json");
  const auto file = folder / names[0];
  EXPECT_EQ(test_support::read_text(file), "{\n  \"provider\": \"claude\",\n  \"request\": {\n    \"a\": 1\n  },\n"
                                           "  \"reply\": {\n    \"b\": 2\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. Dumps hold whole requests and replies, so
  // only the owner may read the file or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A plain file stands where the folder should be, so the write must fail. That failure may only
  // print one line to stderr; an exception here would let a debugging aid stop the run.
  dir.write("blocked", "file");
  env.set("PELLUMBRIX_DUMP_REQUESTS", (dir / "blocked").string());
  testing::internal::CaptureStderr();
  pellumbrix_loop::models::dump_request("claude", Json::object(), Json::object());
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("pellumbrix: can't write " + (dir / "blocked").string() + "/claude-", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace models_tests
}  // namespace pellumbrix_loop_test
