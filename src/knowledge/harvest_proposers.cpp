/*
 * Turns a system and a user prompt into proposed knowledge entries through one of two model
 * services, and attaches a cost to the result or to the error text. `proposer_for` picks the
 * service by name and wraps the proposer it builds in `AnyProposer`, which passes later calls to
 * the one it holds. Both paths send the same `schema()` and parse the answer with `read_reply`, so
 * callers get the same `Proposed` either way. They differ in the cost: the Codex path takes it
 * from the exchange's account, the OpenRouter path from the usage in the reply.
 */
#include "knowledge/harvest_proposers.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <utility>

#include "codex_transport/oneshot.h"
#include "codex_transport/price.h"
#include "openrouter/openrouter.h"

namespace knowledge::harvest {

namespace {

constexpr std::size_t kProposerExcerptChars = 400;

// The id depends on the process alone, so all Codex proposers made in one process share it.
std::string proposer_session_id() { return fmt::format("kb-harvest-{}", ::getpid()); }

// Keeps what follows the last slash: "a/b/c" gives "c", a name without a slash stays whole, and
// "a/" gives an empty name. The result is a view into `model`, so a caller that keeps it must copy
// it, as `from_login` does.
std::string_view proposer_model_tail(std::string_view model) {
  const std::size_t slash = model.rfind('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

Json proposer_tool() {
  Json tool = Json::object();
  tool["type"] = "function";
  // The same `reply_name` is used in the instructions and in the `call_with` of `propose`; the
  // three must agree for the reply to be found.
  tool["name"] = reply_name;
  tool["description"] = tool_description;
  tool["parameters"] = schema();
  tool["strict"] = true;
  return tool;
}

Cost proposer_codex_cost(const codex_transport::oneshot::Account& account) {
  Cost cost;
  cost.basis = codex_transport::price::Basis::ListPrice;
  cost.reason = account.cost_unknown;
  // A total is given only when nothing about the cost is unknown. With a reason set and 0.02
  // known, `usd` is left alone and only the lower bound becomes 0.02.
  if (!cost.reason && account.usd) cost.usd = *account.usd;
  cost.lower_bound_usd = account.known_usd;
  return cost;
}

std::string proposer_failed(std::string_view failure, std::string_view cost) {
  return fmt::format("{} (the call cost {})", failure, cost);
}

}  // namespace

// ---- Codex ----

std::expected<CodexProposer, std::string> CodexProposer::from_login(std::string_view model,
                                                                    const Endpoints& endpoints) {
  const auto path = codex_transport::codex::Login::default_path();
  if (!path) return std::unexpected(std::string("no Codex login: can't find ~/.codex/auth.json; run `codex login`"));
  auto transport = codex_transport::codex::CodexTransport::make(*path, proposer_session_id(), endpoints.codex);
  if (!transport) {
    return std::unexpected(
        fmt::format("the Codex login can't be used: {}; run `codex login`", transport.error().message()));
  }
  // The proposer keeps the clock's address, so `endpoints.clock` must not be null and the clock
  // must outlive the proposer.
  return CodexProposer(std::move(*transport), std::string(proposer_model_tail(model)), *endpoints.clock);
}

codex_transport::transport::Request CodexProposer::request(std::string_view system, std::string_view user) const {
  codex_transport::transport::Request r;
  r.model = model_;
  r.instructions = fmt::format("{}\n\nReply by calling {} exactly once.", system, reply_name);
  Json text = Json::object();
  text["type"] = "input_text";
  text["text"] = user;
  Json item = Json::object();
  item["type"] = "message";
  item["role"] = "user";
  item["content"] = Json::array({std::move(text)});
  r.input.push_back(std::move(item));
  r.tools.push_back(proposer_tool());
  r.cache_key = transport_.session_id();
  r.effort = effort_;
  r.parallel_tools = false;
  return r;
}

std::expected<Proposed, std::string> CodexProposer::propose(std::string_view system, std::string_view user) const {
  const codex_transport::transport::Request built = request(system, user);
  codex_transport::oneshot::Context context;
  context.clock = clock_;
  auto exchanged = codex_transport::oneshot::call_with(transport_, built, reply_name, std::chrono::seconds(1), context);
  // Worked out before the result is checked, because a failed exchange may have cost money too and
  // both error texts below name it.
  const Cost cost = proposer_codex_cost(exchanged);
  if (!exchanged.result) return std::unexpected(proposer_failed(exchanged.result.error(), cost.describe()));
  auto read = read_reply(*exchanged.result, ReplyText::Whole);
  if (!read) {
    return std::unexpected(
        proposer_failed(fmt::format("{}'s arguments didn't parse: {}", reply_name, read.error()), cost.describe()));
  }
  return Proposed{std::move(*read), cost};
}

// ---- OpenRouter ----

std::expected<OpenRouterProposer, std::string> OpenRouterProposer::from_env(std::string_view model,
                                                                            const Endpoints& endpoints) {
  auto config = openrouter::Config::from_env();
  if (!config) return std::unexpected(config.error().message());
  // The override replaces only the address: the configuration must already have loaded from the
  // environment, even when a test supplies its own server.
  if (endpoints.openrouter_base_url) {
    config = openrouter::Config::with_base_url(std::move(*config), *endpoints.openrouter_base_url);
  }
  auto client = openrouter::Client::make(std::move(*config), *endpoints.clock);
  if (!client) return std::unexpected(client.error().message());
  return OpenRouterProposer(std::move(*client), std::string(model));
}

std::expected<Proposed, std::string> OpenRouterProposer::propose(std::string_view system, std::string_view user) const {
  std::vector<openrouter::Message> messages;
  messages.push_back(openrouter::Message::system(std::string(system)));
  messages.push_back(openrouter::Message::user(std::string(user)));
  openrouter::ChatRequest request = openrouter::ChatRequest::make(model_, std::move(messages));
  // The client finds the first JSON value; the reply reader then reads it from the
  // text itself, so that its messages carry their line and column.
  auto reply = client_.structured_reply(std::move(request), std::string(reply_name), schema(),
                                        [](const Json&) -> std::expected<void, std::string> { return {}; });
  // A placeholder until a reply arrives. If the call itself fails, it stays unread, since the
  // error below is then taken from `reply`.
  std::expected<Proposals, std::string> read = std::unexpected(std::string());
  if (reply) {
    read = read_reply(openrouter::strip_fence(reply->text), ReplyText::First);
    if (read) {
      Cost cost;
      cost.basis = codex_transport::price::Basis::Billed;
      if (reply->usage.cost) {
        cost.usd = *reply->usage.cost;
        // A billed amount is exact, so it serves as its own lower bound.
        cost.lower_bound_usd = *reply->usage.cost;
      } else {
        cost.reason = "OpenRouter reported no cost for the call";
      }
      return Proposed{std::move(*read), std::move(cost)};
    }
  }
  // Two failures meet here: a call that failed keeps its own error, while a reply that
  // `read_reply` turned down becomes a `Shape` error carrying its usage and an excerpt. The billed
  // cost can thus be looked up in one way for both.
  const openrouter::Error error =
      reply ? openrouter::Error(openrouter::Error::Shape{reply->usage, std::move(read.error()),
                                                         openrouter::excerpt(reply->text, kProposerExcerptChars)})
            : std::move(reply.error());
  // Stays "unknown" for errors that aren't `Shape`, as usage is read from no other kind. A `Shape`
  // with a cost of 0.0123 gives "$0.01230 (billed)".
  std::string cost = "unknown";
  if (const auto* shape = error.get<openrouter::Error::Shape>()) {
    cost = shape->usage.cost ? fmt::format("${:.5f} (billed)", *shape->usage.cost)
                             : std::string("unknown: OpenRouter reported no cost");
  }
  return std::unexpected(proposer_failed(error.message(), cost));
}

// ---- either ----

std::expected<Proposed, std::string> AnyProposer::propose(std::string_view system, std::string_view user) const {
  return std::visit([&](const auto& held) { return held.propose(system, user); }, held_);
}

std::string AnyProposer::model() const {
  return std::visit([](const auto& held) { return held.model(); }, held_);
}

std::string_view AnyProposer::provider() const {
  // Anything but Codex counts as OpenRouter, which holds while the variant has two alternatives. A
  // third would still compile here and be misnamed, so this line must change with `held_`.
  return std::holds_alternative<CodexProposer>(held_) ? "codex" : "openrouter";
}

std::expected<AnyProposer, std::string> proposer_for(std::string_view provider, std::string_view model,
                                                     const Endpoints& endpoints) {
  // Names are matched exactly, so "Codex" falls through to the error at the end, before any login
  // or key is looked up.
  if (provider == "codex") {
    auto made = CodexProposer::from_login(model, endpoints);
    if (!made) return std::unexpected(std::move(made.error()));
    return AnyProposer(std::move(*made));
  }
  if (provider == "openrouter") {
    auto made = OpenRouterProposer::from_env(model, endpoints);
    if (!made) return std::unexpected(std::move(made.error()));
    return AnyProposer(std::move(*made));
  }
  return std::unexpected(fmt::format("--provider wants codex or openrouter, not {}", provider));
}

}  // namespace knowledge::harvest
