#include "codex_transport/oneshot.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <vector>

#include "platform/text.h"

namespace codex_transport::oneshot {

using transport::TransportError;
using transport::Usage;

namespace {

constexpr std::size_t kQuotedReplyChars = 300;

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// What the attempts taught about the cost before the final outcome.
struct Spent {
  std::vector<std::string> notes;  // attempts that failed after sending, usage unreported
  Usage reported;                  // usage that failed responses reported
  bool known = true;               // every reported usage had a price
  double known_cost = 0;
};

void learn_from_failure(Spent& spent, const TransportError& error, std::string_view model, std::uint32_t attempt,
                        std::optional<double> bound) {
  switch (error.kind()) {
    case TransportError::Kind::Reported: {
      const Usage& usage = error.get<TransportError::Reported>()->usage;
      spent.reported += usage;
      const auto price = price::cost(model, usage);
      if (!price) {
        spent.known = false;
      } else if (spent.known) {
        spent.known_cost += *price;
      }
      break;
    }
    case TransportError::Kind::Stream:
    case TransportError::Kind::Failed:
    case TransportError::Kind::Incomplete:
      spent.notes.push_back(fmt::format("attempt {}: {}{}", attempt + 1, error.message(),
                                        bound ? fmt::format(" (at most ${:.6f})", *bound) : std::string()));
      break;
    default: break;
  }
}

}  // namespace

std::pair<Account, std::optional<std::string>> settle(const transport::Transport& transport,
                                                      const transport::Request& request,
                                                      std::chrono::milliseconds backoff, const Take& take,
                                                      const Context& context) {
  const platform::clock::Clock& clock = *context.clock;
  const auto start = clock.now();
  const std::optional<double> bound = price::upper_bound(request.model, request.text_bytes());
  Spent spent;
  std::optional<transport::Reply> reply;
  std::optional<std::string> failure;
  for (std::uint32_t attempt = 0;;) {
    auto answer = transport.respond(request, context.stop);
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    const TransportError& error = answer.error();
    learn_from_failure(spent, error, request.model, attempt, bound);
    if (error.transient() && attempt < max_retries && !context.stop.stop_requested()) {
      ++attempt;
      if (clock.sleep_for(backoff * (1LL << attempt), context.stop)) continue;
    }
    failure = error.message();
    break;
  }

  Account account;
  account.milliseconds = platform::clock::whole_ms_since(clock, start);
  Usage final_usage;
  if (reply) {
    account.model = reply->model.empty() ? request.model : reply->model;
    failure = take(*reply);
    final_usage = reply->usage;
  } else {
    account.model = request.model;
  }

  const std::optional<double> price = price::cost(request.model, final_usage);
  const double total = price.value_or(0) + spent.known_cost;
  const bool priced = price.has_value() && spent.known;
  const std::size_t notes = spent.notes.size();
  if (notes > 0) {
    account.cost_unknown = fmt::format(
        "{} failed after the request was sent and may have consumed tokens no reply reported ({})",
        notes == 1 ? std::string("an attempt") : fmt::format("{} attempts", notes), join_texts(spent.notes, "; "));
  } else if (!priced) {
    account.cost_unknown = fmt::format("{} has no known list price", request.model);
  }
  if (!account.cost_unknown) {
    account.usd = total;
    account.usd_upper = total;
  } else if (priced && bound) {
    account.usd_upper = total + static_cast<double>(notes) * *bound;
  }
  account.known_usd = priced ? total : 0.0;
  account.usage = final_usage;
  account.usage += spent.reported;
  account.cost_basis = price::Basis::ListPrice;
  return {std::move(account), std::move(failure)};
}

std::expected<std::string, std::string> text_of(const transport::Reply& reply) {
  std::string text = reply.text();
  if (!platform::text::trim_white_space(text).empty()) return text;
  const auto calls = reply.calls();
  if (calls.empty()) return std::unexpected(std::string("the reply has no text"));
  std::string names;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) names += ", ";
    names += calls[i].name;
  }
  return std::unexpected(fmt::format("the reply has no text; it called {}", names));
}

std::expected<std::string, std::string> call_of(const transport::Reply& reply, std::string_view name) {
  for (auto& call : reply.calls()) {
    if (call.name == name) return std::move(call.arguments);
  }
  const std::string text = reply.text();
  return std::unexpected(fmt::format("the reply called no {} tool; it said: {}", name,
                                     platform::text::first_chars(text, kQuotedReplyChars)));
}

Exchanged<std::string> answer_with(const transport::Transport& transport, const transport::Request& request,
                                   std::chrono::milliseconds backoff, const Context& context) {
  return exchange<std::string>(transport, request, backoff, &text_of, context);
}

Exchanged<std::string> call_with(const transport::Transport& transport, const transport::Request& request,
                                 std::string_view tool, std::chrono::milliseconds backoff, const Context& context) {
  return exchange<std::string>(
      transport, request, backoff, [tool](const transport::Reply& reply) { return call_of(reply, tool); }, context);
}

}  // namespace codex_transport::oneshot
