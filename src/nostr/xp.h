#pragma once
// The experience ledger's own Nostr events: quest versions (kind 30193), awards
// (3193), revocations (3194) and achievement labels (1985), with the envelope and
// field rules that every XP event shares.
//
// Every XP reader opens its event with `open`: the kind, the signature, exactly one
// "vq:xp:{type}:v1" marker (rule and season tags aside), lower-case t values, and
// strict JSON content (at most 1 MiB) that is an object with "v" 1, an empty
// "requires" and the expected "type". The reader then refuses members outside its
// closed list and reads the rest in a fixed order; the first failure decides and is
// one ContractError. Builders return an unsigned event (no author, time, id or
// signature) whose content is compact JSON with members in a fixed insertion order,
// and run their reader's rules on it first: what a builder returns its reader takes.
//
// A quest version is addressed "{id}@{version}" (its d tag) and named across
// referees by its coordinate "30193:{referee}:{address}". An award points at the
// quest version, at its evidence and at the awardees with their XP; `parse_award`
// checks what the award event alone can show, `bind_quest` and `bind_evidence`
// re-derive it from the quest version and the knowledge evidence it names. The
// other rules bind their evidence in their own modules (reproduce, playtest,
// eval_check).
//
// Everything is pure: no input or output, no clock (times are passed in). Any thread
// may call anything.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/kb.h"
#include "nostr/xp/eval_check.h"
#include "nostr/xp/playtest.h"
#include "nostr/xp/sorvane_check.h"

namespace nostr::xp {

using contracts::error::ContractError;
using contracts::error::RefusalCode;
using contracts::json::Value;
using domain::event::Event;
using kb::Pointer;
using kb::Unsigned;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::uint16_t quest_kind = 30193;
inline constexpr std::uint16_t award_kind = 3193;
inline constexpr std::uint16_t revocation_kind = 3194;
inline constexpr std::uint16_t label_kind = 1985;
inline constexpr std::uint16_t run_kind = 3189;
inline constexpr std::uint16_t release_kind = 3184;
inline constexpr std::uint64_t max_xp = 1000;
inline constexpr std::uint64_t max_award_limit = 10'000;

using contracts::error::carry;
using contracts::error::refuse;

// ---- envelope and shared fields ----

// The season window of a quest, closed at both ends; opens_at < closes_at.
struct Season {
  std::string id;  // a slug
  std::uint64_t opens_at = 0;
  std::uint64_t closes_at = 0;
  bool operator==(const Season&) const = default;
};

// The envelope check; gives the whole content object.
Result<Value> open(const Event& event, std::uint16_t kind, std::string_view type);
// The values of the tags named `name` that have one, without repeats, in byte order.
std::set<std::string, std::less<>> tag_set(const Event& event, std::string_view name);
// 1 to 64 bytes; a-z or 0-9 first, then a-z, 0-9, "_" and "-".
bool valid_slug(std::string_view text);
// A text member that is not blank (malformed `member`) and has at most `limit`
// characters (limit_exceeded `member`); returned untrimmed.
Result<std::string> bounded(const Value& object, std::string_view member, std::size_t limit);
// "{id}@{version}"
std::string address(std::string_view id, std::uint64_t version);
// An entry id, "@" and a version from 1 without sign or leading zero; else
// malformed "quest address".
Result<void> valid_address(std::string_view text);
// "30193:{pubkey}:{d}"; forms the text only.
std::string coordinate(std::string_view pubkey, std::string_view d);
Result<Season> season(const Value& value);
// An XP pointer {"id", "pubkey", "kind"} of the expected kind; `label` names the
// place in refusals. Keys besides these are the caller's to refuse.
Result<Pointer> pointer(const Value& value, std::uint16_t kind, std::string_view label);

// ---- quest acceptance ----

// How an achievement of a quest is accepted; the fields a rule does not use hold
// their neutral values.
struct Acceptance {
  std::string rule;            // "reproduce", "kb-transfer", "eval-check", "eval-adopt", "sorvane-check", "playtest"
  std::string task;            // the task, the subject's id, the suite or the contribution, by rule
  double min_pass_rate = 1.0;  // kb-transfer
  std::optional<double> max_usd_per_run;  // kb-transfer
  std::optional<std::string> recipe;      // reproduce: the recipe's fingerprint
  std::optional<Pointer> claim;           // reproduce: the claimed run (kind 3189)
  std::optional<playtest::PlaytestAcceptance> playtest;
  std::optional<eval_check::EvalAcceptance> eval;  // eval-check and eval-adopt
  std::optional<sorvane_check::SorvaneAcceptance> sorvane;
  bool operator==(const Acceptance&) const = default;
};

Result<Acceptance> acceptance(const Value& value);

// ---- quest versions ----

// A labelled reference figure of the quest's task.
struct Reference {
  std::string label;
  std::optional<double> usd;
  std::optional<std::uint64_t> seconds;
  std::optional<std::string> source;
  bool operator==(const Reference&) const = default;
};

// Role name to XP, iterated in byte order of the names.
using AwardTable = std::map<std::string, std::uint64_t, std::less<>>;

// One quest version; the referee is the author of the event it was read from.
struct Quest {
  std::string id;
  std::uint64_t version = 0;
  std::string address;
  std::string title;
  std::string objective;
  Season season;
  Acceptance acceptance;
  AwardTable award;
  std::optional<Reference> reference;
  std::string completions;                  // "first" or "per-awardee"
  std::optional<std::uint64_t> max_awards;  // per-awardee only

  // The XP of all roles together.
  std::uint64_t total() const;
  // The most awards this version pays, when it sets a limit.
  std::optional<std::uint64_t> award_limit() const;
  bool operator==(const Quest&) const = default;
};

// The roles of a rule in their fixed order; empty for an unknown rule.
std::span<const std::string_view> roles(std::string_view rule);
Result<AwardTable> award_table(const Value& value, std::span<const std::string_view> roles);
Result<Reference> reference(const Value& value);
// The body rules shared by the builder and the reader.
Result<Quest> quest_body(const Value& content);
// The unsigned quest version of a body; "completions" defaults to "first".
Result<Unsigned> quest(const Value& body);
Result<Quest> parse_quest(const Event& event);
// stale "accepted outside season {id}" for a time outside the window.
Result<void> in_season(const Quest& quest, std::uint64_t time);

// ---- knowledge transfer ----

// Whether `evidence` (a knowledge evidence report, kind 3189) proves that the entry
// version of `entry` (kind 3190) helps runs on the quest's task; gives that entry
// version. `excluded` are the tasks the entry was written from.
Result<kb::EntryVersion> check_transfer(const Quest& quest, const Event& entry, const Event& evidence,
                                        std::span<const std::string> excluded);

// ---- awards ----

struct Awardee {
  std::string role;
  std::string pubkey;
  std::uint64_t xp = 0;
  bool operator==(const Awardee&) const = default;
};

struct EntryVersionRef {
  std::string id;
  std::uint64_t version = 0;
  std::string digest;  // 64 lower-case hex digits, no prefix
  bool operator==(const EntryVersionRef&) const = default;
};

struct Award {
  std::string rule;
  Pointer quest;
  std::string coordinate;
  std::string key;
  std::vector<Pointer> evidence;
  std::vector<Awardee> awardees;
  std::optional<Pointer> entry;                     // kb-transfer only
  std::optional<EntryVersionRef> entry_version;     // kb-transfer only
  std::optional<playtest::PlaytestAward> playtest;  // playtest only
  std::uint64_t accepted_at = 0;

  // The first awardee of that role, or null.
  const Awardee* role(std::string_view name) const;
  bool operator==(const Award&) const = default;
};

struct EntryFields {
  Pointer entry;
  EntryVersionRef version;
  bool operator==(const EntryFields&) const = default;
};

Result<Award> parse_award(const Event& event);
// The unsigned knowledge-transfer award of a quest version, an entry and its
// evidence, accepted at `accepted_at`.
Result<Unsigned> award(const Event& quest_event, const Event& entry, const Event& evidence,
                       std::span<const std::string> excluded, std::uint64_t accepted_at);
Result<std::vector<Awardee>> awardees(const Value& value, std::span<const std::string_view> roles);

// Pieces of award content that every award builder writes alike: a pointer
// {"id", "pubkey", "kind"}, an awardee {"role", "pubkey", "xp"}, and the head of
// the content: "v", "requires", "type", "quest" {"id", "pubkey", "kind",
// "coordinate"}, "key" and "accepted_at", in that order.
Value pointer_json(std::string_view id, std::string_view pubkey, std::uint16_t kind);
Value awardee_json(std::string_view role, std::string_view pubkey, std::uint64_t xp);
Value award_content(const Event& quest_event, std::string_view coordinate, std::string_view key,
                    std::uint64_t accepted_at);
Result<EntryFields> entry_fields(const Value& content);

// ---- binding ----

// The coordinate, or "{coordinate}:{awardee}" under the per-awardee policy.
std::string uniqueness_key(std::string_view referee, const Quest& quest, std::string_view awardee);
// The award against the quest version it names; gives the quest read from it.
Result<Quest> bind_quest(const Award& award, const Event& quest_event);
// A knowledge-transfer award against its entry and evidence events.
Result<void> bind_evidence(const Award& award, const Quest& quest, const Event& entry, const Event& evidence,
                           std::span<const std::string> excluded);

// ---- revocations and achievements ----

struct Revocation {
  Pointer award;
  std::string key;
  std::string reason;  // as written
  bool operator==(const Revocation&) const = default;
};

// Not blank (malformed "reason"), at most 1000 characters (limit_exceeded "reason").
Result<void> check_reason(std::string_view reason);
Result<Unsigned> revocation(const Event& award_event, std::string_view reason);
Result<Revocation> parse_revocation(const Event& event);
// A NIP-32 label of the award: ["L", "velquarine.xp"], ["l", label,
// "velquarine.xp"], ["e", award id], one ["p", key] per awardee key in byte order.
Result<Unsigned> achievement(const Event& award_event, std::string_view label);

}  // namespace nostr::xp
