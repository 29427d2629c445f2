#include "codex_transport/price.h"

#include <array>

namespace codex_transport::price {

namespace {

struct ListedModel {
  std::string_view name;
  Rates rates;
};

constexpr std::array<ListedModel, 4> kListPrices = {{
    {"gpt-6-astra", {10.0, 1.0, 50.0}},
    {"gpt-6-sol", {2.0, 0.2, 10.0}},
    {"gpt-6.1-sol", {2.0, 0.2, 10.0}},
    {"gpt-6-luna", {0.1, 0.01, 0.5}},
}};

constexpr std::uint64_t kBoundAllowanceTokens = 4096;
constexpr std::uint64_t kDefaultMaxOutputTokens = 128000;
constexpr std::uint64_t kLongContextTokens = 272000;
constexpr double kLongInputFactor = 2.0;
constexpr double kLongOutputFactor = 1.5;
constexpr double kPerMillion = 1'000'000.0;

}  // namespace

std::optional<Rates> rates(std::string_view model) {
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  if (model.size() >= 4 && model.ends_with("-pro")) model.remove_suffix(4);
  for (const ListedModel& listed : kListPrices) {
    if (listed.name == model) return listed.rates;
  }
  return std::nullopt;
}

std::optional<double> cost(std::string_view model, const transport::Usage& usage) {
  const auto r = rates(model);
  if (!r) return std::nullopt;
  const std::uint64_t uncached = usage.cached_tokens > usage.input_tokens ? 0
                                                                          : usage.input_tokens - usage.cached_tokens;
  const double input = static_cast<double>(uncached) * r->input +
                       static_cast<double>(usage.cached_tokens) * r->cached_input;
  return (input + static_cast<double>(usage.output_tokens) * r->output) / kPerMillion;
}

std::optional<double> upper_bound(std::string_view model, std::uint64_t request_bytes,
                                  std::optional<std::uint64_t> max_output) {
  auto r = rates(model);
  if (!r) return std::nullopt;
  const std::uint64_t input_tokens =
      request_bytes > UINT64_MAX - kBoundAllowanceTokens ? UINT64_MAX : request_bytes + kBoundAllowanceTokens;
  const std::uint64_t output_tokens = max_output.value_or(kDefaultMaxOutputTokens);
  if (input_tokens > kLongContextTokens) {
    r->input *= kLongInputFactor;
    r->output *= kLongOutputFactor;
  }
  return (static_cast<double>(input_tokens) * r->input + static_cast<double>(output_tokens) * r->output) / kPerMillion;
}

std::string_view to_string(Basis basis) { return basis == Basis::Billed ? "billed" : "list_price"; }

std::optional<Basis> parse_basis(std::string_view text) {
  if (text == "list_price") return Basis::ListPrice;
  if (text == "billed") return Basis::Billed;
  return std::nullopt;
}

}  // namespace codex_transport::price
