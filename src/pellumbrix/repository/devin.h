#pragma once
// Repository turns on the coding agents driven over the Agent Client Protocol.
// This module holds Devin's stage and what the three ACP stages (Devin, OpenCode,
// Grok Build) share:
//
//   - `Recorder`, the session handler of a turn's prompt: it writes the agent's
//     reasoning, replies, finished tool calls, plans and permission answers into
//     the run's trace, answers each permission request at once through the run's
//     hooks and access level, and keeps the figures the ended record takes;
//   - `book_limit`, `keep_delegate` and `devin_database`, which a stage calls at
//     the end of its turn;
//   - `environment`, the agent environment the stages start from;
//   - `turn`, one Devin turn, and `binary`, the `devin` program.
//
// A turn runs on the stage runner's thread. The session calls the recorder on
// that thread, one event at a time, so the recorder has no lock of its own; the
// run's hook runner is shared behind its own mutex, held only while hooks fire.
// Durations are read off the injectable clock.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acp_client/client.h"
#include "acp_client/wire.h"
#include "atif/document.h"
#include "pellumbrix/repository/ended.h"
#include "pellumbrix/repository/host.h"
#include "pellumbrix/repository/stages.h"
#include "pellumbrix_loop/capacity.h"
#include "platform/clock.h"
#include "quorb/task/adapter.h"
#include "quorb_history/history.h"
#include "quorb_sdk/hooks.h"

namespace pellumbrix::repository::recipe {
class Recipe;
}  // namespace pellumbrix::repository::recipe

namespace pellumbrix::repository::devin {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The caps of the texts the recorder writes; a longer text is cut on a character
// boundary and "…" appended.
inline constexpr std::size_t text_cap = 262'144;
inline constexpr std::size_t tool_output_cap = 16'384;
inline constexpr std::size_t tool_name_cap = 200;

// `text` cut to at most `cap` bytes on a character boundary, with "…" appended
// when anything was cut.
std::string cut(std::string_view text, std::size_t cap);

// Reply or reasoning text gathered from chunks until the next flush. It keeps at
// most the cap plus one character of the text, and remembers whether any of the
// text (kept or not) was not white space, so a stream without a break cannot grow
// memory while the step written stays the same.
class Gathered {
 public:
  explicit Gathered(std::size_t cap) : cap_(cap) {}
  void add(std::string_view chunk);
  // Whether any text came since the last take (white space counts).
  bool empty() const { return kept_.empty(); }
  // Whether any of the text is not white space.
  bool has_content() const { return content_; }
  // The text cut to the cap; the buffer is left empty.
  std::string take();
  void clear();

 private:
  std::size_t cap_;
  std::string kept_;
  bool content_ = false;
};

// The method of Devin's turn-statistics notification, under its maker's domain.
inline constexpr std::string_view turn_stats_method = "_cognition.ai/turn_stats";

// How a permission request that the hooks leave open is answered.
enum class Confined {
  open,        // allowed (the first allowing option)
  refusing,    // refused with the access reason
  allow_once,  // allowed once (an "allow_once" option first)
};

// The refusal reason of a run whose access refuses every asked tool.
inline constexpr std::string_view access_refusal = "this run's access refuses every tool the agent asks for";

class Recorder final : public acp_client::client::Handler {
 public:
  // `label` names the agent for people ("Devin"), `prefix` its notes ("devin");
  // `model` is put on every agent step.
  Recorder(Host& host, std::string label, std::string prefix, std::string model, quorb::task::adapter::Access access,
           Confined confined, quorb_sdk::hooks::Hooks hooks,
           const platform::clock::Clock& clock = platform::clock::real());

  // The handler's slots.
  void update(acp_client::wire::Update update) override;
  acp_client::wire::PermissionAnswer permission(const acp_client::wire::PermissionRequest& request) override;
  std::optional<acp_client::client::Deferred> permission_later(
      const acp_client::wire::PermissionRequest& request) override;
  void notification(std::string_view method, const nlohmann::ordered_json& params) override;
  std::variant<nlohmann::ordered_json, acp_client::wire::RpcError> reverse(
      std::string_view method, const nlohmann::ordered_json& params) override;

  // Writes the buffered reasoning, then the buffered reply.
  void flush();
  // Records the pending tool call `id` as finished with `status`; nothing when it
  // is not pending.
  void finish_tool(const std::string& id, std::string_view status);
  // Appends a step; a refused step becomes the run's host fault.
  void append(const atif::document::Step& step);
  // Flushes, records every pending tool call as cancelled, and writes the turn's
  // reported token usage ("{label}'s token usage for the turn.", noted as
  // "{prefix}_usage") when the agent reported any.
  void close();

  const std::string& last_reply() const { return last_reply_; }
  const std::optional<std::string>& refused() const { return refused_; }
  std::uint64_t input_tokens() const { return input_tokens_; }
  std::uint64_t output_tokens() const { return output_tokens_; }
  std::optional<double> cost() const { return cost_; }
  const std::map<std::string, double>& turn_stats() const { return turn_stats_; }
  std::uint64_t tool_calls() const { return tool_calls_; }

 private:
  struct Pending {
    std::optional<std::string> title;
    std::string kind;
    std::string output;
    std::optional<std::string> tool;
    platform::json::Box input;
    platform::clock::Time started;
  };

  void reasoning_step(std::string text);
  void usage_step();

  Host& host_;
  std::string label_;
  std::string prefix_;
  std::string model_;
  quorb::task::adapter::Access access_;
  Confined confined_;
  quorb_sdk::hooks::Hooks hooks_;
  const platform::clock::Clock* clock_;
  Gathered reply_{text_cap};
  Gathered reasoning_{text_cap};
  std::string last_reply_;
  std::optional<std::string> refused_;
  std::map<std::string, Pending> pending_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool input_reported_ = false;
  bool output_reported_ = false;
  std::optional<double> cost_;
  std::map<std::string, double> turn_stats_;
  std::uint64_t tool_calls_ = 0;
};

// Books a usage or rate-limit error reply that came after the agent worked in the
// capacity book of the host's store folder; any other error is left alone. A book
// that cannot be written costs a line on standard error.
void book_limit(Host& host, pellumbrix_loop::capacity::Provider provider, const acp_client::client::ClientError& error,
                std::uint64_t now);

// The mirror of an agent's session history into a transcript file.
using Mirror = std::function<quorb_history::Result<bool>(
    const std::filesystem::path& database, std::string_view session_id, const std::filesystem::path& destination)>;

// Mirrors the agent's session into "{task}.delegate.{agent}.{session}.jsonl" in the
// host's store folder and says in the trace whether the transcript was kept.
void keep_delegate(Host& host, quorb_history::Harness harness, std::string_view session_id,
                   const std::optional<std::filesystem::path>& database, const Mirror& mirror);

// Devin's session database under the first HOME (and XDG_DATA_HOME) of the list.
std::optional<std::filesystem::path> devin_database(const Pairs& environment);

// The agent environment of the ACP stages: the owner's login environment (else
// this process's), pairs that are not UTF-8 and credential variables left out.
Pairs environment(Host& host);

// The `devin` program on this computer.
std::optional<std::filesystem::path> binary();

// What a turn reads of its surroundings; tests give a fake clock and time.
struct Services {
  const platform::clock::Clock* clock = &platform::clock::real();
  std::function<std::uint64_t()> unix_now;  // empty: the system's Unix time
};

// The current Unix time in whole seconds.
std::uint64_t unix_seconds(const Services& services);

// One Devin turn: the ended record, or a provider limit.
TurnResult turn(const std::filesystem::path& program, Host& host, const quorb::task::adapter::Route& route,
                const recipe::Recipe* recipe, const Services& services = {});

}  // namespace pellumbrix::repository::devin
