#include "codex_transport/price.h"

namespace codex_transport::price {

std::string_view to_string(Basis basis) { return basis == Basis::Billed ? "billed" : "list_price"; }

std::optional<Basis> parse_basis(std::string_view text) {
  if (text == "list_price") return Basis::ListPrice;
  if (text == "billed") return Basis::Billed;
  return std::nullopt;
}

}  // namespace codex_transport::price
