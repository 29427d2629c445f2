/*
 * Carries out one model generation through Codex or Claude and has the host record it on two
 * levels. `Recorded` opens the outer "generation" effect, runs the engine under a cancellation
 * watch and checks that the model which answered is the route's. `Native` passes the call to
 * whichever engine it holds, and that engine records its own request inside the outer one. On both
 * levels the effect must be accepted before anything is sent, and its id is then used to record
 * the result. A capacity refusal does not travel in the reply: it waits in a slot that is read
 * after the generation.
 */
#include "pellumbrix/repository/native.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "pellumbrix/repository/stages.h"
#include "pellumbrix/repository/watch.h"
#include "pellumbrix_loop/images.h"
#include "platform/text.h"

namespace pellumbrix::repository {

namespace {

using codex_transport::transport::Reply;
using codex_transport::transport::Request;
using codex_transport::transport::TransportError;
using pellumbrix_loop::models::Generated;

constexpr std::string_view kZeroUsageNote = "Codex returned no usable token usage for a successful reply";

// Gives failures found on this side, such as a refused record or a wrong model, the form of a
// transport error, so they reach the generator by the same path as a failed request.
TransportError response_failed(std::string reason) {
  return TransportError(codex_transport::transport::TransportErrorCases::Failed{std::move(reason)});
}

Json codex_intent(const Request& request) {
  Json out = Json::object();
  out["model"] = request.model;
  out["instructions"] = request.instructions;
  Json input = Json::array();
  // Input items pass through the image redaction first, so the record holds the redacted form
  // while the request itself is sent unchanged.
  for (const auto& item : request.input) input.push_back(pellumbrix_loop::images::redacted(item));
  out["input"] = std::move(input);
  out["tools"] = Json(request.tools);
  // An absent effort is written as null, so the key is present either way.
  out["effort"] = request.effort ? Json(*request.effort) : Json();
  out["cache_key"] = request.cache_key;
  out["parallel_tools"] = request.parallel_tools;
  return out;
}

// The two outcomes have different shapes. A failure has the error text and says that billing is
// unknown, as no usage figures come with it; a success has the id, model, items and token counts,
// and no billing member.
Json codex_result(const codex_transport::transport::Result<Reply>& sent) {
  Json out = Json::object();
  if (!sent) {
    out["error"] = sent.error().message();
    out["native_partial_items"] = "unavailable";
    out["billing"] = "unknown";
    return out;
  }
  out["id"] = sent->id ? Json(*sent->id) : Json();
  out["model"] = sent->model;
  out["items"] = Json(sent->output);
  Json usage = Json::object();
  usage["input"] = sent->usage.input_tokens;
  usage["cached"] = sent->usage.cached_tokens;
  usage["output"] = sent->usage.output_tokens;
  usage["reasoning"] = sent->usage.reasoning_tokens;
  out["usage"] = std::move(usage);
  return out;
}

}  // namespace

namespace native {

Transport::Transport(std::shared_ptr<const codex_transport::transport::Transport> inner, std::string admitted,
                     Host& host, Replies* replies, Clock clock)
    : inner_(std::move(inner)),
      admitted_(std::move(admitted)),
      host_(host),
      replies_(replies),
      clock_(std::move(clock)) {}

// The order matters: record the intent, send, record the result, and only then judge the model.
// Streamed pieces go to `replies_` when there is one; the caller's own delta callback is not used.
codex_transport::transport::Result<Reply> Transport::respond_streaming(const Request& request,
                                                                       const codex_transport::transport::OnDelta&,
                                                                       std::stop_token stop) const {
  auto id = host_.effect("codex_request", codex_intent(request));
  // Without an accepted effect nothing is sent, so no request goes out unrecorded.
  if (!id) return std::unexpected(response_failed(id.error().message()));
  if (replies_ != nullptr) replies_->begin();
  // Either the exchange's stop or the generation's ends the attempt.
  std::stop_source either;
  // `either` is declared before both callbacks and so is destroyed after them, which keeps their
  // references valid. A token that was already stopped fires its callback at once, so an earlier
  // stop is not lost.
  std::stop_callback from_exchange(stop, [&either] { either.request_stop(); });
  std::stop_callback from_run(run_stop_, [&either] { either.request_stop(); });
  auto sent = inner_->respond_streaming(
      request,
      [this](std::string_view delta) {
        if (replies_ != nullptr) replies_->feed(delta);
      },
      either.get_token());
  if (!sent) {
    if (const auto* status =
            std::get_if<codex_transport::transport::TransportErrorCases::Status>(&sent.error().value())) {
      // Only an error with a status can become a capacity refusal; any other failure leaves the
      // slot as it was. The lock is the one `take_refusal` holds.
      if (auto refusal = pellumbrix_loop::capacity::Refusal::codex(status->status, status->excerpt, clock_())) {
        std::lock_guard lock(slot_mutex_);
        slot_ = std::move(*refusal);
      }
    }
  }
  // Failed requests are recorded as well, before their error is returned. If the record is
  // refused, even a good reply is dropped and the caller gets the recording error.
  if (auto recorded = host_.result(*id, "codex_request", codex_result(sent)); !recorded) {
    return std::unexpected(response_failed(recorded.error().message()));
  }
  if (!sent) return sent;
  // A reply that names no model counts as a mismatch. The result is already recorded by now, so
  // the trace keeps what the provider sent although its action is refused.
  if (sent->model.empty() || sent->model != admitted_) {
    host_.fail("native provider model identity is missing or differs from admission");
    return std::unexpected(
        response_failed("Native model identity is missing or differs from the grant; refusing its action."));
  }
  return sent;
}

// Reading empties the slot: a second call gives nothing until another request is refused.
std::optional<pellumbrix_loop::capacity::Refusal> Transport::take_refusal() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(slot_, std::nullopt);
}

Claude::Claude(std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator> generator, Host& host, Replies& replies,
               Clock clock)
    : generator_(std::move(generator)), host_(host), replies_(replies), clock_(std::move(clock)) {}

// Follows the same order as the Codex transport: intent, run, result. The flag given to
// `refused_generation` is false when the program was never run and true once it has run.
Generated Claude::generate(std::string_view system, std::string_view prompt) {
  Json intent = Json::object();
  intent["binary"] = platform::text::path_text(generator_->binary());
  intent["args"] = generator_->args(system);
  intent["model"] = generator_->model();
  intent["effort"] = generator_->effort() ? Json(*generator_->effort()) : Json();
  intent["prompt"] = std::string(prompt);
  Json images = Json::array();
  for (const auto& image : generator_->images()) images.push_back(image.record());
  intent["images"] = std::move(images);
  auto id = host_.effect("claude_request", intent);
  if (!id) return pellumbrix_loop::failover::refused_generation(generator_->model(), false, id.error().message());

  replies_.begin();
  auto invocation = generator_->invoke_streaming(
      system, prompt, [this](std::string_view piece) { replies_.feed(piece); }, run_stop_);
  // Assigned after every invocation, whether or not it hit a limit, so a refusal from an earlier
  // run does not survive this one.
  slot_ = invocation.refusal(clock_());

  Json result = Json::object();
  // Null when the invocation has no exit code, which keeps that case apart from an exit with 0.
  result["status"] = invocation.exit_code ? Json(*invocation.exit_code) : Json();
  result["stdout"] = invocation.stdout_text;
  result["stderr"] = invocation.stderr_text;
  result["stream_events"] = invocation.stream_events;
  result["model"] = invocation.generated.model;
  result["usd"] = invocation.generated.usd ? Json(*invocation.generated.usd) : Json();
  result["billing"] = "provider-reported-list-price";
  if (auto recorded = host_.result(*id, "claude_request", result); !recorded) {
    return pellumbrix_loop::failover::refused_generation(generator_->model(), true, recorded.error().message());
  }
  return std::move(invocation.generated);
}

// For Codex, a refusal left from an earlier generation is thrown away first, so that `refusal`
// afterwards speaks of this one. Claude needs no such step, because its slot is overwritten by
// each invocation.
Generated Native::generate(std::string_view system, std::string_view prompt) {
  if (auto* codex = std::get_if<Codex>(&form_)) {
    (void)codex->transport->take_refusal();
    return codex->generator.generate(system, prompt);
  }
  return std::get<std::shared_ptr<Claude>>(form_)->generate(system, prompt);
}

// Does nothing for Codex; only the Claude form has something to warm.
void Native::warm(std::string_view system) {
  if (auto* claude = std::get_if<std::shared_ptr<Claude>>(&form_)) (*claude)->warm(system);
}

// For Codex this takes the refusal out of its slot, so ask once per generation and keep the
// answer.
std::optional<pellumbrix_loop::capacity::Refusal> Native::refusal() {
  if (auto* codex = std::get_if<Codex>(&form_)) return codex->transport->take_refusal();
  return std::get<std::shared_ptr<Claude>>(form_)->refusal();
}

void Native::set_stop(std::stop_token stop) {
  if (auto* codex = std::get_if<Codex>(&form_)) {
    codex->transport->set_stop(std::move(stop));
  } else {
    std::get<std::shared_ptr<Claude>>(form_)->set_stop(std::move(stop));
  }
}

}  // namespace native

// Runs the engine while a watch can request the stop on cancellation. The inner block ends the
// watch before the outcome is judged.
Generated Recorded::race(std::string_view system, std::string_view prompt) {
  std::stop_source stop;
  Generated generated;
  {
    CancellationWatch watch(host_, stop);
    // Must come before `generate`, which hands the engine's current stop token to its request.
    inner_->set_stop(stop.get_token());
    generated = inner_->generate(system, prompt);
    // An empty token can never be stopped; setting it detaches the engine from this call's stop
    // source.
    inner_->set_stop({});
  }
  // A generation that returns on a cancelled run still yields the cancellation.
  if (stop.stop_requested() || host_.cancelled()) {
    return pellumbrix_loop::failover::refused_generation(route_.model, true, cancelled_generation);
  }
  return generated;
}

// Builds the system text just as `generate` does, so what is warmed matches what is later sent for
// the same base.
void Recorded::warm(std::string_view base) { inner_->warm(engine_system(base, route_)); }

Generated Recorded::generate(std::string_view base, std::string_view prompt) {
  // The model learns which engine it runs as on this route.
  const std::string system = engine_system(base, route_);
  Json intent = Json::object();
  intent["system"] = system;
  intent["prompt"] = std::string(prompt);
  intent["model"] = route_.model;
  intent["effort"] = route_.effort ? Json(*route_.effort) : Json();
  intent["provider"] = route_.provider;
  intent["endpoint"] = route_.generation_endpoint;
  auto id = host_.effect("generation", intent);
  if (!id) {
    // On a cancelled run the cancellation text replaces the host's own error, so the caller sees
    // the same reason as when `race` is cancelled.
    const std::string text = host_.cancelled() ? std::string(cancelled_generation) : id.error().message();
    return pellumbrix_loop::failover::refused_generation(route_.model, false, text);
  }
  Generated generated = race(system, prompt);
  // An action with zero tokens both ways would otherwise look free, so both cost figures are
  // cleared and the cost is marked unknown. An earlier reason is kept in front: "x" becomes "x; "
  // followed by the note.
  if (route_.provider == "codex" && generated.action && generated.prompt_tokens == 0 &&
      generated.completion_tokens == 0) {
    generated.usd.reset();
    generated.usd_upper.reset();
    generated.cost_unknown = generated.cost_unknown ? fmt::format("{}; {}", *generated.cost_unknown, kZeroUsageNote)
                                                    : std::string(kZeroUsageNote);
  }
  // Only the action is replaced by an error; the token counts and cost stay, so the record below
  // still shows what was used.
  if (generated.model != route_.model) {
    host_.fail("provider returned a model different from the admitted model");
    generated.action = std::unexpected(
        fmt::format("Requested {}, received {}; refusing the generated action.", route_.model, generated.model));
  }
  // Recorded after the corrections above, so the trace holds the adjusted generation. If the
  // record is refused, the action is withdrawn but the rest is still returned.
  if (auto recorded = host_.result(*id, "generation", pellumbrix_loop::models::to_json(generated)); !recorded) {
    generated.action = std::unexpected(recorded.error().message());
  }
  return generated;
}

}  // namespace pellumbrix::repository
