// Earlier turns of a task and the engine prompt that continues them.
#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "platform/files.h"
#include "platform/json_edit.h"
#include "platform/text.h"
#include "quorb/task/adapter/host.h"

namespace quorb::task::adapter {

namespace fs = std::filesystem;
using atif::document::Source;
using atif::document::Step;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t turn_text_limit = 4'096;
constexpr std::size_t turns_kept = 8;

// Calls `line` for each line of the file, read piece by piece.
bool turns_each_line(const fs::path& path, const std::function<void(std::string_view)>& line) {
  std::string pending;
  auto read = platform::files::read_pieces(path, [&](std::string_view piece) {
    pending.append(piece);
    std::size_t start = 0;
    // Pieces end anywhere, so the unfinished tail stays for the next piece: "ab\ncd\ne" hands out
    // "ab" and "cd", leaves `start` at 6 and keeps "e".
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      line(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  });
  if (!read) return false;
  // The last line may lack a newline. After a final newline this passes an empty line, which the
  // substring tests in both callers drop.
  line(pending);
  return true;
}

// Takes a null pointer, so a lookup result can be passed unchecked. The string test must come
// before `get_ref`, which rejects other types.
bool turns_not_blank(const Json* value) {
  return value && value->is_string() && !platform::text::trim_white_space(value->get_ref<const std::string&>()).empty();
}

}  // namespace

std::string cut_turn_text(std::string_view text) {
  // The limit counts bytes, not characters: 4,096 bytes pass unchanged. The ellipsis is added
  // after the cut and does not count towards the limit.
  if (text.size() <= turn_text_limit) return std::string(text);
  return std::string(platform::text::prefix_within(text, turn_text_limit)) + "\u2026";
}

// Gives one step, or two when the turn has a reply, user first. Both carry the turn number under
// "carried_from", which marks them as belonging to an earlier run.
std::vector<Step> EarlierTurn::steps() const {
  Json from = Json::object();
  from["turn"] = turn;
  std::vector<Step> out{Step::said(Source::User, prompt).noting("carried_from", from)};
  if (reply) out.push_back(Step::said(Source::Agent, *reply).noting("carried_from", from));
  return out;
}

// Scans the whole trace and lets each later hit overwrite the one before, so what remains is the
// last reply.
std::optional<std::string> last_reply(const fs::path& trace) {
  std::optional<std::string> reply;
  const bool read = turns_each_line(trace, [&](std::string_view line) {
    // Most lines of a long trace are outputs and results: parse only the few that
    // can hold a reply.
    if (line.find("\"step\"") == std::string_view::npos) return;
    // The fragment `gent"` matches both spellings of the agent source. These tests may let a wrong
    // line through, since the text can occur anywhere in it; the parsed members below decide.
    if (line.find("gent\"") == std::string_view::npos && line.find("\"reply\"") == std::string_view::npos &&
        line.find("\"rationale\"") == std::string_view::npos) {
      return;
    }
    // With exceptions off, a malformed line such as a half-written last one comes back discarded
    // and is skipped, without ending the scan.
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    const Json* record = platform::json::member_at(value, {"record"});
    if (!record || !record->is_string() || record->get_ref<const std::string&>() != "step") return;
    const Json* step = platform::json::member_at(value, {"step"});
    if (!step) return;
    const Json* source = platform::json::member_at(*step, {"source"});
    const Json* message = platform::json::member_at(*step, {"message"});
    const bool agent = source && source->is_string() &&
                       (source->get_ref<const std::string&>() == "Agent" ||
                        source->get_ref<const std::string&>() == "agent");
    const Json* generated_reply = platform::json::member_at(
        *step, {"extensions", "pellumbrix", "event", "generated", "action", "Ok", "reply"});
    const Json* rationale = platform::json::member_at(
        *step, {"extensions", "pellumbrix", "event", "generated", "action", "Ok", "rationale"});
    // Within one step an agent message wins over a generated reply, and that over a rationale.
    // Blank text counts as missing, so a blank step never wipes out a reply found earlier.
    if (agent && turns_not_blank(message)) {
      reply = message->get<std::string>();
    } else if (turns_not_blank(generated_reply)) {
      reply = generated_reply->get<std::string>();
    } else if (turns_not_blank(rationale)) {
      reply = rationale->get<std::string>();
    }
  });
  // A reply found before a failed read is dropped too, as a later one could have been in the
  // unread part.
  if (!read || !reply) return std::nullopt;
  return cut_turn_text(*reply);
}

std::vector<EarlierTurn> earlier_turns(const fs::path& store, const Task& task) {
  std::vector<EarlierTurn> out;
  // With 11 earlier turns `first` is 3: indexes 3 to 10 are kept and numbered 4 to 11, so numbers
  // stay those of the whole conversation.
  const std::size_t first = task.earlier.size() > turns_kept ? task.earlier.size() - turns_kept : 0;
  // Only the newest turns are kept, so only their traces are read.
  for (std::size_t i = first; i < task.earlier.size(); ++i) {
    const auto& run = task.earlier[i];
    out.push_back(
        EarlierTurn{cut_turn_text(run.admission.context.prompt), last_reply(store / run.admission.trace_file), i + 1});
  }
  return out;
}

// Without earlier turns the prompt goes through unchanged, with no heading. A turn without a reply
// shows only its user part.
std::string conversation_prompt(const std::vector<EarlierTurn>& turns, std::string_view prompt) {
  if (turns.empty()) return std::string(prompt);
  std::string out = "This continues an earlier conversation in this repository. Earlier turns, oldest first:\n";
  for (const auto& turn : turns) {
    out += fmt::format("\nUser (turn {}):\n{}\n", turn.turn, turn.prompt);
    if (turn.reply) out += fmt::format("\nQuorb (turn {}):\n{}\n", turn.turn, *turn.reply);
  }
  out += "\nThe user's new message:\n";
  out += prompt;
  return out;
}

std::string Host::engine_prompt() const { return conversation_prompt(turns_, admission_.context.prompt); }

// Goes from the newest run to the oldest and stops at the first trace that has the key. Inside one
// trace the last line with the key wins.
std::optional<Json> Host::earlier_note(std::string_view key) const {
  for (auto run = task_.earlier.rbegin(); run != task_.earlier.rend(); ++run) {
    std::optional<Json> newest;
    // Dumping the key adds the quotes and escapes it would have in the trace, so the cheap
    // substring test looks for the written form.
    const std::string quoted_key = Json(std::string(key)).dump();
    const bool read = turns_each_line(store() / run->admission.trace_file, [&](std::string_view line) {
      if (line.find(quoted_key) == std::string_view::npos) return;
      Json value = Json::parse(line, nullptr, false);
      if (value.is_discarded()) return;
      const Json* extensions = platform::json::member_at(value, {"step", "extensions"});
      if (!extensions || !extensions->is_object()) return;
      auto found = extensions->find(std::string(key));
      if (found != extensions->end()) newest = *found;
    });
    // A trace that cannot be read to its end is passed over, and the next older run is tried.
    if (read && newest) return newest;
  }
  return std::nullopt;
}

}  // namespace quorb::task::adapter
