// The requests waiting for Claude Code's answer, and what the query writes to it.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

#include "claude_agent_sdk/query.h"

namespace claude_agent_sdk::query {

namespace control = protocol::control;
namespace messages = protocol::messages;

// ---- the waiting requests ----

void Pending::insert(const std::string& id, std::shared_ptr<AnswerSlot> slot) {
  // Holds a displaced slot until the lock is released, so that it is closed outside it.
  std::shared_ptr<AnswerSlot> older;
  {
    std::lock_guard lock(mutex_);
    // After close, a new request gets the closing error through its own slot and is not stored, so
    // its waiter needs no special case.
    if (closed_) {
      (void)slot->try_push(std::unexpected(*closed_));
      return;
    }
    // A new id makes a null entry, so older ends up null; an id already held gives up its earlier
    // slot.
    auto& held = slots_[id];
    older = std::exchange(held, std::move(slot));
  }
  if (older) older->close_sender();
}

// Only the first error counts: it is kept for later inserts and copied to each waiter. The map is
// emptied under the lock, so a stored slot is answered here or by settle, not by both.
void Pending::close(error::Error error) {
  std::map<std::string, std::shared_ptr<AnswerSlot>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = error;
    waiting = std::exchange(slots_, {});
  }
  for (auto& [id, slot] : waiting) (void)slot->try_push(std::unexpected(error));
}

void Pending::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  slots_.erase(id);
}

// Taking the entry out before the push means a second answer to the same id finds nothing and
// returns false.
bool Pending::settle(const std::string& id, Answer answer) {
  std::shared_ptr<AnswerSlot> slot;
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  // A waiter that gave up meanwhile no longer takes it; the answer is dropped.
  return slot->try_push(std::move(answer)) == platform::queue::Pushed::Queued;
}

std::size_t Pending::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

// ---- sending ----

Answer QueryInput::send_control_request(control::ControlRequestData body,
                                        std::optional<platform::clock::Time> deadline) const {
  // A counter at 7 gives the id "sdk-7" and moves on to 8, so concurrent callers get different
  // ids.
  const std::string id = fmt::format("sdk-{}", request_counter->fetch_add(1));
  auto slot = std::make_shared<AnswerSlot>(1);
  // Registered before sending, because the answer may arrive on another thread before send_message
  // has returned.
  pending->insert(id, slot);
  platform::clock::Time until = clock->now() + control_timeout;
  // The nearer limit wins: with a control timeout of 60 s, a deadline 10 s away gives 10 s and one
  // 90 s away gives 60 s.
  if (deadline) until = std::min(until, *deadline);
  if (auto sent = send_message(protocol::StdinMessage{control::SdkControlRequest{id, std::move(body)}}); !sent) {
    // A child gone before it read the request: its end, which the router tells once
    // its output is over, says more than the broken pipe.
    if (sent.error().kind() == error::Error::Kind::StdinWrite) {
      auto popped = slot->pop_until(until, *clock);
      if (auto* answer = std::get_if<Answer>(&popped);
          answer && !answer->has_value() && answer->error().kind() == error::Error::Kind::ProcessExited) {
        pending->remove(id);
        return std::move(*answer);
      }
    }
    // The receiver is closed first, so that a settle which has already taken the slot out of the
    // map fails its push and returns false.
    slot->close_receiver();
    pending->remove(id);
    return std::unexpected(std::move(sent.error()));
  }
  auto popped = slot->pop_until(until, *clock);
  // Any pop result other than an Answer is reported as a control timeout.
  if (auto* answer = std::get_if<Answer>(&popped)) return std::move(*answer);
  slot->close_receiver();
  pending->remove(id);
  return std::unexpected(error::Error::control_timeout());
}

std::expected<void, error::Error> QueryInput::send_user_message(std::string text) const {
  auto message = messages::SdkUserMessage::text(std::move(text));
  // A message that names its own session keeps it; otherwise the shared id is copied under its
  // lock.
  if (message.session_id.empty()) {
    std::lock_guard lock(shared_session_id->mutex);
    message.session_id = shared_session_id->text;
  }
  if (mark_prompt_client_composed && !message.client_composed) message.client_composed = true;
  return send_message(protocol::StdinMessage{std::move(message)});
}

std::expected<void, error::Error> QueryInput::send_message(const protocol::StdinMessage& message) const {
  return transport->send(message);
}

}  // namespace claude_agent_sdk::query
