// The figures of a run's final metrics that look at how the agent worked.
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "atif/detail.h"
#include "atif/document.h"

namespace atif::document {
namespace {

// Entries are compared with the whole program name from `program_of`, case included, so a path or
// an argument in this list would match nothing.
constexpr std::string_view reading_programs[] = {"cat", "sed", "head", "tail", "less", "bat"};
constexpr std::string_view searching_programs[] = {"grep", "rg", "ag", "ack", "fgrep", "egrep"};
constexpr std::size_t what_chars = 200;

// Splits `text` at every occurrence of `separator`, empty pieces included.
template <class F>
void split(std::string_view text, std::string_view separator, F&& piece) {
  // A text with n separators gives n + 1 pieces: "a;;b" gives "a", "" and "b", and an empty text
  // gives one empty piece. `separator` must not be empty, because an empty one is found at 0
  // forever and the loop would not end.
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      piece(text);
      return;
    }
    piece(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// Only the first stage of a pipeline counts: "cat log | grep x" yields "cat". `shell_runs` has
// already split at "||", so a '|' met here is a pipe.
std::optional<std::string> program_of(std::string_view run) {
  run = run.substr(0, run.find('|'));
  std::vector<std::string_view> words;
  detail::for_each_word(run, [&](std::string_view w) { words.push_back(w); });
  std::size_t i = 0;
  while (i < words.size() && (words[i] == "sudo" || words[i] == "cd" || words[i].find('=') != std::string_view::npos)) {
    ++i;
  }
  if (i == words.size()) return std::nullopt;
  // Git is known by its subcommand, so "git grep foo" yields "grep" and counts as a search. A bare
  // "git" yields nothing.
  if (words[i] == "git") {
    if (i + 1 == words.size()) return std::nullopt;
    return std::string(words[i + 1]);
  }
  const std::string_view word = words[i];
  // A program called by path is reduced to its last component: "/usr/bin/rg" becomes "rg".
  const std::size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Taking the array by reference lets N be deduced, so the lists can grow without a change here. A
// run without a program is in no set.
template <std::size_t N>
bool in(const std::optional<std::string>& program, const std::string_view (&set)[N]) {
  if (!program) return false;
  for (std::string_view p : set) {
    if (*program == p) return true;
  }
  return false;
}

// The command of a shell tool call, when the call is one.
const std::string* shell_command(const Call& call) {
  // The returned pointer leads into the call's own arguments and is good only while the call lives
  // unchanged.
  if (call.name != "shell" || !call.arguments->is_object()) return nullptr;
  auto it = call.arguments->find("command");
  if (it == call.arguments->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const Json::string_t&>();
}

// Counts calls, not programs: the `break` stops at the first match, so "cat a; cat b" adds 1. A
// call such as "cat a; grep x b" adds 1 to the reads and 1 to the searches, as each set is counted
// in its own pass.
template <std::size_t N>
std::uint64_t count_shell_calls(const std::vector<Step>& steps, const std::string_view (&set)[N]) {
  std::uint64_t count = 0;
  for (const Call* call : tool_calls(steps)) {
    const std::string* command = shell_command(*call);
    if (command == nullptr) continue;
    for (const auto& run : shell_runs(*command)) {
      if (in(run.program, set)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The view points into `arguments`. A missing member, one that is not a string and an empty string
// all give the same empty view.
std::string_view string_member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get_ref<const Json::string_t&>();
}

}  // namespace

// The pointers lead into `steps`, so the vector must outlive them and must not be changed while
// they are in use.
std::vector<const Call*> tool_calls(const std::vector<Step>& steps) {
  std::vector<const Call*> calls;
  for (const auto& step : steps) {
    if (step.call && !step.call->is_decision()) calls.push_back(&*step.call);
  }
  return calls;
}

Json decision_calls(const std::vector<Step>& steps) {
  struct Entry {
    std::string_view name;
    std::uint64_t asked = 0, failed = 0, duration_ms = 0;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, std::size_t> index;  // keeps first-call order in `entries`
  std::uint64_t total = 0;
  for (const auto& step : steps) {
    if (!step.call || !step.call->is_decision()) continue;
    const Call& call = *step.call;
    // `emplace` leaves an existing name untouched and returns its old index, so an entry is added
    // only when the name is new. Indexes are kept rather than pointers because growing `entries`
    // moves its elements.
    auto [it, added] = index.emplace(call.name, entries.size());
    if (added) entries.push_back({call.name});
    Entry& e = entries[it->second];
    ++e.asked;
    if (call.outcome == Outcome::Failed) ++e.failed;
    e.duration_ms = detail::saturating_add(e.duration_ms, call.milliseconds);
    ++total;
  }
  Json by_name = Json::array();
  for (const auto& e : entries) {
    Json entry = Json::object();
    entry["name"] = e.name;
    entry["asked"] = e.asked;
    entry["failed"] = e.failed;
    entry["duration_ms"] = e.duration_ms;
    by_name.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["total"] = total;
  out["by_name"] = std::move(by_name);
  return out;
}

// Each separator is applied to the pieces of the one before: "cd a && cat b || true; ls" gives
// four runs, "cd a ", " cat b ", " true" and " ls". The runs keep their order and surrounding
// spaces.
std::vector<ShellRun> shell_runs(std::string_view command) {
  std::vector<ShellRun> runs;
  split(command, ";", [&](std::string_view a) {
    split(a, "\n", [&](std::string_view b) {
      split(b, "&&", [&](std::string_view c) {
        split(c, "||", [&](std::string_view run) { runs.push_back({std::string(run), program_of(run)}); });
      });
    });
  });
  return runs;
}

std::uint64_t reads_total(const std::vector<Step>& steps) { return count_shell_calls(steps, reading_programs); }

std::uint64_t search_calls_total(const std::vector<Step>& steps) {
  return count_shell_calls(steps, searching_programs);
}

// Gives 0 when there are no tool calls.
std::uint64_t largest_tool_result_chars(const std::vector<Step>& steps) {
  std::uint64_t largest = 0;
  for (const Call* call : tool_calls(steps)) largest = std::max(largest, detail::char_count(call->output));
  return largest;
}

std::uint64_t median_inter_round_text_chars(const std::vector<Step>& steps) {
  std::vector<std::uint64_t> lengths;
  for (const auto& step : steps) {
    if (step.source == Source::Agent && !step.call) lengths.push_back(detail::char_count(step.message));
  }
  // The last text is left out of the median, so with fewer than two texts nothing would remain. It
  // has to go before the sort, while the last element is still the latest message.
  if (lengths.size() < 2) return 0;
  lengths.pop_back();
  std::sort(lengths.begin(), lengths.end());
  const std::size_t m = lengths.size();
  if (m % 2 == 1) return lengths[m / 2];
  const std::uint64_t a = lengths[m / 2 - 1], b = lengths[m / 2];
  // Halving before adding avoids an overflow of a + b, and the last term gives back what two odd
  // halves lose: 3 and 5 give 1 + 2 + 1 = 4, while 3 and 6 give 1 + 3 + 0 = 4, rounded down.
  return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

// The text is the identity `waste` groups by. For a shell call only `workdir` and `command` enter
// it, so calls that differ in any other argument count as the same; other tools are told apart by
// all their arguments.
std::string intent(std::string_view name, const Json& arguments) {
  std::string out(name);
  out.push_back(' ');
  if (name == "shell") {
    out.push_back('[');
    append_string(out, string_member(arguments, "workdir"));
    out.push_back(',');
    append_string(out, string_member(arguments, "command"));
    out.push_back(']');
  } else {
    out += canonical(arguments);
  }
  return out;
}

Json waste(const std::vector<Step>& steps) {
  struct Entry {
    std::string intent;
    std::uint64_t count = 0, total_ms = 0;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> index;  // keeps first-call order in `entries`
  for (const Call* call : tool_calls(steps)) {
    if (call->arguments->is_null()) continue;
    std::string text = intent(call->name, *call->arguments);
    auto it = index.find(text);
    if (it == index.end()) {
      // `emplace` copies the text here, before the next line moves it into the entry; the other
      // order would index an emptied string.
      index.emplace(text, entries.size());
      entries.push_back({std::move(text), 1, call->milliseconds});
    } else {
      Entry& e = entries[it->second];
      ++e.count;
      e.total_ms = detail::saturating_add(e.total_ms, call->milliseconds);
    }
  }
  // Pointers into `entries` are possible from here on because the vector no longer grows.
  std::vector<const Entry*> repeated;
  for (const auto& e : entries) {
    if (e.count >= 2) repeated.push_back(&e);
  }
  // Most executions come first, then the longest total time; the stable sort leaves full ties in
  // the order of their first call.
  std::stable_sort(repeated.begin(), repeated.end(), [](const Entry* a, const Entry* b) {
    if (a->count != b->count) return a->count > b->count;
    return a->total_ms > b->total_ms;
  });
  std::uint64_t repeated_calls = 0, wasted_total = 0;
  Json list = Json::array();
  for (const Entry* e : repeated) {
    // The first execution counts as useful and each further one costs the average, rounded down: 3
    // executions in 100 ms waste 2 * 33 = 66. The count is at least 2 here, and the product cannot
    // exceed `total_ms`, so it cannot overflow.
    const std::uint64_t wasted = (e->count - 1) * (e->total_ms / e->count);
    repeated_calls = detail::saturating_add(repeated_calls, e->count - 1);
    wasted_total = detail::saturating_add(wasted_total, wasted);
    Json item = Json::object();
    // The limit is in characters, not bytes: 200 are shown whole, 201 become the first 200 and an
    // ellipsis.
    if (detail::char_count(e->intent) <= what_chars) {
      item["what"] = e->intent;
    } else {
      item["what"] = std::string(detail::first_chars(e->intent, what_chars)) + "\u2026";
    }
    item["executions"] = e->count;
    item["duration_ms"] = e->total_ms;
    item["wasted_ms"] = wasted;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["repeated_calls"] = repeated_calls;
  out["wasted_ms"] = wasted_total;
  out["repeated"] = std::move(list);
  return out;
}

}  // namespace atif::document
