#pragma once
// The automated referee of extension-evaluation credit and the operator's adopt
// command.
//
// One `referee` pass reads what evaluators, trainers and the defaults package have
// published (`read`) and what the referee key itself published (`mine`), publishes
// the quest versions that confirmed checks and defaults releases need, signs every
// eval-check and eval-adopt award the rules accept (each uniqueness key once, within
// a version's award limit), and writes the refusal state and the adoption queue.
// Duplicates are avoided through the relay's contents, which every pass reads
// again; the state file only decides whether a refusal line is printed again.
//
// Quest templates say what the quest versions hold: the four built-in ones, or the
// "ext-eval.*.json" files of a directory. Seasons and award tables are kept as the
// template wrote them (compact JSON text) and copied into the quest bodies.
//
// `adopt_command` lists the candidates for Quorb's defaults, or adopts one: it
// stores the manifest and admission, publishes their locators and then the new
// release of the defaults package, signed with the quorb-defaults key.
//
// Everything runs on the caller's thread, one relay operation at a time; output
// goes to `Io::out`, one line each.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/domain/event.h"
#include "nostr/eval_ext.h"
#include "nostr/kb.h"
#include "nostr/xp.h"
#include "pellumbrix/xpnet/eval/documents.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "quorb/relay.h"
#include "xp_ledger/eval.h"
#include "xp_ledger/trainers.h"

namespace pellumbrix::xpnet::eval {

using Event = nostr::domain::event::Event;
using Json = nlohmann::ordered_json;
using TextSet = std::set<std::string, std::less<>>;

// ---- quest templates ----

struct CheckTemplate {
  std::string id;
  std::string name;
  std::string package;  // the suite's package name (after the colon)
  TextSet publishers;   // 64 lower-case hex keys
  std::string season;   // compact JSON, as the template holds it
  std::string title;
  std::string objective;
  std::string award;  // compact JSON, as the template holds it
  std::uint64_t max_awards = 0;
  bool operator==(const CheckTemplate&) const = default;
};

struct AdoptTemplate {
  std::string id;
  std::string season;
  std::string title;
  std::string objective;
  std::string award;
  bool operator==(const AdoptTemplate&) const = default;
};

struct Templates {
  std::vector<CheckTemplate> checks;
  std::optional<AdoptTemplate> adopt;
  bool operator==(const Templates&) const = default;
};

// The built-in templates by file name, in load order.
std::span<const std::pair<std::string_view, std::string>> builtin_templates();
// The templates of DIR ("ext-eval.*.json", in path order), else the built-in set.
std::expected<Templates, std::string> templates(const std::optional<std::filesystem::path>& dir);
// Adds the template in `text` to `into`; `source` names it in messages.
std::expected<void, std::string> parse_template(std::string_view source, std::string_view text, Templates& into);
// The key's value as text; "{source}: `{key}` is missing" / "... must be text".
std::expected<std::string, std::string> text_of(const Json& value, std::string_view key, std::string_view source);
// The key's value, any kind but null; "{source}: `{key}` is missing".
std::expected<Json, std::string> field(const Json& value, std::string_view key, std::string_view source);
// The check template whose publishers released the publication's suite under its
// package; none otherwise.
const CheckTemplate* template_for(std::span<const CheckTemplate> checks,
                                  const std::map<std::string, Event, std::less<>>& releases,
                                  const nostr::eval_ext::Publication& publication);
// opens_at <= time <= closes_at, both non-negative integers; false otherwise.
bool season_open(const Json& season, std::uint64_t time);
bool season_text_open(std::string_view season, std::uint64_t time);
// {"id", "pubkey", "kind"} of the event.
Json pointer(const Event& event);

// ---- what the relay holds ----

struct Seen {
  std::vector<Event> events;
  std::vector<Event> requests;
  std::vector<Event> author_releases;
  nostr::eval_ext::PublicationIndex publications;
  xp_ledger::trainers::Trainers trainers;
  std::map<std::string, Event, std::less<>> releases;
  Documents documents;
};

struct Mine {
  std::vector<std::pair<Event, nostr::xp::Quest>> quests;
  TextSet awarded;
  std::map<std::string, std::uint64_t, std::less<>> paid;
};

// The most ids (or events) one filter asks for.
inline constexpr std::size_t filter_limit = 1000;

// Everything a pass or an adoption decides on, read with `query`.
std::expected<Seen, std::string> read(const Query& query, std::string_view package,
                                      const std::optional<std::filesystem::path>& documents_dir);
// The referee's own quest versions and unrevoked awards.
std::expected<Mine, std::string> mine(const Query& query, std::string_view referee);

// ---- the refusal state and the adoption queue ----

std::optional<std::filesystem::path> state_file(const XpOptions& options);
std::optional<std::filesystem::path> queue_file(const XpOptions& options);
// The known refusal keys; empty when the file is missing, unreadable or malformed.
TextSet read_state(const std::optional<std::filesystem::path>& path);
// Rewrites the file with the keys; failures are ignored.
void write_state(const std::optional<std::filesystem::path>& path, const TextSet& refusals);
// Writes the candidate list whole (or not at all).
std::expected<void, std::string> write_queue(const std::optional<std::filesystem::path>& path,
                                             std::span<const xp_ledger::eval::Candidate> candidates);

// ---- the pass ----

struct Tally {
  std::vector<xp_ledger::eval::Candidate> candidates;
  std::uint64_t awards_signed = 0;
  std::uint64_t published = 0;  // quest versions
  std::uint64_t refused = 0;
  std::uint64_t already = 0;
};

// Sends one signed event and waits for the relay's acceptance.
using Publish = std::function<std::expected<void, std::string>(const Event&)>;

// The working state of one pass.
struct Pass {
  Mine mine;
  Tally tally;
  Publish publish;
  const quorb::relay::Identity& identity;
  TextSet refusals;
  std::uint64_t now = 0;
  Io io;

  // The referee's fitting version of the template for these releases, else a new
  // one, published.
  std::expected<Event, std::string> ensure_quest(const CheckTemplate& check, const Event& suite, const Event& subject);
  std::expected<Event, std::string> ensure_quest(const AdoptTemplate& adopt, const Json& subject,
                                                 std::string_view defaults);
  // Signs and publishes each award whose key is new, within the version's limit.
  std::expected<void, std::string> publish_awards(std::span<const nostr::kb::Unsigned> awards,
                                                  const Event& quest_event);
  // Counts the refusal; prints it the first time it is ever met.
  void refuse(std::string_view kind, std::string_view id, std::string_view reason);
};

// One pass over the relay at the options' URL, signed by `identity`.
std::expected<Tally, std::string> referee_pass(const XpOptions& options, const quorb::relay::Identity& identity,
                                               const Io& io = {});
// The referee command with its existing key file.
Outcome referee(const XpOptions& options, const std::filesystem::path& key, const Io& io = {});

// The adopt command with the quorb-defaults key file and the relay URL.
Outcome adopt_command(const XpOptions& options, const std::filesystem::path& key, std::string_view url,
                      const Io& io = {});

}  // namespace pellumbrix::xpnet::eval
