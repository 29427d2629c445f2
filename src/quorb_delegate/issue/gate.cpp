// The issue gate's stale-dependents check and the fix turn's request.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "orwick/client.h"
#include "orwick/questions.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorb_delegate/component/orwick.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/issue.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/record.h"

namespace quorb_delegate::issue {

namespace fs = std::filesystem;

namespace {

// Collection in `excerpts` stops once this many different (file, name) pairs are held; hunks
// further down the diff are then not looked at.
constexpr std::size_t stale_max_definitions = 8;
constexpr std::size_t stale_max_excerpts = 16;
// Above this number the bare matches are dropped as a whole, not cut to fit: 15 are kept, 16 add
// nothing, and just the `stem::name` matches remain.
constexpr std::size_t stale_max_bare_uses = 15;
constexpr std::size_t stale_diff_chars = 10'000;
constexpr std::size_t request_diff_chars = 14'000;
constexpr std::size_t stale_source_limit = 64u << 20;

// Reads the index, not the working files, so an edit shows up here only once it is staged. When
// git gives no result the diff is empty, which callers cannot tell from a change that touches
// nothing.
std::string stale_staged_diff(const fs::path& worktree, std::string_view context) {
  return command(worktree, "git", {"diff", "--cached", std::string(context)}).value_or(std::string());
}

// A worktree file as lines; none when it cannot be read as text. A symbolic link
// at the path is not followed: excerpts go to Orwick, and a link could name a file
// outside the checkout.
std::optional<std::vector<std::string>> stale_read_lines(const fs::path& file) {
  auto text = platform::files::read_file(file, stale_source_limit, platform::files::Links::refuse,
                                         platform::files::Wipe::never);
  // Invalid UTF-8 is turned away here because these lines end up in the JSON state for Orwick, and
  // nlohmann's serializer throws on such bytes by default.
  if (!text || !platform::text::is_utf8(*text)) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view line : platform::text::split_lines(*text)) out.emplace_back(line);
  return out;
}

// The uses git grep finds for one fixed word.
std::vector<Use> stale_grep(const fs::path& worktree, const std::string& pattern, std::string_view name) {
  std::vector<Use> out;
  // "-e" keeps a pattern that begins with "-" (a file stem can) from reading as an option.
  auto found = command(worktree, "git", {"grep", "-n", "-w", "-F", "-e", pattern, "--", "*.rs"});
  if (!found) return out;
  for (std::string_view line : platform::text::split_lines(*found)) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto number = platform::text::unsigned_decimal(line.substr(first + 1, second - first - 1));
    if (!number) continue;
    // A line that itself defines the name is no use of it, whichever file it is in.
    if (defined_name(line.substr(second + 1)) == name) continue;
    out.emplace_back(std::string(line.substr(0, first)), *number);
  }
  return out;
}

}  // namespace

// Searches for the name qualified by its file's stem, then for the name alone. For "src/table.rs"
// and `rows` the words are `table::rows` and `rows`. The qualified matches are kept whatever their
// number, since they are far less likely to mean another item of the same name.
std::vector<Use> uses(const fs::path& worktree, std::string_view file, std::string_view name) {
  const fs::path stem_path = fs::path(file).stem();
  const std::string stem = platform::text::is_utf8(stem_path.native()) ? stem_path.native() : std::string();
  std::vector<Use> found = stale_grep(worktree, fmt::format("{}::{}", stem, name), name);
  const std::vector<Use> bare = stale_grep(worktree, std::string(name), name);
  if (bare.size() <= stale_max_bare_uses) {
    // A line with `table::rows` matches both searches, so each bare match is compared with the
    // qualified ones. Their count is kept instead of an iterator because `push_back` may
    // reallocate `found`.
    const std::size_t qualified = found.size();
    for (const Use& use : bare) {
      if (std::find(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(qualified), use) ==
          found.begin() + static_cast<std::ptrdiff_t>(qualified)) {
        found.push_back(use);
      }
    }
  }
  // Uses in the defining file come first, and the stable sort keeps the order of the searches
  // within both groups. The order matters: `excerpts` takes uses from the front until its limit is
  // reached.
  std::stable_sort(found.begin(), found.end(),
                   [file](const Use& a, const Use& b) { return a.first == file && b.first != file; });
  return found;
}

// Goes from staged hunks to the definitions they fall in, and from those to numbered windows of
// code around each use. Line numbers from the index are looked up in worktree files, so the two
// must agree; `gate_with_base` stages everything before this runs.
std::vector<Excerpt> excerpts(const fs::path& worktree) {
  // The changed definitions: (file, name) at or above each Rust hunk.
  const std::string diff = stale_staged_diff(worktree, "-U0");
  std::vector<std::pair<std::string, std::string>> changed;
  DiffWalk walk(diff);
  while (changed.size() < stale_max_definitions) {
    auto line = walk.next();
    if (!line) break;
    if (line->kind != DiffLine::Kind::hunk || file_kind(walk.file()) != FileKind::rust || !line->start) continue;
    const auto lines = stale_read_lines(worktree / fs::path(walk.file()));
    if (!lines) continue;
    for (std::uint64_t at = std::min<std::uint64_t>(*line->start, lines->size()); at >= 1; --at) {
      if (auto name = defined_name((*lines)[at - 1])) {
        std::pair<std::string, std::string> definition(std::string(walk.file()), std::move(*name));
        // Several hunks in one function take up one place of the limit.
        if (std::find(changed.begin(), changed.end(), definition) == changed.end()) changed.push_back(definition);
        break;
      }
    }
  }
  std::vector<Excerpt> out;
  for (const auto& [file, name] : changed) {
    for (const Use& use : uses(worktree, file, name)) {
      // The limit is shared by all definitions, so the uses of an early one can leave no room for
      // later ones.
      if (out.size() >= stale_max_excerpts) return out;
      const auto lines = stale_read_lines(worktree / fs::path(use.first));
      if (!lines) continue;
      const std::uint64_t at = use.second;
      const std::uint64_t first = at < 21 ? 0 : at - 21;
      const std::uint64_t end = std::min<std::uint64_t>(lines->size(), at + 10);
      Excerpt excerpt{use.first, name, {}, at, first + 1, end};
      for (std::uint64_t k = first; k < end; ++k) {
        if (k > first) excerpt.text.push_back('\n');
        // `stale_dependents` hands this numbered text both to Orwick and to `fixed_offset`, so a
        // change of the format reaches both.
        excerpt.text += fmt::format("{:>5} {}", k + 1, (*lines)[k]);
      }
      out.push_back(std::move(excerpt));
    }
  }
  return out;
}

namespace {

// The excerpts the change neither edits around nor exercises with a new assertion.
std::vector<Excerpt> stale_candidates(const fs::path& worktree, std::string_view diff) {
  const auto covered = edited_lines(diff);
  std::vector<std::string_view> assertions;
  for (std::string_view line : platform::text::split_lines(diff)) {
    if (line.starts_with('+') && line.find("assert", 1) != std::string_view::npos) assertions.push_back(line.substr(1));
  }
  std::vector<Excerpt> kept;
  for (Excerpt& excerpt : excerpts(worktree)) {
    const bool edited = std::any_of(covered.begin(), covered.end(), [&excerpt](const auto& pair) {
      return pair.first == excerpt.path && excerpt.from <= pair.second && pair.second <= excerpt.to;
    });
    if (edited) continue;
    // With the bracket, an added assertion counts only where it calls the name on the same line:
    // `rows(` is found in `assert_eq!(rows(2), 5)` but not in `assert!(rows_ok)`.
    const std::string call = excerpt.name + "(";
    const bool asserted = std::any_of(assertions.begin(), assertions.end(), [&call](std::string_view line) {
      return line.find(call) != std::string_view::npos;
    });
    if (!asserted) kept.push_back(std::move(excerpt));
  }
  return kept;
}

}  // namespace

// A use is reported on either of two grounds: the change grows the list the name returns and the
// excerpt has a fixed offset, or Orwick's answer passes the threshold. The diff without context
// serves the line comparisons, the one with three lines of context is what Orwick reads.
std::vector<std::string> stale_dependents(const fs::path& worktree,
                                          const std::shared_ptr<const ::orwick::client::Client>& orwick,
                                          const record::Recorder& recorder) {
  namespace ow = quorb_delegate::component::orwick;
  const std::string zero = stale_staged_diff(worktree, "-U0");
  const std::vector<Excerpt> candidates = stale_candidates(worktree, zero);
  if (candidates.empty()) return {};
  const std::string three = stale_staged_diff(worktree, "-U3");

  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["diff"] = judge::clip(three, stale_diff_chars);
  nlohmann::ordered_json described = nlohmann::ordered_json::object();
  ::orwick::questions::Questions questions;
  for (std::size_t k = 1; k <= candidates.size(); ++k) {
    const Excerpt& e = candidates[k - 1];
    // The number ties three things together: excerpt `u1` in the state, question `depends_1` that
    // points to `uses.u1`, and the answer read back below under `depends_1`. Both loops must count
    // from 1 over the same unchanged list.
    const std::string id = fmt::format("u{}", k);
    described[id] = fmt::format("{}:{} uses `{}`\n{}", e.path, e.line, e.name, e.text);
    questions.with(
        fmt::format("depends_{}", k),
        ::orwick::questions::Noul{
            ::orwick::questions::Entry(fmt::format(
                "Does the code in `uses.{}` depend on how many items, or which positions, the changed code in `diff` produces, such as an index offset, a fixed count, or a row number, and does the change alter that number or those positions without this code being updated to match?",
                id)),
            std::nullopt});
  }
  state["uses"] = std::move(described);
  const ow::OrwickMode mode = orwick ? ow::OrwickMode::live(*orwick) : ow::OrwickMode::off();
  const ow::Asked asked = ow::ask("orwick_stale_dependents-1", std::move(questions), std::nullopt, std::move(state),
                                  "issue.gate", "orwick_stale_dependents", std::nullopt, mode, recorder);

  const std::vector<std::string> grown = grown_lists(worktree, zero);
  const decision::Setting& setting = decision::issue_turn_depends;
  std::vector<std::string> problems;
  for (std::size_t k = 1; k <= candidates.size(); ++k) {
    const Excerpt& e = candidates[k - 1];
    const std::optional<double> p = asked.gate(fmt::format("depends_{}", k), setting.name, setting.threshold());
    const bool offset = std::find(grown.begin(), grown.end(), e.name) != grown.end() && fixed_offset(e.text);
    std::string reason;
    // The fixed offset is tested first and needs no answer, so it still reports when there is no
    // client or when Orwick's answer is below the threshold.
    if (offset) {
      reason = "the change adds items to what it returns, and this code uses a fixed offset";
    } else if (p && setting.yes(*p)) {
      reason = fmt::format("Orwick {:.2f}", *p);
    } else {
      continue;
    }
    problems.push_back(fmt::format(
        "{}:{} depends on the number or positions of what `{}` produces, and the change alters them ({}); update that code to match and add an assertion that calls it and checks the selected line holds a data row's content, not only its index",
        e.path, e.line, e.name, reason));
  }
  return problems;
}

Gate gate_in_against(const fs::path& worktree, const record::Recorder& recorder, const std::vector<std::string>& extra,
                     const std::shared_ptr<const ::orwick::client::Client>& orwick,
                     const std::optional<seal::Seal>& seal, const std::optional<fs::path>& target,
                     const std::optional<std::string>& base, const confined::Given& given) {
  // A given base wins over `origin/main`. If that cannot be resolved either, the base stays empty
  // and is passed on so.
  std::optional<std::string> resolved = base;
  if (!resolved) {
    if (auto head = command(worktree, "git", {"rev-parse", "origin/main"})) resolved = std::move(*head);
  }
  return gate_with_base(worktree, recorder, extra, orwick, seal, target, resolved, given);
}

Gate gate_with_base(const fs::path& worktree, const record::Recorder& recorder, const std::vector<std::string>& extra,
                    const std::shared_ptr<const ::orwick::client::Client>& orwick,
                    const std::optional<seal::Seal>& seal, const std::optional<fs::path>& target,
                    const std::optional<std::string>& base, const confined::Given& given,
                    const std::optional<fs::path>& checked) {
  Gate gate;
  // Nothing more is read of, or run in, a worktree whose git changed.
  if (auto added = git(worktree, {"add", "-A"}); !added && added.error().kind == host_git::Failure::Kind::changed) {
    // Copied first and moved second; the other way round `changed` would take a moved-from string.
    gate.changed = added.error().text;
    gate.problems.push_back(std::move(added.error().text));
    return gate;
  }
  const std::string diff = stale_staged_diff(worktree, "-U0");
  std::vector<std::string> packages = changed_packages(worktree, diff);
  for (const std::string& package : extra) {
    if (std::find(packages.begin(), packages.end(), package) == packages.end()) packages.push_back(package);
  }
  // Only the test runs use `checked`; the diffs, the package list and the checks after the tests
  // still read `worktree`.
  auto setup = confined::Setup::for_run_in(checked.value_or(worktree), seal, target);
  if (setup) {
    setup->given = given;
    if (checked) {
      setup->repository = worktree;
      setup->own_copy = true;
      setup->workspace = worktree;
    }
  }
  if (!setup) {
    // A failed setup becomes a problem instead of an early return, so the change does not pass as
    // tested and the diff checks still run. The confinement then keeps its default.
    gate.problems.push_back(fmt::format("the tests could not run: {}", setup.error()));
  } else {
    confined::Outcome outcome = confined::run_with_base(packages, *setup, base);
    gate.problems = std::move(outcome.problems);
    gate.confinement = std::move(outcome.confinement);
  }
  // An interrupted program stops: the diff checks, which may ask the decision
  // service, would only delay its end.
  if (platform::signals::interrupt_token().stop_requested()) return gate;
  for (auto* found : {&unsourced_figures, &broken_links}) {
    std::vector<std::string> more = (*found)(worktree, diff);
    gate.problems.insert(gate.problems.end(), more.begin(), more.end());
  }
  std::vector<std::string> stale = stale_dependents(worktree, orwick, recorder);
  gate.problems.insert(gate.problems.end(), stale.begin(), stale.end());
  return gate;
}

// Writes the problems as a list, then the diff, clipped so that a large change cannot swell the
// request.
std::string review_request(std::uint64_t issue, const std::vector<std::string>& problems, std::string_view diff) {
  std::string out = fmt::format("# Fix these problems in the change for issue #{} before it lands\n\n", issue);
  out +=
      "The host found them by running the tests and checking the diff; fix each one, then run the failing tests again.\n\n";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += fmt::format("- {}", problems[i]);
  }
  out += "\n\n## The diff\n\n```diff\n";
  out += judge::clip(diff, request_diff_chars);
  out += "\n```\n";
  return out;
}

// Shows the change as last staged; edits made since then are not in the request.
std::string fix_request(const fs::path& worktree, std::uint64_t issue, const std::vector<std::string>& problems) {
  return review_request(issue, problems, stale_staged_diff(worktree, "-U3"));
}

}  // namespace quorb_delegate::issue
