// The copies of an agent's login and configuration: which account a login names,
// what may be taken back or kept, and what the copies of Claude Code's JSON and
// Codex's TOML configuration start as (toml++ through its shared library).
#include "quorb_boundary/agent_login.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "platform/text.h"
#include "platform/toml.h"
#include "quorb_boundary/boundary.h"
#include "secret_screen/secret_screen.h"

namespace quorb_boundary::agent_login {

namespace {

using Json = nlohmann::ordered_json;

std::optional<Json> agent_login_object(std::string_view text) {
  auto value = platform::json::read_text(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// The member `name` of an object, or null.
const Json& agent_login_member(const Json& object, std::string_view name) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(std::string(name));
  return found == object.end() ? none : *found;
}

// Whether every one of `fields` that either object names is the same text in both,
// and `before` names at least one of `telling` (which tell the account itself).
bool agent_login_same_fields(const Json& before, const Json& after, std::span<const std::string_view> fields,
                             std::span<const std::string_view> telling) {
  for (std::string_view field : fields) {
    const Json& was = agent_login_member(before, field);
    const Json& is = agent_login_member(after, field);
    if (was.is_null() && is.is_null()) continue;
    if (!was.is_string() || was != is) return false;
  }
  return std::any_of(telling.begin(), telling.end(),
                     [&before](std::string_view field) { return agent_login_member(before, field).is_string(); });
}

// What Claude Code may keep of its saves: a member name and whether a value fits.
struct AgentLoginSave {
  std::string_view name;
  bool (*fits)(const Json&);
};

bool agent_login_count(const Json& value) { return value.is_number_unsigned() || value.is_number_integer(); }
bool agent_login_flag(const Json& value) { return value.is_boolean(); }
bool agent_login_text(const Json& value) { return value.is_string(); }
bool agent_login_counts(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [name, count] : value.items()) {
    if (!agent_login_count(count)) return false;
  }
  return true;
}

constexpr std::array<AgentLoginSave, 5> agent_login_saves = {{
    {"numStartups", agent_login_count},
    {"hasCompletedOnboarding", agent_login_flag},
    {"lastOnboardingVersion", agent_login_text},
    {"lastReleaseNotesSeen", agent_login_text},
    {"tipsHistory", agent_login_counts},
}};
constexpr std::array<AgentLoginSave, 2> agent_login_project_saves = {{
    {"hasCompletedProjectOnboarding", agent_login_flag},
    {"projectOnboardingSeenCount", agent_login_count},
}};

// Copies into `current` each save of `after` that changed since `before` and fits.
template <std::size_t N>
bool agent_login_keep(const Json& before, const Json& after, Json& current,
                      const std::array<AgentLoginSave, N>& saves) {
  bool kept = false;
  for (const AgentLoginSave& save : saves) {
    const Json& is = agent_login_member(after, save.name);
    if (is.is_null() || !save.fits(is) || agent_login_member(before, save.name) == is) continue;
    current[std::string(save.name)] = is;
    kept = true;
  }
  return kept;
}

// Whether one of `fields` names a text in both objects that differs.
bool agent_login_other_fields(const Json& before, const Json& after, std::span<const std::string_view> fields) {
  return std::any_of(fields.begin(), fields.end(), [&](std::string_view field) {
    const Json& was = agent_login_member(before, field);
    const Json& is = agent_login_member(after, field);
    return was.is_string() && is.is_string() && was != is;
  });
}

// The member `name` of an object, or null where it is absent (a member whose value
// is null included).
const Json* agent_login_part(const Json& object, const std::string& name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Sets in `out` (a copy of `current`) each member of `base` or `kept` that `current`
// has as `base` has it (absent from both included) to what `kept` has. `depth` 0 is
// the file, 1 its `projects`, 2 a project's entry; members are merged one level
// deeper in `projects` and in each of its entries, where all three are objects.
void agent_login_merge(const Json& base, const Json& kept, const Json& current, Json& out, int depth) {
  for (const Json* side : {&base, &kept}) {
    for (const auto& [name, ignored] : side->items()) {
      const Json* was = agent_login_part(base, name);
      const Json* is = agent_login_part(kept, name);
      const Json* now = agent_login_part(current, name);
      const bool deeper = (depth == 0 && name == "projects") || depth == 1;
      if (deeper && was && is && now && was->is_object() && is->is_object() && now->is_object()) {
        Json inner = *now;
        agent_login_merge(*was, *is, *now, inner, depth + 1);
        out[name] = std::move(inner);
        continue;
      }
      const bool unchanged = was == nullptr ? now == nullptr : now != nullptr && *was == *now;
      if (!unchanged) continue;
      if (is != nullptr) {
        out[name] = *is;
      } else {
        out.erase(name);
      }
    }
  }
}

// The members of an MCP server's settings that hold the person's keys for it.
constexpr std::array<std::string_view, 2> agent_login_server_secrets = {"env", "headers"};

// The members of an MCP server's settings that name what it runs or where it is,
// which may hold a key of the person's too: a token in an argument or the address.
constexpr std::array<std::string_view, 3> agent_login_server_words = {"command", "args", "url"};

// The words of a command line as the secret screen leaves them: each screened, and
// the word after an option whose name is a credential's (`--token KEY`, as
// `--token=KEY` is screened). A word that is none (not a text) stays none.
void agent_login_screen_words(std::vector<std::optional<std::string>>& words) {
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (!words[at]) continue;
    const std::string word = *words[at];
    words[at] = secret_screen::screen_text(word);
    if (at + 1 >= words.size() || !words[at + 1] || !word.starts_with('-') || word.find('=') != std::string::npos) {
      continue;
    }
    const std::string joined = word + "=" + *words[at + 1];
    const std::string screened = secret_screen::screen_text(joined);
    if (screened != joined && screened.starts_with(word + "=")) words[at + 1] = screened.substr(word.size() + 1);
  }
}

// A server's command line and address as the secret screen leaves them: each text
// screened, and a list (Claude Code's `args`, OpenCode's `command`) as a command
// line's words.
void agent_login_screen_server(Json& server) {
  for (std::string_view member : agent_login_server_words) {
    const auto found = server.find(std::string(member));
    if (found == server.end()) continue;
    if (found->is_string()) *found = secret_screen::screen_text(found->get<std::string>());
    if (!found->is_array()) continue;
    std::vector<std::optional<std::string>> words;
    for (const Json& word : *found) {
      words.push_back(word.is_string() ? std::optional(word.get<std::string>()) : std::nullopt);
    }
    agent_login_screen_words(words);
    for (std::size_t at = 0; at < words.size(); ++at) {
      if (words[at]) (*found)[at] = *words[at];
    }
  }
}

// Takes out of each server of an object of MCP servers the members that hold keys,
// and what the screen finds of one in its command line and address.
void agent_login_drop_server_secrets(Json& holder) {
  if (!holder.is_object()) return;
  const auto servers = holder.find("mcpServers");
  if (servers == holder.end() || !servers->is_object()) return;
  for (auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    for (std::string_view secret : agent_login_server_secrets) server.erase(std::string(secret));
    agent_login_screen_server(server);
  }
}

// Whether `name`, a project's entry in an agent's configuration, is the run's
// workspace or a folder inside it.
bool agent_login_own_project(std::string_view name, const std::filesystem::path& workspace) {
  const std::filesystem::path own = workspace.lexically_normal();
  return own.is_absolute() && boundary::within(std::filesystem::path(name).lexically_normal(), own);
}

// The members of an OpenCode MCP server's settings that hold the person's keys for it
// (and of its `oauth`, its client's secret).
constexpr std::array<std::string_view, 2> agent_login_opencode_server_secrets = {"environment", "headers"};

// The text of an OpenCode configuration file (JSON with comments, and a comma allowed
// before the close of an object or a list) as plain JSON of the same length: each
// comment and each such comma a space (a comment's line ends kept), so that where a
// reader stops is where it is in the file. A comment left open stays, for the reader
// to stop at.
std::string agent_login_plain_json(std::string_view text) {
  std::string out(text);
  char last = 0;
  std::size_t comma = std::string::npos;
  for (std::size_t at = 0; at < out.size(); ++at) {
    const char c = out[at];
    if (c == '/' && at + 1 < out.size() && (out[at + 1] == '/' || out[at + 1] == '*')) {
      const bool line = out[at + 1] == '/';
      const std::size_t end = line ? out.find('\n', at) : out.find("*/", at + 2);
      if (!line && end == std::string::npos) break;
      const std::size_t stop = !line ? end + 2 : end == std::string::npos ? out.size() : end;
      for (std::size_t blank = at; blank < stop; ++blank) {
        if (out[blank] != '\n') out[blank] = ' ';
      }
      at = stop - 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if ((c == '}' || c == ']') && comma != std::string::npos) out[comma] = ' ';
    comma = std::string::npos;
    // (A comma after a value only: `{,}` and `[1,,]` stay what they are.)
    if (c == ',' && last != 0 && last != '{' && last != '[' && last != ',' && last != ':') comma = at;
    last = c;
    if (c == '"') {
      std::size_t end = at + 1;
      while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      at = end;
    }
  }
  return out;
}

// Where the reader stopped in `text`, `stopped` its offset just past the byte it
// stopped at (as `platform::json::TextError` has it): "line L, column C" (from 1, a
// column in bytes), the text's end where it stopped there.
std::string agent_login_where(std::string_view text, std::size_t stopped) {
  const std::string_view before = text.substr(0, std::min(stopped == 0 ? 0 : stopped - 1, text.size()));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
  return fmt::format("line {}, column {}", std::count(before.begin(), before.end(), '\n') + 1, column + 1);
}

// The members of a Codex MCP server's settings that hold the person's keys for it.
constexpr std::array<std::string_view, 3> agent_login_codex_server_secrets = {"env", "http_headers", "bearer_token"};

// How the agent's copy of Codex's configuration is written: every text in double
// quotes, on one line with its escapes, and integers in the base they were written in.
constexpr toml::format_flags agent_login_toml_format = toml::format_flags::allow_unicode_strings |
                                                       toml::format_flags::allow_binary_integers |
                                                       toml::format_flags::allow_octal_integers |
                                                       toml::format_flags::allow_hexadecimal_integers;

// Every text in `node` (a value, and each in its tables and arrays, at any depth) as
// the secret screen leaves it; an array's texts as a command line's words.
void agent_login_screen_toml(toml::node& node) {
  if (toml::value<std::string>* text = node.as_string()) {
    text->get() = secret_screen::screen_text(text->get());
  } else if (toml::table* table = node.as_table()) {
    for (auto&& [name, value] : *table) agent_login_screen_toml(value);
  } else if (toml::array* array = node.as_array()) {
    std::vector<std::optional<std::string>> words;
    for (toml::node& element : *array) {
      const toml::value<std::string>* text = element.as_string();
      words.push_back(text ? std::optional(text->get()) : std::nullopt);
    }
    agent_login_screen_words(words);
    for (std::size_t at = 0; at < words.size(); ++at) {
      if (toml::value<std::string>* text = (*array)[at].as_string()) {
        text->get() = *words[at];
      } else {
        agent_login_screen_toml((*array)[at]);
      }
    }
  }
}

}  // namespace

Configured agent_configuration(std::string_view text, const std::filesystem::path& workspace) {
  auto value = agent_login_object(text);
  if (!value) return {"{}", "it cannot be read as a JSON object"};
  Json& file = *value;
  agent_login_drop_server_secrets(file);
  if (const auto projects = file.find("projects"); projects != file.end() && projects->is_object()) {
    Json kept = Json::object();
    for (auto& [name, entry] : projects->items()) {
      if (!agent_login_own_project(name, workspace)) continue;
      agent_login_drop_server_secrets(entry);
      kept[name] = std::move(entry);
    }
    *projects = std::move(kept);
  }
  return {file.dump(2, ' ', false, Json::error_handler_t::replace), std::nullopt};
}

Configured codex_configuration(std::string_view text, const std::filesystem::path& workspace) {
  toml::table file;
  try {
    file = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return {"", fmt::format("it cannot be read as TOML: line {}, column {}", error.source().begin.line,
                            error.source().begin.column)};
  }
  if (toml::table* servers = file["mcp_servers"].as_table()) {
    for (auto&& [name, server] : *servers) {
      if (toml::table* settings = server.as_table()) {
        for (std::string_view secret : agent_login_codex_server_secrets) settings->erase(secret);
      }
    }
  }
  if (toml::table* projects = file["projects"].as_table()) {
    std::vector<std::string> others;
    for (auto&& [name, entry] : *projects) {
      if (!agent_login_own_project(name.str(), workspace)) others.emplace_back(name.str());
    }
    for (const std::string& name : others) projects->erase(name);
  }
  for (auto&& [name, value] : file) {
    if (name.str() != "model_providers") agent_login_screen_toml(value);
  }
  std::ostringstream out;
  out << toml::toml_formatter(file, agent_login_toml_format);
  std::string written = std::move(out).str();
  if (!written.empty()) written.push_back('\n');
  return {std::move(written), std::nullopt};
}

Configured opencode_configuration(std::string_view text) {
  auto value = platform::json::read_text(agent_login_plain_json(text));
  if (!value) return {"{}", fmt::format("it cannot be read as JSON: {}", agent_login_where(text, value.error().byte))};
  if (!value->is_object()) return {"{}", "it cannot be read as a JSON object"};
  Json& file = *value;
  if (const auto servers = file.find("mcp"); servers != file.end() && servers->is_object()) {
    for (auto& [name, server] : servers->items()) {
      if (!server.is_object()) continue;
      for (std::string_view secret : agent_login_opencode_server_secrets) server.erase(std::string(secret));
      if (const auto oauth = server.find("oauth"); oauth != server.end() && oauth->is_object()) {
        oauth->erase("clientSecret");
      }
      agent_login_screen_server(server);
    }
  }
  return {file.dump(2, ' ', false, Json::error_handler_t::replace), std::nullopt};
}

bool same_account(privacy::Agent agent, std::string_view before, std::string_view after) {
  const auto was = agent_login_object(before);
  const auto is = agent_login_object(after);
  if (!was || !is) return false;
  switch (agent) {
    case privacy::Agent::claude: {
      constexpr std::array<std::string_view, 5> fields = {"accountUuid", "organizationUuid", "emailAddress",
                                                          "subscriptionType", "rateLimitTier"};
      const Json& old_login = agent_login_member(*was, "claudeAiOauth");
      const Json& new_login = agent_login_member(*is, "claudeAiOauth");
      return new_login.is_object() && agent_login_member(new_login, "accessToken").is_string() &&
             agent_login_same_fields(old_login, new_login, fields, std::span(fields).first(3));
    }
    case privacy::Agent::codex: {
      constexpr std::array<std::string_view, 1> account = {"account_id"};
      return agent_login_member(*was, "OPENAI_API_KEY") == agent_login_member(*is, "OPENAI_API_KEY") &&
             agent_login_same_fields(agent_login_member(*was, "tokens"), agent_login_member(*is, "tokens"), account,
                                     account);
    }
    case privacy::Agent::devin:
    case privacy::Agent::opencode:
    case privacy::Agent::grok:
    case privacy::Agent::none: break;
  }
  return false;
}

std::optional<std::string> kept_saves(std::string_view before, std::string_view after, std::string_view current,
                                      const std::filesystem::path& workspace) {
  const auto was = agent_login_object(before);
  const auto is = agent_login_object(after);
  auto now = agent_login_object(current);
  if (!was || !is || !now) return std::nullopt;
  bool kept = agent_login_keep(*was, *is, *now, agent_login_saves);
  const std::string project = platform::text::path_text(workspace);
  const Json& new_project = agent_login_member(agent_login_member(*is, "projects"), project);
  const bool had_projects = now->contains("projects");
  if (!workspace.empty() && new_project.is_object()) {
    Json& projects = (*now)["projects"];
    if (projects.is_null()) projects = Json::object();
    if (projects.is_object()) {
      const bool had_entry = projects.contains(project);
      Json& entry = projects[project];
      if (entry.is_null()) entry = Json::object();
      const Json& old_project = agent_login_member(agent_login_member(*was, "projects"), project);
      const bool changed = entry.is_object() &&
                           agent_login_keep(old_project, new_project, entry, agent_login_project_saves);
      if (!changed && !had_entry) projects.erase(project);
      kept = kept || changed;
    }
    if (!had_projects && projects.empty()) now->erase("projects");
  }
  if (!kept) return std::nullopt;
  return now->dump(2, ' ', false, Json::error_handler_t::replace);
}

bool kept_as_own(privacy::Agent agent, std::string_view before, std::string_view after) {
  const auto was = agent_login_object(before);
  const auto is = agent_login_object(after);
  if (!was || !is) return false;
  switch (agent) {
    case privacy::Agent::claude: {
      constexpr std::array<std::string_view, 3> account = {"accountUuid", "organizationUuid", "emailAddress"};
      const Json& old_login = agent_login_member(*was, "claudeAiOauth");
      const Json& new_login = agent_login_member(*is, "claudeAiOauth");
      return new_login.is_object() && agent_login_member(new_login, "accessToken").is_string() &&
             !agent_login_other_fields(old_login, new_login, account);
    }
    case privacy::Agent::codex: {
      constexpr std::array<std::string_view, 1> account = {"account_id"};
      return agent_login_member(*was, "OPENAI_API_KEY") == agent_login_member(*is, "OPENAI_API_KEY") &&
             !agent_login_other_fields(agent_login_member(*was, "tokens"), agent_login_member(*is, "tokens"), account);
    }
    case privacy::Agent::devin:
    case privacy::Agent::opencode:
    case privacy::Agent::grok:
    case privacy::Agent::none: break;
  }
  return false;
}

std::optional<std::string> merged(std::string_view base, std::string_view kept, std::string_view current) {
  const auto was = agent_login_object(base);
  const auto is = agent_login_object(kept);
  const auto now = agent_login_object(current);
  if (!was || !is || !now) return std::nullopt;
  Json out = *now;
  agent_login_merge(*was, *is, *now, out, 0);
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorb_boundary::agent_login
