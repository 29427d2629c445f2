/*
 * Rewrites the environment that a seat's git commands start with, and holds small text helpers
 * beside that. The work runs through git::confine: it reads the inherited configuration count and
 * ceiling, builds the new variables with additions (which takes its names from identity), erases
 * what conflicts and then appends. None of these calls valid_name, so checking the seat is left to
 * the caller.
 */
#include "quorb/task/zembrel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/hex.h"
#include "platform/text.h"

namespace quorb::task::zembrel {

// The emptiness test has to come first, because front() on an empty view is undefined.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

namespace git {

namespace {

constexpr std::string_view kSeatEmailDomain = "zembrel.invalid";
constexpr std::string_view kSigningDisabled = "velquarine-zembrel-signing-disabled";

// Removed whatever their letter case.
constexpr std::array<std::string_view, 12> kSeatForeignRepository = {"GIT_DIR",
                                                                     "GIT_CONFIG",
                                                                     "GIT_WORK_TREE",
                                                                     "GIT_NAMESPACE",
                                                                     "GIT_INDEX_FILE",
                                                                     "GIT_COMMON_DIR",
                                                                     "GIT_GRAFT_FILE",
                                                                     "GIT_SHALLOW_FILE",
                                                                     "GIT_OBJECT_DIRECTORY",
                                                                     "GIT_REPLACE_REF_BASE",
                                                                     "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                                                     "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

std::array<std::pair<std::string, std::string>, 7> seat_config_entries() {
  // The array's size must stay equal to the 7 that confine adds to GIT_CONFIG_COUNT. Turning
  // gpgsign off stops only automatic signing; the program entries also replace the signer for a
  // command that asks for a signature itself.
  return {{{"protocol.allow", "never"},
           {fmt::format("url.{}.pushInsteadOf", "velquarine-zembrel-push-blocked:///"), ""},
           {"commit.gpgsign", "false"},
           {"tag.gpgsign", "false"},
           {"gpg.program", std::string(kSigningDisabled)},
           {"gpg.ssh.program", std::string(kSigningDisabled)},
           {"gpg.x509.program", std::string(kSigningDisabled)}}};
}

std::string seat_name_text(const std::string& name) { return platform::text::utf8_lossy(name); }

}  // namespace

Identity identity(std::string_view seat) {
  Identity out;
  std::string shown(seat);
  // Only a leading a-z is raised, so "7b" gives "Zembrel 7b"; the email keeps the seat as it was
  // passed.
  if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
  out.name = shown.empty() ? "Zembrel" : fmt::format("Zembrel {}", shown);
  out.email = fmt::format("{}@{}", seat, kSeatEmailDomain);
  return out;
}

Environment additions(std::string_view seat, const std::string& workspace) {
  const Identity who = identity(seat);
  // When GIT_ALLOW_PROTOCOL is set, git takes it as the whole list of permitted transports, ahead
  // of any protocol.* configuration.
  Environment out = {{"GIT_ALLOW_PROTOCOL", "velquarine-zembrel-none"},
                     {"GIT_TERMINAL_PROMPT", "0"},
                     {"GCM_INTERACTIVE", "never"},
                     {"GIT_AUTHOR_NAME", who.name},
                     {"GIT_AUTHOR_EMAIL", who.email},
                     {"GIT_COMMITTER_NAME", who.name},
                     {"GIT_COMMITTER_EMAIL", who.email}};
  const std::filesystem::path path(workspace);
  // "/srv/ws" gives "/srv", which stops git's upward search for a repository there. A bare
  // relative name has no parent and "/" is its own parent, so neither gets a ceiling.
  if (path.has_parent_path() && path.parent_path() != path)
    out.emplace_back("GIT_CEILING_DIRECTORIES", path.parent_path().string());
  return out;
}

void confine(Environment& environment, std::string_view seat, const std::string& workspace) {
  std::uint64_t existing = 0;
  std::optional<std::string> ceiling;
  // Both inherited values are read before the erase below removes them. A count of "+2" reads as
  // 2, and one that is not a number counts as 0.
  for (const auto& [name, value] : environment) {
    if (name == "GIT_CONFIG_COUNT") {
      std::string_view text = value;
      if (text.starts_with('+')) text.remove_prefix(1);
      existing = platform::text::is_utf8(value) ? platform::text::ascii_digits(text).value_or(0) : 0;
      break;
    }
  }
  for (const auto& [name, value] : environment) {
    if (name == "GIT_CEILING_DIRECTORIES") {
      if (!value.empty()) ceiling = value;
      break;
    }
  }
  Environment added = additions(seat, workspace);
  std::erase_if(environment, [&](const auto& pair) {
    const std::string name = seat_name_text(pair.first);
    if (name == "GIT_CONFIG_COUNT") return true;
    if (std::ranges::any_of(kSeatForeignRepository,
                            [&](std::string_view foreign) { return platform::text::ascii_iequals(name, foreign); }))
      return true;
    // This match is case-sensitive, unlike the one above. If additions gave no ceiling, an
    // inherited one stays in place.
    return std::ranges::any_of(added, [&](const auto& a) { return a.first == name; });
  });
  // Numbering goes on after the inherited entries: with a count of 2 the new total is 9 and the
  // seat's entries take 2 to 8. Git refuses to run if an index below the count lacks its key or
  // value.
  environment.emplace_back("GIT_CONFIG_COUNT", std::to_string(existing + 7));
  const auto entries = seat_config_entries();
  for (std::size_t n = 0; n < entries.size(); ++n) {
    environment.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", existing + n), entries[n].first);
    environment.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", existing + n), entries[n].second);
  }
  for (auto& pair : added) {
    // The inherited ceiling is kept behind the seat's own, so "/srv" and "/home" become
    // "/srv:/home".
    if (pair.first == "GIT_CEILING_DIRECTORIES" && ceiling) pair.second += ":" + *ceiling;
    environment.push_back(std::move(pair));
  }
}

}  // namespace git

namespace approvals {

std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::approve: return "approve";
    case Verdict::deny: return "deny";
    case Verdict::reply: return "reply";
  }
  return "reply";
}

Verdict of(std::string_view reply) {
  // The second trim handles a space before the marks: "Approve !" becomes "Approve " and then
  // "Approve". The marks are stripped in one pass, so "approve. !" keeps its dot and is a reply.
  std::string_view text = platform::text::trim_white_space(reply);
  while (!text.empty() && (text.back() == '.' || text.back() == '!')) text.remove_suffix(1);
  text = platform::text::trim_white_space(text);
  if (text.empty()) return Verdict::reply;
  const std::string lower = platform::text::ascii_lower(text);
  // The whole text must match, so "approve it" stays a reply and is not taken as consent.
  if (lower == "deny" || lower == "denied") return Verdict::deny;
  if (lower == "allow" || lower == "allow once" || lower == "approve" || lower == "approved") return Verdict::approve;
  return Verdict::reply;
}

}  // namespace approvals

namespace rules {
std::string hex(std::string_view bytes) {
  // The span only borrows the bytes for this call; the bytes 0f a0 give "0fa0".
  return platform::hex::encode_lower(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
}  // namespace rules

}  // namespace quorb::task::zembrel
