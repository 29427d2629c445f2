// The session handler of the ACP stages: the agent's stream into trace steps,
// permission answers through the hooks and the run's access.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "acp_client/devin.h"
#include "pellumbrix/repository/devin.h"
#include "platform/text.h"
#include "quorb_sdk/acp.h"

namespace pellumbrix::repository::devin {

namespace {

namespace wire = acp_client::wire;
namespace document = atif::document;

// Whether `text` holds a character that is not white space.
bool recorder_has_content(std::string_view text) {
  // Strips one leading white space character at a time by its length in bytes. Length 0 means the
  // next character is content; running out of text, or starting empty, means there is none.
  while (!text.empty()) {
    const std::size_t space = platform::text::white_space_length(text);
    if (space == 0) return true;
    text.remove_prefix(space);
  }
  return false;
}

// Compares with the room left, because the sum itself could wrap. With `left` at max - 1 the room
// is 1, so adding 3 gives max and not 1.
std::uint64_t recorder_saturating_add(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return right > max - left ? max : left + right;
}

// Anything but the two named statuses counts as failed, an unknown word included.
document::Outcome recorder_outcome(std::string_view status) {
  if (status == "completed") return document::Outcome::Completed;
  if (status == "cancelled") return document::Outcome::Cancelled;
  return document::Outcome::Failed;
}

// Any other status leaves a call pending.
bool recorder_finishing(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

Json recorder_optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

// The cap counts bytes and does not include the ellipsis, which takes three more in UTF-8:
// "abcdefg" with cap 5 becomes "abcde" and the ellipsis, 8 bytes.
std::string cut(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  std::string out(platform::text::prefix_within(text, cap));
  out += "\u2026";
  return out;
}

// ---- Gathered ----

void Gathered::add(std::string_view chunk) {
  // Looks at the whole chunk before the cap applies. Otherwise content that follows a long run of
  // white space would be cut off unseen and the text taken for blank.
  if (!content_ && recorder_has_content(chunk)) content_ = true;
  // The cap plus the longest character: enough to cut at the cap as the whole
  // text would be cut, and to know that the text went past it.
  const std::size_t keep = cap_ + 4;
  if (kept_.size() >= keep) return;
  // Takes only what still fits: with a cap of 10 the buffer holds at most 14 bytes, so 12 held
  // bytes take 2 from a chunk of 9.
  kept_.append(chunk.substr(0, keep - kept_.size()));
}

// Leaves the buffer empty, so the next message starts afresh.
std::string Gathered::take() {
  std::string out = cut(kept_, cap_);
  clear();
  return out;
}

void Gathered::clear() {
  kept_.clear();
  // `clear` alone keeps the capacity; this asks for the memory back between messages.
  kept_.shrink_to_fit();
  content_ = false;
}

// ---- Recorder ----

Recorder::Recorder(Host& host, std::string label, std::string prefix, std::string model,
                   quorb::task::adapter::Access access, Confined confined, quorb_sdk::hooks::Hooks hooks,
                   const platform::clock::Clock& clock)
    : host_(host),
      label_(std::move(label)),
      prefix_(std::move(prefix)),
      model_(std::move(model)),
      access_(access),
      confined_(confined),
      hooks_(std::move(hooks)),
      clock_(&clock) {}

void Recorder::reasoning_step(std::string text) { append(document::Step::thought(text).by(model_)); }

// Message and thought chunks are only gathered; they become steps when something else comes up. An
// update kind without a branch here is dropped without a step.
void Recorder::update(wire::Update update) {
  std::visit(
      [this](auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, wire::update::AgentMessage>) {
          // Writes the waiting reasoning ahead of the reply, while the reply goes on gathering.
          // Reply "A", thought "x", reply "B" gives a thought step "x" and later one reply step
          // "AB".
          if (!reasoning_.empty()) reasoning_step(reasoning_.take());
          reply_.add(item.text);
        } else if constexpr (std::is_same_v<T, wire::update::AgentThought>) {
          reasoning_.add(item.text);
        } else if constexpr (std::is_same_v<T, wire::update::ToolCall>) {
          // Text that came before the call must stand before it in the trace.
          flush();
          Pending pending;
          if (!item.title.empty()) pending.title = item.title;
          pending.kind = item.kind;
          pending.tool = item.tool;
          pending.input = std::move(item.raw_input);
          pending.started = clock_->now();
          // An id announced again replaces the pending call, its start time included.
          pending_.insert_or_assign(item.id, std::move(pending));
          // A call can arrive already finished, and then no later update may come to end it.
          if (item.status == "failed" || item.status == "completed") finish_tool(item.id, item.status);
        } else if constexpr (std::is_same_v<T, wire::update::ToolCallUpdate>) {
          auto found = pending_.find(item.id);
          if (found != pending_.end()) {
            if (item.title) found->second.title = *item.title;
            // Each text replaces the output so far; it is not appended.
            if (item.text) found->second.output = std::move(*item.text);
          }
          if (item.status && recorder_finishing(*item.status)) finish_tool(item.id, *item.status);
        } else if constexpr (std::is_same_v<T, wire::update::Plan>) {
          flush();
          Json entries = Json::array();
          for (const auto& entry : item.entries) entries.push_back(wire::to_json(entry));
          append(document::Step::said(document::Source::System, fmt::format("{}'s plan.", label_))
                     .noting(fmt::format("{}_plan", prefix_), std::move(entries)));
        } else if constexpr (std::is_same_v<T, wire::update::Usage>) {
          // A subagent's usage is kept out of the turn's counts and cost.
          if (item.subagent) return;
          if (item.input_tokens) {
            // Token counts add up over the reports, while the cost below keeps only the latest
            // value. The flag tells a reported 0 from no report.
            input_tokens_ = recorder_saturating_add(input_tokens_, *item.input_tokens);
            input_reported_ = true;
          }
          if (item.output_tokens) {
            output_tokens_ = recorder_saturating_add(output_tokens_, *item.output_tokens);
            output_reported_ = true;
          }
          if (item.cost_usd) cost_ = *item.cost_usd;
        }
      },
      update);
}

// Reasoning goes before the reply, and a buffer with nothing but white space is dropped without a
// step.
void Recorder::flush() {
  if (reasoning_.has_content()) {
    reasoning_step(reasoning_.take());
  } else {
    reasoning_.clear();
  }
  if (reply_.has_content()) {
    std::string text = reply_.take();
    append(document::Step::said(document::Source::Agent, text).by(model_));
    // Moved only after the step above was built from the text.
    last_reply_ = std::move(text);
  } else {
    reply_.clear();
  }
}

// The call leaves the pending list before anything is written, so a second finishing status for
// the same id does nothing and the call is counted once. An id that was never announced is ignored
// as well.
void Recorder::finish_tool(const std::string& id, std::string_view status) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Pending pending = std::move(found->second);
  pending_.erase(found);
  // Text that arrived while the tool ran is written before the tool's step.
  flush();
  tool_calls_ = recorder_saturating_add(tool_calls_, 1);

  document::Call call;
  call.id = id;
  // Without a tool name the kind stands in.
  call.name = pending.tool ? *pending.tool : pending.kind;
  call.purpose = pending.title;
  call.arguments = std::move(pending.input);
  call.output = cut(pending.output, tool_output_cap);
  call.outcome = recorder_outcome(status);
  const auto elapsed = clock_->now() - pending.started;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative span cast to unsigned would become a huge duration, so it is taken as 0.
  call.milliseconds = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);

  Json note = Json::object();
  note["kind"] = pending.kind;
  note["status"] = std::string(status);
  append(document::Step::called(std::move(call)).by(model_).noting(fmt::format("{}_tool", prefix_), std::move(note)));
}

// The hooks are asked first, and a decision other than Allow settles the answer. An Allow, or no
// decision, still goes through the run's confinement, so a hook cannot lift a refusing run. When
// no fitting option was offered, the answer is cancelled.
wire::PermissionAnswer Recorder::permission(const wire::PermissionRequest& request) {
  const auto call = quorb_sdk::acp::call(request, std::nullopt, host_.checkout());
  const auto applied = hooks_.fire(call);

  std::optional<std::string> option;
  std::optional<std::string> reason;
  const auto& decision = applied.permission;
  if (decision && decision->kind != quorb_sdk::outcome::Permission::Kind::Allow) {
    option = quorb_sdk::acp::answer(applied, request);
    // The hooks' answer may match none of the offered options; the agent's own reject option is
    // tried next.
    if (!option) {
      if (auto reject = request.reject()) option = std::string(*reject);
    }
    reason = decision->message;
  } else if (confined_ == Confined::refusing) {
    if (auto reject = request.reject()) option = std::string(*reject);
    reason = std::string(access_refusal);
  } else {
    const auto chosen = confined_ == Confined::allow_once ? request.allow_once() : request.allow();
    if (chosen) option = std::string(*chosen);
  }

  // Only the first refusal is kept, for the stop sentence. A request with no usable option counts
  // as refused even without a reason, and then just the tool's name is stored.
  if ((reason || !option) && !refused_) {
    const auto& tool = request.tool_call;
    const std::string name = cut(tool.title  ? *tool.title
                                 : tool.kind ? *tool.kind
                                             : std::string("a tool"),
                                 tool_name_cap);
    refused_ = reason ? fmt::format("{}: {}", name, *reason) : name;
  }

  // The note is built and appended before the return below moves `option` away.
  Json note = Json::object();
  note["kind"] = recorder_optional_text(request.tool_call.kind);
  note["title"] = recorder_optional_text(request.tool_call.title);
  note["answer"] = recorder_optional_text(option);
  note["access"] = std::string(quorb::task::adapter::to_string(access_));
  note["refused"] = recorder_optional_text(reason);
  append(document::Step::said(document::Source::System, fmt::format("{} asked for a permission.", label_))
             .noting(fmt::format("{}_permission", prefix_), std::move(note)));

  return option ? wire::PermissionAnswer::select(std::move(*option)) : wire::PermissionAnswer::cancelled();
}

// Defers no request.
std::optional<acp_client::client::Deferred> Recorder::permission_later(const wire::PermissionRequest&) {
  return std::nullopt;
}

void Recorder::notification(std::string_view method, const Json& params) {
  if (method != turn_stats_method) return;
  // Statistics that do not parse leave the earlier ones in place; those that do replace them.
  if (auto stats = acp_client::devin::TurnStats::parse(params)) turn_stats_ = stats->numbers();
}

// Requests from the agent to this side are all answered as unknown methods.
std::variant<Json, wire::RpcError> Recorder::reverse(std::string_view method, const Json&) {
  return wire::RpcError::method_not_found(method);
}

// A step that cannot be written fails the run through the host. Nothing is returned, so callers
// carry on with their own state intact.
void Recorder::append(const document::Step& step) {
  auto appended = host_.append(step);
  if (!appended) host_.fail(appended.error().message());
}

// Calls still pending are recorded as cancelled, and the usage step comes last. A second close
// with no updates in between adds nothing.
void Recorder::close() {
  flush();
  std::vector<std::string> ids;
  ids.reserve(pending_.size());
  // `finish_tool` erases from `pending_`, which would invalidate a loop running over it, so the
  // ids are copied first.
  for (const auto& [id, pending] : pending_) ids.push_back(id);
  for (const auto& id : ids) finish_tool(id, "cancelled");
  usage_step();
}

// The agent reports its usage for the turn, not for a step: the turn's counts go
// on a step of their own, its token pair only when both counts were reported.
void Recorder::usage_step() {
  if (!input_reported_ && !output_reported_) return;
  Json note = Json::object();
  note["input_tokens"] = input_reported_ ? Json(input_tokens_) : Json();
  note["output_tokens"] = output_reported_ ? Json(output_tokens_) : Json();
  note["cost_usd"] = cost_ ? Json(*cost_) : Json();
  auto step = document::Step::said(document::Source::System, fmt::format("{}'s token usage for the turn.", label_))
                  .noting(fmt::format("{}_usage", prefix_), std::move(note));
  // With only one count reported, the note shows the other as null and the step carries no token
  // pair.
  if (input_reported_ && output_reported_) step.tokens = document::Tokens{input_tokens_, output_tokens_};
  append(step);
  // Keeps the same counts from being written twice.
  input_reported_ = output_reported_ = false;
}

}  // namespace pellumbrix::repository::devin
