/*
 * Folds the observations of one host, task and turn into a current picture of the agent's run, and
 * turns each accepted one into an Update with at most one event. An observation first has to pass
 * the scope and numbering checks; then the sequence is checked for holes, and the body is handled
 * by its kind. Text and tool bodies share a bounded list of items found by id, so a later piece or
 * result joins what came before. Lost or unusable input does not stop the run: it is recorded as a
 * gap, and open texts must then be sent afresh.
 */
#include "velquarine_chat/observations.h"

#include <nlohmann/json.hpp>

#include <utility>

#include <fmt/format.h>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace velquarine_chat::observations {
namespace {

namespace contract = route_contract::observation;
using contract::Body;
using quorb_events::QuorbEvent;
using quorb_events::StepKind;

std::string first_name_chars(std::string_view text) {
  return std::string(platform::text::first_chars(text, name_chars));
}

// The tool kind that a tool's name implies for its line.
std::string_view kind_of_tool(std::string_view name) {
  if (name == "Delete") return "delete";
  if (name == "Write" || name == "Edit") return "edit";
  if (name == "Move") return "move";
  return "";
}

// An id must be present, not empty and within the byte limit, since it is kept in the item and
// becomes part of the update's key.
bool usable_item_id(const std::optional<std::string>& item) {
  return item && !item->empty() && item->size() <= item_id_bytes;
}

}  // namespace

Projection::Projection(std::string host, std::string task, std::uint64_t turn)
    : host_(std::move(host)), task_(std::move(task)), turn_(turn) {}

// Adds an item and returns its index. A full list loses its oldest item first, which counts as a
// gap because later pieces for that id find nothing. Callers look the id up with find first, and
// that is what keeps ids unique.
std::size_t Projection::insert(std::string_view id, std::uint64_t seq) {
  if (items_.size() >= max_items) {
    items_.pop_front();
    gap_ = true;
  }
  Item item;
  item.id = std::string(id);
  item.seq = seq;
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

// Records that something was lost. Items stop being live, so text_update refuses to append to them
// until a snapshot restores the whole text.
void Projection::gap() {
  gap_ = true;
  for (auto& item : items_) item.live = false;
}

// The generation is part of the key, so the same item id in two attempts gives two keys: the plan
// in turn 3 is "3/1/state/plan" and then "3/2/state/plan".
std::string Projection::key(std::string_view name) const { return fmt::format("{}/{}/{}", turn_, generation_, name); }

// The pointer leads into the list and must not be kept across an insert, which may remove the
// oldest item.
Item* Projection::find(std::string_view id) {
  for (auto& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

QuorbEvent Projection::step_event(StepKind kind, std::string text, std::uint64_t step_id) const {
  quorb_events::Step step;
  step.turn = turn_;
  step.step_id = step_id;
  step.kind = kind;
  step.source = "agent";
  step.text = std::move(text);
  return QuorbEvent::step(std::move(step));
}

bool Projection::accepts(const Observation& o) const {
  const auto& scope = o.scope;
  if (o.schema != contract::schema) return false;
  if (scope.host.empty() || scope.host != host_ || scope.task.empty() || scope.task != task_) return false;
  if (scope.turn == 0 || scope.turn != turn_ || scope.generation == 0 || o.seq == 0) return false;
  // Children are tested before Started, so a child's own start cannot open a new generation here.
  if (o.child) return scope.generation == generation_ && o.seq > last_seq_ && !ended_;
  // A start must be number 1 of a higher generation. It is accepted even after the attempt before
  // has ended, which is how a retry gets in.
  if (o.body.kind() == Body::Kind::Started) return o.seq == 1 && scope.generation > generation_;
  if (native_session_ && o.native_session && *native_session_ != *o.native_session) return false;
  // Numbers must rise, so a repeated or late observation is refused; a jump ahead is accepted and
  // treated as a gap in apply.
  return scope.generation == generation_ && o.seq > last_seq_ && !ended_;
}

std::optional<Update> Projection::apply(const Observation& o) {
  if (!accepts(o)) return std::nullopt;
  if (o.child) {
    // A child agent's observation only advances the numbering.
    if (o.seq != last_seq_ + 1) gap();
    last_seq_ = o.seq;
    // An empty update is not the same as none: the observation was accepted, and the mapper still
    // sends it on.
    return Update{};
  }
  if (o.body.kind() == Body::Kind::Started) {
    // A new attempt keeps only host, task and turn; items, plan, usage and the ended mark of the
    // attempt before go. The generation is set after the assignment, which would otherwise
    // overwrite it.
    Projection fresh(host_, task_, turn_);
    *this = std::move(fresh);
    generation_ = o.scope.generation;
  }
  // After number 4, number 6 means that 5 was lost. The gap is marked before the body is handled,
  // so an append arriving with number 6 is refused while a snapshot still works.
  if (o.seq != last_seq_ + 1) gap();
  last_seq_ = o.seq;
  if (o.native_session) native_session_ = first_name_chars(*o.native_session);
  return body_update(o);
}

Update Projection::body_update(const Observation& o) {
  Update update;
  switch (o.body.kind()) {
    case Body::Kind::Started: {
      const auto& b = std::get<Body::Started>(o.body.value);
      provider_ = first_name_chars(b.provider);
      model_ = first_name_chars(b.model);
      // The first attempt starts without a note; only a further one is announced.
      if (generation_ >= 2) {
        update.key = key("attempt");
        update.event = step_event(StepKind::Note, quorb_events::starting(b.provider), o.seq);
      }
      break;
    }
    case Body::Kind::Session: {
      const auto& b = std::get<Body::Session>(o.body.value);
      if (b.model) model_ = first_name_chars(*b.model);
      if (b.version) version_ = first_name_chars(*b.version);
      break;
    }
    case Body::Kind::Text: return text_update(o, std::get<Body::Text>(o.body.value));
    case Body::Kind::ToolStarted: return tool_start_update(o, std::get<Body::ToolStarted>(o.body.value));
    case Body::Kind::ToolResult: return tool_result_update(o, std::get<Body::ToolResult>(o.body.value));
    case Body::Kind::Plan: {
      const auto& b = std::get<Body::Plan>(o.body.value);
      plan_ = plan::from_observation(b.items);
      quorb_events::QuorbEvent event = step_event(StepKind::Note, std::string(), o.seq);
      // The step's text stays empty, as the items themselves are the content.
      event.get<quorb_events::Step>()->plan = *plan_;
      update.key = key("state/plan");
      update.event = std::move(event);
      break;
    }
    case Body::Kind::Request: {
      const auto& b = std::get<Body::Request>(o.body.value);
      update.key = key(fmt::format("request/{}", b.id));
      update.event = step_event(StepKind::Note, fmt::format("Quorb asks: {}", contract::bounded(b.text)), o.seq);
      break;
    }
    case Body::Kind::Artifact: {
      const auto& b = std::get<Body::Artifact>(o.body.value);
      update.key = key(fmt::format("artifact/{}", b.path));
      update.event = step_event(StepKind::Note,
                                fmt::format("{}: {}", contract::bounded(b.path), contract::bounded(b.change)), o.seq);
      break;
    }
    case Body::Kind::Context: {
      const auto& b = std::get<Body::Context>(o.body.value);
      context_ = Context{b.used, b.capacity};
      break;
    }
    case Body::Kind::Usage: usage_ = std::get<Body::Usage>(o.body.value).usage; break;
    case Body::Kind::RateLimit: {
      const auto& b = std::get<Body::RateLimit>(o.body.value);
      rate_limit_ = RateLimit{contract::bounded(b.status), b.resets_at};
      break;
    }
    case Body::Kind::Policy: {
      const auto& b = std::get<Body::Policy>(o.body.value);
      policy_ = fmt::format("{}: {}", contract::bounded(b.tool), contract::bounded(b.decision));
      break;
    }
    // From here on accepts refuses everything in this generation, and only a Started of a higher
    // one is let in.
    case Body::Kind::Ended: ended_ = true; break;
    case Body::Kind::Gap:
    // An unknown body may have held anything, so it counts as a loss like a reported gap.
    case Body::Kind::Unknown: gap(); break;
  }
  return update;
}

Update Projection::text_update(const Observation& o, const Body::Text& body) {
  if (!usable_item_id(o.item)) {
    gap();
    return {};
  }
  Item* item = find(*o.item);
  if (item == nullptr) {
    // An append to an item never seen, or already dropped from the list, has no beginning to join,
    // so only a snapshot may create a text item.
    if (body.mode != contract::TextMode::Snapshot) {
      gap();
      return {};
    }
    item = &items_[insert(*o.item, o.seq)];
  }
  // An id belongs either to a tool or to text of one channel; the channel may change only while
  // the text is empty.
  if (item->tool || (item->channel != body.channel && !item->text.empty())) {
    gap();
    return {};
  }
  // A snapshot replaces the whole text, so it also makes an item live again after a gap.
  if (body.mode == contract::TextMode::Snapshot) {
    item->channel = body.channel;
    item->text = contract::bounded(body.text);
    item->live = true;
  } else {
    if (item->complete || !item->live) {
      gap();
      return {};
    }
    item->channel = body.channel;
    // The subtraction is unsigned, so a text already at the bound must give 0 rather than wrap.
    // With 10 bytes of room, a piece of 12 sets the gap mark and the joined text is cut, but the
    // item stays live.
    const std::size_t room = item->text.size() < contract::text_bound ? contract::text_bound - item->text.size() : 0;
    if (body.text.size() > room) gap_ = true;
    item->text += contract::bounded(body.text);
    item->text = contract::bounded(item->text);
  }
  item->complete = body.complete;
  if (body.truncated || body.text.size() > contract::text_bound) gap_ = true;

  Update update;
  update.key = key(fmt::format("text/{}/{}", contract::debug_name(item->channel), item->id));
  // The event holds the item's text so far under the sequence number that created it, so
  // successive updates share one key and step id.
  update.event = step_event(item->channel == Channel::Text ? StepKind::Reply : StepKind::Thinking, item->text,
                            item->seq);
  return update;
}

Update Projection::tool_start_update(const Observation& o, const Body::ToolStarted& body) {
  if (!usable_item_id(o.item)) {
    gap();
    return {};
  }
  Item* item = find(*o.item);
  if (item == nullptr) item = &items_[insert(*o.item, o.seq)];
  // A start that comes after the item is complete changes nothing and shows nothing.
  if (item->complete) return {};

  auto parsed = platform::json::read_text(body.input);
  // Input that is not valid JSON is kept as a plain string, cut to the bound.
  quorb_events::Json input = parsed ? std::move(*parsed) : quorb_events::Json(contract::bounded(body.input));
  // Builds the same call shape that a trajectory step has, so that tool_call words live and
  // recorded calls alike.
  quorb_events::Json call = quorb_events::Json::object();
  call["function_name"] = body.name;
  call["arguments"] = std::move(input);
  quorb_events::Json tool_kind = quorb_events::Json::object();
  tool_kind["kind"] = kind_of_tool(body.name);
  quorb_events::Json step_extra = quorb_events::Json::object();
  step_extra["observation_tool"] = std::move(tool_kind);
  quorb_events::ToolLine line = quorb_events::tool_call(call, step_extra);

  // The note marks the item as a tool, and its name labels the result later. The line's text is
  // copied because it may be moved into the event below.
  item->tool = ToolNote{first_name_chars(body.name), line.text};
  const bool runs = line.call.verb == quorb_events::Verb::Run;
  QuorbEvent event = step_event(runs ? StepKind::Command : StepKind::ToolCall,
                                runs ? line.call.target : std::move(line.text), item->seq);
  event.get<quorb_events::Step>()->call = std::move(line.call);

  Update update;
  update.key = key(fmt::format("tool/{}/start", item->id));
  update.event = std::move(event);
  return update;
}

Update Projection::tool_result_update(const Observation& o, const Body::ToolResult& body) {
  Item* item = o.item ? find(*o.item) : nullptr;
  if (item != nullptr && !item->tool) {
    // Ids are unique among items, so no other item can hold the tool.
    item = nullptr;
  }
  // A result without a known tool start cannot be shown with its tool, so it counts as a gap.
  if (item == nullptr) {
    gap();
    return {};
  }
  item->complete = true;

  quorb_events::Output output;
  output.turn = turn_;
  output.step_id = item->seq;
  output.command = item->tool->name;
  // Only success or failure is reported, so the exit code is made from it: 1 for failed, 0
  // otherwise.
  output.exit = body.failed ? 1 : 0;
  output.timed_out = false;
  output.seconds = 0;
  output.text = contract::bounded(body.text);
  // Marked when the sender had already cut the text or when the bound cuts it here.
  output.truncated = body.truncated || body.text.size() > contract::text_bound;

  Update update;
  update.key = key(fmt::format("tool/{}/result", item->id));
  update.event = QuorbEvent::output(std::move(output));
  return update;
}

}  // namespace velquarine_chat::observations
