#include "pellumbrix/repository/environment.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <utility>

#include "atif/document.h"
#include "pellumbrix_loop/state.h"
#include "platform/text.h"

namespace pellumbrix::repository {

namespace {

constexpr std::size_t kCommandOutputEnds = 6'000;
constexpr std::size_t kReadBytes = 160'000;
constexpr std::size_t kReadCharacters = 40'000;

}  // namespace

void Replies::feed(std::string_view delta) {
  if (!state_.tap.feed(delta)) return;
  const std::string& text = state_.tap.text();
  const std::size_t settled = state_.settler.advance(text, state_.written, state_.tap.closed());
  if (settled <= state_.written) return;
  const std::string stretch = text.substr(state_.written, settled - state_.written);
  state_.written = settled;
  if (platform::text::trim_white_space(stretch).empty()) return;
  Json event = Json::object();
  event["event"] = "replying";
  event["text"] = stretch;
  Json value = Json::object();
  value["event"] = std::move(event);
  auto appended =
      host_.append(atif::document::Step::said(atif::document::Source::System, "Quorb's reply, as the model writes it.")
                       .noting("pellumbrix", std::move(value)));
  if (!appended) host_.fail(appended.error().message());
}

Streaming Replies::take() { return std::exchange(state_, Streaming{}); }

pellumbrix_loop::state::CommandResult Repository::run(std::string_view command, std::chrono::seconds timeout) {
  pellumbrix_loop::state::CommandResult out;
  out.command = std::string(command);
  auto ran = host_.command(timeout, command);
  if (!ran) {
    out.output = "The repository host refused the command: " + ran.error().message();
    return out;
  }
  out.output = pellumbrix_loop::state::cut(ran->output, kCommandOutputEnds, kCommandOutputEnds);
  out.exit = ran->exit;
  out.seconds = ran->seconds;
  out.timed_out = ran->timed_out;
  return out;
}

std::optional<std::string> Repository::read(std::string_view path) {
  std::string_view target = path;
  if (host_.configuration().container && target.starts_with("/workspace/")) {
    target.remove_prefix(std::string_view("/workspace/").size());
  }
  auto bytes = host_.read(target, kReadBytes);
  if (!bytes || !*bytes || (*bytes)->empty()) return std::nullopt;
  return pellumbrix_loop::state::cut(platform::text::utf8_lossy(**bytes), kReadCharacters, 0);
}

void RecordedEvents::event(const pellumbrix_loop::run::Event& event, double seconds) {
  Json value = pellumbrix_loop::run::to_json(event);
  std::optional<atif::document::Tokens> tokens;
  if (const auto* generated = std::get_if<pellumbrix_loop::run::Event::Generated>(&event.value)) {
    // The model turn's tokens as the door reported them; a generation that reported
    // none (refused, or a door that counts nothing) carries no token pair.
    const auto& counts = generated->generated;
    if (counts.prompt_tokens != 0 || counts.completion_tokens != 0) {
      tokens = atif::document::Tokens{counts.prompt_tokens, counts.completion_tokens};
    }
    const Streaming streaming = replies_.take();
    const std::string_view reply = generated->generated.action ? std::string_view(generated->generated.action->reply)
                                                               : std::string_view();
    const std::string_view streamed = std::string_view(streaming.tap.text()).substr(0, streaming.written);
    if (streaming.written > 0 && reply.starts_with(streamed)) value["reply_streamed"] = streaming.written;
  }
  Json observation = Json::object();
  observation["seconds"] = std::isfinite(seconds) ? Json(seconds) : Json();
  observation["event"] = std::move(value);
  auto step = atif::document::Step::said(atif::document::Source::System, "Pellumbrix loop observation.")
                  .noting("pellumbrix", std::move(observation));
  step.tokens = tokens;
  auto appended = host_.append(step);
  if (!appended) host_.fail(appended.error().message());
}

}  // namespace pellumbrix::repository
