// The request class and the check commands Orwick judges for a turn.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <compare>

#include "platform/text.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/recipe.h"

namespace quorb_delegate::recipe {

namespace {

namespace ow = component::orwick;

// Worded so that a high probability means the turn needs no change. Its answer is read first in
// class_of and, once it reaches the threshold, outweighs whatever the hard question said.
constexpr std::string_view class_asks_only_question =
    "Does the request in `request` only ask for information, an explanation, a summary, or an answer, and ask to "
    "change no file? Reading files or running read-only commands to find the answer still counts as only asking. "
    "Take the conversation in `earlier` into account.";
constexpr std::string_view class_hard_question =
    "Judging by the request in `request`, is this a substantial task likely to need more than 20 agent steps or more "
    "than 10 minutes of active work to reach passing checks, because it requires a sustained investigation, a broad "
    "implementation across components, or deriving and validating a new algorithm? Answer no for a question, a "
    "localized bug fix, a small feature, routine Git operations, or installing and building an existing package. "
    "Specialized terminology, security implications, edge cases, and a requirement to add tests do not by themselves "
    "make a task substantial. Judge the work needed, not how serious the subject sounds; time spent waiting for "
    "downloads or builds is not active work.";
// Shared by class_state and ask_checks, so the class question and the check questions see the
// request clipped to the same length.
constexpr std::size_t class_request_chars = 6'000;
constexpr std::size_t class_earlier_chars = 2'000;
constexpr std::size_t candidates_most = 8;
constexpr std::size_t candidate_chars = 200;

// A missing answer becomes null, which keeps it apart from a real probability of 0.0 in the
// record.
Json class_optional(const std::optional<double>& p) { return p ? Json(*p) : Json(); }

::orwick::questions::Question class_noul(std::string_view text) {
  return ::orwick::questions::Noul{::orwick::questions::Entry(std::string(text)), std::nullopt};
}

// The bound is inclusive: 0.7 reaches a threshold of 0.7. A missing probability does not reach a
// threshold, not even one of 0.
bool class_reaches(const std::optional<double>& p, double threshold) { return p && *p >= threshold; }

// Adds a command to the list or drops it without a word. Line breaks are looked for after
// trimming, so a break at either end is harmless while one inside the command refuses it. Length
// is counted in characters, not bytes: 200 pass, 201 do not. A repeated command keeps the source
// of its first offer.
void offer_candidate(std::vector<Candidate>& out, std::string_view command, std::string_view from) {
  const std::string_view trimmed = platform::text::trim_white_space(command);
  if (trimmed.empty() || trimmed.find('\n') != std::string_view::npos) return;
  if (platform::text::char_count(trimmed) > candidate_chars) return;
  if (out.size() >= candidates_most) return;
  if (std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.command == trimmed; })) return;
  out.push_back(Candidate{std::string(trimmed), std::string(from), std::nullopt});
}

}  // namespace

// The extern declaration in recipe.h gives this constant external linkage, which a const at
// namespace scope would otherwise lack. Besides being asked, the text is written into the
// preparation's record as the "set" of the checks, so rewording it changes that record too.
const std::string_view check_question =
    "Run in the workspace, would this command exit 0 once the request in `request` is done, and fail before it, so "
    "that its passing shows the request is done? Answer no for a command that changes files, installs or deploys "
    "anything, needs a person, or only checks something unrelated to the request.";

// The class questions name `request` and `earlier` in their text, so these two keys must stay in
// step with that wording.
Json class_state(std::string_view request, std::string_view earlier) {
  Json out = Json::object();
  out["request"] = judge::clip(request, class_request_chars);
  out["earlier"] = judge::clip(earlier, class_earlier_chars);
  return out;
}

::orwick::questions::Questions class_questions() {
  ::orwick::questions::Questions questions;
  // The ids are the ones ask_class later passes to gate to fetch each answer; a rename has to be
  // made in both places.
  questions.with("asks_only", class_noul(class_asks_only_question));
  questions.with("hard", class_noul(class_hard_question));
  return questions;
}

// If both thresholds were 0.5, asks_only 0.8 would give Question whatever hard says, 0.2 with hard
// 0.9 Hard, and 0.2 without hard Change. A missing asks_only with hard 0.9 still gives Hard: one
// answer is enough for a class, and two missing ones give none.
std::optional<Class> class_of(std::optional<double> asks_only, std::optional<double> hard) {
  if (class_reaches(asks_only, decision::terminal_asks_only.threshold())) return Class::Question;
  if (asks_only && !hard) return Class::Change;
  if (!asks_only && !hard) return std::nullopt;
  return class_reaches(hard, decision::recipe_hard.threshold()) ? Class::Hard : Class::Change;
}

std::pair<std::optional<Class>, Json> ask_class(const ow::OrwickMode& mode, const record::Recorder& recorder,
                                                std::string_view request, std::string_view earlier) {
  // Returns before anything is asked or recorded as a step, and leaves the class unset, which
  // callers treat as not a question.
  if (mode.is_off()) return {std::nullopt, Json{{"skipped", "no Orwick for this run"}}};
  const ow::Asked asked = ow::ask("orwick_recipe_class-1", class_questions(), std::nullopt,
                                  class_state(request, earlier), "recipe.class", "orwick_recipe_class", std::nullopt,
                                  mode, recorder);
  const auto& asks = decision::terminal_asks_only;
  const auto& hard_setting = decision::recipe_hard;
  // The same settings supply the thresholds here and in class_of, so the gates and the final class
  // are judged against the same values.
  const std::optional<double> asks_only = asked.gate("asks_only", asks.name, asks.threshold());
  const std::optional<double> hard = asked.gate("hard", hard_setting.name, hard_setting.threshold());
  const std::optional<Class> request_class = class_of(asks_only, hard);
  Json out = Json::object();
  out["set"] = class_set;
  out["hard_at"] = hard_setting.threshold();
  out["asks_only"] = class_optional(asks_only);
  out["hard"] = class_optional(hard);
  // An unset class is stored as null, not as the word "unjudged" that display would give.
  out["class"] = request_class ? Json(display(request_class)) : Json();
  out["error"] = asked.answers ? Json() : Json(asked.error.value_or("no answers"));
  return {request_class, std::move(out)};
}

// Keeps a path one shell argument: `tests/my file.py` comes out as 'tests/my file.py'.
std::string quote_path(std::string_view text) {
  static constexpr platform::text::ShellSafe bare_paths{platform::text::shell_safe_narrow.punctuation, true};
  return platform::text::shell_word(text, bare_paths);
}

// For example, `tests/test_io.py` gives `python3 -m pytest -q tests/test_io.py`, and
// `core/tests/io.rs` gives `cargo test --manifest-path core/Cargo.toml --test io` when that
// manifest is a regular file. Other paths give none.
std::optional<std::string> test_command(const std::filesystem::path& path, const std::filesystem::path& workspace) {
  const std::string name = path.filename().native();
  const std::string stem = path.stem().native();
  // The shortest suffix accepted below takes three bytes, so shorter names are turned away at
  // once.
  if (!platform::text::is_utf8(name) || !platform::text::is_utf8(stem) || name.size() < 3) return std::nullopt;
  const std::string text = path.native();
  if (name.ends_with(".py") && (name.starts_with("test_") || stem.ends_with("_test"))) {
    return "python3 -m pytest -q " + quote_path(text);
  }
  if (name.ends_with(".rs") && path.has_parent_path() && path.parent_path().filename() == "tests") {
    const std::filesystem::path folder = path.parent_path().parent_path();
    // For `tests/io.rs` the folder above "tests" is empty, and the manifest is plain `Cargo.toml`
    // in the workspace root.
    const std::filesystem::path manifest = folder.empty() ? std::filesystem::path("Cargo.toml") : folder / "Cargo.toml";
    std::error_code error;
    // The error_code overload does not throw on a file system error; such an error counts as no
    // manifest.
    if (!std::filesystem::is_regular_file(workspace / manifest, error)) return std::nullopt;
    return "cargo test --manifest-path " + quote_path(manifest.native()) + " --test " + quote_path(stem);
  }
  return std::nullopt;
}

std::vector<Candidate> check_candidates(std::string_view request, std::span<const std::string> surveyed,
                                        const std::filesystem::path& workspace) {
  std::vector<Candidate> out;
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    // Splits the request at backticks and counts the pieces from 0, so odd pieces lie inside a
    // pair. "run `make test` now" gives "run ", "make test" and " now", and piece 1 is offered.
    // After a tick at the very end, start equals the request's length, which substr accepts and
    // answers with an empty piece.
    const std::size_t tick = request.find('`', start);
    const std::string_view piece = request.substr(
        start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    // A span without a space, such as a file or function name, is not taken for a command.
    if (index % 2 == 1 && piece.find(' ') != std::string_view::npos) offer_candidate(out, piece, "request");
    if (tick == std::string_view::npos) break;
    start = tick + 1;
    ++index;
  }
  // The request's own commands were offered first, so they take the places under the limit and
  // surveyed files fill what is left.
  for (const std::string& path : surveyed) {
    if (auto command = test_command(path, workspace)) offer_candidate(out, *command, "survey");
  }
  return out;
}

std::pair<std::vector<Candidate>, std::optional<std::string>> ask_checks(std::vector<Candidate> candidates,
                                                                         const ow::OrwickMode& mode,
                                                                         const record::Recorder& recorder,
                                                                         std::string_view request) {
  // With nothing to judge, no ask is made and no error is reported.
  if (candidates.empty()) return {std::move(candidates), std::nullopt};
  ::orwick::questions::Questions questions;
  // Each candidate gets the same question text, so the shared id, such as check_0, is what ties a
  // question to its command in the state. The loop after the ask rebuilds the ids from the same
  // positions, so the list must not be reordered in between.
  Json listed = Json::array();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string id = fmt::format("check_{}", i);
    questions.with(id, class_noul(check_question));
    listed.push_back(Json{{"id", id}, {"command", candidates[i].command}, {"from", candidates[i].from}});
  }
  Json state = Json::object();
  state["request"] = judge::clip(request, class_request_chars);
  state["candidates"] = std::move(listed);
  const ow::Asked asked = ow::ask("orwick_recipe_checks-1", std::move(questions), std::nullopt, std::move(state),
                                  "recipe.checks", "orwick_recipe_checks", std::nullopt, mode, recorder);
  const auto& keep = decision::recipe_check_keep;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].p = asked.gate(fmt::format("check_{}", i), keep.name, keep.threshold());
  }
  // Without answers the candidates are still returned beside the error, so the record can list
  // them.
  std::optional<std::string> error;
  if (!asked.answers) error = asked.error.value_or("no answers");
  return {std::move(candidates), std::move(error)};
}

// Candidates without a probability drop out here. With three passing at 0.7, 0.9 and 0.9, the
// second and third are kept in that order.
std::vector<std::string> keep_checks(const std::vector<Candidate>& candidates) {
  const double threshold = decision::recipe_check_keep.threshold();
  std::vector<const Candidate*> passing;
  for (const Candidate& candidate : candidates) {
    if (class_reaches(candidate.p, threshold)) passing.push_back(&candidate);
  }
  // The stable sort leaves equal probabilities in the order they were offered, so the request's
  // commands come before surveyed ones. strong_order gives doubles a total order, as the sort
  // requires.
  std::stable_sort(passing.begin(), passing.end(), [](const Candidate* a, const Candidate* b) {
    return std::strong_order(*a->p, *b->p) == std::strong_ordering::greater;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < passing.size() && i < 2; ++i) out.push_back(passing[i]->command);
  return out;
}

}  // namespace quorb_delegate::recipe
