#pragma once
// The floors' judgement of a reading (quorb_sdk/detail/command_reading.h): the
// first step of the command that crosses a floor, and whether the command can be
// judged at all. A reading that cannot be judged gets the unreadable-command
// refusal, which the Git guard and the fence give as the floors do.
// Internal to quorb_sdk; pure functions of the reading.
#include <optional>
#include <string>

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

}  // namespace quorb_sdk::floors::detail
