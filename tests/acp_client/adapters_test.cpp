// What the system knows of the Devin, OpenCode and Grok Build programs: arguments,
// configuration files, hooks, models, logins and turn statistics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "acp_client/grok.h"
#include "acp_client/opencode.h"
#include "env_lookup.h"
#include "support/temp_dir.h"

namespace acp_client_test {
namespace adapter_tests {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
const auto env = lookup_of;

TEST(DevinAdapterTest, ArgumentsPathsAndHooks) {
  using namespace acp_client::devin;
  // Only the exact lower-case word leaves the model to the program. "Default" and even the empty
  // text are passed on as model names.
  EXPECT_EQ(arguments("default"), Strings{"acp"});
  EXPECT_EQ(arguments("Default"), (Strings{"acp", "--model", "Default"}));
  EXPECT_EQ(arguments(""), (Strings{"acp", "--model", ""}));
  auto args = arguments("M");
  // The option has to land in front of the "acp" subcommand, not at the end of the list.
  add_config(args, "/p/config.json");
  EXPECT_EQ(args, (Strings{"--config", "/p/config.json", "acp", "--model", "M"}));

  // A relative configuration folder is ignored in favour of HOME, and without HOME there is no
  // path. The credentials path below differs: it keeps a relative data folder as given.
  EXPECT_EQ(config_path(env({{"XDG_CONFIG_HOME", "rel"}})), std::nullopt);
  EXPECT_EQ(config_path(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})), "/h/.config/devin/config.json");
  EXPECT_EQ(config_path(env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x/devin/config.json");
  EXPECT_EQ(credentials_path(env({{"XDG_DATA_HOME", "data"}})), "data/devin/credentials.toml");

  struct Case {
    std::optional<std::string> existing;
    std::string expect;
  };
  const std::string group = R"({"hooks":[{"type":"command","command":"C","timeout":600}]})";
  // The new group goes after the groups already there, and other members survive. A "hooks" or
  // "PreToolUse" of the wrong type is replaced. Text that is not a strict JSON object, which
  // includes a comment or a trailing comma, counts as no configuration, so its "a" is gone from
  // the result.
  const Case cases[] = {
      {std::nullopt, fmt::format(R"({{"hooks":{{"PreToolUse":[{}]}}}})", group)},
      {R"({"theme":"dark","hooks":{"PreToolUse":[{"a":1},{"b":2}]}})",
       fmt::format(R"({{"theme":"dark","hooks":{{"PreToolUse":[{{"a":1}},{{"b":2}},{}]}}}})", group)},
      {R"({"hooks":"x"})", fmt::format(R"({{"hooks":{{"PreToolUse":[{}]}}}})", group)},
      {R"({"hooks":{"PreToolUse":{}}})", fmt::format(R"({{"hooks":{{"PreToolUse":[{}]}}}})", group)},
      {"[1]", fmt::format(R"({{"hooks":{{"PreToolUse":[{}]}}}})", group)},
      {R"({"a":1, // note
})",
       fmt::format(R"({{"hooks":{{"PreToolUse":[{}]}}}})", group)},
      {R"({"a":1,})", fmt::format(R"({{"hooks":{{"PreToolUse":[{}]}}}})", group)},
  };
  // Comparing dumped text makes member order part of the check: "theme" must stay ahead of
  // "hooks".
  for (const auto& c : cases)
    EXPECT_EQ(hooked_config(c.existing, "C", 600).dump(), c.expect) << c.existing.value_or("none");
  EXPECT_EQ(engine_meta("velquarine-quorb-engine").dump(),
            fmt::format(R"({{"{}":"velquarine-quorb-engine"}})", engine_marker_key));
}

TEST(DevinAdapterTest, TurnStatistics) {
  using acp_client::devin::TurnStats;
  auto empty = TurnStats::parse(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->numbers().empty());
  // One malformed dimension refuses the whole statistics, not just itself: "uid" must be a string
  // and "kind" needs both "type" and "value". A missing "responseDimensions" is fine, as the empty
  // object above shows, but null is not.
  for (const char* bad :
       {"\"x\"", "3", "null", R"({"responseDimensions":null})", R"({"responseDimensions":[{"uid":"a"}]})",
        R"({"responseDimensions":[{"uid":"a","kind":{"type":"t"}}]})",
        R"({"responseDimensions":[{"uid":"a","kind":{"value":1}}]})",
        R"({"responseDimensions":[{"uid":1,"kind":{"type":"t","value":1}}]})"}) {
    EXPECT_FALSE(TurnStats::parse(Json::parse(bad))) << bad;
  }
  // Covers three rules at once. A repeated uid keeps its last value, so "a" ends at 3. A value
  // that is a string or null parses but yields no number, so "s" and "n" are absent. Arrays are
  // read by position: uid, label, kind for a dimension, and type, value for a kind.
  auto stats = TurnStats::parse(Json::parse(
      R"({"sessionId":"s","responseDimensions":[
        {"uid":"a","label":"A","kind":{"type":"t","value":1},"extra":true},
        {"uid":"b","kind":{"type":"t","value":2}},
        {"uid":"a","label":"other","kind":{"type":"t","value":3}},
        {"uid":"s","kind":{"type":"t","value":"12"}},
        {"uid":"n","kind":{"type":"t","value":null}},
        {"uid":"neg","kind":{"type":"t","value":-3}},
        {"uid":"f","kind":["t",0.25]},
        ["max",null,{"type":"t","value":18446744073709551615}]]})"));
  ASSERT_TRUE(stats);
  // The largest 64-bit value, 2^64 - 1, has no exact double and rounds up to 2^64, hence the last
  // digit 6 instead of 5.
  const std::map<std::string, double> expect = {
      {"a", 3.0}, {"b", 2.0}, {"f", 0.25}, {"max", 18446744073709551616.0}, {"neg", -3.0}};
  EXPECT_EQ(stats->numbers(), expect);
}

TEST(OpenCodeAdapterTest, ModelsConfigurationAndEnvironment) {
  using namespace acp_client::opencode;
  struct Case {
    std::string text;
    std::string result;  // the display form, or the message
  };
  // The text is split at its first slash, so a model may contain more of them. A missing slash is
  // reported first, then a bad provider, then a bad model, which is why "/" complains of the
  // provider. White space spoils either part, the no-break space (bytes c2 a0) included, and
  // nothing is trimmed. The literals are broken after some escapes because a following "b" or "a"
  // would be read as another hex digit.
  const Case cases[] = {
      {"noslash", "`noslash` is not PROVIDER/MODEL"},
      {"/m", "`/m` names no OpenCode provider"},
      {"p q/m", "`p q/m` names no OpenCode provider"},
      {"/", "`/` names no OpenCode provider"},
      {"p/", "`p/` names no model"},
      {"p/m ", "`p/m ` names no model"},
      {"p/a\xc2\xa0"
       "b",
       "`p/a\xc2\xa0"
       "b` names no model"},
      {"openrouter/vendor/model-1", "openrouter/vendor/model-1"},
      // Bytes that are not UTF-8 name nothing; the messages show them replaced.
      {"openai/gpt\xff", "`openai/gpt\xef\xbf\xbd` names no model"},
      {"open\xff"
       "ai/gpt",
       "`open\xef\xbf\xbd"
       "ai/gpt` names no OpenCode provider"},
      {"gpt\xc3", "`gpt\xef\xbf\xbd` is not PROVIDER/MODEL"},
  };
  for (const auto& c : cases) {
    auto model = Model::parse(c.text);
    EXPECT_EQ(model ? model->display() : model.error(), c.result);
  }
  EXPECT_EQ(Model::parse("openrouter/vendor/model-1")->model, "vendor/model-1");
  const Model pm = *Model::parse("p/m");
  // The comparison is exact in case and spacing, and a model that was not reported is not
  // admitted.
  EXPECT_TRUE(admits(pm, "p/m"));
  EXPECT_FALSE(admits(pm, "P/m"));
  EXPECT_FALSE(admits(pm, "p/m "));
  EXPECT_FALSE(admits(pm, std::nullopt));

  // The pairs are checked by index, so their order is fixed here too. The first value is used
  // again below as an existing configuration.
  const auto full = environment(pm, Permission::Full, "db");
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[0], (std::pair<std::string, std::string>{
                         "OPENCODE_CONFIG_CONTENT",
                         R"({"model":"p/m","permission":"allow","share":"disabled","autoupdate":false})"}));
  EXPECT_EQ(full[1].second, "db");
  EXPECT_EQ(full[2], (std::pair<std::string, std::string>{"OPENCODE_DISABLE_AUTOUPDATE", "1"}));
  // A model made by hand rather than parsed is written with its bad bytes replaced.
  EXPECT_EQ(
      environment(Model{"openai", "gpt\xff"}, Permission::Full, "db")[0].second,
      "{\"model\":\"openai/gpt\xef\xbf\xbd\",\"permission\":\"allow\",\"share\":\"disabled\",\"autoupdate\":false}");
  EXPECT_EQ(asking_config("{\"name\":\"a\xff\"}"), asking_config(std::nullopt)) << "not UTF-8, so not JSON";

  const std::string asking = R"({"*":"ask","todoread":"allow","todowrite":"allow","question":"deny"})";
  EXPECT_EQ(asking_config(std::nullopt), fmt::format(R"({{"permission":{}}})", asking));
  EXPECT_EQ(asking_config("[1]"), asking_config(std::nullopt));
  // The "allow" of the full configuration is overwritten at its place between "model" and "share",
  // and the other members keep their values.
  EXPECT_EQ(asking_config(full[0].second),
            fmt::format(R"({{"model":"p/m","permission":{},"share":"disabled","autoupdate":false}})", asking));

  // A missing "errorName" still parses and leaves the name empty, while one of the wrong type
  // refuses the data.
  EXPECT_EQ(RefusalData::parse(Json::parse(R"({"errorName":"APIError","message":"m"})"))->error_name, "APIError");
  EXPECT_FALSE(RefusalData::parse(Json::parse(R"({"errorName":5})")));
  EXPECT_FALSE(RefusalData::parse(Json::parse(R"("APIError")")));
  EXPECT_FALSE(RefusalData::parse(Json::parse("{}"))->error_name);
  EXPECT_FALSE(RefusalData::parse(std::nullopt));
}

TEST(OpenCodeAdapterTest, FoldersAndConfiguredModel) {
  using namespace acp_client::opencode;
  EXPECT_EQ(arguments(), Strings{"acp"});
  // The relative-path rule is the reverse of the other adapter's: here a relative data folder
  // falls back to HOME, and a relative configuration folder is kept.
  EXPECT_EQ(data_dir(env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})), "/h/.local/share/opencode");
  EXPECT_EQ(data_dir(env({{"XDG_DATA_HOME", "/d"}})), "/d/opencode");
  EXPECT_EQ(config_files(env({{"XDG_CONFIG_HOME", "conf"}})),
            (std::vector<std::filesystem::path>{"conf/opencode/opencode.json", "conf/opencode/opencode.jsonc"}));
  EXPECT_TRUE(config_files(env({})).empty());
  EXPECT_FALSE(configured_model(env({})));

  struct Case {
    std::string json, jsonc;
    std::optional<std::string> model;
  };
  // A file without a usable model is passed over for the other one: a bad model name, null, or a
  // repeated "model" member all lead to "p/m". A comment makes the .json file unreadable. A
  // top-level array is read by position, its first element being the model.
  const Case cases[] = {
      {R"({"model":"noslash"})", R"({"model":"p/m"})", "p/m"},
      {R"({"model":null})", R"({"model":"p/m"})", "p/m"},
      {R"({"model":"a/b", // c
})",
       "", std::nullopt},
      {R"({"model":"a/b","model":"c/d"})", R"({"model":"p/m"})", "p/m"},
      {R"(["x/y"])", "", "x/y"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // An empty text in the table means the file is not created at all, not that it is empty.
    if (!c.json.empty()) dir.write("opencode/opencode.json", c.json);
    if (!c.jsonc.empty()) dir.write("opencode/opencode.jsonc", c.jsonc);
    EXPECT_EQ(configured_model(env({{"XDG_CONFIG_HOME", dir.path().string()}})), c.model) << c.json;
  }
}

TEST(GrokAdapterTest, ModelsArgumentsAndLogins) {
  using namespace acp_client::grok;
  // The function returns the complaint, so a false result means the id is accepted. 128 characters
  // is the longest accepted length; 129 is refused below. A leading digit is fine, a leading "-"
  // or "." is not.
  EXPECT_FALSE(parse_model("default"));
  EXPECT_FALSE(parse_model("Default"));
  EXPECT_FALSE(parse_model(std::string(128, 'a')));
  EXPECT_FALSE(parse_model("4.1_fast-beta"));
  for (const std::string& bad : {std::string(129, 'a'), std::string("-grok"), std::string(".x"), std::string("")}) {
    EXPECT_EQ(parse_model(bad),
              fmt::format("`{}` is not a Grok Build model id (letters, digits, `.`, `_`, and `-`)", bad));
  }
  EXPECT_EQ(arguments_with_effort("grok-4.7", false, "high"),
            (Strings{"agent", "--reasoning-effort", "high", "--model", "grok-4.7", "--no-leader", "stdio"}));
  auto args = arguments_with_effort("default", true, std::nullopt);
  EXPECT_EQ(args, (Strings{"agent", "--always-approve", "--no-leader", "stdio"}));
  // The option is inserted before a final "stdio", which must stay last; a list without it gets
  // the option at its end.
  add_plugin_dir(args, "/F");
  EXPECT_EQ(args, (Strings{"agent", "--always-approve", "--no-leader", "--plugin-dir", "/F", "stdio"}));
  Strings bare{"x"};
  add_plugin_dir(bare, "/F");
  EXPECT_EQ(bare, (Strings{"x", "--plugin-dir", "/F"}));

  // Only the exact lower-case id is refused; the same id in capitals and its reasoning sibling
  // pass.
  EXPECT_TRUE(refusal("grok-4.20-0309-non-reasoning"));
  EXPECT_FALSE(refusal("GROK-4.20-0309-NON-REASONING"));
  EXPECT_FALSE(refusal("grok-4.20-0309-reasoning"));
  EXPECT_EQ(*refusal("grok-4.20-0309-non-reasoning"),
            "Grok Build model grok-4.20-0309-non-reasoning reports edits it never made (#10275); refusing the turn. "
            "Name a capable model, e.g. `quorb.providers grok:grok-4.7`.");

  // With "default" no model was asked for, so a missing report is admitted; a named model needs an
  // exact match.
  EXPECT_TRUE(admits("default", std::nullopt));
  EXPECT_TRUE(admits("grok-code", "grok-code"));
  EXPECT_FALSE(admits("grok-code", std::nullopt));
  EXPECT_FALSE(admits("grok-code", "Grok-Code"));

  test_support::TempDir dir;
  const auto full = dir.write("full/auth.json", "{}");
  dir.write("empty/auth.json", "");
  struct Case {
    std::string grok_home;
    bool key;
    bool signed_in, api_key;
  };
  // A login file with content wins over the key in the environment, so the first case is signed in
  // but not by key. An empty file counts as no login: the key then decides, and without it neither
  // answer is true.
  const Case cases[] = {
      {(dir / "full").string(), true, true, false},
      {(dir / "empty").string(), true, true, true},
      {(dir / "empty").string(), false, false, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values{{"GROK_HOME", c.grok_home}};
    if (c.key) values["XAI_API_KEY"] = "k";
    EXPECT_EQ(signed_in(env(values)), c.signed_in) << c.grok_home;
    EXPECT_EQ(api_key_login(env(values)), c.api_key) << c.grok_home;
  }
  EXPECT_EQ(auth_path(env({})), std::nullopt);

  // This is 2023-11-14T22:13:20Z. Entry "a" expires 3000 seconds later and "b" 1000 seconds later,
  // and the sooner one is the answer. Entry "c" has no time zone and "d" is no object, so both are
  // skipped.
  const std::int64_t now = 1'700'000'000;
  EXPECT_EQ(
      login_seconds_left(
          R"({"a":{"expires_at":"2023-11-14T23:03:20Z"},"b":{"expires_at":"2023-11-14T22:30:00Z"},"c":{"expires_at":"2030-01-01T00:00:00"},"d":3})",
          now),
      1000);
  EXPECT_FALSE(login_seconds_left("[]", now));
  EXPECT_FALSE(login_seconds_left(R"({"a":{"expires_at":"2030-01-01T00:00:00"}})", now));

  struct Time {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The offset is subtracted, so 01:00 at +01:00 is second 0, and a fraction is cut off, not
  // rounded. A day past the month's end rolls over, 31 February 2023 becoming 3 March, but month
  // 13 is refused. A zone is required, and its offset needs the colon.
  const Time times[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01 00:00:00.999z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2023-02-31T00:00:00Z", 1677801600},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.5+0100", std::nullopt},
  };
  for (const auto& t : times) EXPECT_EQ(unix_seconds(t.text), t.seconds) << t.text;

  // The result is an error code, so false means success. The second call must replace the first
  // command, which the read below confirms by finding "D".
  EXPECT_FALSE(write_hook_plugin(dir / "plugin", "C", 600));
  EXPECT_FALSE(write_hook_plugin(dir / "plugin", "D", 600)) << "an existing hooks folder is fine";
  EXPECT_EQ(test_support::read_text(dir / "plugin/hooks/hooks.json"),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"D","timeout":600}]}]}})");
  // A link planted at the file's name is refused, and what it points to is left alone.
  const auto planted = dir.write("elsewhere", "kept");
  // The hooks folder is made beforehand so that the write gets as far as the link itself.
  std::filesystem::create_directories(dir / "linked/hooks");
  std::filesystem::create_symlink(planted, dir / "linked/hooks/hooks.json");
  EXPECT_EQ(write_hook_plugin(dir / "linked", "C", 600), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(test_support::read_text(planted), "kept");
  (void)full;
}

}  // namespace adapter_tests
}  // namespace acp_client_test
