/*
 * Turns a task's record into JSON and back, and keeps it as one file per task under the store.
 * Reading goes from the file's bytes through parse to from_json, which hands nested values to the
 * readers above it; a failure travels up as text until record() reduces it to an empty result.
 * Writing runs the other way: save asks pretty for the text, and pretty takes its value from
 * to_json. Nothing is cached, so a change made to a Record in memory reaches the file only through
 * save.
 */
#include "quorb/runs/record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <system_error>

#include "platform/files.h"
#include "platform/json_reader.h"
#include "platform/json_text.h"
#include "platform/record.h"
#include "platform/text.h"
#include "quorb/runs/autostart.h"

namespace quorb::task::local {

namespace {

namespace rec = platform::record;
using velquarine_chat::quorb_events::QuorbEvent;
using velquarine_chat::quorb_events::Runner;

// Shared by the four objects read here, so that they treat unlisted keys alike; only the name
// differs.
constexpr rec::Shape kLocalShape(std::string_view name) {
  return rec::Shape{.name = name, .positional = false, .deny_unknown = false};
}

// Only setup_ms may be absent, and it then stays 0. Any other missing key fails the turn that
// holds these timings, and with it the whole record.
rec::Result<Timings> local_timings_from_json(const Json& value) {
  Timings t;
  auto read = rec::read(value, kLocalShape("Timings"),
                        {rec::required("project_ms", t.project_ms), rec::required("choose_ms", t.choose_ms),
                         rec::required("worktree_ms", t.worktree_ms), rec::required("spare", t.spare),
                         rec::defaulted("setup_ms", t.setup_ms), rec::required("submit_ms", t.submit_ms),
                         rec::required("launch_ms", t.launch_ms), rec::required("total_ms", t.total_ms)});
  if (!read) return std::unexpected(std::move(read.error()));
  return t;
}

// Zeros and false are written too, because the reader requires these keys.
Json local_timings_to_json(const Timings& t) {
  Json out = Json::object();
  out["project_ms"] = t.project_ms;
  out["choose_ms"] = t.choose_ms;
  out["worktree_ms"] = t.worktree_ms;
  out["spare"] = t.spare;
  out["setup_ms"] = t.setup_ms;
  out["submit_ms"] = t.submit_ms;
  out["launch_ms"] = t.launch_ms;
  out["total_ms"] = t.total_ms;
  return out;
}

// An absent flag reads as false, which matches to_json: it writes a flag only when it is true.
rec::Result<Shape> local_shape_from_json(const Json& value) {
  Shape s;
  auto read = rec::read(value, kLocalShape("Shape"),
                        {rec::defaulted("only", s.only), rec::defaulted("read_only", s.read_only)});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

rec::Result<TurnStart> local_turn_from_json(const Json& value) {
  TurnStart t;
  auto read = rec::read(
      value, kLocalShape("TurnStart"),
      {rec::optional("session", t.session,
                     [](const Json& v) { return route_contract::session::Descriptor::from_json(v); }),
       rec::required("turn", t.turn), rec::required("revision", t.revision), rec::required("provider", t.provider),
       rec::required("model", t.model), rec::required("reason", t.reason), rec::required("fallbacks", t.fallbacks),
       rec::required("at", t.at), rec::optional("runner", t.runner, [](const Json& v) { return Runner::from_json(v); }),
       rec::optional("timings", t.timings, local_timings_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return t;
}

// An empty optional leaves its key out, never a null. The order of these assignments is the key
// order in the file, since Json keeps insertion order.
Json local_turn_to_json(const TurnStart& t) {
  Json out = Json::object();
  if (t.session) out["session"] = t.session->to_json();
  out["turn"] = t.turn;
  out["revision"] = t.revision;
  out["provider"] = t.provider;
  out["model"] = t.model;
  out["reason"] = t.reason;
  out["fallbacks"] = t.fallbacks;
  out["at"] = t.at;
  if (t.runner) out["runner"] = t.runner->to_json();
  if (t.timings) out["timings"] = local_timings_to_json(*t.timings);
  return out;
}

rec::Result<std::map<std::uint64_t, QuorbEvent>> local_ends_from_json(const Json& value) {
  // Only the failure of this check is used; the loop below walks the value itself.
  auto map = rec::map(value);
  if (!map) return std::unexpected(std::move(map.error()));
  std::map<std::uint64_t, QuorbEvent> ends;
  for (const auto& [key, event] : value.items()) {
    auto turn = platform::text::ascii_digits(key);
    if (!turn) return std::unexpected(fmt::format("invalid turn number `{}`", key));
    auto read = QuorbEvent::from_json(event);
    if (!read) return std::unexpected(std::move(read.error()));
    // Turns are compared as numbers, not as key text. try_emplace keeps the first entry and
    // reports false for a second one, so a repeated turn fails the read and neither event silently
    // wins.
    if (!ends.try_emplace(*turn, std::move(*read)).second) return std::unexpected(rec::duplicate_field(key));
  }
  return ends;
}

}  // namespace

// Turns and ends are written even when empty, as [] and {}: the reader requires turns. The other
// collections of detail appear only when they are set.
Json Record::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["task"] = task;
  if (thread) out["thread"] = *thread;
  out["project"] = project;
  out["checkout"] = checkout;
  out["worktree"] = worktree;
  out["base"] = base;
  Json list = Json::array();
  for (const TurnStart& t : turns) list.push_back(local_turn_to_json(t));
  out["turns"] = std::move(list);
  Json ended = Json::object();
  // The map runs in numeric order, so turn 2 is written before turn 10, although as text "10"
  // would sort first.
  for (const auto& [turn, event] : ends) ended[std::to_string(turn)] = event.to_json();
  out["ends"] = std::move(ended);
  if (requested) out["requested"] = *requested;
  // A shape with both flags false leaves no key at all; only alone gives {"only": true}.
  if (shape.only || shape.read_only) {
    Json s = Json::object();
    if (shape.only) s["only"] = true;
    if (shape.read_only) s["read_only"] = true;
    out["shape"] = std::move(s);
  }
  if (hooks) out["hooks"] = hooks->to_json();
  if (archived) out["archived"] = archived->to_json();
  return out;
}

std::string Record::pretty() const { return platform::json::pretty(to_json()); }

// Accepts any schema and task text, as long as the keys are there. Comparing them with what was
// asked for is left to record().
std::expected<Record, std::string> Record::from_json(const Json& value) {
  Record r;
  // A new Record starts with the current schema name. Clearing it makes sure that the value can
  // come only from the input.
  r.schema.clear();
  auto read = rec::read(
      value, kLocalShape("Record"),
      {rec::required("schema", r.schema), rec::required("task", r.task), rec::optional("thread", r.thread),
       rec::required("project", r.project), rec::required("checkout", r.checkout),
       rec::required("worktree", r.worktree), rec::required("base", r.base),
       rec::required("turns", r.turns, [](const Json& v) { return rec::list<TurnStart>(v, local_turn_from_json); }),
       rec::defaulted("ends", r.ends, local_ends_from_json), rec::optional("requested", r.requested),
       rec::defaulted("shape", r.shape, local_shape_from_json),
       rec::optional("hooks", r.hooks, worktree_hooks::Ran::from_json),
       rec::optional("archived", r.archived, retire::Archived::from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

std::expected<Record, std::string> Record::parse(std::string_view text) {
  platform::json::TextOptions options;
  // A repeated key must survive parsing, or from_json could not see it and refuse the file.
  options.keep_duplicates = true;
  auto value = platform::json::read_text(text, options);
  if (!value) return std::unexpected(std::move(value.error().message));
  return from_json(*value);
}

// The task goes into the name unchanged: t1 gives local/t1.json. save and record both build their
// path here, so they agree on it.
std::filesystem::path record_path(const std::filesystem::path& store, std::string_view task) {
  return store / "local" / fmt::format("{}.json", task);
}

std::optional<Record> record(const std::filesystem::path& store, std::string_view task) {
  // No size limit is set. A link in the file's place is refused, which the caller sees as no
  // record.
  auto bytes = platform::files::read_file(record_path(store, task), SIZE_MAX, platform::files::Links::refuse,
                                          platform::files::Wipe::never);
  if (!bytes) return std::nullopt;
  auto parsed = Record::parse(*bytes);
  // The file's own task must match its name: a b.json that holds task a, for example after a copy,
  // counts as no record for b.
  if (!parsed || parsed->schema != record_schema || parsed->task != task) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::filesystem::path> worktrees(const std::filesystem::path& store) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  // With the error code, a missing folder gives an empty list instead of an exception, and a
  // failure midway ends the walk with what was found so far.
  std::filesystem::directory_iterator entries(store / "local", error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // (`TASK.json`; the other files beside them have a second dot.)
    const std::filesystem::path& name = entries->path();
    // t1.json has the stem t1 and passes; t1.x.json has the stem t1.x, which still has an
    // extension, and is skipped.
    if (name.extension() != ".json" || name.stem().has_extension()) continue;
    const auto found = record(store, platform::text::path_text(name.stem()));
    if (found && !found->worktree.empty()) out.emplace_back(found->worktree);
  }
  return out;
}

std::expected<void, runs::Error> save(const std::filesystem::path& store, const Record& record) {
  std::string bytes;
  // Building the text can throw, for example when memory runs out. It is finished before the
  // writer is called, so such a failure leaves the file on disk as it was.
  try {
    bytes = record.pretty();
  } catch (const std::exception& failure) {
    return std::unexpected(runs::Error::io(std::string(failure.what())));
  }
  return autostart::write_private(record_path(store, record.task), bytes);
}

}  // namespace quorb::task::local
