// The prepared turn's agent text, the recipe-ahead file and the knowledge folders
// of a turn.
#include "quorb_delegate/recipe.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <system_error>

#include "knowledge/knowledge.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"

namespace quorb_delegate::recipe {

namespace {

namespace rec = platform::record;

constexpr std::string_view recipe_frozen_intro =
    "The host froze these checks; each fails now. It runs them as you work and ends the turn as soon as they all "
    "pass, so make them pass with the change the request asks for, and don't edit them.";
// The pause between two looks in Ahead::take, and so roughly how late a finished file is noticed.
constexpr auto recipe_ahead_poll = std::chrono::milliseconds(25);
// Compared with an age cut to whole seconds: 59.9 seconds counts as 59 and is still fresh, 60.0 is
// stale.
constexpr std::int64_t recipe_marker_oldest_seconds = 59;
// An ahead file is a small record; anything larger is not one.
constexpr std::size_t recipe_ahead_file_limit = 16U << 20;
// The nesting limit handed to the JSON reader for an ahead file.
constexpr std::size_t recipe_ahead_depth = 128;

// Whether the marker still says a preparation is under way: it exists, its
// modification time reads, is not ahead of the clock and is at most 59 whole
// seconds old.
bool ahead_marker_is_fresh(const std::filesystem::path& marker, const platform::clock::Clock& clock) {
  struct stat info {};
  if (::stat(marker.c_str(), &info) != 0) return false;
  // The seconds and nanoseconds are added first and then cut to the system clock's own tick, so
  // the result can be compared with the wall time below.
  const auto modified =
      platform::clock::System::time_point(std::chrono::duration_cast<platform::clock::System::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto now = clock.wall();
  // Without this test a time in the future would give a negative age, pass the limit below and
  // keep a waiting turn polling.
  if (modified > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() <= recipe_marker_oldest_seconds;
}

// For members kept as free JSON. Ahead::read keeps duplicate keys, and no record description
// covers the inside of these values, so repeated keys have to be refused here.
rec::Result<platform::json::Box> ahead_free_value(const Json& value) {
  if (auto distinct = rec::distinct_keys(value); !distinct) return std::unexpected(std::move(distinct.error()));
  return platform::json::Box(value);
}

rec::Result<std::filesystem::path> ahead_path_value(const Json& value) {
  auto text = rec::string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(*text);
}

// Reads an array holding an entry and its optional p. The array test comes first, so a value of
// another type gets the tuple message. Ahead::groundwork later puts p back into the entry.
rec::Result<std::pair<briefing_knowledge::Entry, std::optional<double>>> ahead_entry_pair(const Json& value) {
  if (!value.is_array()) return std::unexpected(rec::invalid_type(value, "a tuple of size 2"));
  std::pair<briefing_knowledge::Entry, std::optional<double>> out;
  auto read = rec::read(
      value, {.name = "Pair", .positional = true},
      {rec::required("0", out.first, briefing_knowledge::Entry::from_json), rec::optional("1", out.second)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Unlike the pair above, both positions are required: a flagged text must come with its number.
rec::Result<std::pair<std::string, double>> ahead_flagged_pair(const Json& value) {
  if (!value.is_array()) return std::unexpected(rec::invalid_type(value, "a tuple of size 2"));
  std::pair<std::string, double> out;
  auto read = rec::read(value, {.name = "Pair", .positional = true},
                        {rec::required("0", out.first), rec::required("1", out.second)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The note is taken as whatever text it holds; Ahead::groundwork decides which notes are passed
// on.
rec::Result<AheadKnowledge> ahead_knowledge(const Json& value) {
  AheadKnowledge out;
  auto read = rec::read(
      value, {.name = "AheadKnowledge"},
      {rec::optional("note", out.note),
       rec::required("entries", out.entries,
                     [](const Json& v) {
                       return rec::list<std::pair<briefing_knowledge::Entry, std::optional<double>>>(v,
                                                                                                     ahead_entry_pair);
                     }),
       rec::optional("kept_note", out.kept_note), rec::required("flagged", out.flagged, [](const Json& v) {
         return rec::list<std::pair<std::string, double>>(v, ahead_flagged_pair);
       })});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Any string is accepted for "from"; it is narrowed to two values only in Ahead::groundwork.
rec::Result<AheadCandidate> ahead_candidate(const Json& value) {
  AheadCandidate out;
  auto read = rec::read(
      value, {.name = "AheadCandidate"},
      {rec::required("command", out.command), rec::required("from", out.from), rec::optional("p", out.p)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

rec::Result<atif::document::Step> ahead_step(const Json& value) {
  // The parsed text still holds repeated keys, so they are refused before the step's own reader
  // sees the value.
  if (auto distinct = rec::distinct_keys(value); !distinct) return std::unexpected(std::move(distinct.error()));
  return atif::document::Step::from_json(value);
}

// Checks shape, not meaning: any schema text and any class name are read. Ahead::fits compares the
// schema, and Ahead::groundwork maps the class. Errors leave here without a position, which
// Ahead::read adds.
rec::Result<Ahead> ahead_from_json(const Json& value) {
  Ahead out;
  auto read = rec::read(
      value, {.name = "Ahead"},
      {rec::required("schema", out.schema), rec::required("request", out.request),
       rec::required("earlier", out.earlier),
       rec::required("knowledge_dirs", out.knowledge_dirs,
                     [](const Json& v) { return rec::list<std::filesystem::path>(v, ahead_path_value); }),
       rec::optional("class", out.request_class), rec::required("class_record", out.class_record, ahead_free_value),
       rec::required("knowledge", out.knowledge, ahead_knowledge),
       rec::required("knowledge_record", out.knowledge_record, ahead_free_value),
       rec::required("candidates", out.candidates,
                     [](const Json& v) { return rec::list<AheadCandidate>(v, ahead_candidate); }),
       rec::optional("checks_error", out.checks_error),
       rec::required("steps", out.steps, [](const Json& v) { return rec::list<atif::document::Step>(v, ahead_step); }),
       rec::required("seconds", out.seconds)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Two folders compared component by component, as paths.
bool recipe_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // A trailing slash yields an empty last component, so skipping empties makes /a/b/ equal to
  // /a/b. Dots and links are not resolved: /a/./b differs from /a/b.
  auto skip_empty = [](auto& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Both paths must run out together; otherwise /a would equal /a/b.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

std::string_view display(const std::optional<Class>& request_class) {
  if (!request_class) return "unjudged";
  return route_contract::recipe::to_string(*request_class);
}

Json Candidate::to_json() const {
  Json out = Json::object();
  out["command"] = command;
  out["from"] = from;
  // A missing p is written as null, so the key is present either way.
  out["p"] = p ? Json(*p) : Json();
  return out;
}

// ---- the agent's text ----

std::string checks_section(const std::vector<std::string>& checks) {
  std::string out = "\n## Frozen checks\n\n";
  out.append(recipe_frozen_intro).append("\n\n");
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append("- `").append(checks[i]).append("`");
  }
  out.push_back('\n');
  return out;
}

// A first turn reuses the briefing already built. A follow-up builds a new one from the stored
// inputs, with the trimmed request as its task and the lead in front, under the same knowledge and
// the first briefing's cap.
std::string Prepared::text(bool follow_up, const std::vector<std::string>& frozen) const {
  std::string out;
  if (follow_up) {
    // The method is const and may be called again, so the task is replaced in a copy.
    delegate::BriefingInputs again = inputs;
    again.task = std::string(platform::text::trim_white_space(request));
    const std::string lead = std::string(follow_up_lead) + "\n\n";
    out = delegate::Briefing::build_under_knowing(lead, again, knowledge, briefing.cap).text;
  } else {
    out = briefing.text;
  }
  // The checks are appended after the briefing is built, so their length comes on top of the cap.
  if (!frozen.empty()) out += checks_section(frozen);
  return out;
}

// ---- the recipe-ahead file ----

std::filesystem::path Ahead::path(const std::filesystem::path& store, std::string_view request,
                                  std::string_view earlier) {
  // The file name is the hash of a compact JSON array of both texts. The quoting keeps the
  // boundary between them: "ab" with "c" and "a" with "bc" would be the same bytes if simply
  // joined. Whoever writes the file must build exactly these bytes, or take won't find it.
  std::string pair = "[";
  platform::json::append_string(pair, request);
  pair += ',';
  platform::json::append_string(pair, earlier);
  pair += ']';
  return store / "recipe-ahead" / (platform::digest::Sha256::of(pair).hex() + ".json");
}

std::filesystem::path Ahead::pending(const std::filesystem::path& path) {
  std::filesystem::path marker = path;
  // Only the extension changes, so the marker lies beside its record: x.json has x.pending.
  marker.replace_extension("pending");
  return marker;
}

std::expected<Ahead, std::string> Ahead::read(std::string_view text) {
  platform::json::TextOptions options;
  // Repeated keys must survive parsing, or the distinct-key checks further on would have nothing
  // to find.
  options.keep_duplicates = true;
  options.max_depth = recipe_ahead_depth;
  auto value = platform::json::read_record_text(text, options);
  if (!value) return std::unexpected(std::move(value.error()));
  auto read = ahead_from_json(*value);
  // The parsed value no longer knows where its parts stood, so a record error is given the
  // position of the text's end.
  if (!read) return std::unexpected(platform::json::at_end_of(std::move(read.error()), text, text.size()));
  return read;
}

// Each round looks for the file first and only then asks whether waiting is still worthwhile, so a
// file already there is taken even with a limit of zero or no marker. With a limit of 60 ms the
// looks fall at about 0, 25, 50 and 75 ms, and the last one can still succeed.
std::optional<Ahead> Ahead::take(const std::filesystem::path& path, const std::filesystem::path& marker,
                                 platform::clock::Duration limit, const Parse& parse,
                                 const platform::clock::Clock& clock, std::stop_token stop) {
  const auto start = clock.now();
  while (true) {
    // A failed read, whatever its cause, is treated as "not there yet" and leaves the decision to
    // the marker.
    if (auto bytes = platform::files::read_file(path, recipe_ahead_file_limit)) {
      std::error_code ignored;
      // The file is removed before it is parsed, so it serves one turn and a malformed one isn't
      // met again. A failed removal doesn't stop the bytes already read from being used.
      std::filesystem::remove(path, ignored);
      return parse ? parse(*bytes) : std::nullopt;
    }
    if (!ahead_marker_is_fresh(marker, clock)) return std::nullopt;
    // The wait is measured with now(), while the marker's age needs wall(), because file times are
    // wall times.
    if (clock.now() - start >= limit) return std::nullopt;
    if (!clock.sleep_for(recipe_ahead_poll, stop)) return std::nullopt;
  }
}

std::optional<Ahead> Ahead::take(const std::filesystem::path& store, std::string_view request, std::string_view earlier,
                                 platform::clock::Duration wait, const platform::clock::Clock& clock,
                                 std::stop_token stop) {
  const std::filesystem::path record = path(store, request, earlier);
  auto parse = [](std::string_view bytes) -> std::optional<Ahead> {
    auto read = Ahead::read(bytes);
    // The reader's message is dropped: for the turn, a malformed record is the same as none.
    if (!read) return std::nullopt;
    return std::move(*read);
  };
  return take(record, pending(record), wait, parse, clock, std::move(stop));
}

// The file's name covers only the request and the earlier text, so the schema and the knowledge
// folders have to be compared here. Folders must match in number and order: A, B doesn't fit B, A.
bool Ahead::fits(std::string_view turn_request, std::string_view turn_earlier,
                 const std::vector<std::filesystem::path>& turn_dirs) const {
  if (schema != ahead_schema || request != turn_request || earlier != turn_earlier) return false;
  if (knowledge_dirs.size() != turn_dirs.size()) return false;
  for (std::size_t i = 0; i < turn_dirs.size(); ++i) {
    if (!recipe_same_path(knowledge_dirs[i], turn_dirs[i])) return false;
  }
  return true;
}

Groundwork Ahead::groundwork() const {
  Groundwork out;
  // A class name other than these three leaves the class empty, which display shows as "unjudged".
  if (request_class == "question") out.request_class = Class::Question;
  if (request_class == "change") out.request_class = Class::Change;
  if (request_class == "hard") out.request_class = Class::Hard;
  out.class_record = class_record;
  for (const auto& [entry, p] : knowledge.entries) {
    briefing_knowledge::Entry copy = entry;
    // The p stored beside the entry replaces the entry's own, even when it is empty.
    copy.p = p;
    out.knowledge.entries.push_back(std::move(copy));
  }
  for (const auto& [text, p] : knowledge.flagged) out.knowledge.flagged.push_back({text, p});
  out.knowledge.kept_note = knowledge.kept_note;
  // Only the two known notes are passed on; with other text the result keeps its default note.
  if (knowledge.note == knowledge_note_applies || knowledge.note == knowledge_note_depends) {
    out.knowledge.note = knowledge.note;
  }
  out.knowledge_record = knowledge_record;
  for (const AheadCandidate& candidate : candidates) {
    // Whatever isn't "survey" becomes "request", so an unknown origin can't travel further.
    out.candidates.push_back({candidate.command, candidate.from == "survey" ? "survey" : "request", candidate.p});
  }
  // The steps and seconds are not carried over; a caller who needs them reads them from the Ahead
  // itself.
  out.checks_error = checks_error;
  return out;
}

// The default folder is listed first, whether or not it exists; the workspace's own follows only
// if it is a different folder. Ahead::fits depends on this order being the same each time.
std::vector<std::filesystem::path> knowledge_dirs(const std::filesystem::path& workspace) {
  const std::filesystem::path chosen = knowledge::default_dir();
  std::vector<std::filesystem::path> out{chosen};
  const std::filesystem::path local = workspace / "knowledge";
  std::error_code error;
  // With the error_code overload, a folder that is missing or can't be examined gives false
  // instead of throwing.
  if (!std::filesystem::is_directory(local, error)) return out;
  std::error_code first, second;
  const auto local_real = std::filesystem::canonical(local, first);
  const auto chosen_real = std::filesystem::canonical(chosen, second);
  // Resolved paths reveal a workspace folder that is a link to the default one, which would
  // otherwise be listed twice. If either can't be resolved, for example because the default
  // doesn't exist, the paths are compared as written.
  const bool same = (!first && !second) ? recipe_same_path(local_real, chosen_real) : recipe_same_path(local, chosen);
  if (!same) out.push_back(local);
  return out;
}

// ---- the preparer ----

std::vector<std::filesystem::path> HousePreparer::knowledge_dirs(const std::filesystem::path& workspace) const {
  // The qualification is needed: inside the class the bare name finds this method, which would
  // call itself without end. The same holds for prepare below.
  return recipe::knowledge_dirs(workspace);
}

std::filesystem::path HousePreparer::ahead_path(const std::filesystem::path& folder, std::string_view request,
                                                std::string_view earlier) const {
  return Ahead::path(folder, request, earlier);
}

std::optional<Ahead> HousePreparer::parse_ahead(std::string_view bytes) const {
  // Gives the same result as the parser inside Ahead::take: a record or nothing, without the
  // message.
  auto read = Ahead::read(bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Prepared HousePreparer::prepare(const Input& input) const { return recipe::prepare(input); }

}  // namespace quorb_delegate::recipe
