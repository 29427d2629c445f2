#pragma once
// One answer from a Responses model, over any `Transport`, with retries and a full
// account of the cost.
//
// `exchange` sends the request, repeats the failures that `transient` calls worth it
// (at most three more attempts, after `backoff` times 2, 4 and 8, waited on the
// context's clock), notes every attempt that failed after the request was sent
// without reporting its usage, and takes the wanted result out of the reply.
// `answer_with` wants the reply's text; `call_with` one named tool call.
//
// The cost is never guessed: `usd` only when every part is known; otherwise
// `known_usd`, an upper bound `usd_upper` when one exists, and `cost_unknown`, a
// sentence that says why. Prices use the requested model.
//
// Nothing here fails: every failure ends up in `result`. An exchange runs on the
// caller's thread and holds the transport and the request by reference.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "codex_transport/price.h"
#include "codex_transport/transport.h"
#include "platform/clock.h"

namespace codex_transport::oneshot {

// The most attempts after the first one.
inline constexpr std::uint32_t max_retries = 3;

// Where an exchange waits and what stops it: a stop request ends the waiting and
// the exchange with the last failure.
struct Context {
  const platform::clock::Clock* clock = &platform::clock::real();
  std::stop_token stop;
};

// The cost account of one exchange, whatever its result.
struct Account {
  std::optional<double> usd;                // the exact cost, when every part is known
  std::optional<double> usd_upper;          // a bound of the whole cost
  std::string model;                        // the reply's model, else the requested one
  std::optional<std::string> cost_unknown;  // why `usd` is absent
  transport::Usage usage;                   // counted over all attempts
  double known_usd = 0;                     // the part of the cost that is known
  std::uint64_t milliseconds = 0;           // from the first attempt to the end
  price::Basis cost_basis = price::Basis::ListPrice;
};

template <class T>
struct Exchanged : Account {
  std::expected<T, std::string> result;  // the value, or why there is none
};

// Takes the wanted result out of a finished reply: a failure text, or none when the
// result was stored.
using Take = std::function<std::optional<std::string>(const transport::Reply&)>;

// The exchange without its result: the account, and the failure text when there is
// no result (the transport failed, or `take` refused the reply).
std::pair<Account, std::optional<std::string>> settle(const transport::Transport& transport,
                                                      const transport::Request& request,
                                                      std::chrono::milliseconds backoff, const Take& take,
                                                      const Context& context = {});

// `read` makes the result of a finished reply: a T, or a failure text.
template <class T, class Read>
Exchanged<T> exchange(const transport::Transport& transport, const transport::Request& request,
                      std::chrono::milliseconds backoff, Read&& read, const Context& context = {}) {
  std::optional<T> value;
  auto [account, failure] = settle(
      transport, request, backoff,
      [&value, &read](const transport::Reply& reply) -> std::optional<std::string> {
        std::expected<T, std::string> made = read(reply);
        if (!made) return std::move(made.error());
        value.emplace(std::move(*made));
        return std::nullopt;
      },
      context);
  std::expected<T, std::string> result = failure ? std::expected<T, std::string>(std::unexpect, std::move(*failure))
                                                 : std::expected<T, std::string>(std::move(*value));
  return Exchanged<T>{std::move(account), std::move(result)};
}

// The reply's text, when it holds anything besides white space; otherwise the
// failure "the reply has no text", naming the tools it called instead.
std::expected<std::string, std::string> text_of(const transport::Reply& reply);
// The arguments of the first call of the tool `name`; otherwise the failure naming
// the tool and quoting the start of the reply's text.
std::expected<std::string, std::string> call_of(const transport::Reply& reply, std::string_view name);

Exchanged<std::string> answer_with(const transport::Transport& transport, const transport::Request& request,
                                   std::chrono::milliseconds backoff, const Context& context = {});
Exchanged<std::string> call_with(const transport::Transport& transport, const transport::Request& request,
                                 std::string_view tool, std::chrono::milliseconds backoff, const Context& context = {});

}  // namespace codex_transport::oneshot
