/*
 * Bounds-checks, rates and converts one approval step. Text enters through `parse`, which hands
 * the parsed value to `from_json`; that settles only the shape, so a step can read well and still
 * break the bounds that `valid` tests. `risk` searches the step's own text for fixed phrases and
 * does not ask whether the step is valid.
 */
#include "quorb/task/interaction.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "platform/unicode.h"

namespace quorb::task::interaction {

namespace {

using quorb_access::zembrel::Risk;

// Control characters: below U+0020 and U+007F to U+009F; tab, line feed and
// carriage return pass when `layout` allows them.
bool step_field_within(std::string_view text, std::size_t max_bytes, bool layout, bool not_blank) {
  if (text.size() > max_bytes) return false;
  if (not_blank && platform::text::trim_white_space(text).empty()) return false;
  while (!text.empty()) {
    auto [code_point, length] = platform::text::decode(text);
    // The loop runs only on non-empty text, so a zero length means nothing could be decoded; going
    // on would remove no bytes and never end.
    if (length == 0) return false;
    // Judged on the code point, since raw bytes would mislead: U+00C9 is stored as C3 89, and the
    // byte 89 alone would look like a control character.
    const bool control = code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
    if (control && !(layout && (code_point == '\t' || code_point == '\n' || code_point == '\r'))) return false;
    text.remove_prefix(length);
  }
  return true;
}

struct RiskPhrase {
  std::string_view text;
  Risk level;
};

// Searched from the top and the first match wins, so the high phrases must stay before the medium
// ones. Phrases are lower case because `risk` lowers the text first. Keep the count equal to the
// entries: a spare slot would hold an empty phrase, which matches every text.
constexpr std::array<RiskPhrase, 54> kRiskPhrases = {{
    {"rm -rf", Risk::high},         {"rm -fr", Risk::high},       {"rm -r ", Risk::high},
    {"rmdir", Risk::high},          {"reset --hard", Risk::high}, {"git clean", Risk::high},
    {"git push", Risk::high},       {"--force", Risk::high},      {"publish", Risk::high},
    {"sudo ", Risk::high},          {"chmod", Risk::high},        {"chown", Risk::high},
    {"mkfs", Risk::high},           {"dd if=", Risk::high},       {"drop table", Risk::high},
    {"drop database", Risk::high},  {"credential", Risk::high},   {"secret", Risk::high},
    {"password", Risk::high},       {"api key", Risk::high},      {"api_key", Risk::high},
    {"private key", Risk::high},    {"keychain", Risk::high},     {".git/", Risk::high},
    {"deletes", Risk::high},        {"delete ", Risk::high},      {"rewrites history", Risk::high},
    {"curl ", Risk::medium},        {"wget ", Risk::medium},      {"http://", Risk::medium},
    {"https://", Risk::medium},     {"ssh ", Risk::medium},       {"scp ", Risk::medium},
    {"rsync ", Risk::medium},       {"install", Risk::medium},    {"download", Risk::medium},
    {"dependenc", Risk::medium},    {"npx ", Risk::medium},       {"npm ", Risk::medium},
    {"pip ", Risk::medium},         {"cargo add", Risk::medium},  {"brew ", Risk::medium},
    {"apt ", Risk::medium},         {"apt-get", Risk::medium},    {"docker ", Risk::medium},
    {"git checkout", Risk::medium}, {"git switch", Risk::medium}, {"git branch", Risk::medium},
    {"git tag", Risk::medium},      {"git rebase", Risk::medium}, {"git merge", Risk::medium},
    {"git fetch", Risk::medium},    {"git pull", Risk::medium},   {"network", Risk::medium},
}};

}  // namespace

bool Step::valid() const {
  // The slash is looked for in the untrimmed text, so " /srv" is refused although it is not blank.
  // Only `reason` may be blank.
  return schema == step_schema && step_field_within(tool, 64, false, true) &&
         step_field_within(command, 512, true, true) && step_field_within(cwd, 512, false, true) &&
         cwd.starts_with('/') && step_field_within(reason, 512, true, false);
}

// The fields are joined with single spaces, so a phrase can span two of them: tool "git" with
// command "push origin" gives "git push origin", which is high. `cwd` takes no part, and low means
// only that no phrase was found.
Risk Step::risk() const {
  std::string joined = tool;
  joined.push_back(' ');
  joined += command;
  joined.push_back(' ');
  joined += reason;
  const std::string text = platform::unicode::to_lower(joined);
  for (const RiskPhrase& phrase : kRiskPhrases)
    if (text.find(phrase.text) != std::string::npos) return phrase.level;
  return Risk::low;
}

Json Step::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["tool"] = tool;
  out["command"] = command;
  out["cwd"] = cwd;
  out["reason"] = reason;
  return out;
}

std::string Step::pretty() const { return platform::json::pretty(to_json()); }

std::expected<Step, std::string> Step::from_json(const Json& value) {
  namespace record = platform::record;
  Step out;
  // A new step already carries `step_schema`; it is emptied so that the text can come only from
  // the document.
  out.schema.clear();
  auto read = record::read(value, record::Shape{.name = "Step", .positional = true, .deny_unknown = true},
                           {record::required("schema", out.schema), record::required("tool", out.tool),
                            record::required("command", out.command), record::required("cwd", out.cwd),
                            record::defaulted("reason", out.reason)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<Step, std::string> Step::parse(std::string_view text) {
  platform::json::TextOptions options;
  // Repeated members stay in the value, so `from_json` meets them instead of one silently winning.
  options.keep_duplicates = true;
  auto value = platform::json::read_text(text, options);
  if (!value) return std::unexpected(std::move(value.error().message));
  return from_json(*value);
}

}  // namespace quorb::task::interaction
