/*
 * Decides, when every frozen test passes, whether the work is sent back with a note saying what to
 * do next. `check` goes through its gates in a fixed order, from requirements, target and
 * credibility to the adversarial rounds, and the first that refuses ends the pass. The first three
 * put questions to a judge and compare its answers with thresholds; the last depends on budget
 * alone. The caller's `GateState` carries the round counts and the statements already named from
 * one pass to the next, which bounds how often a gate can refuse. Gates that were asked leave a
 * `Checked` record, refused or not.
 */
#include "pellumbrix_loop/gate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/unicode.h"

namespace pellumbrix_loop::gate {
namespace {

// With at most 60 statements kept, 20 per request means at most three judge calls in one
// requirements pass.
constexpr std::size_t kStatementsPerRequest = 20;
constexpr std::size_t kMostNamed = 8;
constexpr std::size_t kMostStatements = 60;
// Shared by the scripts of all tests in one question. With four ASCII scripts of 2,500 characters,
// three fit whole and the fourth is left 1,500.
constexpr std::size_t kExcerptBudget = 9'000;

Json judgments_json(const std::vector<models::Judgment>& judgments) {
  Json out = Json::array();
  for (const auto& judgment : judgments) out.push_back(models::to_json(judgment));
  return out;
}

// A missing answer counts as below the threshold, so a judge that gives no value cannot cause a
// refusal through this test. The threshold itself is enough: 0.6 meets 0.6.
bool at_least(std::optional<double> value, double threshold) { return value && *value >= threshold; }

// The number of runs of characters between Unicode white space.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool inside = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t space = platform::text::white_space_length(text.substr(at)); space > 0) {
      inside = false;
      at += space;
      continue;
    }
    if (!inside) ++words;
    inside = true;
    // Steps over the whole decoded character, so that a multi-byte one is not tested for white
    // space from its middle.
    at += platform::text::decode(text.substr(at)).second;
  }
  return words;
}

// Whether `text` starts with an uppercase letter: ASCII "A" to "Z", or a character
// from U+00C0 up with the Uppercase property.
bool starts_uppercase(std::string_view text) {
  if (text.empty()) return false;
  const char32_t c = platform::text::decode(text).first;
  if (c >= U'A' && c <= U'Z') return true;
  return c >= 0xC0 && platform::unicode::is_uppercase(c);
}

// The sentences of one ordinary line, list markers and numbers stripped.
void line_statements(std::string_view line, std::vector<std::string>& out) {
  while (!line.empty() && std::string_view("#*+->").find(line.front()) != std::string_view::npos) line.remove_prefix(1);
  line = platform::text::trim_white_space(line);
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // A number goes only with its "." or ")": "12) Print the total of each row" loses "12)", while
  // "12 files must be written" stays whole.
  if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
    line = platform::text::trim_white_space(line.substr(digits + 1));
  }
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    const char c = line[i];
    // The capital after the space keeps abbreviations together: "Use a unit, e.g. metres,
    // throughout. Print one line per file." splits after "throughout." and not after "e.g.". The
    // loop bound guarantees that a character follows the space.
    if ((c != '.' && c != '!' && c != '?') || line[i + 1] != ' ' || !starts_uppercase(line.substr(i + 2))) continue;
    sentences.push_back(line.substr(start, i + 1 - start));
    start = i + 2;
  }
  // What follows the last split, or the whole line if there was none.
  sentences.push_back(line.substr(start));
  for (std::string_view sentence : sentences) {
    sentence = platform::text::trim_white_space(sentence);
    // Drops headings and fragments: "Output format:" has two words and is left out.
    if (word_count(sentence) >= 4) out.push_back(state::cut(sentence, 600, 0));
  }
}

// Turns a fenced block into one statement with its line breaks kept, and empties the block for the
// next fence. The four-word minimum does not apply here, so a short sample of expected output is
// kept; a blank block adds nothing.
void close_block(std::vector<std::string_view>& block, std::vector<std::string>& out) {
  std::string joined;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += block[i];
  }
  block.clear();
  const std::string_view trimmed = platform::text::trim_white_space(joined);
  if (!trimmed.empty()) out.push_back(state::cut(trimmed, 600, 0));
}

// Shortens statements to 400 characters for the note alone; the memory of named statements keeps
// them as `statements` returned them, which later comparisons rely on.
std::string requirements_note(const std::vector<std::string>& named, std::string_view folder) {
  std::string list;
  for (std::size_t i = 0; i < named.size(); ++i)
    list += fmt::format("{}. \"{}\"\n", i + 1, state::cut(named[i], 400, 0));
  return fmt::format(
      "Every frozen test passes, but Orwick judged that no test checks these statements of the task:\n{}For each one "
      "that sets a requirement, write a test under {} that checks it, with the expected result taken from the task's "
      "statement rather than from what the code prints now, set freeze_tests to true to add the tests, and fix what "
      "they find. If a statement is already checked or sets no requirement, say which and why in the rationale.",
      list, folder);
}

}  // namespace

Json to_json(const Gates& gates) {
  Json out = Json::object();
  out["requirements"] = gates.requirements;
  out["target"] = gates.target;
  out["credible"] = gates.credible;
  // JSON has no form for infinity or NaN, so a threshold that is not finite is written as null.
  out["doubt"] = std::isfinite(gates.doubt) ? Json(gates.doubt) : Json(nullptr);
  out["adversarial"] = gates.adversarial;
  out["budget_fraction"] = std::isfinite(gates.budget_fraction) ? Json(gates.budget_fraction) : Json(nullptr);
  out["oracle"] = gates.oracle;
  out["oracle_steps"] = gates.oracle_steps;
  return out;
}

Json to_json(const Checked& checked) {
  Json out = Json::object();
  out["check"] = checked.check;
  out["judgments"] = judgments_json(checked.judgments);
  out["refused"] = checked.refused;
  out["detail"] = checked.detail;
  return out;
}

std::vector<std::string> statements(std::string_view task) {
  std::vector<std::string> found;
  std::vector<std::string_view> block;
  bool open = false;
  for (std::string_view line : state::lines(task)) {
    const std::string_view trimmed = platform::text::trim_white_space(line);
    // A fence line only toggles the state and is not part of any statement, nor is a language tag
    // on it.
    if (trimmed.starts_with("```")) {
      if (open) close_block(block, found);
      open = !open;
      continue;
    }
    if (open) {
      // Keeps the untrimmed line, since indentation can matter inside a block.
      block.push_back(line);
      continue;
    }
    line_statements(trimmed, found);
  }
  // A fence that is never closed still yields its lines.
  if (open) close_block(block, found);
  std::vector<std::string> out;
  for (std::string& statement : found) {
    // Compares with the previous statement only, so A, A, B, A becomes A, B, A. Repeats dropped
    // here do not count towards the limit.
    if (!out.empty() && out.back() == statement) continue;
    out.push_back(std::move(statement));
    if (out.size() == kMostStatements) break;
  }
  return out;
}

// Gives every test an entry in order, so the judge still sees the names of tests that come after
// the budget is spent.
std::vector<Json> test_excerpts(const state::State& state, std::size_t per_test, std::size_t budget) {
  std::vector<Json> out;
  out.reserve(state.tests.size());
  std::size_t remaining = budget;
  for (const state::Test& test : state.tests) {
    std::string script = state::cut(test.script, std::min(remaining, per_test), 0);
    // Charges the bytes of the cut script, which can exceed its character limit when the text is
    // not ASCII; the clamp keeps the unsigned remainder from wrapping round.
    remaining -= std::min(remaining, script.size());
    Json excerpt = Json::object();
    excerpt["name"] = test.name;
    excerpt["script"] = std::move(script);
    out.push_back(std::move(excerpt));
  }
  return out;
}

std::vector<Json> tests_for_orwick(const state::State& state, std::size_t budget) {
  return test_excerpts(state, 2500, budget);
}

// Asks about the statements not named in an earlier round and names the likeliest unchecked ones.
// It appends its record even when nothing was left to ask, and returns a note only when it
// refuses.
std::optional<std::string> requirements(std::string_view folder, GateState& memory, models::Judge& judge,
                                        const state::State& state, std::vector<Checked>& checked) {
  static const models::QuestionSet kRequirementsSet = models::requirements_set();
  std::vector<std::string> fresh;
  for (std::string& statement : statements(state.task)) {
    if (std::find(memory.named.begin(), memory.named.end(), statement) == memory.named.end()) {
      fresh.push_back(std::move(statement));
    }
  }
  Checked record;
  record.check = "requirements";
  std::vector<std::pair<std::string, double>> kept;
  if (!fresh.empty()) {
    // Built once, because all batches are judged against the same excerpts.
    const Json excerpts = tests_for_orwick(state, kExcerptBudget);
    for (std::size_t first = 0; first < fresh.size(); first += kStatementsPerRequest) {
      // Batches of 20 with a shorter last one: 45 statements go as 20, 20 and 5.
      const std::size_t count = std::min(kStatementsPerRequest, fresh.size() - first);
      Json asked = Json::object();
      asked["task"] = state::cut(state.task, 4000, 0);
      asked["tests"] = excerpts;
      // The keys start at entry_1 in every batch, so an answer is traced back to its statement
      // through `first + k`, here and in the loop below.
      for (std::size_t k = 0; k < count; ++k) asked[fmt::format("entry_{}", k + 1)] = fresh[first + k];
      models::Judgment judgment = judge.judge(models::relevance_set(kRequirementsSet, count), asked);
      for (std::size_t k = 0; k < count; ++k) {
        const std::optional<double> unchecked = judgment.noul(fmt::format("entry_{}", k + 1));
        if (at_least(unchecked, 0.6)) kept.emplace_back(fresh[first + k], *unchecked);
      }
      record.judgments.push_back(std::move(judgment));
    }
  }
  // Likeliest first, before the list is cut to eight; the stable sort leaves equal values in the
  // order of the task.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (kept.size() > kMostNamed) kept.resize(kMostNamed);
  record.refused = !kept.empty();
  for (const auto& [statement, probability] : kept) record.detail.push_back(statement);
  checked.push_back(record);
  if (!record.refused) return std::nullopt;
  // Counted only on a refusal, so a pass that names nothing uses up no round.
  ++memory.requirements_rounds;
  // Remembers just what the note names. Statements beyond the eighth or below the threshold are
  // asked about again in the next round.
  memory.named.insert(memory.named.end(), record.detail.begin(), record.detail.end());
  return requirements_note(record.detail, folder);
}

CheckResult check(double time_fraction, double spend_fraction, std::string_view folder, const Gates& gates,
                  GateState& memory, models::Judge& judge, const state::State& state) {
  static const models::QuestionSet kTargetSet = models::target_set();
  static const models::QuestionSet kCredibleSet = models::credible_set();
  CheckResult result;
  // Admits counts 0 and 1, so this gate refuses at most twice for one `GateState`.
  if (gates.requirements && memory.requirements_rounds <= 1) {
    result.note = requirements(folder, memory, judge, state, result.checked);
    if (result.note) return result;
  }
  if (gates.target && !memory.target_asked) {
    // Set before the answer is known: the target question is put once for one `GateState`,
    // whatever comes of it.
    memory.target_asked = true;
    Json asked = Json::object();
    asked["task"] = state::cut(state.task, 6000, 0);
    asked["tests"] = tests_for_orwick(state, kExcerptBudget);
    models::Judgment judgment = judge.judge(kTargetSet, asked);
    // Needs both answers: target 0.7 with measured 0.4 refuses, while measured 0.5 or a missing
    // value does not. It is worked out before the judgment is moved into the record.
    const bool refused = at_least(judgment.noul("target"), 0.6) && judgment.noul("measured") &&
                         *judgment.noul("measured") < 0.5;
    result.checked.push_back(Checked{"target", {std::move(judgment)}, refused, {}});
    if (refused) {
      result.note = fmt::format(
          "Every frozen test passes, but Orwick judged that the task states a numeric target that no test measures. "
          "Write a test under {} that measures that quantity the way the task states and compares it with the "
          "target, printing the measured value; set freeze_tests to true to add it. Then improve the solution until "
          "it passes, keeping a change only when every other test still passes.",
          folder);
      return result;
    }
  }
  if (gates.credible && memory.credible_rounds <= 1) {
    Json rationales = Json::array();
    // The last four actions, without unsigned wrap-around: six actions start at index 2, three at
    // 0.
    const std::size_t from = state.actions.size() > 4 ? state.actions.size() - 4 : 0;
    for (std::size_t i = from; i < state.actions.size(); ++i) {
      rationales.push_back(
          fmt::format("step {}: {}", state.actions[i].step, state::cut(state.actions[i].rationale, 1200, 0)));
    }
    Json asked = Json::object();
    asked["task"] = state::cut(state.task, 6000, 0);
    asked["rationales"] = std::move(rationales);
    models::Judgment judgment = judge.judge(kCredibleSet, asked);
    const bool refused = at_least(judgment.noul("doubt"), gates.doubt);
    const std::string latest = state.actions.empty() ? std::string() : state.actions.back().rationale;
    Checked record{"credible", {std::move(judgment)}, refused, {}};
    // The record keeps the latest rationale whole; the note quotes at most 500 characters of it.
    if (refused) record.detail.push_back(latest);
    result.checked.push_back(std::move(record));
    if (refused) {
      ++memory.credible_rounds;
      result.note = fmt::format(
          "Every frozen test passes, but Orwick judged that your own recent reasoning doubts the solution (latest: "
          "\"{}\"). Passing your tests isn't enough: find what your reasoning doubts, test it against the task's "
          "statement, and fix it. If the doubt is resolved, say in the rationale why the solution meets every "
          "requirement of the task.",
          state::cut(latest, 500, 0));
      return result;
    }
  }
  // No judge is asked: a round is due while rounds remain and both fractions are below the limit.
  // With a limit of 0.5, time at 0.3 and spend at 0.6 give no round.
  if (memory.adversarial_rounds < gates.adversarial && gates.budget_fraction > time_fraction &&
      gates.budget_fraction > spend_fraction) {
    // Incremented first, so rounds count from 1; with two allowed, the note says 1 of 2, then 2 of
    // 2, and after that this gate lets the work pass.
    const std::uint64_t round = ++memory.adversarial_rounds;
    result.checked.push_back(
        Checked{"adversarial", {}, true, {fmt::format("round {} of {}", round, gates.adversarial)}});
    result.note = fmt::format(
        "Every frozen test passes, and budget is left, so try to break the solution before finishing (round {} of "
        "{}). Reread the task and write at least three new tests under {}, each checking a stated requirement, "
        "output format, value, or edge case that no frozen test checks yet, with expected results derived from the "
        "task's statement or an independent computation, never from what the code prints now. Set freeze_tests to "
        "true to add them, and fix what they find.",
        round, gates.adversarial, folder);
  }
  // Reached with the adversarial note or with none; without a note, `checked` still lists the
  // judgments that were made.
  return result;
}

}  // namespace pellumbrix_loop::gate
