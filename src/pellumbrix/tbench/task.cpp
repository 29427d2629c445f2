// Task lookup and the task file: `find` and the readers of its tables.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/lint.h"
#include "pellumbrix/tbench.h"
#include "pellumbrix/tbench/internal.h"
#include "pellumbrix/tbench/toml.h"
#include "platform/entry_name.h"
#include "platform/files.h"
#include "platform/text.h"
#include "secret_screen/secret_screen.h"

namespace pellumbrix::tbench {

namespace detail {

// Callers may pass an empty Progress; the line is then dropped, so they needn't check first.
void tell(const Progress& progress, std::string_view line) {
  if (progress) progress(line);
}

std::chrono::nanoseconds seconds_limit(std::uint64_t seconds) {
  // About 9.2 billion seconds, the most that signed 64-bit nanoseconds can hold. `usable_seconds`
  // can return the largest unsigned 64-bit value, and multiplying that up would overflow, so
  // anything this long becomes the maximum duration instead.
  constexpr auto longest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  return seconds >= longest ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

}  // namespace detail

namespace {

// Task files and instructions are small; anything beyond this is not a task.
constexpr std::size_t kTaskFileLimit = std::size_t{16} << 20;

// A whole file as UTF-8 text, or the operating system's words for the failure.
std::expected<std::string, std::string> read_task_text(const std::filesystem::path& path) {
  // Links are followed here, so a task folder may link to its text files.
  auto bytes = platform::files::read_file(path, kTaskFileLimit, platform::files::Links::follow,
                                          platform::files::Wipe::never);
  if (!bytes) return std::unexpected(platform::files::io_error_text(bytes.error()));
  if (!platform::text::is_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The instruction without its canary lines, trimmed.
std::string instruction_text(std::string_view text) {
  std::string kept;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no line feed left, the rest becomes empty and ends the loop, so an unterminated last
    // line is still handled.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Skipping before the line feed is added means a dropped line leaves no gap: "a", a canary
    // line and "b" give "a\nb".
    if (line.find("harbor-canary") != std::string_view::npos) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  return std::string(platform::text::trim_white_space(kept));
}

// The words of `name` that count for the close-name search: its pieces between
// "-" of at least four bytes.
std::vector<std::string_view> long_dash_words(std::string_view name) {
  // The views point into `name`, which must outlive the result. For "fix-git-server" only "server"
  // is kept.
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= name.size();) {
    // `find` gives npos after the last dash and `min` turns that into the end of the name; `at`
    // then moves past the end and stops the loop.
    const std::size_t end = std::min(name.find('-', at), name.size());
    if (end - at >= 4) words.push_back(name.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Matches whole pieces between dashes only: "server" is found in "git-server-x" but not in
// "servers-x". The search goes on after a partial match, so "servers-server" matches through its
// second piece.
bool has_dash_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '-';
    const bool ends = at + word.size() == text.size() || text[at + word.size()] == '-';
    if (starts && ends) return true;
  }
  return false;
}

// Either name containing the other is enough, which catches names cut short or extended; otherwise
// one long word in common will do. For "git-server", both "git" and "web-server-setup" are close.
bool is_close_name(std::string_view candidate, std::string_view name, const std::vector<std::string_view>& words) {
  if (candidate.find(name) != std::string_view::npos || name.find(candidate) != std::string_view::npos) return true;
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return has_dash_word(candidate, word); });
}

// Returns only the message, which `find` wraps in an error. An unreadable tasks folder, no similar
// name and some similar names each get their own wording.
std::string missing_task(const std::filesystem::path& tasks, std::string_view name) {
  DIR* listing = ::opendir(tasks.c_str());
  if (listing == nullptr) {
    // errno is saved before any other call, since later calls may overwrite it.
    const std::error_code error(errno, std::generic_category());
    // A new user meets this first: say where the tasks come from and how to point at them.
    // A folder the variable names is said as such, since the variable is set already.
    const auto folder = knowledge::lint::benchmark_tasks_folder();
    if (folder && folder->from_variable && folder->path == tasks) {
      return fmt::format(
          "can't read the task folder {}, which {} names: {}; the tasks are the tasks folder of the public "
          "Terminal-Bench project's release 4.0.0, or any folder of task folders",
          platform::text::path_text(tasks), knowledge::lint::tasks_variable, platform::files::io_error_text(error));
    }
    return fmt::format(
        "can't read the task folder {}: {}; the tasks are the tasks folder of the public Terminal-Bench project's "
        "release 4.0.0: put that folder there, or set {} to a folder of task folders",
        platform::text::path_text(tasks), platform::files::io_error_text(error), knowledge::lint::tasks_variable);
  }
  const auto words = long_dash_words(name);
  std::vector<std::string> close;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view raw(entry->d_name);
    // These two must be skipped: "." is contained in any name with a dot and would be offered as a
    // close name.
    if (raw == "." || raw == "..") continue;
    // A folder name that isn't UTF-8 is compared and shown in a converted form, which keeps the
    // message printable. Names are copied into `close` because the next `readdir` may overwrite
    // the entry.
    if (platform::text::is_utf8(raw)) {
      if (is_close_name(raw, name, words)) close.emplace_back(raw);
    } else if (std::string candidate = platform::text::utf8_lossy(raw); is_close_name(candidate, name, words)) {
      close.push_back(std::move(candidate));
    }
  }
  ::closedir(listing);
  if (close.empty())
    return fmt::format("no Terminal-Bench task named {} in {}", name, platform::text::path_text(tasks));
  // `readdir` promises no order, so sorting keeps the message the same between runs.
  std::sort(close.begin(), close.end());
  return fmt::format("no task named {}; close names: {}", name, fmt::join(close, ", "));
}

// A null table gives null, so lookups can be nested without a check at each level. A value of
// another type counts as absent.
const toml::table* table_at(const toml::table* table, std::string_view key) {
  if (table == nullptr) return nullptr;
  const toml::node* value = table->get(key);
  return value == nullptr ? nullptr : value->as_table();
}

const toml::node* node_at(const toml::table* table, std::string_view key) {
  return table == nullptr ? nullptr : table->get(key);
}

// A value that isn't a string is treated like a missing key and raises no error, so `workdir = 5`
// leaves the working directory unset.
std::optional<std::string> string_at(const toml::table* table, std::string_view key) {
  const toml::node* value = node_at(table, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string()->get();
}

// The whole seconds of a usable time-out: a finite, non-negative float or integer,
// rounded up, the largest unsigned 64-bit integer for anything above it.
std::optional<std::uint64_t> usable_seconds(const toml::node* value) {
  if (value == nullptr) return std::nullopt;
  double number = 0;
  if (const auto* integer = value->as_integer()) {
    number = static_cast<double>(integer->get());
  } else if (const auto* floating = value->as_floating_point()) {
    number = floating->get();
  } else {
    return std::nullopt;
  }
  // Tested before rounding, because -0.5 would otherwise round up to zero and pass. Infinity, NaN
  // and negatives yield nothing, so the caller's default applies. 2.1 gives 3 and 0 stays 0.
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  const double seconds = std::ceil(number);
  // The constant is 2 to the power of 64. Converting a double that large to the unsigned type is
  // undefined, so the comparison must come before the cast.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

// The network of an environment table: `allow_internet` alone when it is a boolean,
// else `network_mode` when it is a string, else public.
std::expected<Network, Error> table_network(const toml::table& table) {
  // When this boolean is present, `network_mode` isn't read at all, so even an unknown word there
  // raises no error.
  if (const auto* allow = table.get_as<bool>("allow_internet")) {
    return allow->get() ? Network::Public : Network::NoNetwork;
  }
  if (const auto mode = string_at(&table, "network_mode")) return Network::parse(*mode);
  return Network::Public;
}

// An entry is either a bare string, taken from "main", or a table with a `source` and an optional
// `service`. Other entries, and tables without a source, are passed over without an error.
std::vector<Artifact> read_artifacts(const toml::array& array) {
  std::vector<Artifact> artifacts;
  for (const toml::node& element : array) {
    if (const auto* text = element.as_string()) {
      artifacts.push_back(Artifact{text->get(), "main"});
    } else if (const auto* table = element.as_table()) {
      auto source = string_at(table, "source");
      if (!source) continue;
      artifacts.push_back(Artifact{std::move(*source), string_at(table, "service").value_or("main")});
    }
  }
  return artifacts;
}

// Entries without a string `command` are passed over. The rest default to the service "main" and a
// limit of 60 seconds, which also replaces an unusable time-out such as -1.
std::vector<Collect> read_collect(const toml::array& array) {
  std::vector<Collect> commands;
  for (const toml::node& element : array) {
    const auto* table = element.as_table();
    if (table == nullptr) continue;
    auto command = string_at(table, "command");
    if (!command) continue;
    Collect entry;
    entry.command = std::move(*command);
    entry.service = string_at(table, "service").value_or("main");
    // Goes through `plain` so that a numeric user works too: `user = 1000` becomes "1000".
    if (const toml::node* user = node_at(table, "user")) entry.user = plain(*user);
    entry.timeout_sec = usable_seconds(node_at(table, "timeout_sec")).value_or(60);
    commands.push_back(std::move(entry));
  }
  return commands;
}

// NaN and infinity are handled first, since they have no decimal point and would otherwise get
// ".0" added.
std::string toml_float_text(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = platform::text::positional_float(value);
  // Keeps a whole float recognisable as a float: "3" becomes "3.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Steps 8 to 13 of `find`: the tables of a parsed task file.
std::expected<void, Error> read_task_tables(const toml::table& document, Task& task) {
  // Any of these may be null when the file lacks the table; the helpers used below accept that.
  const toml::table* environment = table_at(&document, "environment");
  const toml::table* agent = table_at(&document, "agent");
  const toml::table* verifier = table_at(&document, "verifier");
  auto parsed = parse_environment(environment);
  if (!parsed) return std::unexpected(parsed.error());
  task.environment = std::move(*parsed);

  const toml::table* verifier_table = table_at(verifier, "environment");
  // A mode that isn't a string is ignored as if it weren't given, while an unknown word stops the
  // task.
  if (const toml::node* mode = node_at(verifier, "environment_mode"); mode != nullptr && mode->is_string()) {
    const std::string& text = mode->as_string()->get();
    if (text == "shared") {
      task.separate_verifier = false;
    } else if (text == "separate") {
      task.separate_verifier = true;
    } else {
      return std::unexpected(
          Error::malformed(fmt::format("unknown verifier environment_mode {}", platform::text::debug_quoted(text))));
    }
  } else {
    // Without a mode, merely having a [verifier.environment] table asks for a separate verifier.
    task.separate_verifier = verifier_table != nullptr;
  }
  // Read whatever the mode says, so a bad value in this table stops the task even when the
  // verifier is shared.
  if (verifier_table != nullptr) {
    auto verifier_environment = parse_environment(verifier_table, EnvFor::verifier);
    if (!verifier_environment) return std::unexpected(verifier_environment.error());
    task.verifier_environment = std::move(*verifier_environment);
  } else {
    task.verifier_environment = task.environment;
  }

  // The agent starts with the environment's network, and its own `network_mode` replaces that.
  // With a public environment and `network_mode = "no-network"` under [agent], only the agent's
  // setting changes.
  task.agent_network = task.environment.network;
  if (const auto mode = string_at(agent, "network_mode")) {
    auto network = Network::parse(*mode);
    if (!network) return std::unexpected(network.error());
    task.agent_network = *network;
  }
  // Depends on `separate_verifier` and both environments, so it must come after they are settled.
  // A shared verifier uses the task environment's network even if a verifier table names another;
  // the verifier's own `network_mode` overrides either.
  task.verifier_network = task.separate_verifier ? task.verifier_environment.network : task.environment.network;
  if (const auto mode = string_at(verifier, "network_mode")) {
    auto network = Network::parse(*mode);
    if (!network) return std::unexpected(network.error());
    task.verifier_network = *network;
  }

  if (const toml::node* artifacts = document.get("artifacts"); artifacts != nullptr && artifacts->is_array()) {
    task.artifacts = read_artifacts(*artifacts->as_array());
  }
  if (const toml::node* collect = node_at(verifier, "collect"); collect != nullptr && collect->is_array()) {
    task.collect = read_collect(*collect->as_array());
  }

  if (const toml::node* user = node_at(agent, "user")) task.agent_user = plain(*user);
  if (const toml::node* user = node_at(verifier, "user")) task.verifier_user = plain(*user);
  // The `tests` destination lets `resolve` read credentials from the host, which it refuses for
  // other destinations.
  auto verifier_env = env_table(node_at(verifier, "env"), EnvFor::tests);
  if (!verifier_env) return std::unexpected(verifier_env.error());
  task.verifier_env = std::move(*verifier_env);
  task.verifier_timeout = usable_seconds(node_at(verifier, "timeout_sec")).value_or(600);
  // Left without a default, so later code can tell that the task set no limit; `solve` then uses
  // its own cap.
  task.agent_timeout = usable_seconds(node_at(agent, "timeout_sec"));
  auto solution_env = env_table(node_at(table_at(&document, "solution"), "env"));
  if (!solution_env) return std::unexpected(solution_env.error());
  task.solution_env = std::move(*solution_env);
  return {};
}

}  // namespace

// Words must match exactly, including case; anything else is an error and never falls back to
// public.
std::expected<Network, Error> Network::parse(std::string_view text) {
  if (text == "public") return Network(Public);
  if (text == "no-network") return Network(NoNetwork);
  if (text == "allowlist") return Network(Allowlist);
  return std::unexpected(Error::malformed(fmt::format("unknown network_mode {}", platform::text::debug_quoted(text))));
}

std::string_view Network::name() const {
  switch (value_) {
    case Public: return "Public";
    case NoNetwork: return "NoNetwork";
    case Allowlist: return "Allowlist";
  }
  return "Public";
}

// The fallback folder isn't checked here. If it can't be read, `find` fails with a message that
// says how to set the folder.
std::filesystem::path tasks_dir() {
  // The knowledge lint checks entries against the same folder.
  if (auto tasks = knowledge::lint::benchmark_tasks()) return std::move(*tasks);
  return std::filesystem::path(knowledge::lint::home_tasks);
}

namespace {

// Why `name` can't name a task of `tasks`, in the words that stop the run.
std::optional<std::string> refused_task_name(const std::filesystem::path& tasks, std::string_view name) {
  const auto why = platform::entry_name::problem(name);
  if (!why) return std::nullopt;
  return fmt::format(
      "{} is not a task name ({}): a task is named by its folder in the tasks folder {}; set PELLUMBRIX_TASKS to "
      "the folder that holds the task and give the name of the task's own folder",
      platform::text::debug_quoted(name), *why, platform::text::path_text(tasks));
}

}  // namespace

// Works from cheap checks to detailed ones and stops at the first failure: the name, the
// instruction, the syntax of task.toml, then its tables. It only reads files and the host's
// environment; no container is touched.
std::expected<Task, Error> find(const std::filesystem::path& tasks, std::string_view name) {
  // A name that leaves the tasks folder (an absolute path, "..", a "/") would build
  // and run whatever it reaches, and name folders after it elsewhere.
  if (auto refused = refused_task_name(tasks, name)) return std::unexpected(Error::refused(std::move(*refused)));
  Task task;
  task.name = std::string(name);
  task.dir = tasks / task.name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(task.dir / "instruction.md", error)) {
    // Built before the folder check below, so the list of close names appears even when the folder
    // itself exists.
    std::string missing = missing_task(tasks, name);
    // A folder of that name without its instruction counts as missing: say why.
    if (std::filesystem::is_directory(task.dir, error)) {
      missing += fmt::format(" ({} has no instruction.md)", platform::text::path_text(task.dir));
    }
    return std::unexpected(Error::unavailable(std::move(missing)));
  }
  auto instruction = read_task_text(task.dir / "instruction.md");
  if (!instruction) {
    return std::unexpected(Error::io(fmt::format("can't read {}'s instruction: {}", name, instruction.error())));
  }
  task.instruction = instruction_text(*instruction);

  // A task.toml that can't be read counts as empty, and an empty document parses. The task then
  // gets defaults, such as a verifier time-out of 600 seconds.
  const std::string text = read_task_text(task.dir / "task.toml").value_or(std::string());
  toml::table document;
  // The parser reports syntax errors by throwing; catching them here lets callers deal only with
  // the returned Error.
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& failure) {
    return std::unexpected(Error::malformed(fmt::format("{}: task.toml doesn't parse: {} at line {} column {}", name,
                                                        failure.description(), failure.source().begin.line,
                                                        failure.source().begin.column)));
  }
  // Checked before the tables are read, so a multi-step task gets this explanation and not a
  // complaint about one of its settings.
  if (document.contains("steps")) {
    return std::unexpected(Error::refused(
        fmt::format("{}: a multi-step task (`steps` in task.toml), which pellumbrix doesn't run", name)));
  }
  // The table readers don't know which task they are reading, so its name is added here.
  if (auto read = read_task_tables(document, task); !read) {
    return std::unexpected(read.error().after(fmt::format("{}: ", name)));
  }
  task.compose = std::filesystem::is_regular_file(task.dir / "environment" / "docker-compose.yaml", error);
  return task;
}

// With no table, the result is an Environment as its type initialises it. With a table, a missing
// or unusable build time-out becomes 600 seconds.
std::expected<Environment, Error> parse_environment(const toml::table* table, EnvFor destination) {
  Environment environment;
  if (table == nullptr) return environment;
  auto network = table_network(*table);
  if (!network) return std::unexpected(network.error());
  environment.network = *network;
  auto env = env_table(table->get("env"), destination);
  if (!env) return std::unexpected(env.error());
  environment.env = std::move(*env);
  environment.workdir = string_at(table, "workdir");
  environment.docker_image = string_at(table, "docker_image");
  environment.build_timeout_sec = usable_seconds(table->get("build_timeout_sec")).value_or(600);
  return environment;
}

// Anything but a table gives no variables. The first value that can't be resolved fails the whole
// table, so a container is never given a partial set.
std::expected<Vars, Error> env_table(const toml::node* value, EnvFor destination) {
  Vars pairs;
  const toml::table* table = value == nullptr ? nullptr : value->as_table();
  if (table == nullptr) return pairs;
  // toml++ keeps a table's keys sorted, so the pairs come out in key order, not in the order of
  // the file.
  for (const auto& [key, item] : *table) {
    auto resolved = resolve(plain(item), destination);
    if (!resolved) return std::unexpected(resolved.error());
    pairs.emplace_back(std::string(key.str()), std::move(*resolved));
  }
  return pairs;
}

// Strings come out without quotes and integers in decimal, so `0x10` becomes "16". Dates, arrays
// and tables use the TOML library's own output.
std::string plain(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string: return value.as_string()->get();
    case toml::node_type::integer: return std::to_string(value.as_integer()->get());
    case toml::node_type::floating_point: return toml_float_text(value.as_floating_point()->get());
    case toml::node_type::boolean: return value.as_boolean()->get() ? "true" : "false";
    default: {
      std::ostringstream out;
      value.visit([&](const auto& node) { out << node; });
      return out.str();
    }
  }
}

// Replaces a value only when all of it is one `${NAME}` or `${NAME:-fallback}`; "x${A}" is
// returned unchanged. The host's variable comes first, then the fallback, then an error. For
// "${PORT:-80}" with PORT unset the result is "80".
std::expected<std::string, Error> resolve(std::string_view value, EnvFor destination) {
  if (value.size() < 3 || !value.starts_with("${") || !value.ends_with('}')) return std::string(value);
  const std::string_view inside = value.substr(2, value.size() - 3);
  std::string_view name = inside;
  std::optional<std::string_view> fallback;
  // Splits at the first ":-", so "${A:-b:-c}" has the fallback "b:-c". "${A:-}" has an empty
  // fallback, which still counts as one and prevents the error.
  if (const std::size_t split = inside.find(":-"); split != std::string_view::npos) {
    name = inside.substr(0, split);
    fallback = inside.substr(split + 2);
  }
  // Catches text that merely starts and ends like a reference: "${A}${B}" leaves "A}${B" inside,
  // and the brace sends it back unchanged.
  if (name.empty() || name.find_first_of("}:") != std::string_view::npos) return std::string(value);
  // Host credentials never reach a container's environment through the task file;
  // the tests' own variables may carry them.
  const bool screened = destination != EnvFor::tests && secret_screen::is_credential_name(name);
  // No environment variable's name can hold "=" or a NUL, and `getenv` would stop reading at the
  // NUL. The explicit length 2 is needed because the literal would otherwise end there too.
  const bool readable = name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos && !screened;
  if (readable) {
    // A variable set to an empty string counts as set and is returned, without using the fallback.
    // A value that isn't UTF-8 is treated as unset.
    if (const char* set = std::getenv(std::string(name).c_str()); set != nullptr && platform::text::is_utf8(set)) {
      return std::string(set);
    }
  }
  // Comes before the refusals, so a credential name with a fallback yields the fallback and the
  // host's value is never read.
  if (fallback) return std::string(*fallback);
  if (screened && destination == EnvFor::verifier) {
    return std::unexpected(Error::refused(fmt::format(
        "{} is a credential and is not passed to the verifier's environment; [verifier.env] passes it to the tests",
        name)));
  }
  if (screened) {
    return std::unexpected(
        Error::refused(fmt::format("{} is a credential and is not passed to the agent's environment", name)));
  }
  return std::unexpected(Error::unavailable(fmt::format("task.toml needs {} from the host's environment", name)));
}

// Lists services in the order of the ordered JSON document. A config that isn't an object, or has
// no `services` object, gives an empty list.
std::vector<ServiceEntry> task_services(const nlohmann::ordered_json& config) {
  std::vector<ServiceEntry> entries;
  if (!config.is_object()) return entries;
  const auto services = config.find("services");
  if (services == config.end() || !services->is_object()) return entries;
  for (const auto& [name, service] : services->items()) {
    // Having either key is enough, whatever its value. A service that isn't an object is still
    // listed, with both flags false.
    const bool own = service.is_object() && (service.contains("network_mode") || service.contains("networks"));
    entries.push_back(ServiceEntry{name, own, service.is_object() && service.contains("build")});
  }
  return entries;
}

// Gives numeric ids in the `uid:gid` form that `chown` accepts, such as "1000:100", so no user
// name has to exist on either side.
std::string owner_of(const struct stat& metadata) { return fmt::format("{}:{}", metadata.st_uid, metadata.st_gid); }

}  // namespace pellumbrix::tbench
