/*
 * Turns the words of the command line into an `Options` value or a message saying why it cannot.
 * `parse` begins with the default options and the trust file, then walks the words left to right,
 * looks each one up in a static table of rows and calls the row's setter, which writes one setting
 * or returns a refusal. Small factory functions build most setters from a field or a rule, so a
 * new option is usually one more row plus its lines in the usage text. The first refusal ends the
 * parse. Checks that depend on two options wait until all words are read. Nothing is printed here:
 * the usage and the errors go back to the caller as text.
 */
#include "pellumbrix/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "knowledge/study.h"
#include "platform/text.h"

namespace pellumbrix {

namespace {

// The defaults and accepted values named in this text are written by hand, so a change to
// `default_limits` or to a table row needs the matching edit here. `parse` also returns the text
// as its error when no task is named, and puts it inside the message for an unknown option. There
// it is passed as an argument to the formatter, not as the format string, so braces in it would be
// harmless.
constexpr std::string_view kUsageText =
    R"(usage: pellumbrix <terminal-bench-task> [options]
       pellumbrix kb <command> ... (pellumbrix kb --help lists the commands)
       pellumbrix xp <command> ... (pellumbrix xp --help lists the commands)
       pellumbrix repository --grant FILE [--store DIRECTORY] [--detach]
       pellumbrix issue-flow --store DIRECTORY --task ID

Runs Pellumbrix on a Terminal-Bench 4 task and streams every step: Orwick's
judgments, the model's rationale and commands, each command's output, and
the cost. Then it runs the task's own tests and prints the reward beside
Fable 5.1 low's time and cost on the same task.

Options:
  --model SLUG       the model (default gpt-6.1-sol)
  --provider NAME    codex (the operator's Codex login, the default),
                     openrouter (OPENROUTER_API_KEY), or door (the Velquarine
                     door at velquarine.com/v1/responses on VELQUARINE_API_KEY
                     or ~/.velquarine/bearer; name a gateway model such as
                     --model google/gemini-3.8-flash), or vertex (Vertex AI's
                     OpenAI-compatible endpoint on the token in
                     ~/.velquarine/vertex-token; name a model such as
                     --model qwen/qwen3-coder-480b-a35b-instruct-maas), or
                     claude (the operator's Claude Code login through the
                     claude binary on PATH or CLAUDE_BIN; name an alias such
                     as --model opus or sonnet, or a full model name; the
                     default model names map to opus), or local (the chain
                     Quorb's pellumbrix tool uses: the Codex login, then the
                     Claude Code login, then the Velquarine gateway, falling
                     over mid-task; --model sets the Codex model)
  --effort LEVEL     low, medium, or high (default medium); claude also takes
                     xhigh and max
  --strong-model SLUG  the model that writes the acceptance tests on
                     a task Orwick judges hard (default gpt-6-sol)
  --route WHEN       when the stronger model writes the tests: auto (when Orwick
                     judges the task hard), always, or never (default never)
  --max-steps N      default no limit
  --max-minutes N    default 60
  --max-usd N        model and Orwick spend, default 1.00
  --command-seconds N  default 300
  --test-seconds N   how long one acceptance test may run, default 60
  --network NAME     the container's Docker network: default bridge (network on),
                     none for a task whose task.toml sets allow_internet = false,
                     or host (the host's own network)
  --prompt TEXT      the instruction to the model (default "Solve this task.")
  --no-acceptance    skip the acceptance tests the model otherwise writes and
                     freezes first, and that must pass before it can finish
  --kb MODE          the shared knowledge base: on (admitted entries), off, or
                     candidates (unreviewed entries too) (default on)
  --kb-trust MODE    which synced entries from other authors the base includes:
                     own (your key's only), listed (also the authors in
                     ~/.velquarine/knowledge/trust.json), or all (everyone else's
                     as candidates) (default the trust file's mode, else own)
  --kb-lexical       rank knowledge entries by words alone, without embeddings;
                     summary.json records the retrieval mode either way
  --kb-embeddings NAME  embed knowledge searches with another provider instead
                     of the default: vertex (Google's text-embedding-005 on
                     Vertex AI in the project KB_VERTEX_PROJECT, region
                     KB_VERTEX_LOCATION, default us-central1, on a token from
                     VERTEX_TOKEN_FILE or gcloud); summary.json names the
                     provider and model
  --gate-requirements  before a run with every frozen test passing ends, Orwick
                     checks each statement of the task for a test that
                     checks it, and sends the run back to test the ones
                     without one (at most twice)
  --gate-target      the same, once, for a numeric target no test measures
  --gate-credible    ask the model to say whether its solution is credible when
                     it finishes, and send the run back (at most twice) when
                     Orwick judges its recent reasoning doubts the solution
  --doubt-threshold P  Orwick's probability of doubt that sends the run back
                     (default 0.9)
  --adversarial N    before a green run ends, send it back up to N times to
                     write tests that try to break the solution, while under
                     --budget-fraction of the time and spend limits (default 0)
  --budget-fraction F  the share of the limits adversarial rounds may use
                     (default 0.5)
  --oracle           before the loop, a separate session writes checks from the
                     task's statement and files alone; those that fail on the
                     untouched workspace are frozen with the model's tests
  --oracle-steps N   steps the oracle session may take (default 8)
  --kb-snapshot FILE  use only a verified immutable EXT bundle (--kb candidates)
  --kb-private FILE   use only a private 3188 bundle (--kb candidates)
  --kb-private-grant FILE  exact model-disclosure permission; embeddings disabled
  --kb-key-file FILE  existing private recipient key (default knowledge-key)
  --kb-cache FILE     separate embedding cache for this run
  --run-dir PATH     create a new exact output directory; existing paths refuse
  --container-name NAME  assign an explicit container identity for retained studies
  --keep             leave the container running afterward
  --check-grading    run the task's reference solution instead of the loop,
                     then grade it: a check that grading works, at no model cost

The model is reached through the Codex login in ~/.codex/auth.json (run
`codex login`), or with --provider openrouter through OPENROUTER_API_KEY or
~/.velquarine/openrouter.json. Orwick's decisions go to the maker's decision
service (https://decisions.velquarine.com, or VELQUARINE_DECISIONS_URL) with or
without a key; with VELQUARINE_ORWICK_HOSTED=off they go to Vantelby on your
key (VANTELBY_API_KEY or ~/.velquarine/orwick.json), the maker's service as its
backup, and without a key the run is refused. Tasks are the folders of a
Terminal-Bench 4 task corpus (the tasks folder of its release): PELLUMBRIX_TASKS
names that folder, else
~/.velquarine/terminal-bench/upstream/terminal-bench-v4.0.0/tasks; the task is
the name of its own folder there. The task's containers run through the docker
program on PATH, with Compose (or podman through scripts/podman-docker).

Exit codes: 0 the tests passed; 1 they didn't, the run's record could not be
written whole, or the run was interrupted (Ctrl-C, SIGTERM, SIGHUP); 2 the run
couldn't start, or no model call was answered (the tests are then not run).)";

// A number as a count: truncated toward zero, negative and NaN as 0, anything at
// or past 2^64 as the largest count.
std::uint64_t saturated_count(double number) {
  // NaN needs its own test because `NaN <= 0` is false, and casting NaN to an integer is undefined
  // behaviour.
  if (std::isnan(number) || number <= 0) return 0;
  // 2^64 is exactly representable as a double, while the largest count, 2^64 - 1, is not and would
  // round up to it. The comparison is therefore `>=` against 2^64, since casting 2^64 itself would
  // already be out of range.
  constexpr double two_to_64 = 18446744073709551616.0;
  if (number >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
  // In range by now, so the cast just drops the fraction: 2.9 gives 2, and 0.5 gives 0, which
  // callers with a minimum of 1 then refuse.
  return static_cast<std::uint64_t>(number);
}

// Accepts 1 to 200 ASCII letters, digits, hyphens and underscores. The explicit ranges keep the
// answer independent of the locale and reject bytes outside ASCII, which the `isalnum` family
// would need a cast to handle.
bool is_container_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

using ParseResult = std::expected<void, std::string>;

// One option of the table: a flag (no value) or a value option with its setter.
struct OptionRow {
  // A view, not a copy: the rows point at string literals, which outlive the static table.
  std::string_view name;
  // Decides whether `parse` consumes the next word. When false, the setter still receives a
  // string, a placeholder it ignores.
  bool takes_value;
  // Either writes its setting and returns success, or returns the whole message for the user and
  // leaves the options as they were. The setters in the table keep to this by testing the value
  // before they assign.
  std::function<ParseResult(Options&, const std::string& value)> apply;
};

// Reports text that is not a number, naming the option. Range, NaN and infinity are left to the
// callers, which know what their option allows.
std::expected<double, std::string> read_number(std::string_view option, const std::string& value) {
  if (auto number = platform::text::parse_float_strict(value)) return *number;
  return std::unexpected(fmt::format("{} wants a number, not {}", option, value));
}

// Setters for the value kinds of the table.
auto text_into(std::string Options::*field) {
  // The member pointer is captured by value, so the closure can live in the static table and work
  // on whichever `Options` it is given. Any text is accepted.
  return [field](Options& o, const std::string& v) -> ParseResult {
    o.*field = v;
    return {};
  };
}
auto optional_into(std::optional<std::string> Options::*field) {
  // Assigning makes the optional hold a value, so later code can tell an option that was given
  // from one that was left out.
  return [field](Options& o, const std::string& v) -> ParseResult {
    o.*field = v;
    return {};
  };
}
// Builds the shared wording, for example "--max-steps wants a number of steps, 1 or more, not 0".
// The value is quoted as typed, not as scaled or rounded.
std::string option_refusal(std::string_view option, std::string_view takes, std::string_view value) {
  return fmt::format("{} wants {}, not {}", option, takes, value);
}

// A count option: the number (times `scale`) truncated toward zero. Refused, with
// what the option takes: NaN, a negative number, an infinity unless it only lifts
// a limit that is off by default (`endless`), and a count below `least`, which for
// the limits is 1, since a zero ends what it bounds before it starts.
struct CountOptionRule {
  // Completes "wants ..." in the refusal. It does not drive the check, so it must be kept in
  // agreement with `least`, `endless` and `scale`.
  std::string_view takes;
  // Compared with the count after scaling and truncation, so for minutes it means one second, not
  // one minute.
  std::uint64_t least = 1;
  // When true, an infinity passes and is stored as the largest 64-bit count.
  bool endless = false;
  // Converts the typed unit to the stored one: 60 turns minutes into seconds. A scale of 1 also
  // skips the rounding correction, so a plain count such as 2.9999999999 still truncates to 2.
  double scale = 1;
};
// Returns a closure that reads, scales, corrects, checks and then stores a count. It keeps
// `option` and the rule's text as views for as long as the table lives, so pass string literals.
template <class Setter>
auto checked_count_into(std::string_view option, CountOptionRule rule, Setter set) {
  return [option, rule, set](Options& o, const std::string& v) -> ParseResult {
    auto number = read_number(option, v);
    if (!number) return std::unexpected(number.error());
    double scaled = *number * rule.scale;
    // A decimal count of minutes names the seconds it reads as: 2.05 minutes is 123 s,
    // not the 122.99999999999999 its binary product would truncate to.
    if (rule.scale != 1 && std::isfinite(scaled)) {
      // The tolerance is relative above 1 and absolute below it, wide enough for a product's
      // rounding error and too narrow to change a real fraction. For 2.05 minutes the gap to 123
      // is about 1e-14 and the value snaps; for 2.04 minutes the product is 122.4, the gap is 0.4,
      // and it later truncates to 122.
      const double whole = std::round(scaled);
      if (std::fabs(scaled - whole) <= 1e-9 * std::max(1.0, whole)) scaled = whole;
    }
    // The sign and NaN tests cannot be left to the minimum, because `saturated_count` turns both
    // into 0, which an option with a `least` of 0 would accept. The minimum is tested on the
    // truncated count: 0.01 minutes is 0.6 seconds, becomes 0 and is refused.
    if (std::isnan(scaled) || scaled < 0 || (std::isinf(scaled) && !rule.endless) ||
        saturated_count(scaled) < rule.least) {
      return std::unexpected(option_refusal(option, rule.takes, v));
    }
    set(o, saturated_count(scaled));
    return {};
  };
}

// An amount option: the number as read, refused unless `accepts` holds for it.
template <class Accepts, class Setter>
auto checked_amount_into(std::string_view option, std::string_view takes, Accepts accepts, Setter set) {
  // Unlike a count, the amount is stored as the double that was read, without scaling or
  // truncation. The predicate runs before the setter, so a refused number never reaches the
  // options.
  return [option, takes, accepts, set](Options& o, const std::string& v) -> ParseResult {
    auto number = read_number(option, v);
    if (!number) return std::unexpected(number.error());
    if (!accepts(*number)) return std::unexpected(option_refusal(option, takes, v));
    set(o, *number);
    return {};
  };
}
// The finite test matters because infinity is above 0. NaN fails this predicate and the two below,
// since comparisons with NaN are false.
bool is_finite_above_zero(double n) { return std::isfinite(n) && n > 0; }
bool is_zero_to_one(double n) { return n >= 0 && n <= 1; }
// Differs from the one above in refusing 0: a probability may be 0, but a share of the limits may
// not.
bool is_above_zero_to_one(double n) { return n > 0 && n <= 1; }

// The efforts a provider's models take; "default" leaves the effort to the model.
std::string_view provider_efforts(std::string_view provider) {
  return provider == "claude" ? "low, medium, high, xhigh, max, or default" : "low, medium, high, or default";
}
// Must list the same efforts as the text in `provider_efforts`. The word "default" is absent
// because its setter empties the field, and `parse` then skips this check. So "xhigh" passes for
// claude and fails for codex.
bool provider_takes_effort(std::string_view provider, std::string_view effort) {
  if (effort == "low" || effort == "medium" || effort == "high") return true;
  return provider == "claude" && (effort == "xhigh" || effort == "max");
}

// Matches the value exactly, case included, and stores it as typed. The message carries its own
// list of the choices, so a new choice has to be added to both.
auto one_of_into(std::string Options::*field, std::string_view message, std::vector<std::string_view> allowed) {
  return [field, message, allowed](Options& o, const std::string& v) -> ParseResult {
    for (const auto a : allowed) {
      if (v == a) {
        o.*field = v;
        return {};
      }
    }
    // The message is a run-time format string, so the compiler does not check it: it needs valid
    // syntax with one `{}` for the value, or the formatter throws when a value is refused.
    return std::unexpected(fmt::format(fmt::runtime(message), v));
  };
}
// Adapts a setter that takes no value and cannot fail to the signature the table's rows share.
auto flag(std::function<void(Options&)> set) {
  return [set](Options& o, const std::string&) -> ParseResult {
    set(o);
    return {};
  };
}

// `-h` and `--help` have no row, because they end the parse instead of setting a value that later
// words can follow; `parse` tests for them itself.
const std::vector<OptionRow>& option_table() {
  using pellumbrix_loop::run::Route;
  // Built once, on the first call, and never changed afterwards, so references and pointers to its
  // rows stay valid.
  static const std::vector<OptionRow> rows = {
      {"--model", true, text_into(&Options::model)},
      {"--provider", true,
       one_of_into(&Options::provider, "--provider wants codex, openrouter, door, vertex, claude, or local, not {}",
                   {"codex", "openrouter", "door", "vertex", "claude", "local"})},
      {"--effort", true,
       [](Options& o, const std::string& v) -> ParseResult {
         // An empty field means no effort was asked for, so `--effort high --effort default` ends
         // with none. Other words are stored unchecked here and judged at the end of `parse`.
         if (v == "default") {
           o.effort.reset();
         } else {
           o.effort = v;
         }
         return {};
       }},
      {"--strong-model", true, text_into(&Options::strong_model)},
      {"--route", true,
       [](Options& o, const std::string& v) -> ParseResult {
         // Spelled out because the field is an enum, while `one_of_into` stores the typed string.
         if (v == "auto") {
           o.limits.route = Route::Auto;
         } else if (v == "always") {
           o.limits.route = Route::Always;
         } else if (v == "never") {
           o.limits.route = Route::Never;
         } else {
           return std::unexpected(fmt::format("--route wants auto, always, or never, not {}", v));
         }
         return {};
       }},
      {"--max-steps", true,
       checked_count_into("--max-steps", {.takes = "a number of steps, 1 or more", .endless = true},
                          [](Options& o, std::uint64_t n) { o.limits.max_steps = n; })},
      {"--max-minutes", true,
       checked_count_into("--max-minutes",
                          {.takes = "a finite number of minutes, one second (1/60) or more", .scale = 60},
                          [](Options& o, std::uint64_t n) { o.limits.max_seconds = n; })},
      {"--max-usd", true,
       checked_amount_into("--max-usd", "a finite number of dollars above 0", is_finite_above_zero,
                           [](Options& o, double n) { o.limits.max_usd = n; })},
      {"--command-seconds", true,
       checked_count_into("--command-seconds", {.takes = "a finite number of seconds, 1 or more"},
                          [](Options& o, std::uint64_t n) { o.limits.command_seconds = n; })},
      {"--test-seconds", true,
       checked_count_into("--test-seconds", {.takes = "a finite number of seconds, 1 or more"},
                          [](Options& o, std::uint64_t n) { o.limits.test_seconds = n; })},
      // The networks the harness itself sets up; any other would join the task to a
      // network outside its project.
      {"--network", true,
       [](Options& o, const std::string& v) -> ParseResult {
         // The check uses the list shared with the study code, but the message names the networks
         // by hand, so a change to that list needs a change here too.
         const auto& known = knowledge::study::run_networks;
         if (std::find(known.begin(), known.end(), v) == known.end()) {
           return std::unexpected(fmt::format("--network wants bridge, none, or host, not {}", v));
         }
         o.network = v;
         return {};
       }},
      {"--prompt", true, text_into(&Options::prompt)},
      {"--no-acceptance", false, flag([](Options& o) { o.limits.acceptance = false; })},
      {"--kb", true,
       one_of_into(&Options::kb, "--kb wants on, off, or candidates, not {}", {"on", "off", "candidates"})},
      {"--kb-trust", true,
       [](Options& o, const std::string& v) -> ParseResult {
         auto mode = knowledge::remote::parse_trust(v);
         if (!mode) return std::unexpected(fmt::format("--kb-trust wants own, listed, or all, not {}", v));
         // Replaces the mode alone; whatever else `parse` read from the trust file stays in force.
         o.kb_trust.mode = *mode;
         return {};
       }},
      {"--kb-lexical", false, flag([](Options& o) { o.kb_lexical = true; })},
      {"--kb-embeddings", true,
       [](Options& o, const std::string& v) -> ParseResult {
         if (v != "vertex" && v != "gateway") {
           return std::unexpected(fmt::format("--kb-embeddings wants {}, not {}", "vertex or gateway", v));
         }
         o.kb_embeddings = v;
         return {};
       }},
      {"--gate-requirements", false, flag([](Options& o) { o.limits.gates.requirements = true; })},
      {"--gate-target", false, flag([](Options& o) { o.limits.gates.target = true; })},
      {"--gate-credible", false, flag([](Options& o) { o.limits.gates.credible = true; })},
      {"--doubt-threshold", true,
       checked_amount_into("--doubt-threshold", "a probability from 0 to 1", is_zero_to_one,
                           [](Options& o, double n) { o.limits.gates.doubt = n; })},
      {"--adversarial", true,
       checked_count_into("--adversarial", {.takes = "a finite number of rounds, 0 or more", .least = 0},
                          [](Options& o, std::uint64_t n) { o.limits.gates.adversarial = n; })},
      {"--budget-fraction", true,
       checked_amount_into("--budget-fraction", "a share of the limits above 0 and at most 1", is_above_zero_to_one,
                           [](Options& o, double n) { o.limits.gates.budget_fraction = n; })},
      {"--oracle", false, flag([](Options& o) { o.limits.gates.oracle = true; })},
      {"--oracle-steps", true,
       checked_count_into("--oracle-steps", {.takes = "a finite number of steps, 1 or more"},
                          [](Options& o, std::uint64_t n) { o.limits.gates.oracle_steps = n; })},
      {"--kb-snapshot", true, optional_into(&Options::kb_snapshot)},
      {"--kb-private", true, optional_into(&Options::kb_private)},
      {"--kb-private-grant", true, optional_into(&Options::kb_private_grant)},
      {"--kb-key-file", true, optional_into(&Options::kb_key_file)},
      {"--kb-cache", true, optional_into(&Options::kb_cache)},
      {"--run-dir", true, optional_into(&Options::run_dir)},
      {"--container-name", true,
       [](Options& o, const std::string& v) -> ParseResult {
         // Tested before storing, so a bad name is refused while parsing rather than when a
         // container is to be started.
         if (!is_container_name(v))
           return std::unexpected(std::string("--container-name requires a bounded alphanumeric name"));
         o.container_name = v;
         return {};
       }},
      {"--keep", false, flag([](Options& o) { o.keep = true; })},
      {"--check-grading", false, flag([](Options& o) { o.check_grading = true; })},
  };
  return rows;
}

// Compares whole names, so `--model=x` matches no row and `parse` reports it as an unknown option.
// A null result sends the word on to the help, unknown-option and task tests.
const OptionRow* find_option(std::string_view name) {
  for (const auto& row : option_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

pellumbrix_loop::run::Limits Options::default_limits() {
  pellumbrix_loop::run::Limits limits;
  // No value means no limit on steps, as the usage says; giving `--max-steps` puts a count in its
  // place.
  limits.max_steps = std::nullopt;
  // The 60 minutes of the usage text, held in seconds because the `--max-minutes` setter
  // multiplies by 60 before storing.
  limits.max_seconds = 3600;
  limits.max_usd = 1.0;
  limits.command_seconds = 300;
  limits.test_seconds = 60;
  // No row of the option table changes this or the next one; the same holds for the
  // refused-finish, green, strong-step, ask, first-judgment, stuck and checks-stop settings below.
  limits.max_bad_replies = 3;
  limits.max_idle_replies = 3;
  limits.acceptance = true;
  limits.max_refused_finishes = 3;
  limits.green_nudge = 3;
  limits.green_stop = 6;
  limits.route = pellumbrix_loop::run::Route::Never;
  limits.strong_steps = 8;
  // The gates take their defaults from their own type, so the usage text's figures for
  // `--doubt-threshold`, `--adversarial`, `--budget-fraction` and `--oracle-steps` have to agree
  // with that type, not with this function.
  limits.gates = pellumbrix_loop::gate::Gates{};
  limits.ask = false;
  limits.first_judgment_beside = false;
  limits.stuck_steps = std::nullopt;
  limits.checks_stop = std::nullopt;
  return limits;
}

// The view refers to a constant with static storage, so callers may keep it.
std::string_view usage() { return kUsageText; }

// Expects the words after the program's name. On success, test `help` before using `task`: a
// request for help returns at once, and the task may still be empty.
std::expected<Options, std::string> parse(std::span<const std::string> args) {
  Options options;
  // Read before the words, so that `--kb-trust` overrides the file's mode. A read that fails ends
  // the parse here, before any word is looked at.
  if (auto path = knowledge::remote::trust_file()) {
    auto trust = knowledge::remote::TrustConfig::read(*path);
    if (!trust) return std::unexpected(trust.error().message());
    options.kb_trust = std::move(*trust);
  }
  // The word help alone asks for the usage as --help does; no task is named "help".
  if (args.size() == 1 && args[0] == "help") {
    options.help = true;
    return options;
  }
  // Later words overwrite earlier ones, so `--model a --model b` leaves b.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const OptionRow* row = find_option(arg)) {
      // Gives the pointer below something to refer to when a flag takes no value.
      static const std::string no_value;
      const std::string* value = &no_value;
      if (row->takes_value) {
        // Tested before the index moves, so an option that comes last, as in `task --model`, gets
        // a message instead of a read past the end.
        if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
        // Advancing the index consumes the value, so the loop does not mistake it for the task.
        // The word is taken whatever it looks like: `--prompt --keep` sets the prompt to "--keep"
        // and does not set the flag.
        value = &args[++i];
      }
      if (auto applied = row->apply(options, *value); !applied) return std::unexpected(applied.error());
      continue;
    }
    // Reached in order, so the words before it have already been applied and could have been
    // refused: `--max-steps 0 --help` reports the bad count. The words after it are not read.
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    }
    if (arg.size() >= 2 && arg.starts_with("--")) {
      // The usage, then the error again, so that it is the last line on the screen.
      return std::unexpected(
          fmt::format("unknown option {0}\n\n{1}\n\npellumbrix: unknown option {0}", arg, kUsageText));
    }
    // An empty `task` stands for "none yet", so a second plain word is refused with both words
    // named rather than replacing the first.
    if (!options.task.empty()) {
      return std::unexpected(
          fmt::format("one task at a time: {} names the task, and {} is an extra word", options.task, arg));
    }
    options.task = arg;
  }
  // A missing task is an error whose text is the usage, unlike a request for help, which is a
  // success with `help` set.
  if (options.task.empty()) return std::unexpected(std::string(kUsageText));
  // The effort is checked against the provider, which may come later on the line.
  if (options.effort && !provider_takes_effort(options.provider, *options.effort)) {
    // With codex, `--effort max` ends here whichever of the two options comes first; with claude
    // it passes.
    return std::unexpected(fmt::format("--effort wants {} with --provider {}, not {}",
                                       provider_efforts(options.provider), options.provider, *options.effort));
  }
  return options;
}

}  // namespace pellumbrix
