/*
 * Turns one step into one job for a hosted worker and the outcome into a `Generated` record.
 * `door` builds the connection from the environment, `CloudLane::generate` sends the text made by
 * `instructions`, and a failed job becomes a sentence through `failure`. A capacity refusal waits
 * in `refusal_` until `take_refusal` empties it, so the caller asks right after a failure.
 */
#include "quorb/lanes/cloud.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>

#include "platform/json_text.h"
#include "platform/text.h"

namespace quorb::cloud {

namespace models = pellumbrix_loop::models;
using generate::GenerateError;

namespace {
// An empty value still counts as set: an empty QUORB_CLOUD_WORKER gets past the check in `door`
// and fails in `parse_pubkey`.
std::optional<std::string> cloud_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}
}  // namespace

std::expected<std::shared_ptr<relay::RelayDoor>, std::string> door(std::shared_ptr<platform::clock::Clock> clock) {
  const auto worker_text = cloud_setting("QUORB_CLOUD_WORKER");
  const auto relay_url = cloud_setting("QUORB_CLOUD_RELAY");
  if (!worker_text || !relay_url) {
    return std::unexpected(std::string(
        "the Velquarine cloud has no built-in relay or worker: set QUORB_CLOUD_RELAY and QUORB_CLOUD_WORKER"));
  }
  const auto worker = relay::parse_pubkey(*worker_text);
  if (!worker) return std::unexpected(std::string("QUORB_CLOUD_WORKER must be an npub or 64 lowercase hex"));
  // The identity comes last because `Identity::load` may create a key file; with a missing or bad
  // setting no key is made.
  auto identity = relay::Identity::load();
  if (!identity) return std::unexpected(identity.error());
  return std::make_shared<relay::RelayDoor>(*relay_url, *worker, std::move(*identity), std::move(clock));
}

std::string instructions(std::string_view system) {
  return fmt::format(
      "{}\n\nReply with exactly one JSON object and nothing else: no prose and no Markdown fence. It must match this "
      "JSON schema:\n{}",
      system, platform::json::compact(models::next_action_schema()));
}

std::string failure(const GenerateError& error) {
  switch (error.kind()) {
    case GenerateError::Kind::Relay: return fmt::format("the Velquarine cloud's relay: {}", error.text());
    case GenerateError::Kind::Silent: return fmt::format("the Velquarine cloud did not answer: {}", error.text());
    case GenerateError::Kind::Declined:
      if (error.code() == "limit_exceeded") {
        return fmt::format("the Velquarine cloud refused this step as too large (limit_exceeded): {}", error.text());
      }
      return fmt::format("the Velquarine cloud refused ({}): {}", error.code(), error.text());
    default: return fmt::format("the Velquarine cloud: {}", error.message());
  }
}

CloudLane::CloudLane(std::shared_ptr<generate::Generate> door, UnixClock clock,
                     std::shared_ptr<platform::clock::Clock> timer)
    : door_(std::move(door)), clock_(std::move(clock)), timer_(std::move(timer)) {}

std::optional<pellumbrix_loop::capacity::Refusal> CloudLane::take_refusal() {
  // Moving from the optional would leave it engaged; the exchange empties it, so a refusal is
  // handed out once.
  return std::exchange(refusal_, std::nullopt);
}

models::Generated CloudLane::generate(std::string_view system, std::string_view prompt) {
  const auto start = timer_->now();
  const std::string sent = instructions(system);
  const std::vector<generate::Message> conversation = {{std::string(prompt), generate::Role::User}};
  std::optional<std::string> model;
  std::optional<std::uint64_t> retry_ms;
  // The text pieces are ignored, as the whole reply comes back at the end. The metadata arrives
  // during the call, and a later model name replaces an earlier one.
  auto reply = door_->generate(
      sent, conversation, [](std::string_view) {},
      [&](generate::Meta meta) {
        if (auto* named = std::get_if<generate::meta::Model>(&meta)) model = named->name;
        if (auto* retry = std::get_if<generate::meta::RetryAfter>(&meta)) retry_ms = retry->ms;
      });
  models::Generated out;
  if (reply) {
    // A reply that does not parse is a failed action too, but its tokens still count and no
    // refusal is noted.
    out.action = models::parse_action(reply->text);
    if (reply->usage) {
      out.prompt_tokens = reply->usage->input;
      out.completion_tokens = reply->usage->output;
    }
  } else {
    if (reply.error().kind() == GenerateError::Kind::Declined) {
      // Only a declined job can be a capacity refusal, and `Refusal::cloud` decides by the code,
      // with the retry time and the present Unix time.
      if (auto refusal = pellumbrix_loop::capacity::Refusal::cloud(reply.error().code(), retry_ms, clock_())) {
        refusal_ = std::move(*refusal);
      }
    }
    out.action = std::unexpected(failure(reply.error()));
  }
  out.model = model.value_or("velquarine-cloud");
  out.usd = 0.0;
  out.usd_upper = 0.0;
  out.known_usd = 0.0;
  out.cost_basis = codex_transport::price::Basis::Billed;
  const auto elapsed = timer_->now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative span cast to unsigned would become huge: -5 would read as 18446744073709551611.
  out.milliseconds = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return out;
}

}  // namespace quorb::cloud
