#pragma once
// The observation projection: folds the route-contract observations that an outside
// coding agent reports for one turn into a small state and, for each accepted
// observation, into an `Update` of at most one chat event with a key naming what
// the event is about ("{turn}/{generation}/text/Text/{item}", ".../tool/{item}/start",
// ".../tool/{item}/result", ".../state/plan", ".../request/{id}", ".../artifact/{path}",
// ".../attempt"); every update of the same reply text or tool call carries the same key.
//
// A projection accepts only observations of its scope (host, task, turn), of the
// current generation, in rising sequence, and nothing before the turn's first
// "started" (seq 1). A "started" of a newer generation resets the whole state;
// "ended" closes the generation. Losses inside a generation (a skipped number, a
// text cut to 32,768 bytes or marked truncated, an item pushed out of the 256 kept,
// an observation that cannot be placed) set the gap flag instead of failing; a
// refused observation leaves the projection unchanged and gives no update.
//
// A projection is a plain value owned by one caller (the event mapper holds one);
// nothing here is shared or locked.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route_contract/observation.h"
#include "velquarine_chat/plan.h"
#include "velquarine_chat/quorb_events.h"

namespace velquarine_chat::observations {

using route_contract::observation::Channel;
using route_contract::observation::Observation;

inline constexpr std::size_t max_items = 256;
// Texts kept in characters: names, models, versions and session ids.
inline constexpr std::size_t name_chars = 256;
// Item ids in bytes.
inline constexpr std::size_t item_id_bytes = 256;

struct ToolNote {
  std::string name;  // at most 256 characters
  std::string line;  // the display line of the call
  friend bool operator==(const ToolNote&, const ToolNote&) = default;
};

// One streamed text or one tool call of the generation.
struct Item {
  std::string id;
  std::string text;  // at most 32,768 bytes
  std::optional<ToolNote> tool;
  std::uint64_t seq = 0;  // of the observation that created it; the step_id of its events
  Channel channel = Channel::Text;
  bool complete = false;
  bool live = true;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Context {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> capacity;
};

struct RateLimit {
  std::string status;  // at most 32,768 bytes
  std::optional<std::uint64_t> resets_at;
};

struct Update {
  std::optional<std::string> key;
  std::optional<quorb_events::QuorbEvent> event;
};

class Projection {
 public:
  Projection(std::string host, std::string task, std::uint64_t turn);

  // The update of one observation, or none when it is refused (and the projection is
  // then unchanged).
  std::optional<Update> apply(const Observation& observation);

  // Appends a new live text item and returns its position; when 256 items are held
  // the oldest is dropped first and the gap flag is set.
  std::size_t insert(std::string_view id, std::uint64_t seq);
  // Notes a loss: sets the gap flag and stops every item from taking deltas.
  void gap();
  // "{turn}/{generation}/{name}".
  std::string key(std::string_view name) const;

  const std::string& host() const { return host_; }
  const std::string& task() const { return task_; }
  std::uint64_t turn() const { return turn_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t last_seq() const { return last_seq_; }
  bool has_gap() const { return gap_; }
  bool ended() const { return ended_; }
  const std::deque<Item>& items() const { return items_; }
  const std::optional<std::string>& provider() const { return provider_; }
  const std::optional<std::string>& model() const { return model_; }
  const std::optional<std::string>& version() const { return version_; }
  const std::optional<std::string>& native_session() const { return native_session_; }
  const std::optional<route_contract::observation::Usage>& usage() const { return usage_; }
  const std::optional<Context>& context() const { return context_; }
  const std::optional<RateLimit>& rate_limit() const { return rate_limit_; }
  const std::optional<quorb_events::PlanItems>& plan() const { return plan_; }
  const std::optional<std::string>& policy() const { return policy_; }

 private:
  bool accepts(const Observation& observation) const;
  Update body_update(const Observation& observation);
  Update text_update(const Observation& observation, const route_contract::observation::Body::Text& body);
  Update tool_start_update(const Observation& observation, const route_contract::observation::Body::ToolStarted& body);
  Update tool_result_update(const Observation& observation, const route_contract::observation::Body::ToolResult& body);
  Item* find(std::string_view id);
  quorb_events::QuorbEvent step_event(quorb_events::StepKind kind, std::string text, std::uint64_t step_id) const;

  std::string host_;
  std::string task_;
  std::uint64_t turn_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t last_seq_ = 0;
  bool gap_ = false;
  bool ended_ = false;
  std::deque<Item> items_;
  std::optional<std::string> provider_;
  std::optional<std::string> model_;
  std::optional<std::string> version_;
  std::optional<std::string> native_session_;
  std::optional<route_contract::observation::Usage> usage_;
  std::optional<Context> context_;
  std::optional<RateLimit> rate_limit_;
  std::optional<quorb_events::PlanItems> plan_;
  std::optional<std::string> policy_;
};

}  // namespace velquarine_chat::observations
