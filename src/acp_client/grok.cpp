/*
 * Finds the Grok Build program and its login, builds its command line, checks model names and
 * writes the hook plugin. The sign-in answers rest on the one path that `auth_path` picks and on
 * XAI_API_KEY. `login_seconds_left` works on bytes and a `now` that the caller supplies, and
 * passes each record's expiry text to `unix_seconds`. An argument list is built by
 * `arguments_with_effort` first; `add_plugin_dir` edits it afterwards by searching for "stdio", so
 * both must keep that word. Nothing is remembered between calls.
 */
#include "acp_client/grok.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "acp_client/wire.h"
#include "platform/civil_date.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "user_home/user_home.h"

namespace acp_client::grok {

std::optional<std::filesystem::path> binary(const process::Lookup& lookup) {
  static constexpr std::string_view home_candidates[] = {".local/bin/grok", ".grok/bin/grok"};
  return process::find_program(lookup, "GROK_BIN", "grok", home_candidates);
}

std::optional<std::filesystem::path> auth_path(const process::Lookup& lookup) {
  // A set GROK_HOME decides alone: the home folder is not tried, even when no login file exists at
  // the resulting path.
  if (auto folder = user_home::explicit_value(lookup("GROK_HOME"))) return std::filesystem::path(*folder) / "auth.json";
  if (auto home = process::home_folder(lookup)) return *home / ".grok/auth.json";
  return std::nullopt;
}

bool signed_in(const process::Lookup& lookup) {
  if (auto path = auth_path(lookup); path && process::non_empty_file(*path)) return true;
  return user_home::explicit_value(lookup("XAI_API_KEY")).has_value();
}

// Uses the same two tests as `signed_in`, but here the file outranks the key. With both a
// non-empty file and a key, `signed_in` is true and this is false; an empty file counts as no
// file.
bool api_key_login(const process::Lookup& lookup) {
  if (!user_home::explicit_value(lookup("XAI_API_KEY"))) return false;
  auto path = auth_path(lookup);
  return !(path && process::non_empty_file(*path));
}

std::vector<std::string> arguments_with_effort(std::string_view model, bool always_approve,
                                               const std::optional<std::string>& effort) {
  std::vector<std::string> out{"agent"};
  if (always_approve) out.emplace_back("--always-approve");
  if (effort) {
    out.emplace_back("--reasoning-effort");
    out.push_back(*effort);
  }
  if (model != "default") {
    out.emplace_back("--model");
    out.emplace_back(model);
  }
  // The last two arguments are fixed whatever the options before them, and "stdio" stays at the
  // end, where `add_plugin_dir` finds it.
  out.emplace_back("--no-leader");
  out.emplace_back("stdio");
  return out;
}

namespace grok_detail {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Two ASCII digits at `at`.
std::optional<int> two_digits(std::string_view text, std::size_t at) {
  // The caller must make sure that `at + 1` lies inside the text; there is no bounds check here.
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace grok_detail

std::optional<std::string> parse_model(std::string_view text) {
  if (text == "default") return std::nullopt;
  // The test for empty text comes first because `front()` and `begin() + 1` below need at least
  // one character. The length is counted in bytes.
  const bool fits = !text.empty() && text.size() <= 128 && grok_detail::ascii_alnum(text.front()) &&
                    std::all_of(text.begin() + 1, text.end(),
                                [](char c) { return grok_detail::ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (fits) return std::nullopt;
  return fmt::format("`{}` is not a Grok Build model id (letters, digits, `.`, `_`, and `-`)", text);
}

std::optional<std::string> refusal(std::string_view model) {
  if (model != "grok-4.20-0309-non-reasoning") return std::nullopt;
  return fmt::format(
      "Grok Build model {} reports edits it never made (#10275); refusing the turn. Name a capable model, e.g. "
      "`quorb.providers grok:{}`.",
      model, "grok-4.7");
}

std::optional<std::int64_t> unix_seconds(std::string_view text) {
  using grok_detail::two_digits;
  // 19 characters reach through the seconds and a zone needs at least one more. This one check
  // covers the fixed positions read below, including `text[19]`.
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto y1 = two_digits(text, 0), y2 = two_digits(text, 2), month = two_digits(text, 5), day = two_digits(text, 8),
             hour = two_digits(text, 11), minute = two_digits(text, 14), second = two_digits(text, 17);
  if (!y1 || !y2 || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The day is held to 31 whatever the month; the conversion to days further down can still give
  // none, which is passed on.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  // The zone is everything left after the fraction, whose digits are skipped and do not round the
  // result. Trailing text therefore makes the zone unreadable and the whole date-time fails.
  const std::string_view zone = text.substr(at);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zh = two_digits(zone, 1), zm = two_digits(zone, 4);
    if (!zh || !zm) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end. For
    // "2024-01-02T03:04:05+01:00" it is 3600: the time of day is 11045 seconds, less 3600 gives
    // 7445, which is 02:04:05 UTC.
    offset = (*zh * 3600 + *zm * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  const auto days = platform::civil_date::days_from_civil(*y1 * 100 + *y2, static_cast<unsigned>(*month),
                                                          static_cast<unsigned>(*day));
  if (!days) return std::nullopt;
  return *days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<std::int64_t> login_seconds_left(std::string_view bytes, std::int64_t now) {
  auto parsed = wire::read_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::int64_t> soonest;
  // Records that are not objects, or whose "expires_at" is missing, not text or not a date-time,
  // are passed over rather than failing the whole file. With `now` at 1000 and expiries at 1600
  // and 900, the values left are 600 and -100, and -100 is returned.
  for (const auto& [name, record] : parsed->items()) {
    if (!record.is_object()) continue;
    auto expires = record.find("expires_at");
    if (expires == record.end() || !expires->is_string()) continue;
    auto at = unix_seconds(expires->get_ref<const std::string&>());
    if (!at) continue;
    const std::int64_t left = *at - now;
    if (!soonest || left < *soonest) soonest = left;
  }
  return soonest;
}

nlohmann::ordered_json hook_plugin(std::string_view command, std::uint64_t timeout) {
  using Json = nlohmann::ordered_json;
  Json hooks = Json::object();
  // "PreToolUse" holds a list of groups, here with one entry. The group comes from the Devin code,
  // so a change to `devin::hook_group` changes this plugin too.
  hooks["PreToolUse"] = Json::array({devin::hook_group(command, timeout)});
  Json out = Json::object();
  out["hooks"] = std::move(hooks);
  return out;
}

std::error_code write_hook_plugin(const std::filesystem::path& folder, std::string_view command,
                                  std::uint64_t timeout) {
  const auto hooks = folder / "hooks";
  // The folder has to exist before the file can be written into it. Links are followed for the
  // folders, and a failure returns before the file is touched.
  if (auto made = platform::files::ensure_dir(hooks, 0777, platform::files::Links::follow); !made) return made.error();
  const std::string text = platform::json::compact(hook_plugin(command, timeout));
  // Whole or not at all, never through a link planted at the name.
  if (auto written = platform::files::write_atomic(hooks / "hooks.json", text, 0644); !written) return written.error();
  return {};
}

void add_plugin_dir(std::vector<std::string>& arguments, const std::filesystem::path& folder) {
  // The option goes in front of "stdio", so {"agent", "--no-leader", "stdio"} becomes {"agent",
  // "--no-leader", "--plugin-dir", folder, "stdio"}. Without that word `find` gives the end, and
  // the insertion appends.
  auto at = std::find(arguments.begin(), arguments.end(), "stdio");
  arguments.insert(at, {"--plugin-dir", folder.string()});
}

bool admits(std::string_view admitted, std::optional<std::string_view> reported) {
  if (admitted == "default") return true;
  // For a named model, an agent that reports no model is not admitted.
  return reported && *reported == admitted;
}

}  // namespace acp_client::grok
