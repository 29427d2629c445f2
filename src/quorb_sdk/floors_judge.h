#pragma once
// The floors' judgement of a reading (quorb_sdk/detail/command_reading.h): the
// first step of the command that crosses a floor, and whether the command can be
// judged at all. A reading that cannot be judged gets the unreadable-command
// refusal, which the Git guard and the fence give as the floors do.
// Internal to quorb_sdk; pure functions of the reading.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_sdk/detail/command_reading.h"
#include "quorb_sdk/floors.h"

namespace quorb_sdk::floors::detail {

// The floors' judgement of a whole reading: the first floor found, and the first
// command that may cross a floor the reader cannot name.
struct CommandVerdict {
  std::optional<HeldStep> held;
  std::optional<Unread> opaque = std::nullopt;
};
CommandVerdict command_verdict(const ReadScripts& read);

// The unreadable-command refusal that names what could not be read and how to
// write it readably.
std::string unread_refusal(const Unread& unread);

// The unreadable-command refusal of a reading and its judgement: PowerShell it
// cannot read, a text left unread, or a program word it cannot resolve that may
// start a floor's program with words it cannot read either; none when the
// command can be judged.
std::optional<std::string> verdict_refusal(const ReadScripts& read, const CommandVerdict& verdict);

// The same, judging the reading first where every text of it was read.
std::optional<std::string> reading_refusal(const ReadScripts& read);

// One shell command read once, in the place of its call, and judged once by the
// floors: the reading every guard that judges the call takes (the floors, the
// Git guard, the fence), the floors' verdict, and the unreadable-command
// refusal when the command cannot be judged. Read-only once made.
struct JudgedReading {
  std::string text;
  Place place;
  ReadScripts read;
  CommandVerdict verdict;
  std::optional<std::string> refusal;
};
std::shared_ptr<const JudgedReading> judged_reading(std::string_view text, const Place& place);

// The readings the guards of one registry share: the floors' hook reads a shell
// call, and the guards that judge the same call after it (the fence and the Git
// guard behind it) take that reading instead of reading the text again. It holds
// the last reading it made; a call of another text or place is read anew. Any
// thread may ask it.
class SharedReadings {
 public:
  std::shared_ptr<const JudgedReading> of(std::string_view text, const Place& place);

 private:
  std::mutex mutex_;
  std::shared_ptr<const JudgedReading> last_;
};

// The judged reading of a command in a place: through `readings` when the
// registry shares them, otherwise read for this call alone.
std::shared_ptr<const JudgedReading> judged_through(SharedReadings* readings, std::string_view text,
                                                    const Place& place);

// The floors' answer to a tool call whose shell command, if it has one, is read
// through `readings` (none: read for this answer alone).
FloorAnswer answer_from(std::string_view tool, const nlohmann::ordered_json& input, const Place& place,
                        SharedReadings* readings);

// The floor hook (`floors::hook`) whose calls' commands are read through
// `readings`, shared with the other guards of its registry; a call that names no
// folder of its own runs in `folder` (the session's, where the registry has one).
registry::Hook floor_hook(FloorPolicy policy, bool deny, std::shared_ptr<SharedReadings> readings,
                          std::optional<std::filesystem::path> folder = std::nullopt);

}  // namespace quorb_sdk::floors::detail
