#pragma once
// List prices of the models reached through the Codex sign-in, in dollars per
// million tokens, built into the program. A model that the table does not list has
// no price at all: its cost is missing, never zero.
//
// `cost` prices a finished call from its usage; `upper_bound` gives the most that
// one request can cost, before or without a reply. `Basis` says how a recorded cost
// was obtained. Pure functions; any thread may call them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "codex_transport/transport.h"

namespace codex_transport::price {

struct Rates {
  double input = 0;         // dollars per million uncached input tokens
  double cached_input = 0;  // dollars per million cached input tokens
  double output = 0;        // dollars per million output tokens
};

// The rates of a model id: the part after its last "/", with one "-pro" ending
// dropped, compared exactly with the table's names.
std::optional<Rates> rates(std::string_view model);

// Dollars for that usage, or none without a list price.
std::optional<double> cost(std::string_view model, const transport::Usage& usage);

// The most one request of `request_bytes` can cost: the bytes plus 4,096 as input
// tokens, `max_output` (128,000 when none) as output tokens, and the long-context
// rates above 272,000 input tokens. None without a list price.
std::optional<double> upper_bound(std::string_view model, std::uint64_t request_bytes,
                                  std::optional<std::uint64_t> max_output = std::nullopt);

enum class Basis {
  ListPrice,  // computed from list prices
  Billed,     // what the endpoint said it charged
};

// "list_price" or "billed", its display text and its JSON form.
std::string_view to_string(Basis basis);
std::optional<Basis> parse_basis(std::string_view text);

}  // namespace codex_transport::price
