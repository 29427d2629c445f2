#pragma once
// Playtests of the experience ledger: the testers' reports (kind 3197, read only),
// the session records that a moderator signs (kind 3196, built and read), the
// playtest acceptance block of a quest, the playtest fields and key of an award, and
// the playtest award with its evidence check and binding.
//
// A report names one build on one platform and its kind ("bug", "idea", ...); a
// session record names the tester, the script, the format and the build of a
// moderated or group session. A playtest quest's acceptance says which contribution
// it pays for, which builds count and, by contribution, which severities, script and
// format. `check_playtest` tests a report (and, for moderated and group sessions,
// the session record) against a quest; `playtest_award` builds the award a referee
// signs; `bind_playtest` re-checks an award read back against its evidence.
//
// Refusals are ContractErrors whose code and message name the fault; the first
// failure decides and nothing partial is returned. Pure functions over records and
// signed events; any thread may call them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/contracts/error.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/event.h"
#include "nostr/kb.h"

namespace nostr::xp {
struct Quest;
struct Award;
struct Awardee;
}  // namespace nostr::xp

namespace nostr::xp::playtest {

using contracts::error::ContractError;
using contracts::json::Value;
using domain::event::Event;
template <class T>
using Result = std::expected<T, ContractError>;

inline constexpr std::uint16_t session_kind = 3196;
inline constexpr std::uint16_t report_kind = 3197;

// ---- records ----

// A session record: the moderator is the event's author, never the tester.
struct PlaytestSession {
  std::string script;
  std::string format;  // "moderated" or "group"
  std::string build;
  std::string tester;  // 64 lower-case hex digits
  std::uint64_t held_at = 0;
  bool operator==(const PlaytestSession&) const = default;
};

// A tester's report; the tester is the event's author.
struct PlaytestReport {
  std::string build;
  std::string platform;  // "ios", "android", "macos", "windows" or "linux"
  std::string kind;      // one of `report_kinds_all`
  std::string digest;    // 64 lower-case hex digits
  std::optional<std::string> script;
  bool operator==(const PlaytestReport&) const = default;
};

// The playtest block of a quest's acceptance.
struct PlaytestAcceptance {
  std::string contribution;  // "bug", "diary", "design", "session", "feedback" or "verified-fix"
  std::vector<std::string> builds;
  std::vector<std::string> severities;  // "bug" only
  std::optional<std::string> script;    // "session" only
  std::optional<std::string> format;    // "session" only: "unmoderated", "moderated" or "group"
  std::uint64_t max_awards = 0;
  // The report kinds the contribution accepts; empty for an unknown contribution.
  std::vector<std::string_view> report_kinds() const;
  // A session record belongs to the evidence: the format is moderated or group.
  bool needs_session() const;
  bool operator==(const PlaytestAcceptance&) const = default;
};

// The playtest fields of an award.
struct PlaytestAward {
  std::optional<std::string> issue;     // owner/repository#number
  std::optional<std::string> severity;  // "p0" to "p3"
  std::optional<std::string> commit;    // 40 lower-case hex digits
  bool operator==(const PlaytestAward&) const = default;
};

// ---- field rules ----

// Not blank, at most 32 characters, no control character, no white space at
// either end.
bool valid_build(std::string_view text);
// 1 to 64 bytes of a-z, 0-9 and "-".
bool valid_script(std::string_view text);
// owner/repository#number: owner and repository 1 to 100 bytes of ASCII letters,
// digits, "-", "." and "_"; the number 1 to 10 digits without a leading zero.
bool valid_issue(std::string_view text);
// An array of 1 to `max` distinct strings: malformed `name`, or malformed
// "{name} repeats {element}" for the first repeat.
Result<std::vector<std::string>> string_list(const Value& value, std::string_view name, std::size_t max);
// unsupported_feature "{name} {value}" unless `value` is one of `allowed`.
Result<void> one_of(std::string_view value, std::span<const std::string_view> allowed, std::string_view name);
// The error with its message as "{label}: {message}", its code kept.
ContractError context(std::string_view label, const ContractError& error);

// ---- session records and reports ----

Result<kb::Unsigned> playtest_session(std::string_view script, std::string_view format, std::string_view build,
                                      std::string_view tester, std::uint64_t held_at);
Result<PlaytestSession> session_body(const Value& content);
Result<PlaytestSession> parse_playtest_session(const Event& event);
Result<PlaytestReport> report_body(const Value& content);
Result<PlaytestReport> parse_playtest_report(const Event& event);

// ---- acceptance block ----

Result<PlaytestAcceptance> acceptance(const Value& block);

// ---- award keys, fields and binding ----

// "playtest:{season}:report:{issue}" (bug, design, feedback), ":verified:{issue}"
// (verified-fix) or ":{address}:{tester}" (diary, session).
Result<std::string> key(const Quest& quest, std::string_view tester, const std::optional<std::string>& issue);
// 9 to 320 bytes, "playtest:" first, no white space or control character, at least
// four ":"-separated pieces; else malformed "key".
Result<void> check_key_shape(std::string_view key);
// The members issue, severity and commit of an award's content.
Result<PlaytestAward> award_fields(const Value& content);
// The tester signed the report (the first pointer), the triager the session record
// (the second, when there is one), and tester, triager and referee are three keys.
Result<void> check_awardees(std::string_view referee, const Awardee& tester, const Awardee& triager,
                            std::span<const kb::Pointer> evidence);
// An award's playtest fields, evidence count and key against its quest.
Result<void> bind_fields(const Award& award, const Quest& quest);

// ---- playtest awards ----

struct PlaytestEvidence {
  PlaytestReport report;
  std::optional<PlaytestSession> session;
  bool operator==(const PlaytestEvidence&) const = default;
};

Result<PlaytestEvidence> check_playtest(const Quest& quest, const Event& report, const Event* session);
Result<kb::Unsigned> playtest_award(const Event& quest, const Event& report, const Event* session,
                                    std::string_view triager, const PlaytestAward& fields, std::uint64_t accepted_at);
Result<void> bind_playtest(const Award& award, const Quest& quest, const Event& report, const Event* session);

}  // namespace nostr::xp::playtest
