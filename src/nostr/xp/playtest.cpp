// Playtest reports, session records, the playtest acceptance block, playtest award
// keys and fields, and playtest awards.
#include "nostr/xp/playtest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nostr/xp.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace nostr::xp::playtest {
namespace {

namespace body = contracts::body;
using RC = contracts::error::RefusalCode;

// A session record can't be unmoderated, because needs_session asks for a record just for these
// two formats. A quest block may also say "unmoderated", which quest_formats adds.
constexpr std::array<std::string_view, 2> session_formats{"moderated", "group"};
constexpr std::array<std::string_view, 3> quest_formats{"unmoderated", "moderated", "group"};
constexpr std::array<std::string_view, 5> platforms{"ios", "android", "macos", "windows", "linux"};
// Holds every kind that PlaytestAcceptance::report_kinds can return. A kind named there but
// missing here would be refused by report_body before any quest could match it.
constexpr std::array<std::string_view, 8> all_report_kinds{"bug",     "confusing", "idea",    "felt-good",
                                                           "comment", "verified",  "session", "diary"};
// A new name here also needs a branch in report_kinds and a decision in issue_contribution and
// key. Without a branch, report_kinds returns nothing and no report can satisfy the quest.
constexpr std::array<std::string_view, 6> contributions{"bug",     "diary",    "design",
                                                        "session", "feedback", "verified-fix"};
constexpr std::array<std::string_view, 4> severity_names{"p0", "p1", "p2", "p3"};
constexpr std::size_t max_builds = 64;
// Counted in bytes, not characters.
constexpr std::size_t max_key_bytes = 320;

// Takes a decoded code point, not a byte. In UTF-8 the bytes 0x80 to 0x9F also occur inside
// ordinary characters ("À" is C3 80), so testing raw bytes would refuse valid text.
bool playtest_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Upper-case digits fail, so a value has a single accepted spelling.
bool playtest_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One half of an issue reference, 1 to 100 bytes of ASCII. '/', '#' and ':' are outside the set,
// so a name can't disturb the splitting in valid_issue or add a colon to an award key.
bool playtest_name_bytes(std::string_view text) {
  return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// A member that, when present, must be a string.
Result<std::optional<std::string>> playtest_optional_text(const Value& content, std::string_view name) {
  // An explicit null counts as present and is refused; a missing member gives an empty optional
  // and no error.
  const auto found = content.find(name);
  if (found == content.end()) return std::optional<std::string>();
  if (!found->is_string()) return refuse(RC::Malformed, name);
  return std::optional<std::string>(found->get<std::string>());
}

// The strings `names` of `content`, in order; a missing or other-typed one is
// malformed with its name.
Result<std::vector<std::string>> playtest_texts(const Value& content, std::initializer_list<std::string_view> names) {
  // Callers pick the results by position, so the order of `names` is part of the contract. The
  // first failure ends the loop and its error is returned.
  std::vector<std::string> out;
  for (const std::string_view name : names) {
    auto text = kb::text(content, name);
    if (!text) return carry(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

bool playtest_has(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// These are the contributions whose key is built from an issue. The set must match the issue
// branches of `key`: bind_fields uses it to demand or forbid an issue before the key is derived.
bool issue_contribution(std::string_view contribution) {
  return contribution == "bug" || contribution == "design" || contribution == "feedback" ||
         contribution == "verified-fix";
}

// The evidence checks of a session record.
Result<PlaytestSession> check_session(const Quest& quest, const PlaytestAcceptance& block, const Event& report,
                                      const Event* session) {
  // Reached through check_playtest when the block's format needs a record, so a null session is an
  // error here, not an omission.
  if (session == nullptr)
    return refuse(RC::ContentUnavailable, "a moderated or group session needs its session record");
  // The label tells the reader which of the two events failed, while the error code passes through
  // unchanged.
  auto read = parse_playtest_session(*session);
  if (!read) return std::unexpected(context("the session record", read.error()));
  if (read->tester != report.pubkey) return refuse(RC::NotAdmitted, "the session record names another tester");
  // `acceptance` sets script and format together for a session quest, so both sides hold a value
  // here. The record must match the quest on both.
  if (read->script != block.script || read->format != block.format) {
    return refuse(RC::NotAdmitted, "the session record is another script or format");
  }
  if (!playtest_has(block.builds, read->build)) {
    return refuse(RC::NotAdmitted, fmt::format("the session's build {} isn't in the build list", read->build));
  }
  const Season& window = quest.season;
  // Both ends of the season are inside. The time held and the time the record was signed must each
  // fit: in a season from 100 to 200, a session held at 150 but recorded at 201 is refused.
  const auto inside = [&](std::uint64_t t) { return t >= window.opens_at && t <= window.closes_at; };
  if (!inside(read->held_at) || !inside(session->created_at)) {
    return refuse(RC::NotAdmitted, "the session isn't inside season " + window.id);
  }
  return read;
}

// Equal times pass: a report made at 100 can be accepted at 100 but not at 99. The session record
// is compared only when there is one.
Result<void> playtest_acceptance_time(std::uint64_t accepted_at, const Event& report, const Event* session) {
  if (accepted_at < report.created_at || (session != nullptr && accepted_at < session->created_at)) {
    return refuse(RC::IdentityMismatch, "the evidence is newer than its acceptance");
  }
  return {};
}

}  // namespace

// ---- records ----

std::vector<std::string_view> PlaytestAcceptance::report_kinds() const {
  // The views point at string literals, so they stay valid after the block is gone. An unknown
  // contribution gives an empty list, which makes check_playtest refuse whatever kind the report
  // has.
  if (contribution == "bug") return {"bug"};
  if (contribution == "diary") return {"diary"};
  if (contribution == "design") return {"bug", "confusing", "idea"};
  if (contribution == "session") return {"session"};
  if (contribution == "feedback") return {"bug", "confusing", "idea", "felt-good", "comment"};
  if (contribution == "verified-fix") return {"verified"};
  return {};
}

// An unset format equals neither name, so contributions other than "session" need no record. This
// answer also fixes how many evidence entries bind_fields expects: two if true, one if false.
bool PlaytestAcceptance::needs_session() const { return format == "moderated" || format == "group"; }

// ---- field rules ----

bool valid_build(std::string_view text) {
  // Trimming serves as a test: if it removes anything, the text had white space at an end and is
  // refused. Spaces inside are allowed.
  const std::string_view trimmed = platform::text::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() != text.size()) return false;
  // Counts characters, so 32 non-ASCII characters pass although they take more than 32 bytes.
  if (platform::text::char_count(text) > 32) return false;
  // Trimming looks at the ends alone, so a control character in the middle, such as a tab between
  // two words, has to be found by decoding the text one code point at a time.
  while (!text.empty()) {
    const auto [c, length] = platform::text::decode(text);
    if (playtest_control(c)) return false;
    text.remove_prefix(length);
  }
  return true;
}

// 1 to 64 bytes, which are also characters because the set is ASCII. A hyphen may stand anywhere,
// including first.
bool valid_script(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Accepts "{name}/{name}#{number}". "a/b#12" splits at the first '#' into "a/b" and "12", then at
// the first '/' into "a" and "b". "a/b/c#1" fails because the second half would be "b/c", and
// "a/b#1#2" because "1#2" isn't all digits. The longest form is 100 + 1 + 100 + 1 + 10 = 212
// bytes.
bool valid_issue(std::string_view text) {
  const auto hash = text.find('#');
  if (hash == std::string_view::npos) return false;
  const std::string_view left = text.substr(0, hash);
  const std::string_view number = text.substr(hash + 1);
  const auto slash = left.find('/');
  if (slash == std::string_view::npos) return false;
  if (!playtest_name_bytes(left.substr(0, slash)) || !playtest_name_bytes(left.substr(slash + 1))) return false;
  // Refusing a leading zero rules out issue 0 and keeps one spelling per number. Otherwise "a/b#7"
  // and "a/b#07" would give two award keys for one issue.
  return !number.empty() && number.size() <= 10 && number.front() != '0' &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty array is as malformed as one longer than `max`; exactly `max` elements pass. Elements
// keep their order, and a repeat is refused rather than dropped.
Result<std::vector<std::string>> string_list(const Value& value, std::string_view name, std::size_t max) {
  if (!value.is_array() || value.empty() || value.size() > max) return refuse(RC::Malformed, name);
  std::vector<std::string> out;
  for (const Value& element : value) {
    if (!element.is_string()) return refuse(RC::Malformed, name);
    const std::string& text = element.get_ref<const std::string&>();
    if (playtest_has(out, text)) return refuse(RC::Malformed, fmt::format("{} repeats {}", name, text));
    out.push_back(text);
  }
  return out;
}

// An unlisted value is UnsupportedFeature, not Malformed: the text is well formed but names
// something this code doesn't know. The message pairs name and value, as in "platform web".
Result<void> one_of(std::string_view value, std::span<const std::string_view> allowed, std::string_view name) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    return refuse(RC::UnsupportedFeature, fmt::format("{} {}", name, value));
  }
  return {};
}

// Copies the code so that callers can still branch on it; only the message grows.
ContractError context(std::string_view label, const ContractError& error) {
  return ContractError(error.code, fmt::format("{}: {}", label, error.message));
}

// ---- session records and reports ----

Result<kb::Unsigned> playtest_session(std::string_view script, std::string_view format, std::string_view build,
                                      std::string_view tester, std::uint64_t held_at) {
  // The content is built first and then put through session_body, the same check the reader
  // applies, so a record with a bad script, format, build or tester is never returned.
  Value content = Value::object();
  content["v"] = 1;
  content["requires"] = Value::array();
  content["type"] = "playtest-session";
  content["script"] = script;
  content["format"] = format;
  content["build"] = build;
  content["tester"] = tester;
  content["held_at"] = held_at;
  if (auto r = session_body(content); !r) return carry(std::move(r.error()));
  kb::Unsigned out;
  out.kind = session_kind;
  // The p tag repeats the content's tester because parse_playtest_session compares the two. That
  // the signer isn't the tester can't be tested here, since an unsigned record has no signer yet.
  out.tags = {kb::tag({"t", "vq:xp:playtest-session:v1"}), kb::tag({"p", tester})};
  out.content = platform::json::compact(content);
  return out;
}

Result<PlaytestSession> session_body(const Value& content) {
  // "v", "type" and "requires" are allowed as names, but their values aren't examined in this
  // function.
  if (auto r = kb::reject(content, {"v", "type", "requires", "script", "format", "build", "tester", "held_at"}); !r) {
    return carry(std::move(r.error()));
  }
  auto texts = playtest_texts(content, {"script", "format", "build", "tester"});
  if (!texts) return carry(std::move(texts.error()));
  auto held_at = kb::number(content, "held_at");
  if (!held_at) return carry(std::move(held_at.error()));
  // The four positions follow the name list passed to playtest_texts: script, format, build,
  // tester. Change both together, as all four are strings and a swap would still compile.
  PlaytestSession out{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2]), std::move((*texts)[3]),
                      *held_at};
  if (!valid_script(out.script)) return refuse(RC::Malformed, "script");
  if (auto r = one_of(out.format, session_formats, "format"); !r) return carry(std::move(r.error()));
  if (!valid_build(out.build)) return refuse(RC::Malformed, "build");
  if (!body::is_hex64(out.tester)) return refuse(RC::Malformed, "tester");
  return out;
}

Result<PlaytestSession> parse_playtest_session(const Event& event) {
  auto content = open(event, session_kind, "playtest-session");
  if (!content) return carry(std::move(content.error()));
  auto out = session_body(*content);
  if (!out) return out;
  // The checks from here on need the event itself, its tags and signer, which is why they aren't
  // in session_body.
  auto p = kb::one_tag(event, "p");
  if (!p) return carry(std::move(p.error()));
  if (*p != out->tester) return refuse(RC::IdentityMismatch, "p tag");
  // The record's signer counts as the moderator, so testers can't vouch for their own session.
  if (out->tester == event.pubkey) return refuse(RC::NotAdmitted, "the moderator is the tester");
  return out;
}

Result<PlaytestReport> report_body(const Value& content) {
  if (auto r = kb::reject(content, {"v", "type", "requires", "build", "platform", "kind", "digest", "script"}); !r) {
    return carry(std::move(r.error()));
  }
  auto texts = playtest_texts(content, {"build", "platform", "kind", "digest"});
  if (!texts) return carry(std::move(texts.error()));
  PlaytestReport out{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2]), std::move((*texts)[3]),
                     std::nullopt};
  // The member must be there even when there is no script: null says "no script", while leaving it
  // out is malformed.
  const auto script = content.find("script");
  if (script == content.end() || !(script->is_string() || script->is_null())) return refuse(RC::Malformed, "script");
  if (script->is_string()) out.script = script->get<std::string>();
  if (!valid_build(out.build)) return refuse(RC::Malformed, "build");
  if (auto r = one_of(out.platform, platforms, "platform"); !r) return carry(std::move(r.error()));
  if (auto r = one_of(out.kind, all_report_kinds, "kind"); !r) return carry(std::move(r.error()));
  if (!body::is_hex64(out.digest)) return refuse(RC::Malformed, "digest");
  if (out.script && !valid_script(*out.script)) return refuse(RC::Malformed, "script");
  return out;
}

Result<PlaytestReport> parse_playtest_report(const Event& event) {
  auto content = open(event, report_kind, "playtest-report");
  if (!content) return carry(std::move(content.error()));
  return report_body(*content);
}

// ---- acceptance block ----

Result<PlaytestAcceptance> acceptance(const Value& block) {
  PlaytestAcceptance out;
  // Read before everything else because the contribution decides which other members the block may
  // have.
  auto contribution = kb::text(block, "contribution");
  if (!contribution) return carry(std::move(contribution.error()));
  if (auto r = one_of(*contribution, contributions, "acceptance.contribution"); !r) return carry(std::move(r.error()));
  out.contribution = std::move(*contribution);
  // Members of another contribution are refused, not ignored: a "diary" block with "severities" or
  // a "bug" block with "script" fails at the reject below.
  std::vector<std::string_view> allowed{"rule", "contribution", "builds", "max_awards"};
  if (out.contribution == "session") allowed.insert(allowed.end(), {"script", "format"});
  if (out.contribution == "bug") allowed.push_back("severities");
  if (auto r = kb::reject(block, allowed); !r) return carry(std::move(r.error()));
  const auto builds = block.find("builds");
  if (builds == block.end()) return refuse(RC::Malformed, "builds");
  auto build_list = string_list(*builds, "acceptance.builds", max_builds);
  if (!build_list) return carry(std::move(build_list.error()));
  if (!std::all_of(build_list->begin(), build_list->end(), [](const std::string& b) { return valid_build(b); })) {
    return refuse(RC::Malformed, "acceptance.builds");
  }
  out.builds = std::move(*build_list);
  auto max_awards = kb::number(block, "max_awards");
  if (!max_awards) return carry(std::move(max_awards.error()));
  // Both bounds are allowed; zero is refused, so a quest can always pay at least one award.
  if (*max_awards < 1 || *max_awards > max_award_limit) return refuse(RC::Malformed, "acceptance.max_awards");
  out.max_awards = *max_awards;
  if (out.contribution == "bug") {
    const auto severities = block.find("severities");
    if (severities == block.end()) return refuse(RC::Malformed, "severities");
    // string_list refuses repeats, so a valid list can't be longer than the table of names.
    auto list = string_list(*severities, "acceptance.severities", severity_names.size());
    if (!list) return carry(std::move(list.error()));
    for (const std::string& s : *list) {
      if (auto r = one_of(s, severity_names, "acceptance.severities"); !r) return carry(std::move(r.error()));
    }
    out.severities = std::move(*list);
  }
  // Script and format are filled in together or not at all. check_session and needs_session rely
  // on this pairing.
  if (out.contribution == "session") {
    auto script = kb::text(block, "script");
    if (!script) return carry(std::move(script.error()));
    if (!valid_script(*script)) return refuse(RC::Malformed, "acceptance.script");
    auto format = kb::text(block, "format");
    if (!format) return carry(std::move(format.error()));
    if (auto r = one_of(*format, quest_formats, "acceptance.format"); !r) return carry(std::move(r.error()));
    out.script = std::move(*script);
    out.format = std::move(*format);
  }
  return out;
}

// ---- keys, fields and binding ----

Result<std::string> key(const Quest& quest, std::string_view tester, const std::optional<std::string>& issue) {
  // The key decides what counts as the same contribution. Season "s1" and issue "a/b#7" give
  // "playtest:s1:report:a/b#7" for a bug, design or feedback quest alike, whoever the tester is,
  // and "playtest:s1:verified:a/b#7" for a verified fix.
  if (!quest.acceptance.playtest) return refuse(RC::IdentityMismatch, "the quest's rule isn't playtest");
  const std::string& contribution = quest.acceptance.playtest->contribution;
  const std::string& season_id = quest.season.id;
  if (contribution == "bug" || contribution == "design" || contribution == "feedback") {
    if (!issue) return refuse(RC::Malformed, "issue");
    return fmt::format("playtest:{}:report:{}", season_id, *issue);
  }
  if (contribution == "verified-fix") {
    if (!issue) return refuse(RC::Malformed, "issue");
    return fmt::format("playtest:{}:verified:{}", season_id, *issue);
  }
  // Session and diary keys name the quest and the tester instead, so one tester has one key per
  // quest and season. `issue` isn't looked at here; bind_fields refuses an award that carries one.
  return fmt::format("playtest:{}:{}:{}", season_id, quest.address, tester);
}

Result<void> check_key_shape(std::string_view key_text) {
  // A shape test alone: "playtest:s1:report:a/b#7" has the minimum of three colons, the prefix's
  // own included. Whether the parts fit a quest is settled in bind_fields, which derives the key
  // again.
  if (key_text.size() < 9 || key_text.size() > max_key_bytes || key_text.substr(0, 9) != "playtest:" ||
      kb::holds_white_space(key_text) || std::count(key_text.begin(), key_text.end(), ':') < 3) {
    return refuse(RC::Malformed, "key");
  }
  std::string_view rest = key_text;
  while (!rest.empty()) {
    const auto [c, length] = platform::text::decode(rest);
    if (playtest_control(c)) return refuse(RC::Malformed, "key");
    rest.remove_prefix(length);
  }
  return {};
}

Result<PlaytestAward> award_fields(const Value& content) {
  PlaytestAward out;
  // All three members are checked for type before any value is judged. Which of them must be
  // present depends on the quest's contribution, unknown here, so bind_fields decides that.
  auto issue = playtest_optional_text(content, "issue");
  if (!issue) return carry(std::move(issue.error()));
  auto severity = playtest_optional_text(content, "severity");
  if (!severity) return carry(std::move(severity.error()));
  auto commit = playtest_optional_text(content, "commit");
  if (!commit) return carry(std::move(commit.error()));
  if (*issue && !valid_issue(**issue)) return refuse(RC::Malformed, "issue");
  if (*severity) {
    if (auto r = one_of(**severity, severity_names, "severity"); !r) return carry(std::move(r.error()));
  }
  if (*commit && !playtest_hex(**commit, 40)) return refuse(RC::Malformed, "commit");
  out.issue = std::move(*issue);
  out.severity = std::move(*severity);
  out.commit = std::move(*commit);
  return out;
}

Result<void> check_awardees(std::string_view referee, const Awardee& tester, const Awardee& triager,
                            std::span<const kb::Pointer> evidence) {
  // Evidence is read by position: entry 0 is the report and entry 1, if present, the session
  // record. Testing for empty first keeps the index valid.
  if (evidence.empty() || tester.pubkey != evidence[0].pubkey) {
    return refuse(RC::IdentityMismatch, "the tester awardee didn't sign the report");
  }
  // With a session record, its signer must be the triager who is paid. Without one, the triager
  // isn't tied to any evidence.
  if (evidence.size() >= 2 && triager.pubkey != evidence[1].pubkey) {
    return refuse(RC::IdentityMismatch, "the triager awardee didn't sign the session record");
  }
  // Compared by key. The referee test below covers the tester alone, so a referee may also be the
  // triager.
  if (tester.pubkey == triager.pubkey) {
    return refuse(RC::NotAdmitted, "the tester is the triager: accepting your own contribution earns nothing");
  }
  if (tester.pubkey == referee) {
    return refuse(RC::NotAdmitted, "the tester is the referee: a referee never awards a key it controls");
  }
  return {};
}

Result<void> bind_fields(const Award& award, const Quest& quest) {
  if (!quest.acceptance.playtest) return refuse(RC::IdentityMismatch, "the quest's rule isn't playtest");
  const PlaytestAcceptance& block = *quest.acceptance.playtest;
  // An award without playtest fields is treated as one with all three absent, so the rules below
  // need no separate case for it.
  const PlaytestAward fields = award.playtest.value_or(PlaytestAward{});
  const std::string& contribution = block.contribution;
  // Tested both ways: a missing issue would leave `key` nothing to build on, and a surplus one
  // would be a claim that the key doesn't carry.
  if (issue_contribution(contribution) && !fields.issue)
    return refuse(RC::Malformed, "the contribution needs an issue");
  if (!issue_contribution(contribution) && fields.issue)
    return refuse(RC::Malformed, "the contribution cites no issue");
  if (contribution == "bug") {
    if (!fields.severity) return refuse(RC::Malformed, "a bug award names its severity");
    if (!playtest_has(block.severities, *fields.severity)) {
      return refuse(RC::NotAdmitted, "the severity isn't one this quest pays for");
    }
  } else if (fields.severity) {
    return refuse(RC::Malformed, "only a bug award has a severity");
  }
  // Comparing two booleans refuses both mismatches at once: a design award without a commit, and a
  // commit on any other contribution.
  if ((contribution == "design") != fields.commit.has_value()) {
    return refuse(RC::Malformed, "a design award, and only it, names its commit");
  }
  if (award.evidence.size() != (block.needs_session() ? 2U : 1U)) {
    return refuse(RC::IdentityMismatch, "a moderated or group session names its session record, and nothing else does");
  }
  const Awardee* tester = award.role("tester");
  if (tester == nullptr) return refuse(RC::Malformed, "awardees");
  // The stored key is never taken at its word. It is rebuilt from the quest, the tester awardee
  // and the issue, so changing any of these without the key fails here.
  auto derived = key(quest, tester->pubkey, fields.issue);
  if (!derived) return carry(std::move(derived.error()));
  if (*derived != award.key) return refuse(RC::IdentityMismatch, "key");
  return {};
}

// ---- playtest awards ----

Result<PlaytestEvidence> check_playtest(const Quest& quest, const Event& report, const Event* session) {
  if (!quest.acceptance.playtest) return refuse(RC::IdentityMismatch, "the quest's rule isn't playtest");
  const PlaytestAcceptance& block = *quest.acceptance.playtest;
  // The report is read before the quest's conditions are tested, so a malformed report is reported
  // as such and not as one the quest doesn't admit.
  auto read = parse_playtest_report(report);
  if (!read) return std::unexpected(context("the report", read.error()));
  if (!playtest_has(block.builds, read->build)) {
    return refuse(RC::NotAdmitted,
                  fmt::format("build {} isn't in season {}'s build list", read->build, quest.season.id));
  }
  const auto kinds = block.report_kinds();
  if (std::find(kinds.begin(), kinds.end(), read->kind) == kinds.end()) {
    return refuse(RC::NotAdmitted, fmt::format("a {} report isn't a {} contribution", read->kind, block.contribution));
  }
  // The opening and closing seconds both count as inside, as in check_session.
  if (report.created_at < quest.season.opens_at || report.created_at > quest.season.closes_at) {
    return refuse(RC::NotAdmitted, "the report isn't inside season " + quest.season.id);
  }
  // A quest without a script takes reports about any script or none. With one, a report whose
  // script is null is refused too, since an empty optional never equals a value.
  if (block.script && read->script != block.script) {
    return refuse(RC::NotAdmitted, "the report isn't about the quest's script");
  }
  PlaytestEvidence out{std::move(*read), std::nullopt};
  // The record is required exactly when the format needs it. An extra one is an error, not
  // ignored, so the evidence always matches the count bind_fields expects.
  if (block.needs_session()) {
    auto held = check_session(quest, block, report, session);
    if (!held) return carry(std::move(held.error()));
    out.session = std::move(*held);
  } else if (session != nullptr) {
    return refuse(RC::IdentityMismatch, "this contribution names no session record");
  }
  return out;
}

Result<kb::Unsigned> playtest_award(const Event& quest_event, const Event& report, const Event* session,
                                    std::string_view triager, const PlaytestAward& fields, std::uint64_t accepted_at) {
  auto quest = parse_quest(quest_event);
  if (!quest) return carry(std::move(quest.error()));
  // Quest, season, evidence and times are settled first, so nothing is built for a contribution
  // that can't be accepted.
  if (quest->acceptance.rule != "playtest") return refuse(RC::IdentityMismatch, "the quest's rule isn't playtest");
  if (auto r = in_season(*quest, accepted_at); !r) return carry(std::move(r.error()));
  if (auto r = check_playtest(*quest, report, session); !r) return carry(std::move(r.error()));
  if (auto r = playtest_acceptance_time(accepted_at, report, session); !r) return carry(std::move(r.error()));
  if (!body::is_hex64(triager)) return refuse(RC::Malformed, "triager");
  const std::string coordinate_text = coordinate(quest_event.pubkey, quest->address);
  auto award_key = key(*quest, report.pubkey, fields.issue);
  if (!award_key) return carry(std::move(award_key.error()));

  // `record` holds the award as a reader would see it, so that check_awardees and bind_fields can
  // test it before anything is returned. It and the JSON `content` below are filled separately; a
  // member changed in one must be changed in the other.
  Award record;
  record.rule = "playtest";
  record.quest = kb::Pointer{quest_event.id, quest_event.pubkey};
  record.coordinate = coordinate_text;
  record.key = *award_key;
  // Report first, session record second: check_awardees and bind_playtest index the evidence in
  // this order.
  record.evidence.push_back(kb::Pointer{report.id, report.pubkey});
  if (session != nullptr) record.evidence.push_back(kb::Pointer{session->id, session->pubkey});
  // Tester first, then triager, as the check_awardees call below passes them by index. The amounts
  // come from the quest, not from the caller.
  record.awardees = {Awardee{"tester", report.pubkey, quest->award.at("tester")},
                     Awardee{"triager", std::string(triager), quest->award.at("triager")}};
  record.playtest = fields;
  record.accepted_at = accepted_at;

  Value content = award_content(quest_event, coordinate_text, record.key, accepted_at);
  Value evidence = Value::array();
  evidence.push_back(pointer_json(report.id, report.pubkey, report_kind));
  if (session != nullptr) evidence.push_back(pointer_json(session->id, session->pubkey, session_kind));
  content["evidence"] = std::move(evidence);
  Value list = Value::array();
  for (const Awardee& a : record.awardees) list.push_back(awardee_json(a.role, a.pubkey, a.xp));
  content["awardees"] = std::move(list);
  if (fields.issue) content["issue"] = *fields.issue;
  if (fields.severity) content["severity"] = *fields.severity;
  if (fields.commit) content["commit"] = *fields.commit;

  kb::Unsigned out;
  out.kind = award_kind;
  // The tags repeat what the content names: the quest's coordinate and id, the report, the session
  // record if any, and then both awardees.
  out.tags = {kb::tag({"t", "vq:xp:award:v1"}), kb::tag({"a", coordinate_text}), kb::tag({"e", quest_event.id}),
              kb::tag({"e", report.id})};
  if (session != nullptr) out.tags.push_back(kb::tag({"e", session->id}));
  out.tags.push_back(kb::tag({"p", report.pubkey}));
  out.tags.push_back(kb::tag({"p", triager}));

  // The signer of the quest event is passed as the referee, so the tester can't be the key that
  // published the quest.
  if (auto r = check_awardees(quest_event.pubkey, record.awardees[0], record.awardees[1], record.evidence); !r) {
    return carry(std::move(r.error()));
  }
  // Runs the award-side rules on the new record, so missing or surplus fields from the caller are
  // refused here instead of when the award is read back.
  if (auto r = bind_fields(record, *quest); !r) return carry(std::move(r.error()));
  out.content = platform::json::compact(content);
  return out;
}

Result<void> bind_playtest(const Award& award, const Quest& quest, const Event& report, const Event* session) {
  if (award.rule != "playtest") return refuse(RC::IdentityMismatch, "the award isn't a playtest award");
  // Id and signer must both match, which ties the award to this very report and not just to a
  // similar one by the same tester.
  if (award.evidence.empty() || award.evidence[0].id != report.id || award.evidence[0].pubkey != report.pubkey) {
    return refuse(RC::IdentityMismatch, "report");
  }
  // The session argument must mirror the award: none when one entry is cited, and the cited event
  // when there are more.
  if (award.evidence.size() == 1) {
    if (session != nullptr) return refuse(RC::IdentityMismatch, "session record");
  } else if (session == nullptr || award.evidence[1].id != session->id || award.evidence[1].pubkey != session->pubkey) {
    return refuse(RC::IdentityMismatch, "session record");
  }
  // Repeats the evidence checks used when building, then compares times with the award's own
  // accepted_at. Key, fields and awardees aren't tested here; bind_fields and check_awardees cover
  // those.
  if (auto r = check_playtest(quest, report, session); !r) return carry(std::move(r.error()));
  return playtest_acceptance_time(award.accepted_at, report, session);
}

}  // namespace nostr::xp::playtest
