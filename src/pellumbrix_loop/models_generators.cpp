// The Responses and OpenRouter step generators and the provider dispatcher.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "codex_transport/codex.h"
#include "codex_transport/oneshot.h"
#include "openrouter/openrouter.h"
#include "pellumbrix_loop/claude.h"
#include "pellumbrix_loop/door.h"
#include "pellumbrix_loop/models.h"
#include "pellumbrix_loop/vertex.h"
#include "platform/variant_members.h"

namespace pellumbrix_loop::models {
namespace generator_detail {

using codex_transport::price::Basis;

// The reason stored in `cost_unknown` when a reply arrives without a billed amount.
constexpr std::string_view kOpenRouterNoCost = "OpenRouter reported no cost for the reply";

// OpenRouter's cost fields: the billed amount when it reported one, else unknown.
void billed_cost(Generated& g, const std::optional<double>& cost) {
  // The test is whether an amount was reported, not its size, so a reported 0 counts as a known
  // cost. A billed 0.02 sets all three fields to 0.02, since an exact amount is its own upper
  // bound.
  if (cost) {
    g.usd = *cost;
    g.known_usd = *cost;
    g.usd_upper = *cost;
  } else {
    // `usd` and `usd_upper` stay empty: without a reported amount there is neither a figure nor a
    // limit to give.
    g.known_usd = 0.0;
    g.cost_unknown = std::string(kOpenRouterNoCost);
  }
}

Json count_or_null(const std::optional<std::uint64_t>& count) { return count ? Json(*count) : Json(nullptr); }

// `usage` may be null, when a call failed before any usage was known; the counts are then dumped
// as null so they can't be mistaken for a real 0.
Json openrouter_dump_reply(const openrouter::Usage* usage, const std::optional<std::string>& error) {
  Json reply = Json::object();
  reply["input_tokens"] = usage ? Json(usage->prompt_tokens) : Json(nullptr);
  reply["output_tokens"] = usage ? Json(usage->completion_tokens) : Json(nullptr);
  std::optional<std::uint64_t> reasoning;
  // Two levels can be absent, the usage and its details, and either one leaves the count empty.
  if (usage && usage->completion_tokens_details) reasoning = usage->completion_tokens_details->reasoning_tokens;
  reply["reasoning_tokens"] = count_or_null(reasoning);
  reply["error"] = error ? Json(*error) : Json(nullptr);
  return reply;
}

// Builds the record of a failed call, where the error's kind decides what is said about cost: a
// billed amount, zero, or unknown. The caller measures the time, as there is no reply to take it
// from.
Generated openrouter_failure(const openrouter::Error& error, const std::string& model, std::uint64_t milliseconds) {
  using Kind = openrouter::Error::Kind;
  Generated g;
  g.action = std::unexpected(error.message());
  g.model = model;
  g.cost_basis = Basis::Billed;
  g.milliseconds = milliseconds;
  switch (error.kind()) {
    // A reply did come back but didn't fit the record, so its tokens were used and its cost is
    // counted like that of a good reply.
    case Kind::Shape: {
      const auto& usage = error.get<openrouter::Error::Shape>()->usage;
      g.prompt_tokens = usage.prompt_tokens;
      g.completion_tokens = usage.completion_tokens;
      billed_cost(g, usage.cost);
      break;
    }
    case Kind::Unreachable:
    case Kind::TimedOut:
    case Kind::Unreadable:
      // A call that never connected was never sent: it cost nothing.
      if (error.never_sent()) {
        g.usd = 0.0;
        g.usd_upper = 0.0;
        break;
      }
      // `usd` and `usd_upper` stay empty here, so a reader of the record can't take this failure
      // for a free one; `known_usd` keeps its initial 0.
      g.cost_unknown = fmt::format("the call failed after it was sent and may have been billed ({})", error.message());
      break;
    // These kinds are recorded as costing nothing, with 0 as both the cost and its upper bound.
    case Kind::MissingKey:
    case Kind::ClientStart:
    case Kind::Api:
      g.usd = 0.0;
      g.usd_upper = 0.0;
      break;
  }
  return g;
}

}  // namespace generator_detail

// ---- the Responses step ----

codex_transport::transport::Request CodexGenerator::request(std::string_view system, std::string_view prompt) const {
  // Only reads the generator's fields, so building a request changes no state that copies or other
  // threads could see.
  codex_transport::transport::Request r;
  r.model = model;
  r.instructions = std::string(system);
  Json text = Json::object();
  text["type"] = "input_text";
  text["text"] = prompt;
  Json content = Json::array();
  content.push_back(std::move(text));
  // Images follow the text in the same user message, in the order of `images`.
  for (const images::InputImage& image : images) content.push_back(image.codex());
  Json item = Json::object();
  item["type"] = "message";
  item["role"] = "user";
  item["content"] = std::move(content);
  r.input.push_back(std::move(item));
  r.cache_key = cache_key;
  r.effort = effort;
  // Asks for the answer as JSON text in the record's shape, which is why `generate` can hand the
  // result to `parse_action`.
  r.format = platform::json::Box(next_action_format());
  r.parallel_tools = false;
  return r;
}

Generated CodexGenerator::generate(std::string_view system, std::string_view prompt) {
  // Built once and used for both the exchange and the dump, so the dump describes the request that
  // was passed on.
  const codex_transport::transport::Request built = request(system, prompt);
  auto exchanged = codex_transport::oneshot::answer_with(*transport, built, std::chrono::seconds(1), context);
  // The dump comes before the result is assembled, because the code below moves the model name and
  // the cost note out of `exchanged`. The check avoids building the body when nothing would be
  // written.
  if (dumps_enabled()) {
    Json reply = Json::object();
    reply["model"] = exchanged.model;
    reply["input_tokens"] = exchanged.usage.input_tokens;
    reply["cached_tokens"] = exchanged.usage.cached_tokens;
    reply["output_tokens"] = exchanged.usage.output_tokens;
    reply["reasoning_tokens"] = exchanged.usage.reasoning_tokens;
    reply["error"] = exchanged.result ? Json(nullptr) : Json(exchanged.result.error());
    dump_request("codex", codex_transport::codex::body(built), std::move(reply));
  }
  Generated g;
  // Two failures meet in `action`: the exchange's own error, and the error of `parse_action` when
  // text arrived but doesn't hold a valid record. The usage and cost below are copied in either
  // case, so a paid but unreadable answer still counts.
  g.action = exchanged.result ? parse_action(*exchanged.result)
                              : std::expected<NextAction, std::string>(std::unexpect, exchanged.result.error());
  g.model = std::move(exchanged.model);
  g.prompt_tokens = exchanged.usage.input_tokens;
  g.completion_tokens = exchanged.usage.output_tokens;
  g.usd = exchanged.usd;
  g.known_usd = exchanged.known_usd;
  g.cost_unknown = std::move(exchanged.cost_unknown);
  g.usd_upper = exchanged.usd_upper;
  g.cost_basis = codex_transport::price::Basis::ListPrice;
  g.milliseconds = exchanged.milliseconds;
  return g;
}

// ---- the OpenRouter step ----

openrouter::ChatRequest OpenRouterGenerator::request(std::string_view system, std::string_view prompt) const {
  std::vector<openrouter::Message> messages;
  messages.push_back(openrouter::Message::system(std::string(system)));
  messages.push_back(openrouter::Message::user(std::string(prompt)));
  openrouter::ChatRequest r = openrouter::ChatRequest::make(model, std::move(messages));
  // `effort` is called on the moved request and its result assigned back; without an effort the
  // request carries no setting for it.
  if (effort) r = std::move(r).effort(*effort);
  return r;
}

Generated OpenRouterGenerator::generate(std::string_view system, std::string_view prompt) {
  openrouter::ChatRequest built = request(system, prompt);
  // One schema value goes into both the dump body and the call, so the two agree.
  const Json schema = next_action_schema();
  // Set at all, even empty: the dump itself decides whether anything is written.
  std::optional<Json> dump_body;
  // Must come before `built` is moved into the call below.
  if (std::getenv("PELLUMBRIX_DUMP_REQUESTS") != nullptr) dump_body = built.structured("next_action", schema).to_json();
  // Used only for failures; a successful reply brings its own elapsed time.
  const platform::clock::Time start = clock_->now();
  // Filled from inside the call: the callback parses the reply's JSON value with
  // `next_action_from_json` and stores the record here, returning only success or the error text.
  // `emplace` replaces an earlier record if the callback runs more than once.
  std::optional<NextAction> action;
  auto reply = client.structured_reply(std::move(built), "next_action", schema,
                                       [&action](const Json& value) -> std::expected<void, std::string> {
                                         auto read = next_action_from_json(value);
                                         if (!read) return std::unexpected(std::move(read.error()));
                                         action.emplace(std::move(*read));
                                         return {};
                                       });
  if (dump_body) {
    const openrouter::Usage* usage = nullptr;
    std::optional<std::string> error;
    if (reply) {
      usage = &reply->usage;
    } else {
      error = reply.error().message();
      // A shape error carries the usage of the reply that didn't fit, so its token counts still
      // reach the dump. The pointer refers into `reply`, which outlives its use here.
      if (const auto* shape = reply.error().get<openrouter::Error::Shape>()) usage = &shape->usage;
    }
    dump_request("openrouter", *dump_body, generator_detail::openrouter_dump_reply(usage, error));
  }
  if (!reply) {
    return generator_detail::openrouter_failure(reply.error(), model, platform::clock::whole_ms_since(*clock_, start));
  }
  Generated g;
  // Relies on a successful reply meaning that the callback ran and accepted the value; otherwise
  // `action` would be empty here.
  g.action = std::move(*action);
  // Prefers the model the service says answered, and falls back to the configured name when the
  // reply leaves it empty. The member is copied, not moved, so later steps still have it.
  g.model = reply->model.empty() ? model : std::move(reply->model);
  g.prompt_tokens = reply->usage.prompt_tokens;
  g.completion_tokens = reply->usage.completion_tokens;
  generator_detail::billed_cost(g, reply->usage.cost);
  g.cost_basis = codex_transport::price::Basis::Billed;
  g.milliseconds = reply->elapsed_ms;
  return g;
}

// ---- the dispatcher ----

// Moving a dispatcher never throws.
static_assert(std::is_nothrow_move_constructible_v<AnyGenerator::Variant> &&
              std::is_nothrow_move_assignable_v<AnyGenerator::Variant>);

AnyGenerator::AnyGenerator(Variant generator) : generator_(std::move(generator)) {}
// A copy duplicates a Codex or OpenRouter generator as a value, but copies only the handle of the
// door, Vertex and Claude ones, so such copies share one underlying generator.
AnyGenerator::AnyGenerator(const AnyGenerator& other) = default;
AnyGenerator::AnyGenerator(AnyGenerator&& other) noexcept = default;
AnyGenerator& AnyGenerator::operator=(const AnyGenerator& other) = default;
AnyGenerator& AnyGenerator::operator=(AnyGenerator&& other) noexcept = default;
AnyGenerator::~AnyGenerator() = default;

Generated AnyGenerator::generate(std::string_view system, std::string_view prompt) {
  // One overload per alternative and no generic fallback, so adding a provider to `Variant` stops
  // compiling until it is handled here. The new alternative also needs its place in `Kind`,
  // because `kind()` casts the index. The held views are only used during the visit, while the
  // caller's texts are alive.
  struct Step {
    std::string_view system;
    std::string_view prompt;
    Generated operator()(CodexGenerator& g) const { return g.generate(system, prompt); }
    Generated operator()(OpenRouterGenerator& g) const { return g.generate(system, prompt); }
    Generated operator()(const std::shared_ptr<door::DoorGenerator>& g) const { return g->generate(system, prompt); }
    Generated operator()(const std::shared_ptr<vertex::VertexGenerator>& g) const {
      return g->generate(system, prompt);
    }
    Generated operator()(const std::shared_ptr<claude::ClaudeGenerator>& g) const {
      // The Claude generator is driven through its streaming call; the empty callback discards the
      // pieces of text, and only the finished `generated` record is taken from the result.
      return std::move(g->invoke_streaming(system, prompt, [](std::string_view) {}).generated);
    }
  };
  return std::visit(Step{system, prompt}, generator_);
}

void AnyGenerator::warm(std::string_view system) {
  // `get_if` gives null for any other alternative, which makes this a no-op for them. The handle
  // itself is dereferenced unchecked, here as in `generate`, so a dispatcher must be built with a
  // non-null one.
  if (auto* claude = std::get_if<std::shared_ptr<claude::ClaudeGenerator>>(&generator_)) (*claude)->warm(system);
}

}  // namespace pellumbrix_loop::models

// The generator union's copies, moves and destruction, compiled here once.
template class platform::Variant<pellumbrix_loop::models::CodexGenerator, pellumbrix_loop::models::OpenRouterGenerator,
                                 std::shared_ptr<pellumbrix_loop::door::DoorGenerator>,
                                 std::shared_ptr<pellumbrix_loop::vertex::VertexGenerator>,
                                 std::shared_ptr<pellumbrix_loop::claude::ClaudeGenerator>>;
