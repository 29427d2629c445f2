#pragma once
// How a model call's cost is known: from the built-in list-price table, or as the
// amount that the provider billed for the call itself. Written as "list_price" or
// "billed" in records and output. Pure values; any thread may use them.
#include <optional>
#include <string_view>

namespace codex_transport::price {

enum class Basis { ListPrice, Billed };

// "list_price" or "billed".
std::string_view to_string(Basis basis);
// The basis that `text` names exactly, or none.
std::optional<Basis> parse_basis(std::string_view text);

}  // namespace codex_transport::price
