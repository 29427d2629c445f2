// Evaluation quest templates: the built-in set, loading a directory of them, and
// matching a published result to its check template.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>

#include "nostr/ext.h"
#include "pellumbrix/xpnet/eval/referee.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/text.h"
#include "xp_ledger/deployment.h"
#include "xp_ledger/xp_ledger.h"

namespace pellumbrix::xpnet::eval {
namespace templates_detail {

// Template files are small JSON documents.
constexpr std::size_t template_file_limit = 4 * 1024 * 1024;

// The fragment brings its own two-space indent and trailing comma, so it drops in whole between
// two members of a template object. It goes in as a format argument, so its braces stay single
// while the format strings around it double theirs. Every built-in template takes its season from
// here.
constexpr std::string_view season_block = R"(  "season": {
    "id": "ext-eval-2026-q4",
    "opens_at": 1790553600,
    "closes_at": 1798761600
  },
)";

// Fills one format string by position: {0} is the name, {1} the slug, {2} the hosted runner's key
// and {3} the season fragment, while doubled braces come out single. "Project map" with
// "project-map" gives the id ext-eval.project-map.check and the package project-map-tests. The
// arguments go into the JSON without escaping, so a name or slug must hold no quote or backslash.
std::string check_text(std::string_view name, std::string_view slug) {
  return fmt::format(
      R"({{
  "v": 1,
  "rule": "eval-check",
  "id": "ext-eval.{1}.check",
  "name": "{0}",
  "note": "The referee publishes one quest version per {0} test set release and tool release, the first time another trainer's check confirms a result on them. publishers lists the keys whose releases of the suite package are the starter test set: the hosted runner's key, which released it (docs/deployment/eval-runner.md).",
  "suite": {{
    "package": "{1}-tests",
    "publishers": [
      "{2}"
    ]
  }},
{3}  "title": "Check a {0} result",
  "objective": "Rerun the {0} test set on the same tool release as a published result, and publish your check. When your check confirms the result, you earn XP as the checker, the result's trainer earns XP as the evaluator, and the test set's author earns XP too. Each of you earns it once per test set version this season.",
  "award": {{
    "checker": 50,
    "evaluator": 25,
    "suite-author": 25
  }},
  "max_awards": 500
}}
)",
      name, slug, xp_ledger::deployment::eval_runner_key, season_block);
}

// The lone `{}` takes the season fragment. There is no suite, name or `max_awards` member because
// adopt_steps reads none of them.
std::string adopt_text() {
  return fmt::format(R"({{
  "v": 1,
  "rule": "eval-adopt",
  "id": "ext-eval.adopt",
  "note": "The referee publishes one quest version per adopted tool release, when a quorb-defaults release depends on it and cites the operator's admission.",
{}  "title": "Get a tool into Quorb",
  "objective": "Make a tool whose result is Better and confirmed by other trainers' checks, so an Velquarine operator adopts it into Quorb's defaults. Adoption earns XP for the tool's author, the test set's author, and the trainer of each confirmed result.",
  "award": {{
    "extension-author": 200,
    "suite-author": 100,
    "evaluator": 50
  }}
}}
)",
                     season_block);
}

// Names that fail are skipped by the directory scan without an error, so other files may lie
// beside the templates: "ext-eval.adopt.json" passes, "notes.json" and "ext-eval.adopt.json.bak"
// don't. "ext-eval.json" passes too, as its one dot serves both the prefix and the suffix.
bool template_file_name(std::string_view name) {
  return platform::text::is_utf8(name) && name.starts_with("ext-eval.") && name.ends_with(".json");
}

// Gathers everything in a local template and appends it as the last step, so a refusal leaves
// `into` unchanged. The season and award arrive as JSON text that parse_template has already
// dumped.
std::expected<void, std::string> check_steps(std::string_view source, const Json& value, std::string season,
                                             std::string award, Templates& into) {
  auto suite = field(value, "suite", source);
  if (!suite) return std::unexpected(std::move(suite.error()));
  CheckTemplate out;
  // A missing `publishers`, or one that isn't an array, leaves the set empty without an error;
  // template_for then never matches the template, since it needs the release's author in the set.
  // A suite that isn't an object falls through to the `package` read below, which refuses it.
  if (suite->is_object()) {
    const auto publishers = suite->find("publishers");
    if (publishers != suite->end() && publishers->is_array()) {
      for (const Json& entry : *publishers) {
        std::optional<std::string> key;
        // The parsed key is stored, not the entry's own text, because template_for looks the set
        // up by an event's pubkey. A single entry that doesn't parse refuses the whole template.
        if (entry.is_string()) key = xp_ledger::parse_key(entry.get<std::string>());
        if (!key) return std::unexpected(fmt::format("{}: a publisher must be an npub or a hex public key", source));
        out.publishers.insert(std::move(*key));
      }
    }
  }
  // Each pair ties a struct member to its JSON key, so all the text members go through the same
  // checks. The first one that fails ends the load, and its message names the key.
  for (auto [member, key] : {std::pair{&CheckTemplate::id, "id"}, std::pair{&CheckTemplate::name, "name"}}) {
    auto text = text_of(value, key, source);
    if (!text) return std::unexpected(std::move(text.error()));
    out.*member = std::move(*text);
  }
  auto package = text_of(*suite, "package", source);
  if (!package) return std::unexpected(std::move(package.error()));
  out.package = std::move(*package);
  for (auto [member, key] :
       {std::pair{&CheckTemplate::title, "title"}, std::pair{&CheckTemplate::objective, "objective"}}) {
    auto text = text_of(value, key, source);
    if (!text) return std::unexpected(std::move(text.error()));
    out.*member = std::move(*text);
  }
  auto max_awards = field(value, "max_awards", source);
  if (!max_awards) return std::unexpected(std::move(max_awards.error()));
  // A negative, fractional or quoted number is refused, so the conversion below can't wrap or drop
  // a fraction. Zero passes.
  if (!max_awards->is_number_unsigned()) {
    return std::unexpected(fmt::format("{}: `max_awards` must be a number", source));
  }
  out.max_awards = max_awards->get<std::uint64_t>();
  out.season = std::move(season);
  out.award = std::move(award);
  into.checks.push_back(std::move(out));
  return {};
}

// The adoption template has a single slot where check templates have a list: a second eval-adopt
// template replaces the first. When a directory is loaded, the one last in path order therefore
// stays. The slot is assigned only after every member has been read.
std::expected<void, std::string> adopt_steps(std::string_view source, const Json& value, std::string season,
                                             std::string award, Templates& into) {
  AdoptTemplate out;
  for (auto [member, key] : {std::pair{&AdoptTemplate::id, "id"}, std::pair{&AdoptTemplate::title, "title"},
                             std::pair{&AdoptTemplate::objective, "objective"}}) {
    auto text = text_of(value, key, source);
    if (!text) return std::unexpected(std::move(text.error()));
    out.*member = std::move(*text);
  }
  out.season = std::move(season);
  out.award = std::move(award);
  into.adopt = std::move(out);
  return {};
}

}  // namespace templates_detail

// The texts are formatted once, on the first call, and live in a function-local static, so the
// returned span stays valid for the rest of the program. The file names are never opened;
// templates() passes them on as the source that error messages name.
std::span<const std::pair<std::string_view, std::string>> builtin_templates() {
  static const std::array<std::pair<std::string_view, std::string>, 4> set = {
      std::pair{std::string_view("ext-eval.project-map.json"),
                templates_detail::check_text("Project map", "project-map")},
      std::pair{std::string_view("ext-eval.code-finder.json"),
                templates_detail::check_text("Code finder", "code-finder")},
      std::pair{std::string_view("ext-eval.test-reader.json"),
                templates_detail::check_text("Test reader", "test-reader")},
      std::pair{std::string_view("ext-eval.adopt.json"), templates_detail::adopt_text()},
  };
  return set;
}

// An absent key, a null and a container that isn't an object all count as missing, while a value
// of another type gets its own message. An empty string is accepted.
std::expected<std::string, std::string> text_of(const Json& value, std::string_view key, std::string_view source) {
  const auto found = value.is_object() ? value.find(key) : value.end();
  if (!value.is_object() || found == value.end() || found->is_null()) {
    return std::unexpected(fmt::format("{}: `{}` is missing", source, key));
  }
  if (!found->is_string()) return std::unexpected(fmt::format("{}: `{}` must be text", source, key));
  return found->get<std::string>();
}

// Applies the same missing rule as text_of but accepts any type, so a caller that needs a certain
// type must test it, as check_steps does for `max_awards`. The result is a copy and doesn't depend
// on `value` staying alive.
std::expected<Json, std::string> field(const Json& value, std::string_view key, std::string_view source) {
  const auto found = value.is_object() ? value.find(key) : value.end();
  if (!value.is_object() || found == value.end() || found->is_null()) {
    return std::unexpected(fmt::format("{}: `{}` is missing", source, key));
  }
  return *found;
}

// The members both rules share are read before the rule is matched, so a file with an unknown rule
// and no season is refused for the season. `source` opens each message, which tells the user which
// file to mend.
std::expected<void, std::string> parse_template(std::string_view source, std::string_view text, Templates& into) {
  auto value = platform::json::read_text(text);
  if (!value) return std::unexpected(fmt::format("{}: {}", source, value.error().message));
  auto rule = text_of(*value, "rule", source);
  if (!rule) return std::unexpected(std::move(rule.error()));
  auto season = field(*value, "season", source);
  if (!season) return std::unexpected(std::move(season.error()));
  auto award = field(*value, "award", source);
  if (!award) return std::unexpected(std::move(award.error()));
  // The season and award are kept as text, and season_text_open parses such a text again when it
  // is asked about a time. dump() without an indent writes one compact line, so the layout of the
  // template file isn't carried along.
  if (*rule == "eval-check") {
    return templates_detail::check_steps(source, *value, season->dump(), award->dump(), into);
  }
  if (*rule == "eval-adopt") {
    return templates_detail::adopt_steps(source, *value, season->dump(), award->dump(), into);
  }
  return std::unexpected(fmt::format("{}: unknown rule {}", source, *rule));
}

// A directory takes the place of the built-in set; the two are never merged. One bad template
// fails the whole load, while a directory with no matching file names gives an empty set and no
// error.
std::expected<Templates, std::string> templates(const std::optional<std::filesystem::path>& dir) {
  Templates out;
  if (!dir) {
    for (const auto& [name, text] : builtin_templates()) {
      if (auto added = parse_template(name, text, out); !added) return std::unexpected(std::move(added.error()));
    }
    return out;
  }
  std::error_code error;
  std::filesystem::directory_iterator it(*dir, error);
  if (error) return std::unexpected(fmt::format("{}: {}", dir->string(), platform::files::io_error_text(error)));
  std::vector<std::filesystem::path> paths;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (templates_detail::template_file_name(it->path().filename().native())) paths.push_back(it->path());
  }
  // Directory iteration has no fixed order. Sorting makes the order of the checks, which
  // template_for searches from the front, and the choice between several adoption templates the
  // same on each load.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto text = platform::files::read_file(path, templates_detail::template_file_limit, platform::files::Links::follow,
                                           platform::files::Wipe::never);
    if (!text)
      return std::unexpected(fmt::format("{}: {}", path.string(), platform::files::io_error_text(text.error())));
    // nlohmann's dump(), which parse_template calls on the season and award, throws on strings
    // that aren't UTF-8, so such a file is refused here with a message that names it.
    if (!platform::text::is_utf8(*text))
      return std::unexpected(fmt::format("{}: the file isn't UTF-8 text", path.string()));
    if (auto added = parse_template(path.string(), *text, out); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return out;
}

// Goes from the publication's suite id to the release event, then to the package its record names,
// and null means that some step found nothing. The result points into `checks`, so it is valid
// only as long as that storage is.
const CheckTemplate* template_for(std::span<const CheckTemplate> checks,
                                  const std::map<std::string, Event, std::less<>>& releases,
                                  const nostr::eval_ext::Publication& publication) {
  const auto release = releases.find(publication.suite.id);
  if (release == releases.end()) return nullptr;
  const auto record = nostr::ext::parse_record(release->second);
  if (!record) return nullptr;
  const auto package = record->find("package");
  if (package == record->end() || !package->is_string()) return nullptr;
  const std::string& identifier = package->get_ref<const std::string&>();
  const std::string& author = release->second.pubkey;
  for (const CheckTemplate& check : checks) {
    // The release's signer must be a listed publisher and also the key in front of the package
    // name. With K listed, a release signed by K for "K:project-map-tests" matches the project-map
    // template; one signed by K for "J:project-map-tests" doesn't, nor does one signed by an
    // unlisted J.
    if (check.publishers.contains(author) && identifier == fmt::format("{}:{}", author, check.package)) return &check;
  }
  return nullptr;
}

// Both ends belong to the season: with the built-in times, 1790553600 and 1798761600 are open and
// 1798761601 is closed. A season that lacks either time, or holds one that isn't an unsigned
// number, counts as closed.
bool season_open(const Json& season, std::uint64_t time) {
  if (!season.is_object()) return false;
  const auto opens = season.find("opens_at");
  const auto closes = season.find("closes_at");
  if (opens == season.end() || closes == season.end()) return false;
  if (!opens->is_number_unsigned() || !closes->is_number_unsigned()) return false;
  return opens->get<std::uint64_t>() <= time && time <= closes->get<std::uint64_t>();
}

// Takes the season as a template stores it. Text that doesn't parse counts as closed, so the
// caller can't tell it from a season that is over.
bool season_text_open(std::string_view season_text, std::uint64_t time) {
  const auto season = platform::json::read_text(season_text);
  return season && season_open(*season, time);
}

Json pointer(const Event& event) { return Json{{"id", event.id}, {"pubkey", event.pubkey}, {"kind", event.kind}}; }

}  // namespace pellumbrix::xpnet::eval
