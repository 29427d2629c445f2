#pragma once
// The Claude Code stage's approval gate and the small parts around it.
//
// `Gate` is one turn's answer to "may this tool call run without asking the
// task's person?": yes only for Claude Code's file tools inside the worktree that
// the command floors do not hold, and for the stage's own ask-user tool. It also
// holds what the turn ends on (the approval request raised, the questions left
// unanswered), the person's carried answer (a call allowed once, a call denied)
// and every permission decision of the turn for the transcript. The turn and the
// threads that answer Claude Code's permission and tool requests share one gate;
// every read and write of its state takes its lock, and nothing waits while
// holding it.
//
// `Request` names one tool call exactly (tool name and input digest); `Pending`
// is an approval request waiting for the person between turns. `brief` shortens
// long strings of a JSON value; `approval_reply` and `answer_note` are the texts
// put before the person and before Claude Code.
//
// Also here, the stage's fixed choices: the child environment, the agent client's
// query options, the approval step, and the reading of the person's reply.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "claude_agent_sdk/options.h"
#include "platform/json_box.h"
#include "quorb/task/interaction.h"
#include "quorb/task/zembrel.h"
#include "quorb_sdk/worktree.h"
#include "route_contract/pending.h"

namespace pellumbrix::repository {
class Host;
}  // namespace pellumbrix::repository

namespace pellumbrix::repository::claude_sdk {

using Json = nlohmann::ordered_json;

// The stage's ask-user tool as Claude Code names it.
inline constexpr std::string_view ask_user_tool = "mcp__velquarine__ask_user";

struct Request {
  std::string tool;
  std::string digest;  // "sha256:" and 64 lower-case hex digits

  // The call's identity: the digest of the input's canonical JSON; of its compact
  // text when that cannot be written canonically; of no bytes at last.
  static Request of(std::string_view tool, const Json& input);

  Json to_json() const;
  static std::expected<Request, std::string> from_json(const Json& value);
  bool operator==(const Request&) const = default;
};

struct Pending {
  Request request;
  quorb::task::interaction::Step step;

  Json to_json() const;
  static std::expected<Pending, std::string> from_json(const Json& value);
  bool operator==(const Pending&) const = default;
};

enum class Decision { inside, allowed_once, denied, asked };
// "inside", "allowed_once", "denied", "asked".
std::string_view to_string(Decision decision);

struct DecisionEntry {
  std::string tool;
  platform::json::Box input;
  Decision decision = Decision::inside;
};

// The permission request that asked: Claude Code's tool-use id, the sub-agent's
// id when a sub-agent asked, and the pending book scope's generation.
using OnceKey = std::tuple<std::string, std::optional<std::string>, std::uint64_t>;

struct GateState {
  std::optional<Request> allowed_once;
  std::optional<Request> denied;
  std::optional<Pending> asked;
  std::vector<DecisionEntry> decisions;
  std::map<OnceKey, Request> once_answers;
  std::optional<route_contract::pending::Questionnaire> questions;
};

class Gate {
 public:
  Gate(std::filesystem::path worktree, std::optional<Request> allowed_once, std::optional<Request> denied);

  // Whether the call may run without asking.
  bool inside(std::string_view tool, const Json& input) const;
  // A copy of the approval request raised this turn.
  std::optional<Pending> asked() const;

  // The state under the gate's lock, held while the handle lives.
  class Locked {
   public:
    Locked(std::mutex& mutex, GateState& state) : lock_(mutex), state_(state) {}
    GateState* operator->() { return &state_; }
    GateState& operator*() { return state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    GateState& state_;
  };
  Locked state() { return Locked(mutex_, state_); }

  const std::filesystem::path& worktree() const { return worktree_; }

 private:
  std::filesystem::path worktree_;
  quorb_sdk::worktree::Guard guard_;
  mutable std::mutex mutex_;
  GateState state_;
};

// A copy with every string over 1,024 bytes cut at a character boundary, "…" added.
Json brief(const Json& value);

// Claude Code's reply that ends the turn with the approval request.
std::string approval_reply(const quorb::task::interaction::Step& step);

enum class Answer { allowed_once, denied, own_words };
// How the person answered, told to Claude Code at the start of the next turn.
std::string answer_note(Answer answer, const quorb::task::interaction::Step& step, std::string_view words = {});

// The approval step for a call: the command (or file path, or the compact input)
// cut to 2,048 bytes, the worktree, and the input's short "description".
quorb::task::interaction::Step step(std::string_view tool, const Json& input, const std::filesystem::path& worktree);

// The person's reading of a reply: the approvals' own verdict.
using Verdict = quorb::task::zembrel::approvals::Verdict;
// How a person's words read as a verdict; the stage takes it as a seam whose
// default is `quorb::task::zembrel::approvals::of`.
using VerdictOf = std::function<Verdict(std::string_view message)>;
// Reads the person's message for the turn: "Approved by a standing rule" at the
// start (after white space) approves; anything else is `of`'s reading (the
// approvals' own when `of` is empty). Only the person's own message may be given
// here, never the agent's text.
Verdict verdict(std::string_view message, const VerdictOf& of = {});

// The child environment: the login environment's UTF-8 pairs, then the guard's,
// later names replacing earlier ones; then without the two Anthropic key names
// and without any other credential name (`secret_screen::is_credential_name`)
// except Claude Code's own CLAUDE_* variables.
std::map<std::string, std::string> environment(
    const std::optional<std::vector<std::pair<std::string, std::string>>>& login,
    const std::vector<std::pair<std::string, std::string>>& guard);

// The tools Claude Code may use, in order.
const std::vector<std::string>& tools();

// The agent client's query options for a turn.
claude_agent_sdk::options::QueryOptions options(const Host& host, const std::filesystem::path& program,
                                                std::string_view model, std::string_view effort,
                                                const std::optional<std::string>& resume,
                                                std::map<std::string, std::string> environment);

// Whole seconds since 1970-01-01 UTC; 0 before it.
std::uint64_t unix_now();

}  // namespace pellumbrix::repository::claude_sdk
