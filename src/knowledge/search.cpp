/*
 * Gives an embedding provider its name by table lookup and turns a search hit into ordered JSON,
 * where a number JSON can't carry becomes null.
 */
#include "knowledge/search.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace knowledge::search {
namespace search_detail {

// Indexed by the enumerator's value, so the order must match the declaration of
// `EmbeddingProvider`.
constexpr std::string_view provider_names[] = {"openai", "openrouter", "vertex", "gateway"};

}  // namespace search_detail

std::string_view to_string(EmbeddingProvider provider) {
  return search_detail::provider_names[static_cast<std::size_t>(provider)];
}

nlohmann::ordered_json to_json(const Hit& hit) {
  auto number = [](std::optional<double> value) -> nlohmann::ordered_json {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
  };
  return nlohmann::ordered_json{{"id", hit.id},
                                {"score", number(hit.score)},
                                {"lexical", number(hit.lexical)},
                                {"semantic", number(hit.semantic)}};
}

}  // namespace knowledge::search
