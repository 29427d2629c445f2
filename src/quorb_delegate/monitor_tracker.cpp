/*
 * Reduces an agent's session to facts a judgment can rest on, by counting and comparing texts
 * alone. Tracker::push files each observation and keeps the running counts; rules, state and
 * last_errors only read them, so an observation has to be pushed before it can show in an answer.
 * Part of what they report starts at the mark that looked() moves: marking before asking hides the
 * newest events from those parts. The stall count and the failure counts ignore the mark and
 * restart at a file change instead. The free functions bring commands, paths and headings into one
 * comparable form, so that a command can be matched with what the briefing shows.
 */
#include "quorb_delegate/monitor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <variant>

#include "platform/text.h"
#include "platform/unicode.h"
#include "quorb_delegate/judge.h"
#include "quorb_delegate/requirements.h"
#include "quorb_delegate/stream.h"

namespace quorb_delegate::monitor {

namespace {

// Stops before word number `most` + 1, so 3 keeps three words; the default is the largest size_t
// and so sets no limit.
std::string monitor_joined_words(std::string_view text, std::size_t most = static_cast<std::size_t>(-1)) {
  std::string out;
  std::size_t taken = 0;
  for (std::string_view word : platform::text::split_words(text)) {
    if (taken++ == most) break;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The character that ends just before byte `at` of well-formed-or-not UTF-8 text.
char32_t monitor_char_before(std::string_view text, std::size_t at) {
  // `at` must be above 0. Steps back over at most three continuation bytes, the most a UTF-8
  // character has: for "é" ending at byte 2, byte 1 is a continuation and byte 0 starts the
  // character.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto [code_point, length] = platform::text::decode(text.substr(start, at - start));
  // A decoded length that does not end exactly at `at` means broken bytes; U+FFFD is not
  // alphanumeric, so the caller then sees a word boundary.
  return start + length == at ? code_point : U'\uFFFD';
}

// A match counts as a word when no letter or digit touches it on either side: "done." holds
// "done", while "abandoned" does not, for the "n" before it. The text's start and end count as
// boundaries.
bool monitor_whole_word_at(std::string_view text, std::size_t at, std::size_t length) {
  if (at > 0 && platform::unicode::is_alphanumeric(monitor_char_before(text, at))) return false;
  const std::size_t after = at + length;
  if (after < text.size() && platform::unicode::is_alphanumeric(platform::text::decode(text.substr(after)).first))
    return false;
  return true;
}

bool monitor_is_failure(const stream::kind::CommandCompleted& done) {
  return done.exit_code.has_value() && *done.exit_code != 0;
}

std::string monitor_exit_text(const std::optional<std::int64_t>& code) {
  return code ? fmt::format("{}", *code) : std::string("?");
}

constexpr std::array<std::string_view, 11> monitor_done_phrases = {
    "done",       "complete", "completed", "finished", "implemented", "all tests pass",
    "tests pass", "passes",   "is ready",  "fixed",    "resolved"};

constexpr std::array<std::string_view, 10> monitor_reader_programs = {"cat",  "sed",  "nl",   "wc",   "head",
                                                                      "tail", "less", "more", "stat", "file"};
constexpr std::array<std::string_view, 3> monitor_lister_programs = {"ls", "find", "tree"};

bool monitor_listed(std::string_view name, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The file check of one segment: some argument (not an option) names a briefed file.
bool monitor_names_briefed_file(const std::vector<std::string_view>& args, const std::vector<std::string>& briefed) {
  // Options are skipped, and so are briefed items with a space, which are taken for commands. In
  // `sed -n 1,40p ./src/a.py` the word "1,40p" matches nothing, but the path becomes "src/a.py"
  // and matches a briefed "/app/src/a.py".
  for (std::string_view arg : args) {
    if (arg.starts_with('-')) continue;
    const std::string form = bare(arg);
    for (const std::string& item : briefed)
      if (item.find(' ') == std::string::npos && bare(item) == form) return true;
  }
  return false;
}

}  // namespace

// ---- flags ----

bool Flags::get(std::string_view name) const {
  if (name == "stalled") return stalled;
  if (name == "repeating") return repeating;
  if (name == "rereading") return rereading;
  if (name == "claims_done") return claims_done;
  if (name == "intervene") return stalled || repeating || rereading;
  return false;
}

std::string Flags::names() const {
  std::string out;
  for (std::string_view name : flag_names)
    if (get(name)) {
      if (!out.empty()) out += ", ";
      out += name;
    }
  return out;
}

Json Flags::to_json() const {
  Json out = Json::object();
  // Json keeps insertion order, so the keys come out in the order of flag_names.
  for (std::string_view name : flag_names) out[std::string(name)] = get(name);
  return out;
}

// ---- text functions ----

std::string clip(std::string_view text, std::size_t max_chars) {
  return judge::clip(monitor_joined_words(text), max_chars);
}

std::string command_key(std::string_view command) { return monitor_joined_words(stream::unwrap_shell(command), 3); }

std::string bare(std::string_view text) {
  const auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  // The order matters: quotes hide the prefix, and "./" may follow "/app/". So "'/app/./src/'"
  // gives "src". A plain "/app" lacks the slash and stays as it is, which reads_briefed allows
  // for.
  if (text.starts_with("/app/")) text.remove_prefix(5);
  if (text.starts_with("./")) text.remove_prefix(2);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool claims_done(std::string_view text) {
  // Offsets below are into the lowered copy, since lowering can change a text's length in bytes.
  // The search goes on one byte after a refused match, so "undone, now done" is still found by its
  // second "done".
  const std::string lower = platform::unicode::to_lower(text);
  for (std::string_view phrase : monitor_done_phrases)
    for (std::size_t at = lower.find(phrase); at != std::string::npos; at = lower.find(phrase, at + 1))
      if (monitor_whole_word_at(lower, at, phrase.size())) return true;
  return false;
}

std::vector<std::string> briefed_items(std::string_view briefing) {
  std::vector<std::string> items;
  for (std::string_view line : platform::text::split_lines(briefing)) {
    if (!line.starts_with("### ")) continue;
    std::string_view heading = line.substr(4);
    // Drops the last remark in parentheses: "### src/a.py (first 40 lines)" gives "src/a.py".
    if (const auto cut = heading.rfind(" ("); cut != std::string_view::npos) heading = heading.substr(0, cut);
    std::string_view item = heading;
    // A step heading names its command between backticks, so `ls -la` comes out of "### Step 2:
    // run `ls -la`". A step without a backtick names nothing; an opening one without its partner
    // keeps the rest of the line.
    if (heading.starts_with("Step ")) {
      const std::string_view rest = heading.substr(5);
      const auto open = rest.find('`');
      if (open == std::string_view::npos) continue;
      item = rest.substr(open + 1);
      if (const auto close = item.find('`'); close != std::string_view::npos) item = item.substr(0, close);
    }
    item = platform::text::trim_white_space(item);
    while (item.starts_with("$ ")) item.remove_prefix(2);
    // Trimmed again because white space may follow a removed "$ " prompt; an untrimmed item would
    // slip past the duplicate test.
    item = platform::text::trim_white_space(item);
    if (item.empty() || std::find(items.begin(), items.end(), item) != items.end()) continue;
    items.emplace_back(item);
  }
  return items;
}

bool reads_briefed(std::string_view command, const std::vector<std::string>& briefed) {
  // Both sides of the comparison get single spaces, so a command spaced or wrapped differently
  // from its briefed form still equals it.
  const std::string normal = monitor_joined_words(stream::unwrap_shell(command));
  if (normal.empty()) return false;
  for (const std::string& item : briefed)
    if (monitor_joined_words(item) == normal) return true;
  // Whether the briefing shows some directory listing. Only then does a bare `ls` count as reading
  // something again.
  const bool listing_briefed = std::any_of(briefed.begin(), briefed.end(), [](const std::string& item) {
    return item.find("ls ") != std::string::npos || item.starts_with("find ") || item.find("tree") != std::string::npos;
  });
  std::size_t from = 0;
  // Each pass takes the text up to the next "&", ";" or "|". "cd src && cat a.py" gives "cd src",
  // an empty piece between the two "&", and "cat a.py". The last piece sets `from` past the end,
  // which ends the loop.
  while (from <= normal.size()) {
    const auto to = normal.find_first_of("&;|", from);
    const std::string_view segment = std::string_view(normal).substr(
        from, to == std::string::npos ? std::string::npos : to - from);
    from = to == std::string::npos ? normal.size() + 1 : to + 1;
    std::vector<std::string_view> words = platform::text::split_words(segment);
    if (words.empty()) continue;
    std::string_view program = words.front();
    // "/bin/cat" is compared as "cat".
    if (const auto slash = program.rfind('/'); slash != std::string_view::npos) program = program.substr(slash + 1);
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    if (monitor_listed(program, monitor_lister_programs) && listing_briefed) {
      bool only_here = true;
      for (std::string_view arg : args) {
        if (arg.starts_with('-')) continue;
        const std::string form = bare(arg);
        // "/app/" and "./" arrive here as the empty text, while "/app" and "." keep theirs, so all
        // the spellings of the working folder are covered. A listing of another folder counts only
        // if the briefing names that folder.
        if (!form.empty() && form != "/app" && form != ".") {
          only_here = false;
          break;
        }
      }
      if (only_here) return true;
      if (monitor_names_briefed_file(args, briefed)) return true;
    } else if (monitor_listed(program, monitor_lister_programs) || monitor_listed(program, monitor_reader_programs)) {
      if (monitor_names_briefed_file(args, briefed)) return true;
    }
  }
  return false;
}

Context Context::make(std::string_view task, std::string_view briefing) {
  Context context;
  context.task = std::string(task);
  // The texts are put on one line here once, and copied, so the context does not depend on the
  // task or briefing staying alive.
  for (const requirements::Requirement& requirement : requirements::mechanical(task).requirements)
    context.open.push_back(Open{requirement.id, monitor_joined_words(requirement.text)});
  context.briefed = briefed_items(briefing);
  return context;
}

// ---- tracker ----

void Tracker::push(const session::Observation& observation) {
  // The position this event will take once it is appended at the end; resolved_ is keyed by it, so
  // nothing may be added to events_ before that.
  const std::size_t index = events_.size();
  const stream::Kind& kind = observation.event.kind;
  if (const auto* started = std::get_if<stream::kind::CommandStarted>(&kind)) {
    started_.push_back(started->command);
    resolved_[index] = started->command;
  } else if (const auto* done = std::get_if<stream::kind::CommandCompleted>(&kind)) {
    std::string command;
    // Such a completion carries a call id in place of the command's text. It is paired with the
    // oldest command still open, so started_ must keep the order of the starts; with none open the
    // command stays empty.
    if (done->command.starts_with("toolu_") || done->command.starts_with("call_")) {
      if (!started_.empty()) {
        command = std::move(started_.front());
        started_.pop_front();
      }
    } else {
      command = done->command;
      // Takes the matching start off the queue, or a later completion known only by its id would
      // be paired with a command that has already ended.
      if (const auto same = std::find(started_.begin(), started_.end(), command); same != started_.end())
        started_.erase(same);
    }
    ++since_artifact_;
    if (monitor_is_failure(*done)) {
      // The key is made before `command` is moved into resolved_ below. Runs that differ after the
      // third word share a key: `npm run test a` and `npm run test b` both count as "npm run
      // test".
      std::string key = command_key(command);
      ++failure_counts_[key];
      last_failure_ = std::move(key);
    } else {
      // A completion without a failing exit code ends the current failure but keeps the counts. A
      // key that fails, is followed by a success and fails again therefore stands at 2 and reads
      // as repeating.
      last_failure_.reset();
    }
    resolved_[index] = std::move(command);
  } else if (std::holds_alternative<stream::kind::ArtifactChanged>(kind)) {
    failure_counts_.clear();
    since_artifact_ = 0;
    last_failure_.reset();
  }
  events_.push_back(observation);
}

Flags Tracker::rules(const Context& context, std::uint64_t stall_commands) const {
  Flags flags;
  // Overwritten by each later claim, so the newest claim since the last look decides and an
  // earlier "done" is forgotten.
  const std::string* claim = nullptr;
  for (std::size_t index = last_look_; index < events_.size(); ++index) {
    const stream::Kind& kind = events_[index].event.kind;
    if (!flags.rereading && (std::holds_alternative<stream::kind::CommandStarted>(kind) ||
                             std::holds_alternative<stream::kind::CommandCompleted>(kind))) {
      // Starts and completions both have an entry, so a command that started before the last look
      // can still raise the flag when it completes after it.
      const auto entry = resolved_.find(index);
      if (entry != resolved_.end() && reads_briefed(entry->second, context.briefed)) flags.rereading = true;
    }
    if (const auto* said = std::get_if<stream::kind::AssistantClaim>(&kind)) claim = &said->text;
  }
  if (last_failure_) {
    const auto count = failure_counts_.find(*last_failure_);
    // Needs the latest completed command to have failed and its key to have failed at least twice
    // since the last file change; looks in between do not matter.
    flags.repeating = count != failure_counts_.end() && count->second >= 2;
  }
  flags.claims_done = claim != nullptr && claims_done(*claim);
  // Counts completed commands, failed or not. With a limit of 8 the eighth one without a file
  // change raises the flag, and a limit of 0 raises it at once.
  flags.stalled = since_artifact_ >= stall_commands;
  return flags;
}

std::string Tracker::command_at(std::size_t index) const {
  const auto entry = resolved_.find(index);
  return entry == resolved_.end() ? std::string() : stream::unwrap_shell(entry->second);
}

std::string Tracker::describe(std::size_t index, std::size_t event_chars) const {
  const stream::Kind& kind = events_[index].event.kind;
  if (std::holds_alternative<stream::kind::CommandStarted>(kind)) return "started: " + command_at(index);
  // The output gets half of the event's characters, which leaves room for the exit code and the
  // command when state clips the whole description.
  if (const auto* done = std::get_if<stream::kind::CommandCompleted>(&kind))
    return fmt::format("completed with exit {}: {} \xE2\x86\x92 {}", monitor_exit_text(done->exit_code),
                       command_at(index), judge::clip_tail(done->output, event_chars / 2));
  if (const auto* changed = std::get_if<stream::kind::ArtifactChanged>(&kind))
    return changed->change + " " + changed->path;
  if (const auto* said = std::get_if<stream::kind::AssistantClaim>(&kind)) return "said: " + said->text;
  if (const auto* ended = std::get_if<stream::kind::SessionEnded>(&kind))
    return fmt::format("ended{}: {}", ended->error ? " with an error" : "", ended->result.value_or(""));
  return {};
}

Json Tracker::state(const Context& context, std::string_view trigger, std::size_t recent_shown, std::size_t event_chars,
                    std::size_t open_shown) const {
  Json out = Json::object();
  out["task"] = clip(context.task, 1500);
  Json open = Json::array();
  for (std::size_t i = 0; i < context.open.size() && i < open_shown; ++i)
    open.push_back(Json{{"id", context.open[i].id}, {"text", clip(context.open[i].text, 240)}});
  out["open_requirements"] = std::move(open);
  Json holds = Json::array();
  for (std::size_t i = 0; i < context.briefed.size() && i < 20; ++i) holds.push_back(clip(context.briefed[i], 160));
  out["briefing_holds"] = std::move(holds);

  std::vector<std::size_t> recent;
  // Walks back from the newest event and passes over the kinds describe has no text for, so they
  // do not use up a place. The list is then read in reverse, so Orwick sees the events oldest
  // first.
  for (std::size_t index = events_.size(); index-- > 0 && recent.size() < recent_shown;) {
    const stream::Kind& kind = events_[index].event.kind;
    if (std::holds_alternative<stream::kind::SessionStarted>(kind) ||
        std::holds_alternative<stream::kind::UsageUpdate>(kind))
      continue;
    recent.push_back(index);
  }
  Json shown = Json::array();
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    shown.push_back(Json{{"seq", events_[*it].seq},
                         {"kind", stream::kind_name(events_[*it].event.kind)},
                         {"what", clip(describe(*it, event_chars), event_chars)}});
  out["recent_events"] = std::move(shown);

  std::uint64_t artifact_changes = 0;
  std::uint64_t failed = 0;
  for (std::size_t index = last_look_; index < events_.size(); ++index) {
    const stream::Kind& kind = events_[index].event.kind;
    if (std::holds_alternative<stream::kind::ArtifactChanged>(kind)) ++artifact_changes;
    if (const auto* done = std::get_if<stream::kind::CommandCompleted>(&kind); done && monitor_is_failure(*done))
      ++failed;
  }
  Json since = Json::object();
  // The min keeps the unsigned difference from wrapping below zero.
  since["events"] = static_cast<std::uint64_t>(events_.size() - std::min(last_look_, events_.size()));
  since["artifact_changes"] = artifact_changes;
  since["failed_commands"] = failed;
  // Unlike its neighbours this runs across looks: three commands before the look and two after it,
  // with no file change, give 5 here.
  since["commands_since_last_artifact_change"] = since_artifact_;
  out["since_last_look"] = std::move(since);
  out["trigger"] = std::string(trigger);
  return out;
}

std::vector<std::string> Tracker::last_errors(std::size_t n) const {
  std::vector<std::string> lines;
  // Searches the whole session, so errors from before the last look or the last file change are
  // listed too.
  for (std::size_t index = events_.size(); index-- > 0 && lines.size() < n;) {
    const auto* done = std::get_if<stream::kind::CommandCompleted>(&events_[index].event.kind);
    if (done == nullptr || !monitor_is_failure(*done)) continue;
    // The exit code is present, since a failure requires one. The output is trimmed first so that
    // closing blank lines do not use up the 400 characters.
    lines.push_back(fmt::format("`{}` exited {}: {}", clip(command_at(index), 160), *done->exit_code,
                                judge::clip_tail(platform::text::trim_white_space(done->output), 400)));
  }
  return lines;
}

}  // namespace quorb_delegate::monitor
